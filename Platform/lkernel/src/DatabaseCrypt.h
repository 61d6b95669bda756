// The connections of encrypted database files, and the encryption interface
// (drel::I_Encryptable, 502, and 554) of tables and table fields.
//
// A table's or field's data lives in its database's file and is encrypted with it: the
// object answers its database's state, verifies a key against its database's, and refuses
// (xEncryptionError 0x61501) every call that would give it a key or an encryption of its
// own. Held by the table or field (EncryptFace member), counted and asked as that object.
// Everything requires the kernel lock; a table or field of a closed database raises xDBError
// 0x59506.
#pragma once
#include <sqlite3.h>

#include <memory>
#include <string>

#include "lkernel/Database.h"

namespace drel {
namespace kernel {

class Database_Imp;
class Table_Imp;
class Field_Imp;
struct CryptKeys;

// A connection to the database file at path, through the encrypting VFS with keys when there
// are any (CryptVfs.h). Such a connection locks the file for itself (its WAL index stays in
// memory) and keeps its temporary data in memory. Answers SQLite's extended result; *out is
// null when it is not SQLITE_OK. Requires the kernel lock.
int ConnectFile(const std::string& path, const std::shared_ptr<const CryptKeys>& keys, int flags, sqlite3** out);

class EncryptFace final : public I_Encryptable {
 public:
  explicit EncryptFace(Table_Imp* table);
  // ofTable: the field belongs to a table (a cursor's fields are not encryptable).
  EncryptFace(Field_Imp* field, bool ofTable);

  luint32 AddRef() override { return mOwner->AddRef(); }
  luint32 Release() override { return mOwner->Release(); }
  void* QueryInterface(luint32 iid) override { return mOwner->QueryInterface(iid); }

  bool RequiresEncryptionKey() const override;
  bool get_IsEncrypted() const override;
  bool get_IsStructureEncrypted() const override;
  bool CanBeEncrypted() const override { return false; }
  void UseEncryptionKey(const EncryptionKey* key) override;
  void UseStructureEncryptionKey(const EncryptionKey* key) override;
  void VerifyEncryptionKey(const EncryptionKey* key) override;
  void VerifyStructureEncryptionKey(const EncryptionKey* key) override;
  void Encrypt(const EncryptionKey* key) override;
  void Decrypt(const EncryptionKey* key) override;
  void ChangeEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) override;
  void EncryptStructure(const EncryptionKey* key) override;
  void DecryptStructure(const EncryptionKey* key) override;
  void ChangeStructureEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) override;
  luint32 RegisterChildObject(smart_ptr<I_Encryptable>) override { return 0; }
  luint32 UnRegisterChildObject(smart_ptr<I_Encryptable>) override { return 0; }

  // Whether the object answers I_Encryptable.
  bool IsEncryptable() const { return mOfTable; }
  // The database the object belongs to (raises 0x59506 when it is not open).
  Database_Imp* Db() const;

 private:
  [[noreturn]] void Refuse() const;

  I_Unknown* mOwner;
  Table_Imp* mTable = nullptr;
  Field_Imp* mField = nullptr;
  bool mOfTable = true;
};

}  // namespace kernel
}  // namespace drel
