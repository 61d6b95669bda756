// Encryption at rest: the keys of an encrypted database file, its plaintext header, and the
// SQLite VFS "lkcrypt" through which every file of an encrypted database is read and written.
//
// Files of the VFS (the database file, its WAL, its journals, any temporary file) are a
// plaintext header of kHeaderSize bytes followed by the file's bytes in blocks of
// kBlockSize: block i holds bytes [i * kBlockSize, (i + 1) * kBlockSize) (the last one may be
// shorter) as a fresh random 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag,
// authenticated with the block's number. Nothing of the file's content is on disk in clear.
//
// The header holds what opening needs before there is a key: a magic, the kind of file, the
// kernel's file format version (so that the version is read without the key), the key
// derivation (PBKDF2-HMAC-SHA256, its iteration count and 16-byte salt), the file's random id,
// a check value of the key, and a SHA-256 checksum of all that (a damaged header is told from
// a wrong key). The key a client gives is stretched with the header's salt and count into a
// master key, never stored; the data key, the check value and each file's own AES key (from
// the file's id) are HMAC-SHA256 values of it. The derived keys live in memory while they are
// held (an open file, a database's keys for its next open, a hold of PrepareEncryptionKey),
// are found again by whoever derives them meanwhile, and are wiped when the last holder lets
// them go.
//
// A block that fails authentication: in the database file (or a temporary one) the read fails
// with SQLITE_IOERR_AUTH, which the kernel reports as the damaged-file error; in a WAL or a
// journal it reads as zeros, so that SQLite's own checksums end the log there, as they do at a
// write that a power loss tore (the log's later frames are lost, never taken for data).
//
// The files lie on SQLite's "unix-excl" VFS: a database file is locked against other
// processes, and its WAL index stays in the process's memory (no shared-memory file), shared
// by the process's connections to the file: the kernel's, under the kernel lock, and the
// checkpointer's (Checkpointer.cpp), on its own thread, which folds the log in and empties it
// as a plain file's. A connection opened without keys takes those of the file open already.
// The open files of one database file or log share its size and its writes' count under a
// lock of their own, so that each reads what the other wrote; the derivation of keys
// (DeriveKeys and its kin) runs on any thread. The keys given for the next open
// (SetOpeningKeys) are the calling thread's.
#pragma once
#include <sqlite3.h>

#include <memory>
#include <string>

#include "LShared/EncryptionKey.h"
#include "LShared/Types.h"

namespace drel {
namespace kernel {

// The last component of a path: what an error text names a file by, never the server's
// folders (WorkingFiles.cpp).
std::string FileNameOf(const std::string& path);

const luint32 kHeaderSize = 128;
const luint32 kBlockSize = 4096;
const luint32 kKdfIterations = 600000;

// The derived keys of one encrypted database (its header's salt and count), wiped when the
// last holder lets them go. A structure key joins the data key: the file's keys are then
// HMAC-SHA256 values of both parts (each stretched on its own, with the same count and a
// salt of its own made from the header's), so that the file opens only with both keys; the
// parts are kept with the joined keys, for the changes of one key that keep the other.
struct CryptKeys;
using Keys = std::shared_ptr<const CryptKeys>;
struct CryptKeys {
  luint8 salt[16] = {};
  luint32 iterations = 0;
  luint32 kdf = 2;        // the derivation the file's header names
  luint8 data[32] = {};   // the data key: each file's key comes from it
  luint8 check[32] = {};  // what the header keeps to tell the key
  bool structure = false;  // a structure key joins the data key
  Keys dataPart, structurePart;  // the keys of each key alone, when one joins the other
  ~CryptKeys();
};

// The header fields that matter before there is a key.
struct CryptHeader {
  luint8 kind = 0;
  bool structure = false;  // the file opens with a structure key besides its data key
  luint32 formatVersion = 0;
  luint32 iterations = 0;
  luint32 kdf = 2;  // how the key was stretched: 1 its bare bytes (older files), 2 its length and bytes
  luint8 salt[16] = {};
  luint8 fileId[16] = {};
  luint8 check[32] = {};
};

// Whether the file at path is an encrypted kernel file; its header when it is. Raises
// xDBError 0x59505 (the path, "damaged") for a file that starts as one but whose header
// fails its checksum.
bool ReadCryptHeader(const std::string& path, CryptHeader* header);
// Whether the file open at fd (a log, say) starts as a file of the VFS: its magic alone, the
// rest of its header unread. Any thread, no lock.
bool IsEncryptedFile(int fd);

// Keys of key for a file with header's salt and count: the same keys while anyone holds
// them, else derived now (slow: about a second). NewKeys: for a new file, with a fresh salt:
// keys PrepareKeys made ahead for key (taken once), else derived now. FreshKeys: always
// derived now. PrepareKeys: DeriveKeys for header, or (null) fresh keys that the next
// NewKeys of key takes while they are held. KeysMatch: whether keys are those of header's
// file. Any thread, with or without the kernel lock; a derivation holds no lock.
Keys DeriveKeys(const EncryptionKey& key, const CryptHeader& header);
Keys NewKeys(const EncryptionKey& key);
Keys FreshKeys(const EncryptionKey& key);
Keys PrepareKeys(const EncryptionKey& key, const CryptHeader* header);
// The keys of a structure key for a file of the data salt and count: the same keys while
// anyone holds them, else derived now (slow). JoinStructureKey: the keys of data's file with
// structureKey joined, or with structure's keys of a structure key derived before.
Keys StructureKeys(const EncryptionKey& structureKey, const luint8 dataSalt[16], luint32 iterations);
Keys JoinStructureKey(const Keys& data, const EncryptionKey& structureKey);
Keys JoinStructureKeys(const Keys& data, const Keys& structure);
// Whether keys are the keys of header's file (a structure key joined exactly when it has one).
bool KeysMatch(const CryptKeys& keys, const CryptHeader& header);

// The VFS's name, registered on first use (not the default VFS).
const char* CryptVfsName();
// The keys the next database file that this thread opens through the VFS takes (null: none;
// it then takes those of the file open already, and fails to open when it is not). The
// caller clears them after the open.
void SetOpeningKeys(const Keys& keys);
// The keys of an open connection's database file, null when it is not encrypted.
Keys KeysOf(sqlite3* db);
// Raises xDBError 0x59505 (the file, "damaged") when SQLite's result rc on db (or its last
// error) is a block of an encrypted file that failed its authentication; else nothing.
void ThrowIfDamaged(sqlite3* db, int rc);
// The kernel file format version the header of a new file states.
extern const luint32 kCryptFormatVersion;

}  // namespace kernel
}  // namespace drel
