// The generated stubs in-process: a stub context of the test's own (live-proxy set,
// registry and factory as maps) over real kernel objects in a temporary database, and a
// request/reply exchange over memory.
#pragma once
#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "MemoryStream.h"
#include "TempFolder.h"
#include "ProxyObjects/Generated/LSRV_StubContext.h"
#include "Server/LSRV_Locks.h"
#include "lkernel/Database.h"
#include "lkernel/Kernel.h"
#include "lkernel/Privileges.h"

namespace stubtest {

// The session as the stubs see it. Remote objects are entries of the live-proxy set: a
// kernel object, and for a database remote object the base database it serves (its own
// kernel object is its holder, which answers no kernel interface).
class FakeContext : public LSRV_StubContext, public drel::I_ProxyResolver {
 public:
  struct Remote {
    drel::smart_ptr<drel::I_Unknown> kernel;
    drel::smart_ptr<drel::I_Database> base;  // database remote objects only
    std::string kind;
  };

  drel::luint32 get_UID() const override { return 77; }
  drel::smart_ptr<drel::I_Unknown> ResolveKernelObject(drel::luint32 id, drel::luint32 iid) override;
  drel::I_ProxyResolver* get_ProxyResolver() override { return this; }
  drel::luint32 FindProxyId(const drel::I_Unknown* object) override {
    auto it = registry.find(object);
    return it == registry.end() ? 0 : it->second;
  }
  drel::luint32 CreateDatabase() override { return Add({nullptr, nullptr, "database"}); }
  drel::luint32 CreateTable(LSRV_Remote_Cmd_Target*, const drel::smart_ptr<drel::I_Table>& t) override {
    return Register(Add({t, nullptr, "table"}), t.get());
  }
  drel::luint32 CreateField(LSRV_Remote_Cmd_Target*, const drel::smart_ptr<drel::I_Table>& table, drel::luint32,
                            const drel::smart_ptr<drel::I_Field>& f) override;
  drel::luint32 CreateLink(LSRV_Remote_Cmd_Target*, drel::lint16, const drel::smart_ptr<drel::I_Link>& l) override {
    return Register(Add({l, nullptr, "link"}), l.get());
  }
  drel::luint32 CreateIndexStyle(LSRV_Remote_Cmd_Target*, const drel::smart_ptr<drel::I_IndexStyle>& s) override {
    return Register(Add({s, nullptr, "index style"}), s.get());
  }
  drel::luint32 CreateReserved6() override { return 0; }
  // Records the rights asked for by the word a refusal names, refusing those of
  // refusedRights; records the databases whose records changed.
  void RequireRight(LSRV_Remote_Cmd_Target*, drel::luint32 mask) override {
    rightsAsked.emplace_back(drel::PrivilegeWord(mask));
    if (mask & refusedRights) throw drel::xConnectionError(drel::kErrAccessDenied, drel::String(drel::PrivilegeWord(mask)));
  }
  void AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) override { changed.push_back(database.get()); }
  // Counted, run at once: no locks here.
  void RunWithoutGlobalLocks(const std::function<void()>& work) override {
    ++unlockedRuns;
    work();
  }

  drel::smart_ptr<drel::I_Unknown> ResolveProxy(drel::luint32 id) override {
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second.kernel;
  }
  drel::luint32 get_ObjectNumber(drel::I_Unknown*) override { return 0; }

  // A database remote object serving base, registered as LSRV_Database registers itself.
  drel::luint32 AddDatabase(const drel::smart_ptr<drel::I_Database>& base) {
    return Register(Add({nullptr, base, "database"}), base.get());
  }
  drel::luint32 Add(Remote remote) {
    live[nextId] = std::move(remote);
    return nextId++;
  }
  drel::luint32 Register(drel::luint32 id, const drel::I_Unknown* object) {
    registry.emplace(object, id);
    return id;
  }

  std::map<drel::luint32, Remote> live;
  std::map<const drel::I_Unknown*, drel::luint32> registry;
  drel::luint32 nextId = 100;
  int factoryCalls = 0;
  std::vector<std::string> rightsAsked;
  drel::luint32 refusedRights = 0;
  std::vector<const drel::I_Database*> changed;
  int unlockedRuns = 0;  // the RunWithoutGlobalLocks calls
};

// One request through a stub: the request is written and received over memory, the
// reply opened by the handler is sent and received back.
class Exchange {
 public:
  explicit Exchange(drel::luint32 code, const std::function<void(drel::I_PacketSnd&)>& params = nullptr,
                    drel::luint16 version = drel::kProtocolVersion);
  drel::I_PacketRcv* request() { return &mRequest; }
  drel::I_PacketSnd* reply() { return &mReply; }
  // Sends the reply and answers it received (header and parameters readable).
  drel::PacketRcv& Answer();
  // Whether the handler opened the reply.
  bool Opened() const { return mReply.get_MethodCode() != 0xFFFFFFFF; }

 private:
  drel::smart_ptr<drel::ZipCompressor> mZip;
  lnetw_test::MemoryStream mRequestStream, mReplyStream;
  drel::PacketRcv mRequest;
  drel::PacketSnd mReply;
  drel::PacketRcv mAnswer;
};

// The code of the drel::xException that f raises (0 when none), its first text in text.
drel::luint32 ErrorOf(const std::function<void()>& f, std::string* text = nullptr);

// A started kernel, a temporary folder (also $TMPDIR, so that the stubs' temporary files
// land there), and a database "shop.lrdb" with the table "people" (fields name String(40)
// and age ULong) holding three records, registered in the context as the remote objects
// of a database and a table would register them.
class StubTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // The names in the temporary folder that begin with "LServer".
  int TempFileCount() const;

  // The kernel lock, held for the whole test as the request road holds it for every
  // command (the handlers require it).
  std::unique_ptr<LSRV_Guard> mKernelLock;
  std::string mDir;
  std::unique_ptr<ScopedTmpDir> mTmpDir;
  FakeContext mContext;
  drel::smart_ptr<drel::lsql::I_SqlDatabase> mSql;
  drel::smart_ptr<drel::I_Database> mDatabase;
  drel::smart_ptr<drel::I_Table> mTable;
  drel::luint32 mDatabaseId = 0, mTableId = 0;
};

}  // namespace stubtest
