// Encryption of databases (Database_Imp's I_Encryptable, its connections through the "lkcrypt"
// VFS, the rewriting of its file) and the encryption face of tables and fields.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Internal.h"
#include "PlainVfs.h"
#include "LShared/File.h"
#include "lkernel/Kernel.h"

namespace drel {
namespace kernel {

namespace {

bool HasKey(const EncryptionKey* key) { return key && !key->get_IsEmpty(); }

[[noreturn]] void WrongKey(const String& name, const char* why) {
  throw xEncryptionError(kErrEncryptionKey, String("'") + name + String("' ") + String(why));
}

[[noreturn]] void NotAvailable(const String& name, const char* why) {
  throw xEncryptionError(kErrEncryptionRefused, name, String(why));
}

const char* const kDamagedFile = "a block of the encrypted file fails its authentication: the file is damaged";
const char* const kStructureKeyNeeded = "has a structure key: it opens with its data key and its structure key only";
const char* const kNoStructureKey = "it has no structure key: EncryptStructure gives it one";

}  // namespace

int ConnectFile(const std::string& path, const Keys& keys, int flags, sqlite3** out) {
  sqlite3* db = nullptr;
  SetOpeningKeys(keys);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | ConnectionMutexFlag(), keys ? CryptVfsName() : PlainVfsName());
  SetOpeningKeys(nullptr);
  // Before the first read: the checkpointer's connection may hold the file for a moment (its
  // checkpoint, or its close as the file's last connection), and the connection waits that out.
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, kFileBusyMillis);
  if (rc == SQLITE_OK && keys) rc = sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if (db) rc = sqlite3_extended_errcode(db);
    sqlite3_close_v2(db);
    db = nullptr;
  }
  *out = db;
  return rc;
}

namespace {

bool KeyOpens(const EncryptionKey& key, const CryptHeader& header, Keys* keys) {
  Keys derived = DeriveKeys(key, header);
  if (!KeysMatch(*derived, header)) return false;
  if (keys) *keys = derived;
  return true;
}

// The header fields that tell keys like these.
CryptHeader HeaderOf(const CryptKeys& keys) {
  CryptHeader header;
  std::memcpy(header.salt, keys.salt, sizeof header.salt);
  std::memcpy(header.check, keys.check, sizeof header.check);
  header.iterations = keys.iterations;
  header.kdf = keys.kdf;
  header.structure = keys.structure;
  return header;
}

// 0x61502 unless key is the structure key joined in whole (a file's keys with one).
void RequireStructureKey(const String& name, const Keys& whole, const EncryptionKey* key) {
  if (!HasKey(key)) WrongKey(name, kStructureKeyNeeded);
  if (!KeysMatch(*JoinStructureKey(whole->dataPart, *key), HeaderOf(*whole)))
    WrongKey(name, "does not open with this structure key");
}


}  // namespace

// ---- keys derived ahead of the kernel lock

namespace {

// Holds derived keys for PrepareEncryptionKey's caller.
class KeyHold final : public Unknown_Imp<I_Unknown> {
 public:
  explicit KeyHold(Keys keys) : mKeys{std::move(keys)} {}
  KeyHold(Keys keys, Keys structure) : mKeys{std::move(keys), std::move(structure)} {}
  void* QueryInterface(luint32) override { return nullptr; }

 private:
  std::vector<Keys> mKeys;
};

}  // namespace

}  // namespace kernel

smart_ptr<I_Unknown> PrepareEncryptionKey(const String& location, const EncryptionKey* key,
                                          const EncryptionKey* structureKey) {
  if (!kernel::HasKey(key) && !kernel::HasKey(structureKey)) return nullptr;
  const std::string path = kernel::KernelFilePath(location);
  kernel::CryptHeader header;
  try {
    if (path.empty() || !kernel::ReadCryptHeader(path, &header)) return nullptr;
  } catch (const xException&) {
    return nullptr;
  }
  // A structure key joins with the file's salt, which every key of the file keeps.
  return smart_ptr<I_Unknown>(new kernel::KeyHold(
      kernel::HasKey(key) ? kernel::PrepareKeys(*key, &header) : nullptr,
      kernel::HasKey(structureKey) ? kernel::StructureKeys(*structureKey, header.salt, header.iterations) : nullptr));
}

smart_ptr<I_Unknown> PrepareNewEncryptionKey(const EncryptionKey* key, const EncryptionKey* structureKey) {
  if (!kernel::HasKey(key)) return nullptr;
  kernel::Keys keys = kernel::PrepareKeys(*key, nullptr);
  kernel::Keys structure =
      kernel::HasKey(structureKey) ? kernel::StructureKeys(*structureKey, keys->salt, keys->iterations) : nullptr;
  return smart_ptr<I_Unknown>(new kernel::KeyHold(std::move(keys), std::move(structure)));
}

namespace kernel {

// ---- opening

int Database_Imp::OpenConnection(const std::string& path, sqlite3** db, int flags, bool create) {
  // The keys, or the key, given for this open serve it only.
  Keys keys;
  keys.swap(mOpenKeys);
  smart_ptr<EncryptionKey> key, structureKey;
  key.swap(mOpenKey);
  structureKey.swap(mOpenStructureKey);
  CryptHeader header;
  if (create) {
    if (!keys && key) keys = NewKeys(*key);
    // A new database given both keys has both; a structure key alone leaves it plain.
    if (keys && !keys->structure && HasKey(structureKey.get())) keys = JoinStructureKey(keys, *structureKey);
  } else if (!ReadCryptHeader(path, &header)) {
    keys.reset();  // a plain file
  } else {
    if (!keys && key) keys = DeriveKeys(*key, header);
    if (!keys) WrongKey(get_Name(), "is encrypted: it opens with its key only");
    if (header.structure && !keys->structure) {
      if (!HasKey(structureKey.get())) WrongKey(get_Name(), kStructureKeyNeeded);
      keys = JoinStructureKey(keys, *structureKey);
    }
    if (!KeysMatch(*keys, header)) WrongKey(get_Name(), "does not open with this key");
  }
  const int rc = ConnectFile(path, keys, flags, db);
  // SQLite reads the start of the file as it opens it.
  if (rc == SQLITE_IOERR_AUTH) throw xDBError(kErrFileNotOpened, get_Name(), String(kDamagedFile));
  return rc;
}

Keys Database_Imp::KeysFor(const EncryptionKey* key, bool partOnly) const {
  CryptHeader header;
  const Keys current = CurrentKeys();
  if (mDb) {
    if (!current) return nullptr;
    // The data key is told by the keys of the data key alone.
    const CryptKeys& told = current->structure ? *current->dataPart : *current;
    std::memcpy(header.salt, told.salt, sizeof header.salt);
    std::memcpy(header.check, told.check, sizeof header.check);
    header.iterations = told.iterations;
    header.kdf = told.kdf;
  } else {
    const std::string path = KernelFilePath(mPath);
    if (path.empty() || !FileExists(path)) throw xDBError(kErrFileMissing, mPath.isEmpty() ? String("(no location)") : get_Name());
    if (!ReadCryptHeader(path, &header)) return nullptr;
  }
  if (!HasKey(key)) WrongKey(get_Name(), "is encrypted: this needs its key");
  Keys keys;
  if (mDb) {
    if (!KeyOpens(*key, header, nullptr)) WrongKey(get_Name(), "does not open with this key");
    return current;
  }
  if (header.structure) {
    keys = DeriveKeys(*key, header);
    if (!HasKey(mOpenStructureKey.get())) {
      if (partOnly) return keys;
      WrongKey(get_Name(), kStructureKeyNeeded);
    }
    keys = JoinStructureKey(keys, *mOpenStructureKey);
    if (!KeysMatch(*keys, header)) WrongKey(get_Name(), "does not open with these keys");
    return keys;
  }
  if (!KeyOpens(*key, header, &keys)) WrongKey(get_Name(), "does not open with this key");
  return keys;
}

Keys Database_Imp::WholeKeys() const {
  if (mDb) return CurrentKeys();
  const std::string path = KernelFilePath(mPath);
  CryptHeader header;
  if (path.empty() || !FileExists(path)) throw xDBError(kErrFileMissing, mPath.isEmpty() ? String("(no location)") : get_Name());
  if (!ReadCryptHeader(path, &header)) return nullptr;
  if (!mOpenKeys || !KeysMatch(*mOpenKeys, header)) WrongKey(get_Name(), "is encrypted: this needs its keys");
  return mOpenKeys;
}

// ---- the state and the keys

bool Database_Imp::get_IsEncrypted() const {
  if (mDb) return CurrentKeys() != nullptr;
  const std::string path = KernelFilePath(mPath);
  if (path.empty() || !FileExists(path)) return mOpenKeys || mOpenKey;
  try {
    return ReadCryptHeader(path, nullptr);
  } catch (const xException&) {
    return true;  // it starts as an encrypted file: a damaged one
  }
}

bool Database_Imp::RequiresEncryptionKey() const { return !mDb && !mOpenKeys && !mOpenKey && get_IsEncrypted(); }

bool Database_Imp::CanBeEncrypted() const { return mStorageType != 0; }

void Database_Imp::UseEncryptionKey(const EncryptionKey* key) {
  mOpenKeys.reset();
  mOpenKey.reset();
  if (!HasKey(key)) return;
  if (mDb) {
    KeysFor(key);
    return;
  }
  const std::string path = KernelFilePath(mPath);
  if (!path.empty() && FileExists(path)) {
    // The data key of a file with a structure key is checked once the structure key is there.
    mOpenKeys = KeysFor(key, true);
    return;
  }
  // Without a file yet, the key itself waits for the open (of the file the location will
  // name) or for the creation, which makes the database encrypted with it.
  if (!CanBeEncrypted()) NotAvailable(get_Name(), "the system database is not encrypted");
  mOpenKey = new EncryptionKey(key->get_Bytes(), key->get_Length());
}

void Database_Imp::UseStructureEncryptionKey(const EncryptionKey* key) {
  if (mDb) {
    VerifyStructureEncryptionKey(key);
    return;
  }
  mOpenStructureKey.reset();
  if (!HasKey(key)) return;
  mOpenStructureKey = new EncryptionKey(key->get_Bytes(), key->get_Length());
  // The data key given before for a file with a structure key is joined, and checked, now.
  const std::string path = KernelFilePath(mPath);
  CryptHeader header;
  if (!mOpenKeys || mOpenKeys->structure || path.empty() || !FileExists(path) || !ReadCryptHeader(path, &header) ||
      !header.structure)
    return;
  const Keys joined = JoinStructureKey(mOpenKeys, *key);
  if (!KeysMatch(*joined, header)) {
    mOpenStructureKey.reset();
    WrongKey(get_Name(), "does not open with these keys");
  }
  mOpenKeys = joined;
}

void Database_Imp::VerifyEncryptionKey(const EncryptionKey* key) {
  if (!mDb && mPath.isEmpty()) return;  // no file: nothing to verify
  KeysFor(key, true);
}

void Database_Imp::VerifyStructureEncryptionKey(const EncryptionKey* key) {
  if (mDb) {
    const Keys current = CurrentKeys();
    if (current && current->structure) RequireStructureKey(get_Name(), current, key);
    return;  // a file without a structure key takes any
  }
  // Closed: a file with a structure key needs one; it is checked against the data key given
  // for the open, or at the open.
  if (!get_IsStructureEncrypted() || mPath.isEmpty()) return;
  if (!HasKey(key)) WrongKey(get_Name(), kStructureKeyNeeded);
  if (mOpenKeys && mOpenKeys->structure) RequireStructureKey(get_Name(), mOpenKeys, key);
}

bool Database_Imp::get_IsStructureEncrypted() const {
  if (mDb) {
    const Keys current = CurrentKeys();
    return current && current->structure;
  }
  const std::string path = KernelFilePath(mPath);
  if (path.empty() || !FileExists(path)) return (mOpenKeys || mOpenKey) && mOpenStructureKey;
  CryptHeader header;
  try {
    return ReadCryptHeader(path, &header) && header.structure;
  } catch (const xException&) {
    return false;  // a damaged header tells nothing of the structure key
  }
}

void Database_Imp::Encrypt(const EncryptionKey* key) {
  if (!CanBeEncrypted())
    NotAvailable(get_Name(), "the system database is not encrypted: every start of the server opens it without a key");
  if (!HasKey(key)) WrongKey(get_Name(), "is encrypted with a key of one byte at least: none was given");
  if (get_IsEncrypted()) NotAvailable(get_Name(), "it is encrypted already: ChangeEncryptionKey gives it another key");
  Rewrite(nullptr, NewKeys(*key));
}

void Database_Imp::Decrypt(const EncryptionKey* key) {
  if (!get_IsEncrypted()) return;
  Rewrite(KeysFor(key), nullptr);
}

void Database_Imp::ChangeEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) {
  if (!get_IsEncrypted()) NotAvailable(get_Name(), "it is not encrypted: Encrypt encrypts it");
  const Keys from = KeysFor(oldKey);
  if (!HasKey(newKey)) WrongKey(get_Name(), "takes a new key of one byte at least: none was given");
  // A structure key stays joined: its keys were made for the salt, which the file keeps.
  Rewrite(from, from->structure ? JoinStructureKeys(DeriveKeys(*newKey, HeaderOf(*from)), from->structurePart)
                                : NewKeys(*newKey));
}

void Database_Imp::EncryptStructure(const EncryptionKey* key) {
  if (!CanBeEncrypted()) NotAvailable(get_Name(), "the system database is not encrypted");
  if (!HasKey(key)) WrongKey(get_Name(), "takes a structure key of one byte at least: none was given");
  if (!get_IsEncrypted())
    NotAvailable(get_Name(), "its data is not encrypted: the structure key joins the data key, which Encrypt gives");
  if (get_IsStructureEncrypted())
    NotAvailable(get_Name(), "it has a structure key already: ChangeStructureEncryptionKey gives it another");
  const Keys from = WholeKeys();
  Rewrite(from, JoinStructureKey(from, *key));
}

void Database_Imp::DecryptStructure(const EncryptionKey* key) {
  if (!get_IsStructureEncrypted()) return;
  const Keys from = WholeKeys();
  RequireStructureKey(get_Name(), from, key);
  Rewrite(from, from->dataPart);
}

void Database_Imp::ChangeStructureEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) {
  if (!get_IsStructureEncrypted()) NotAvailable(get_Name(), kNoStructureKey);
  const Keys from = WholeKeys();
  RequireStructureKey(get_Name(), from, oldKey);
  if (!HasKey(newKey)) WrongKey(get_Name(), "takes a new structure key of one byte at least: none was given");
  Rewrite(from, JoinStructureKey(from->dataPart, *newKey));
}

luint32 Database_Imp::RegisterChildObject(smart_ptr<I_Encryptable> child) {
  const EncryptFace* face = child ? dynamic_cast<const EncryptFace*>(child.get()) : nullptr;
  try {
    return face && face->Db() == this ? 1 : 0;
  } catch (const xException&) {
    return 0;  // a table or field of a closed database is no child now
  }
}

luint32 Database_Imp::UnRegisterChildObject(smart_ptr<I_Encryptable> child) { return RegisterChildObject(child); }

// ---- rewriting the file

void Database_Imp::Rewrite(const Keys& from, const Keys& to) {
  const std::string path = KernelFilePath(mPath);
  if (path.empty() || !FileExists(path)) throw xDBError(kErrFileMissing, get_Name());
  const bool wasOpen = mDb != nullptr;
  // The copy reads the open connection, its log too: what the request changed is committed
  // first. A plain file's log is folded in (and synced) on the checkpointer's connection with
  // the new file's sync, so that the close has nothing to fold; an encrypted file's close
  // leaves its log unfolded.
  std::string folded;
  if (wasOpen) {
    EndStatementsAndCommit();
    const char* file = CurrentKeys() ? nullptr : sqlite3_db_filename(mDb, "main");
    if (file) folded = file;
  }
  // Made aside in full, in a working file of its own, without syncs, synced once whole and
  // put in place with one rename: a failure leaves the file as it was, and a kill leaves the
  // working file, which the next open or start deletes. Only a Decrypt's is plain, and only
  // because the client asked for the plain file. The syncs go through the host's runner
  // (SetSyncRunner): the open database is whole meanwhile and nothing of it steps.
  const std::string aside = NewWorkingFile(path, "rekey");
  sqlite3* source = mDb;
  sqlite3* target = nullptr;
  std::string failure;
  int rc = wasOpen ? SQLITE_OK : ConnectFile(path, from, SQLITE_OPEN_READWRITE, &source);
  if (rc == SQLITE_OK) rc = ConnectFile(aside, to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &target);
  // The file aside is nobody's until it takes its place: it needs no journal.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(target, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_backup* copy = sqlite3_backup_init(target, "main", source, "main");
    if (!copy) {
      rc = sqlite3_errcode(target);
    } else {
      rc = sqlite3_backup_step(copy, -1);
      const int finished = sqlite3_backup_finish(copy);
      rc = rc == SQLITE_DONE ? finished : rc;
    }
  }
  if (rc != SQLITE_OK) failure = sqlite3_errstr(rc);
  if (target && sqlite3_close(target) != SQLITE_OK && failure.empty()) failure = "the new file could not be closed";
  if (source && !wasOpen) sqlite3_close(source);
  if (!failure.empty()) {
    RemoveWorkingFile(aside);
    throw xDBError(kErrFileNotOpened, get_Name(), String::FromUTF8("its file could not be written anew: " + failure));
  }
  SyncWorkingFile(aside, get_Name(), [&] { drel::SyncForFlush(folded); });
  // Closed (all committed above), nothing of the old file is written: an encrypted file's
  // log keeps what it holds until the rename.
  const bool unfolded = wasOpen && CurrentKeys();
  if (unfolded) sqlite3_db_config(mDb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (wasOpen) CloseHandle();
  const bool placed = unfolded ? TakePlaceOfUnfolded(aside, path) : TakePlaceOf(aside, path);
  if (!placed) {
    RemoveWorkingFile(aside);
    if (wasOpen) {
      mOpenKeys = from;
      Open();
    }
    throw xOSFileError(kErrFileNotOpened, get_Name(), String("the new file could not take its place"));
  }
  if (wasOpen) {
    mOpenKeys = to;
    Open();
  }
  RunSync([&] { SyncFolderOf(path); });
}

// ---- tables and fields

EncryptFace::EncryptFace(Table_Imp* table) : mOwner(static_cast<I_Table*>(table)), mTable(table) {}
EncryptFace::EncryptFace(Field_Imp* field, bool ofTable)
    : mOwner(static_cast<I_Field*>(field)), mField(field), mOfTable(ofTable) {}

Database_Imp* EncryptFace::Db() const {
  if (mTable) return mTable->RequireDb();
  return mField->RequireTable()->RequireDb();
}

void EncryptFace::Refuse() const {
  NotAvailable(mTable ? mTable->get_Name() : mField->get_Name(),
               "a table or field is encrypted with its database: it takes no key or encryption of its own");
}

bool EncryptFace::RequiresEncryptionKey() const {
  Db();
  return false;
}
bool EncryptFace::get_IsEncrypted() const { return Db()->get_IsEncrypted(); }
bool EncryptFace::get_IsStructureEncrypted() const { return Db()->get_IsStructureEncrypted(); }
void EncryptFace::UseEncryptionKey(const EncryptionKey* key) {
  Db();
  if (HasKey(key)) Refuse();
}
void EncryptFace::UseStructureEncryptionKey(const EncryptionKey* key) {
  Db();
  if (HasKey(key)) Refuse();
}
void EncryptFace::VerifyEncryptionKey(const EncryptionKey* key) { Db()->VerifyEncryptionKey(key); }
void EncryptFace::VerifyStructureEncryptionKey(const EncryptionKey* key) { Db()->VerifyStructureEncryptionKey(key); }
void EncryptFace::Encrypt(const EncryptionKey*) { Refuse(); }
void EncryptFace::Decrypt(const EncryptionKey*) { Refuse(); }
void EncryptFace::ChangeEncryptionKey(const EncryptionKey*, const EncryptionKey*) { Refuse(); }
void EncryptFace::EncryptStructure(const EncryptionKey*) { Refuse(); }
void EncryptFace::DecryptStructure(const EncryptionKey*) { Refuse(); }
void EncryptFace::ChangeStructureEncryptionKey(const EncryptionKey*, const EncryptionKey*) { Refuse(); }

}  // namespace kernel
}  // namespace drel
