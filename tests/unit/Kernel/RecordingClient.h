// An acting client for the kernel's tests: it records the calls the kernel makes of it as
// lines of text, answers CheckPrivilege from a mask of allowed rights, and stays out of
// everything else.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lkernel/Kernel.h"

namespace kerneltest {

// Each recorded call becomes one string, added to calls in the order the kernel made it, so a test
// can compare whole lines with their arguments. Grant and revoke requests share Record for their
// formatting, and databases are written by name through Name. The overrides that record nothing
// give fixed answers, so calls holds no trace that they ran. Nothing here empties calls or resets
// allowed, so a client reused for several steps carries both over.
class RecordingClient : public drel::I_ClientHandler {
 public:
  // The rights CheckPrivilege allows (any bit of the mask asked).
  drel::luint32 allowed = 0xFFFFFFFF;
  // Run by CheckPrivilege before it answers (the check's own lookups).
  std::function<void()> duringCheck;
  std::vector<std::string> calls;

  // One shared bit is enough: with allowed at 0x6, a mask of 0xC passes because 0x4 is common to
  // both, while 0x1 is refused. A mask of 0 is refused even when allowed has every bit set.
  bool CheckPrivilege(drel::smart_ptr<drel::I_Database> database, drel::luint32 mask) override {
    calls.push_back("CheckPrivilege(" + Name(database) + "," + std::to_string(mask) + ")");
    // The line is already recorded here, so whatever the hook causes to be recorded comes after
    // it. The mask is tested only afterwards, so a hook may still change allowed for this very
    // check. A hook that leads back into CheckPrivilege runs again and has to stop itself.
    if (duringCheck) duringCheck();
    return (allowed & mask) != 0;
  }
  void SyncDateTimeFormat(drel::smart_ptr<drel::I_Database> database) override {
    calls.push_back("SyncDateTimeFormat(" + Name(database) + ")");
  }
  void ApplyPendingEncryptionKey(drel::smart_ptr<drel::I_Encryptable>) override {}
  bool IsDatabaseOpen(const drel::String&) override { return false; }
  bool IsProjectOpen(const drel::String&) override { return false; }
  void GrantPrivilege(drel::luint32 type, const drel::String& name, drel::luint32 flags,
                      drel::smart_ptr<drel::ArrayOfClasses<drel::String>> users) override {
    Record("Grant", type, name, flags, users);
  }
  void RevokePrivilege(drel::luint32 type, const drel::String& name, drel::luint32 flags,
                       drel::smart_ptr<drel::ArrayOfClasses<drel::String>> users) override {
    Record("Revoke", type, name, flags, users);
  }
  const drel::String& get_Login() const override { return mLogin; }
  void ValidateCurrentDatabase() override {}
  drel::smart_ptr<drel::lsql::I_SqlDatabase> get_SqlDatabase(const drel::String&) override { return nullptr; }
  void CreateKernelDatabase(drel::smart_ptr<drel::I_Database> database, const drel::String& name) override {
    calls.push_back("CreateKernelDatabase(" + Name(database) + "," + name.ToUTF8() + ")");
  }
  void OpenKernelDatabase(drel::smart_ptr<drel::I_Database> database, const drel::String& name) override {
    calls.push_back("OpenKernelDatabase(" + Name(database) + "," + name.ToUTF8() + ")");
  }
  bool IsRegistered(const drel::String&) override { return false; }
  void put_Language(const drel::String&) override {}
  const drel::String& get_Language() const override { return mLogin; }
  drel::luint32 get_LanguageID() const override { return 0; }
  void put_ClientValue(drel::luint32) override {}
  drel::luint32 get_ClientValue() const override { return 0; }
  drel::luint32 get_ConnectionNumber() const override { return 1; }
  drel::luint32 get_RegisteredDatabaseCount() override { return 0; }
  drel::luint32 get_RegisteredProjectCount() override { return 0; }
  drel::String get_RegisteredDatabaseName(drel::luint32) override { return drel::String(); }
  drel::String get_RegisteredProjectName(drel::luint32) override { return drel::String(); }
  drel::smart_ptr<drel::I_Location> get_BackupCatalogLocation() override { return nullptr; }

 private:
  static std::string Name(const drel::smart_ptr<drel::I_Database>& database) {
    // A null database gets a fixed text, so the line is still recorded and a test can expect it.
    return database ? database->get_Name().ToUTF8() : std::string("(none)");
  }
  // Type 1, name people, flags 3 and users ann and bob give "Grant(1,people,3,ann,bob)". The users
  // array must not be null; an empty one ends the line after the flags.
  void Record(const char* what, drel::luint32 type, const drel::String& name, drel::luint32 flags,
              const drel::smart_ptr<drel::ArrayOfClasses<drel::String>>& users) {
    std::string line = std::string(what) + "(" + std::to_string(type) + "," + name.ToUTF8() + "," + std::to_string(flags);
    // The suffix shows how the string is held as well as its text, so a test notices when a user
    // name arrives in the wider form.
    for (const drel::String& u : *users) line += "," + u.ToUTF8() + (u.get_IsSingleByte() ? "" : "(utf16)");
    calls.push_back(line + ")");
  }
  drel::String mLogin{"admin"};
};

}  // namespace kerneltest
