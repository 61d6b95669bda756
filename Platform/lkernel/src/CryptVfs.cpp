// The VFS "lkcrypt": every file of an encrypted database in authenticated blocks behind a
// plaintext header (CryptVfs.h).
#include "CryptVfs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "DeferredSyncs.h"
#include "LShared/Exceptions.h"
#include "LShared/String.h"
#include "LShared/File.h"
#include "VfsForward.h"

namespace drel {
namespace kernel {

const luint32 kCryptFormatVersion = 1;

namespace {

const char kMagic[8] = {'L', 'K', 'C', 'R', 'Y', 'P', 'T', '\x01'};
const luint8 kHeaderVersion = 1;
// The key derivations a header names: PBKDF2-HMAC-SHA256 of the key's bare bytes (files
// made before keys entered with their length: HMAC's padding made "key" and "key\0" one
// key, so a key that ends in a NUL byte never opens such a file), and of the key's length
// (u32, big-endian) and bytes, which every file made now names.
const luint32 kKdfBareBytes = 1;
const luint32 kKdfPbkdf2Sha256 = 2;
const luint32 kNonceSize = 12, kTagSize = 16;
const luint32 kStoredBlock = kBlockSize + kNonceSize + kTagSize;
const int kLogHeaderSize = 32;  // SQLite's header of a log

enum FileKind : luint8 { kMainFile = 1, kWalFile = 2, kJournalFile = 3, kTempFile = 4 };

// Header layout: magic 0-7, header version 8, kind 9, flags 10 (bit 0: a structure key
// joins the data key; 0 in the files made before structure keys), block size 12-15, format version
// 16-19, key derivation 20-23, iterations 24-27, salt 28-43, file id 44-59, key check 60-91,
// SHA-256 of bytes 0-95 at 96-127. Numbers big-endian.
const size_t kChecksummed = 96;

void PutU32(luint8* p, luint32 v) {
  p[0] = luint8(v >> 24);
  p[1] = luint8(v >> 16);
  p[2] = luint8(v >> 8);
  p[3] = luint8(v);
}
luint32 GetU32(const luint8* p) { return luint32(p[0]) << 24 | luint32(p[1]) << 16 | luint32(p[2]) << 8 | p[3]; }

void Hmac(const luint8 key[32], const void* data, size_t n, luint8 out[32]) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key, 32, static_cast<const unsigned char*>(data), n, out, &len);
}

void EncodeHeader(const CryptHeader& h, luint8 out[kHeaderSize]) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[8] = kHeaderVersion;
  out[9] = h.kind;
  out[10] = h.structure ? 1 : 0;
  PutU32(out + 12, kBlockSize);
  PutU32(out + 16, h.formatVersion);
  PutU32(out + 20, h.kdf);
  PutU32(out + 24, h.iterations);
  std::memcpy(out + 28, h.salt, 16);
  std::memcpy(out + 44, h.fileId, 16);
  std::memcpy(out + 60, h.check, 32);
  SHA256(out, kChecksummed, out + kChecksummed);
}

enum class HeaderState { kNone, kDamaged, kSound };

// Whether bytes start an encrypted file, and whether its header is sound.
HeaderState DecodeHeader(const luint8* in, size_t n, CryptHeader* h) {
  if (n < sizeof kMagic || std::memcmp(in, kMagic, sizeof kMagic) != 0) return HeaderState::kNone;
  if (n < kHeaderSize) return HeaderState::kDamaged;
  luint8 sum[32];
  SHA256(in, kChecksummed, sum);
  if (CRYPTO_memcmp(sum, in + kChecksummed, 32) != 0 || in[8] != kHeaderVersion || GetU32(in + 12) != kBlockSize ||
      (GetU32(in + 20) != kKdfPbkdf2Sha256 && GetU32(in + 20) != kKdfBareBytes))
    return HeaderState::kDamaged;
  h->kdf = GetU32(in + 20);
  h->kind = in[9];
  h->structure = (in[10] & 1) != 0;
  h->formatVersion = GetU32(in + 16);
  h->iterations = GetU32(in + 24);
  std::memcpy(h->salt, in + 28, 16);
  std::memcpy(h->fileId, in + 44, 16);
  std::memcpy(h->check, in + 60, 32);
  return HeaderState::kSound;
}

Keys FromMaster(luint8 master[32], const luint8 salt[16], luint32 iterations, luint32 kdf) {
  std::shared_ptr<CryptKeys> keys(new CryptKeys);
  std::memcpy(keys->salt, salt, 16);
  keys->iterations = iterations;
  keys->kdf = kdf;
  static const char kData[] = "lkernel data key", kCheck[] = "lkernel key check";
  Hmac(master, kData, sizeof kData - 1, keys->data);
  Hmac(master, kCheck, sizeof kCheck - 1, keys->check);
  OPENSSL_cleanse(master, 32);
  return keys;
}

Keys Derive(const EncryptionKey& key, const luint8 salt[16], luint32 iterations, luint32 kdf = kKdfPbkdf2Sha256) {
  // The key enters with its length: HMAC pads a short key with zero bytes and hashes a long
  // one, so that the bare bytes of two different keys could derive the same keys. A file of
  // the bare-bytes derivation takes the bytes alone, and never a key whose last byte is NUL:
  // such a key derives with its length, which never gives that file's keys.
  const luint32 n = key.get_Length();
  const bool bare = kdf == kKdfBareBytes && !(n > 0 && key.get_Bytes()[n - 1] == 0);
  if (!bare) kdf = kKdfPbkdf2Sha256;
  std::vector<luint8> input((bare ? 0 : 4) + size_t(n));
  if (!bare) PutU32(input.data(), n);
  if (n) std::memcpy(input.data() + (bare ? 0 : 4), key.get_Bytes(), n);
  luint8 master[32];
  const int derived = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(input.data()), int(input.size()), salt, 16,
                                        int(iterations), EVP_sha256(), 32, master);
  OPENSSL_cleanse(input.data(), input.size());
  if (derived != 1) throw xEncryptionError(kErrEncryptionRefused, String("the key"), String("its derivation failed"));
  return FromMaster(master, salt, iterations, kdf);
}

// ---- derived keys kept while they are held

// The derived keys of a salt, count and key while anyone holds them (an open file, a
// database's keys for its next open, a PrepareEncryptionKey hold), found again without the
// derivation; and keys derived ahead with a fresh salt for a key that will encrypt a file
// anew, taken once. The key itself is never kept: an entry knows it by an HMAC of its bytes
// (with the salt and count) under a random secret of the process, compared in constant
// time. The cache holds weak references only, so the keys are wiped (CryptKeys) when their
// last holder lets them go; the entry then goes at the next look. Any thread; the lock is
// held only to look and to add, never while a derivation runs.
class KeyCache {
 public:
  Keys Find(const luint8 fingerprint[32], bool fresh) {
    std::lock_guard<std::mutex> lock(mLock);
    Prune();
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
      if (it->fresh != fresh || CRYPTO_memcmp(it->fingerprint, fingerprint, 32) != 0) continue;
      Keys keys = it->keys.lock();
      if (!keys) continue;
      // A fresh salt serves one file only.
      if (fresh) Erase(it);
      return keys;
    }
    return nullptr;
  }
  void Add(const luint8 fingerprint[32], bool fresh, const Keys& keys) {
    std::lock_guard<std::mutex> lock(mLock);
    Prune();
    Entry e;
    std::memcpy(e.fingerprint, fingerprint, 32);
    e.fresh = fresh;
    e.keys = keys;
    mEntries.push_back(e);
  }
  // What identifies a key for salt and count (fresh: for a new file, no salt yet).
  void Fingerprint(const EncryptionKey& key, const luint8* salt, luint32 iterations, luint32 kdf, luint8 out[32]) {
    std::vector<luint8> message;
    message.reserve(key.get_Length() + 32);
    message.push_back(salt ? 1 : 0);
    message.push_back(luint8(kdf));
    if (salt) message.insert(message.end(), salt, salt + 16);
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(luint8(iterations >> shift));
    if (key.get_Length()) message.insert(message.end(), key.get_Bytes(), key.get_Bytes() + key.get_Length());
    std::call_once(mSecretMade, [this] {
      if (RAND_bytes(mSecret, sizeof mSecret) != 1) throw xEncryptionError(kErrEncryptionRefused, String("the key"), String("no random secret"));
    });
    Hmac(mSecret, message.data(), message.size(), out);
    OPENSSL_cleanse(message.data(), message.size());
  }

 private:
  struct Entry {
    luint8 fingerprint[32];
    bool fresh;
    std::weak_ptr<const CryptKeys> keys;
  };
  void Erase(std::vector<Entry>::iterator it) {
    OPENSSL_cleanse(it->fingerprint, sizeof it->fingerprint);
    mEntries.erase(it);
  }
  void Prune() {
    for (size_t i = mEntries.size(); i-- > 0;)
      if (mEntries[i].keys.expired()) Erase(mEntries.begin() + std::ptrdiff_t(i));
  }
  std::mutex mLock;
  std::vector<Entry> mEntries;
  std::once_flag mSecretMade;
  luint8 mSecret[32] = {};
};

KeyCache& Cache() {
  static KeyCache* cache = new KeyCache;  // never destroyed: files may close at exit
  return *cache;
}

Keys CachedDerive(const EncryptionKey& key, const luint8 salt[16], luint32 iterations, luint32 kdf) {
  luint8 fingerprint[32];
  Cache().Fingerprint(key, salt, iterations, kdf, fingerprint);
  Keys keys = Cache().Find(fingerprint, false);
  if (!keys) {
    keys = Derive(key, salt, iterations, kdf);
    Cache().Add(fingerprint, false, keys);
  }
  OPENSSL_cleanse(fingerprint, sizeof fingerprint);
  return keys;
}

// ---- the files

// A database file or a log (a device and inode) open through the VFS, on the kernel's
// connection and, while it checkpoints, the checkpointer's: every read and write of any of
// its open files holds the lock, and an open file's cache (its size and last block) is good
// only while the generation it saw is the file's.
struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  std::mutex lock;
  sqlite3_int64 stored = 0;  // the real file's size
  luint64 generation = 0;    // counts the writes and truncations
  Keys keys;                 // a database file's, for a connection opened without keys
  int refs = 0;
};
std::mutex gInodesLock;
std::vector<Inode*> gInodes;

Inode* AcquireInode(const char* name) {
  struct stat st {};
  if (!name || ::stat(name, &st) != 0) return nullptr;
  std::lock_guard<std::mutex> guard(gInodesLock);
  for (Inode* i : gInodes)
    if (i->dev == st.st_dev && i->ino == st.st_ino) {
      ++i->refs;
      return i;
    }
  Inode* i = new Inode;
  i->dev = st.st_dev;
  i->ino = st.st_ino;
  i->refs = 1;
  gInodes.push_back(i);
  return i;
}

void ReleaseInode(Inode* i) {
  if (!i) return;
  std::lock_guard<std::mutex> guard(gInodesLock);
  if (--i->refs > 0) return;
  gInodes.erase(std::find(gInodes.begin(), gInodes.end(), i));
  delete i;
}

// One open file of the VFS: the real file below it, its kind, its own AES key and a cache of
// the last block it read or wrote.
struct FileState {
  sqlite3_file* real = nullptr;
  const char* name = nullptr;  // SQLite's, valid until the close; null for a nameless file
  FileKind kind = kTempFile;
  bool headerOnEmpty = false;  // the last write was a log's header, into a log that was empty
  bool deferred = false;       // a working file's, or its journal's: its syncs are its owner's (DeferredSyncs.h)
  Inode* inode = nullptr;      // a database file's or a log's
  luint64 seen = 0;            // the inode's generation of the cache
  bool emptying = false;       // a database file whose connection empties the log
  const volatile void* index = nullptr;  // a database file's WAL index, its first region once mapped
  Keys keys;
  luint8 fileKey[32] = {};
  EVP_CIPHER_CTX* ctx = nullptr;
  sqlite3_int64 stored = 0;  // the real file's size
  sqlite3_int64 cacheIndex = -1;
  luint32 cacheLength = 0;
  std::vector<luint8> cache = std::vector<luint8>(kBlockSize);
  std::vector<luint8> io = std::vector<luint8>(kStoredBlock);

  FileState() : ctx(EVP_CIPHER_CTX_new()) {}
  ~FileState() {
    ReleaseInode(inode);
    OPENSSL_cleanse(fileKey, sizeof fileKey);
    OPENSSL_cleanse(cache.data(), cache.size());
    EVP_CIPHER_CTX_free(ctx);
  }

  sqlite3_int64 Logical() const {
    if (stored <= sqlite3_int64(kHeaderSize)) return 0;
    const sqlite3_int64 n = stored - kHeaderSize, full = n / kStoredBlock, rest = n % kStoredBlock;
    return full * kBlockSize + (rest > sqlite3_int64(kNonceSize + kTagSize) ? rest - kNonceSize - kTagSize : 0);
  }
  sqlite3_int64 Offset(sqlite3_int64 index) const { return kHeaderSize + index * sqlite3_int64(kStoredBlock); }
  // The bytes block index holds now (0: none).
  luint32 LengthOf(sqlite3_int64 index) const {
    const sqlite3_int64 logical = Logical(), start = index * kBlockSize;
    return start >= logical ? 0 : luint32(std::min<sqlite3_int64>(kBlockSize, logical - start));
  }

  // The plaintext of block index into cache (cacheLength its bytes).
  int Load(sqlite3_int64 index) {
    if (cacheIndex == index) return SQLITE_OK;
    cacheIndex = -1;
    const luint32 length = LengthOf(index);
    if (length == 0) {
      std::memset(cache.data(), 0, kBlockSize);
      cacheIndex = index;
      cacheLength = 0;
      return SQLITE_OK;
    }
    const luint32 n = length + kNonceSize + kTagSize;
    const int rc = real->pMethods->xRead(real, io.data(), int(n), Offset(index));
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
    luint8 aad[8];
    PutU32(aad, luint32(index >> 32));
    PutU32(aad + 4, luint32(index));
    int out = 0, fin = 0;
    bool ok = rc == SQLITE_OK && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, fileKey, io.data()) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &out, aad, sizeof aad) == 1 &&
              EVP_DecryptUpdate(ctx, cache.data(), &out, io.data() + kNonceSize, int(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), io.data() + kNonceSize + length) == 1 &&
              EVP_DecryptFinal_ex(ctx, cache.data() + out, &fin) == 1;
    if (!ok) {
      // A log's torn or altered block ends the log there (SQLite's checksums see zeros);
      // anywhere else it is damage.
      if (kind != kWalFile && kind != kJournalFile) return SQLITE_IOERR_AUTH;
      std::memset(cache.data(), 0, length);
    }
    // Bytes past the block's end read as zeros, as a plain file's would.
    if (length < kBlockSize) std::memset(cache.data() + length, 0, kBlockSize - length);
    cacheIndex = index;
    cacheLength = length;
    return SQLITE_OK;
  }

  // Stores the cache's plaintext (length bytes) as block index.
  int Store(sqlite3_int64 index, luint32 length) {
    if (RAND_bytes(io.data(), int(kNonceSize)) != 1) return SQLITE_IOERR_WRITE;
    luint8 aad[8];
    PutU32(aad, luint32(index >> 32));
    PutU32(aad + 4, luint32(index));
    int out = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, fileKey, io.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &out, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(ctx, io.data() + kNonceSize, &out, cache.data(), int(length)) == 1 &&
              EVP_EncryptFinal_ex(ctx, io.data() + kNonceSize + out, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), io.data() + kNonceSize + length) == 1;
    if (!ok) return SQLITE_IOERR_WRITE;
    const luint32 n = length + kNonceSize + kTagSize;
    const int rc = real->pMethods->xWrite(real, io.data(), int(n), Offset(index));
    if (rc != SQLITE_OK) {
      cacheIndex = -1;
      return rc;
    }
    stored = std::max(stored, Offset(index) + n);
    cacheIndex = index;
    cacheLength = length;
    return SQLITE_OK;
  }

  // Writes n bytes (null: zeros) at the logical offset at, which is not past the end.
  int WriteAt(const luint8* bytes, sqlite3_int64 n, sqlite3_int64 at) {
    sqlite3_int64 done = 0;
    while (done < n) {
      const sqlite3_int64 pos = at + done, index = pos / kBlockSize;
      const luint32 in = luint32(pos % kBlockSize);
      const luint32 take = luint32(std::min<sqlite3_int64>(kBlockSize - in, n - done));
      const luint32 had = LengthOf(index);
      if (in == 0 && take >= had) {
        cacheIndex = -1;
      } else {
        const int rc = Load(index);
        if (rc != SQLITE_OK) return rc;
      }
      if (bytes)
        std::memcpy(cache.data() + in, bytes + done, take);
      else
        std::memset(cache.data() + in, 0, take);
      const int rc = Store(index, std::max(had, in + take));
      if (rc != SQLITE_OK) return rc;
      done += take;
    }
    return SQLITE_OK;
  }

  int Truncate(sqlite3_int64 size) {
    if (size >= Logical()) return SQLITE_OK;
    const sqlite3_int64 full = size / kBlockSize;
    const luint32 rest = luint32(size % kBlockSize);
    sqlite3_int64 keep = Offset(full);
    if (rest) {
      int rc = Load(full);
      if (rc == SQLITE_OK) rc = Store(full, rest);
      if (rc != SQLITE_OK) return rc;
      keep += rest + kNonceSize + kTagSize;
    }
    const int rc = real->pMethods->xTruncate(real, keep);
    if (rc != SQLITE_OK) return rc;
    stored = keep;
    if (cacheIndex >= full + (rest ? 1 : 0)) cacheIndex = -1;
    return SQLITE_OK;
  }
};

// While it lives, the file's inode is held and the state is the file's as it is now; wrote
// tells the other open files of the inode that their caches are old.
class InUse {
 public:
  explicit InUse(FileState* s) : mState(s) {
    if (!s->inode) return;
    mHold = std::unique_lock<std::mutex>(s->inode->lock);
    if (s->seen == s->inode->generation) return;
    s->cacheIndex = -1;
    s->stored = s->inode->stored;
    s->seen = s->inode->generation;
  }
  ~InUse() {
    if (!mState->inode || !mWrote) return;
    mState->inode->stored = mState->stored;
    mState->seen = ++mState->inode->generation;
  }
  void Wrote() { mWrote = true; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  FileState* mState;
  std::unique_lock<std::mutex> mHold;
  bool mWrote = false;
};

struct CryptFile {
  sqlite3_file base;
  FileState* state;
};
const size_t kRealOffset = (sizeof(CryptFile) + 15) / 16 * 16;
sqlite3_file* RealOf(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset); }
FileState* StateOf(sqlite3_file* f) { return reinterpret_cast<CryptFile*>(f)->state; }

int Close(sqlite3_file* f) {
  FileState* s = StateOf(f);
  const int rc = s->real->pMethods->xClose(s->real);
  delete s;
  reinterpret_cast<CryptFile*>(f)->state = nullptr;
  return rc;
}

int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  FileState* s = StateOf(f);
  const InUse use(s);
  luint8* out = static_cast<luint8*>(buffer);
  const sqlite3_int64 logical = s->Logical();
  int copied = 0;
  while (copied < amount && offset + copied < logical) {
    const sqlite3_int64 pos = offset + copied, index = pos / kBlockSize;
    const luint32 in = luint32(pos % kBlockSize);
    const int rc = s->Load(index);
    if (rc != SQLITE_OK) return rc;
    if (s->cacheLength <= in) break;
    const int take = int(std::min<sqlite3_int64>(s->cacheLength - in, amount - copied));
    std::memcpy(out + copied, s->cache.data() + in, size_t(take));
    copied += take;
  }
  if (copied == amount) return SQLITE_OK;
  std::memset(out + copied, 0, size_t(amount - copied));
  return SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  FileState* s = StateOf(f);
  InUse use(s);
  use.Wrote();
  const sqlite3_int64 logical = s->Logical();
  // A gap before the write holds zeros, as it would in a plain file.
  if (offset > logical) {
    const int rc = s->WriteAt(nullptr, offset - logical, logical);
    if (rc != SQLITE_OK) return rc;
  }
  // A log's first commit writes its header (32 bytes at 0) and syncs it at once; a log that
  // was empty holds no old frames that the new ones could follow after a power loss, so that
  // sync is left to the flush or checkpoint that follows (PlainVfs.cpp, WriteOther).
  s->headerOnEmpty = s->kind == kWalFile && offset == 0 && amount == kLogHeaderSize && logical == 0;
  return s->WriteAt(static_cast<const luint8*>(buffer), amount, offset);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  InUse use(StateOf(f));
  use.Wrote();
  return StateOf(f)->Truncate(size);
}

int Sync(sqlite3_file* f, int flags) {
  FileState* s = StateOf(f);
  if (s->deferred) return SQLITE_OK;
  if (s->headerOnEmpty) {
    s->headerOnEmpty = false;
    return SQLITE_OK;
  }
  const int rc = s->real->pMethods->xSync(s->real, flags);
  NoteSync("sqlite", s->name ? s->name : "");
  return rc;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  const InUse use(StateOf(f));
  *size = StateOf(f)->Logical();
  return SQLITE_OK;
}

int Lock(sqlite3_file* f, int level) {
  FileState* s = StateOf(f);
  return s->real->pMethods->xLock(s->real, level);
}

int Unlock(sqlite3_file* f, int level) {
  FileState* s = StateOf(f);
  return s->real->pMethods->xUnlock(s->real, level);
}

int CheckReservedLock(sqlite3_file* f, int* out) {
  FileState* s = StateOf(f);
  return s->real->pMethods->xCheckReservedLock(s->real, out);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
  // Size hints would grow the real file by logical sizes: the blocks are laid out here.
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE) return SQLITE_OK;
  FileState* s = StateOf(f);
  if (op == kEmptyingLog) {
    s->emptying = *static_cast<int*>(arg) != 0;
    return SQLITE_OK;
  }
  return s->real->pMethods->xFileControl(s->real, op, arg);
}

int SectorSize(sqlite3_file*) { return int(kBlockSize); }

int DeviceCharacteristics(sqlite3_file* f) {
  // A write rewrites whole blocks: neither atomic nor harmless to the bytes beside it.
  FileState* s = StateOf(f);
  const int mask = SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
                   SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K |
                   SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_POWERSAFE_OVERWRITE |
                   SQLITE_IOCAP_BATCH_ATOMIC;
  return s->real->pMethods->xDeviceCharacteristics(s->real) & ~mask;
}

// The WAL index is the VFS below's: "unix-excl" keeps it in the process's memory, shared by
// the connections of the process to the file (no shared-memory file), and locks the file
// against other processes. Its locks follow the kernel VFSs' rules (VfsForward.h).
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  FileState* s = StateOf(f);
  const int rc = s->real->pMethods->xShmMap(s->real, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out) s->index = *out;
  return rc;
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  FileState* s = StateOf(f);
  if (RestartRefused(s->emptying, offset, n, flags)) return SQLITE_BUSY;
  EmptyingWatch since = WatchEmptyings();
  for (;;) {
    const int rc = LockIndex(s->real, s->emptying, s->index, offset, n, flags);
    if (!WriterWaitsForEmptying(s->emptying, offset, n, flags, rc, since)) return rc;
  }
}
void ShmBarrier(sqlite3_file* f) { StateOf(f)->real->pMethods->xShmBarrier(StateOf(f)->real); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
  FileState* s = StateOf(f);
  s->index = nullptr;
  return s->real->pMethods->xShmUnmap(s->real, deleteFlag);
}

// Version 2: no memory mapping (every page passes through Read).
const sqlite3_io_methods kMethods = {
    2, &Close, &Read, &Write, &Truncate, &Sync, &FileSize, &Lock, &Unlock, &CheckReservedLock, &FileControl,
    &SectorSize, &DeviceCharacteristics, &ShmMap, &ShmLock, &ShmBarrier, &ShmUnmap, nullptr, nullptr};

sqlite3_vfs* gReal = nullptr;
// Set by the thread that opens a database under the kernel lock; a connection opened without
// them (the checkpointer's) takes the keys of the file open already.
thread_local Keys gOpening;

void FileKeyOf(FileState* s, const CryptHeader& h) {
  luint8 label[16 + 16 + 1];
  std::memcpy(label, "lkernel file key", 16);
  std::memcpy(label + 16, h.fileId, 16);
  label[32] = h.kind;
  Hmac(s->keys->data, label, sizeof label, s->fileKey);
}

// Writes a new header for the file (of the state's kind and keys) and empties it.
int StartFile(FileState* s, CryptHeader& h) {
  h.kind = s->kind;
  h.structure = s->keys->structure;
  h.formatVersion = kCryptFormatVersion;
  h.iterations = s->keys->iterations;
  h.kdf = s->keys->kdf;
  std::memcpy(h.salt, s->keys->salt, 16);
  std::memcpy(h.check, s->keys->check, 32);
  if (RAND_bytes(h.fileId, 16) != 1) return SQLITE_IOERR_WRITE;
  luint8 bytes[kHeaderSize];
  EncodeHeader(h, bytes);
  int rc = s->real->pMethods->xTruncate(s->real, 0);
  if (rc == SQLITE_OK) rc = s->real->pMethods->xWrite(s->real, bytes, int(kHeaderSize), 0);
  s->stored = kHeaderSize;
  return rc;
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  CryptFile* f = reinterpret_cast<CryptFile*>(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  sqlite3_file* real = RealOf(file);
  int rc = gReal->xOpen(gReal, name, real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  std::unique_ptr<FileState> s(new (std::nothrow) FileState);
  auto fail = [&](int code) {
    real->pMethods->xClose(real);
    return code;
  };
  if (!s || !s->ctx) return fail(SQLITE_NOMEM);
  s->real = real;
  s->name = name;
  s->deferred = SyncsDeferredFor(name);
  s->kind = (flags & SQLITE_OPEN_MAIN_DB) ? kMainFile
            : (flags & SQLITE_OPEN_WAL) ? kWalFile
            : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? kJournalFile
                                                  : kTempFile;
  if (s->kind == kMainFile || s->kind == kWalFile) s->inode = AcquireInode(name);
  std::unique_lock<std::mutex> held;
  if (s->inode) held = std::unique_lock<std::mutex>(s->inode->lock);
  if (s->kind == kMainFile) {
    s->keys = gOpening ? gOpening : s->inode ? s->inode->keys : nullptr;
  } else if (s->kind != kTempFile && name) {
    sqlite3_file* main = sqlite3_database_file_object(name);
    if (main && main->pMethods == &kMethods) s->keys = StateOf(main)->keys;
  } else {
    // A temporary file is read back only by this connection: a key of its own.
    std::shared_ptr<CryptKeys> own(new CryptKeys);
    if (RAND_bytes(own->data, 32) != 1) return fail(SQLITE_IOERR);
    s->keys = own;
  }
  if (!s->keys) return fail(SQLITE_AUTH);
  const bool shared = s->inode && s->inode->refs > 1;
  if (shared)
    s->stored = s->inode->stored;
  else
    rc = real->pMethods->xFileSize(real, &s->stored);
  if (rc != SQLITE_OK) return fail(rc);
  CryptHeader h;
  luint8 bytes[kHeaderSize];
  HeaderState state = HeaderState::kNone;
  if (s->stored > 0) {
    const int n = int(std::min<sqlite3_int64>(s->stored, kHeaderSize));
    rc = real->pMethods->xRead(real, bytes, n, 0);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return fail(rc);
    state = DecodeHeader(bytes, size_t(n), &h);
  }
  const bool sound = state == HeaderState::kSound && h.kind == s->kind && KeysMatch(*s->keys, h);
  if (!sound) {
    if (s->kind == kMainFile && s->stored > 0)
      return fail(state == HeaderState::kSound && h.kind == kMainFile ? SQLITE_AUTH : SQLITE_IOERR_AUTH);
    // A new file, or a log or temporary file that is not of these keys (left by a crash, or
    // altered): begun afresh, its old content unreadable anyway.
    if (!(flags & SQLITE_OPEN_READWRITE)) return fail(SQLITE_CANTOPEN);
    rc = StartFile(s.get(), h);
    if (rc != SQLITE_OK) return fail(rc);
  }
  FileKeyOf(s.get(), h);
  if (s->inode) {
    s->inode->stored = s->stored;
    s->seen = ++s->inode->generation;
    if (s->kind == kMainFile && !s->inode->keys) s->inode->keys = s->keys;
  }
  f->state = s.release();
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

sqlite3_vfs gVfs;

}  // namespace

CryptKeys::~CryptKeys() {
  OPENSSL_cleanse(data, sizeof data);
  OPENSSL_cleanse(check, sizeof check);
}

bool ReadCryptHeader(const std::string& path, CryptHeader* header) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  luint8 bytes[kHeaderSize];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  CryptHeader h;
  const HeaderState state = n > 0 ? DecodeHeader(bytes, size_t(n), &h) : HeaderState::kNone;
  if (state == HeaderState::kNone) return false;
  if (state == HeaderState::kDamaged || h.kind != kMainFile)
    throw xDBError(kErrFileNotOpened, String::FromUTF8(FileNameOf(path)), String("the header of the encrypted file is damaged"));
  if (header) *header = h;
  return true;
}

bool IsEncryptedFile(int fd) {
  luint8 magic[sizeof kMagic];
  return ::pread(fd, magic, sizeof magic, 0) == ssize_t(sizeof magic) && std::memcmp(magic, kMagic, sizeof kMagic) == 0;
}

Keys DeriveKeys(const EncryptionKey& key, const CryptHeader& header) {
  return CachedDerive(key, header.salt, header.iterations, header.kdf);
}

Keys NewKeys(const EncryptionKey& key) {
  luint8 fingerprint[32];
  Cache().Fingerprint(key, nullptr, kKdfIterations, kKdfPbkdf2Sha256, fingerprint);
  Keys keys = Cache().Find(fingerprint, true);
  OPENSSL_cleanse(fingerprint, sizeof fingerprint);
  return keys ? keys : FreshKeys(key);
}

Keys FreshKeys(const EncryptionKey& key) {
  luint8 salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) throw xEncryptionError(kErrEncryptionRefused, String("the key"), String("no random salt"));
  return Derive(key, salt, kKdfIterations);
}

Keys JoinStructureKeys(const Keys& data, const Keys& structure) {
  std::shared_ptr<CryptKeys> joined(new CryptKeys);
  std::memcpy(joined->salt, data->salt, 16);
  joined->iterations = data->iterations;
  joined->kdf = data->kdf;
  // Each value keyed by the data part's, over a label and the structure part's.
  static const char kData[] = "lkernel joined data key", kCheck[] = "lkernel joined key check";
  luint8 message[64];
  std::memcpy(message, kData, sizeof kData - 1);
  std::memcpy(message + sizeof kData - 1, structure->data, 32);
  Hmac(data->data, message, sizeof kData - 1 + 32, joined->data);
  std::memcpy(message, kCheck, sizeof kCheck - 1);
  std::memcpy(message + sizeof kCheck - 1, structure->check, 32);
  Hmac(data->check, message, sizeof kCheck - 1 + 32, joined->check);
  OPENSSL_cleanse(message, sizeof message);
  joined->structure = true;
  joined->dataPart = data;
  joined->structurePart = structure;
  return joined;
}

Keys StructureKeys(const EncryptionKey& structureKey, const luint8 dataSalt[16], luint32 iterations) {
  // The structure key's own salt: the header's, told apart from the data key's use of it.
  luint8 salt[32];
  unsigned int n = sizeof salt;
  HMAC(EVP_sha256(), dataSalt, 16, reinterpret_cast<const unsigned char*>("lkernel structure salt"), 22, salt, &n);
  return CachedDerive(structureKey, salt, iterations, kKdfPbkdf2Sha256);
}

Keys JoinStructureKey(const Keys& data, const EncryptionKey& structureKey) {
  return JoinStructureKeys(data, StructureKeys(structureKey, data->salt, data->iterations));
}

Keys PrepareKeys(const EncryptionKey& key, const CryptHeader* header) {
  if (header) return CachedDerive(key, header->salt, header->iterations, header->kdf);
  Keys keys = FreshKeys(key);
  luint8 fingerprint[32];
  Cache().Fingerprint(key, nullptr, kKdfIterations, kKdfPbkdf2Sha256, fingerprint);
  Cache().Add(fingerprint, true, keys);
  OPENSSL_cleanse(fingerprint, sizeof fingerprint);
  return keys;
}

bool KeysMatch(const CryptKeys& keys, const CryptHeader& header) {
  return CRYPTO_memcmp(keys.check, header.check, sizeof keys.check) == 0 &&
         CRYPTO_memcmp(keys.salt, header.salt, sizeof keys.salt) == 0 && keys.structure == header.structure;
}

const char* CryptVfsName() {
  if (!gReal) {
    gReal = sqlite3_vfs_find("unix-excl");
    if (!gReal) gReal = sqlite3_vfs_find(nullptr);
    ForwardingVfs(gVfs, gReal, "lkcrypt", int(kRealOffset), &Open);
    sqlite3_vfs_register(&gVfs, 0);
  }
  return gVfs.zName;
}

void SetOpeningKeys(const Keys& keys) { gOpening = keys; }

void ThrowIfDamaged(sqlite3* db, int rc) {
  if (rc != SQLITE_IOERR_AUTH && !(db && sqlite3_extended_errcode(db) == SQLITE_IOERR_AUTH)) return;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  throw xDBError(kErrFileNotOpened, String::FromUTF8(file ? FileNameOf(file) : "(encrypted file)"),
                 String("a block of the encrypted file fails its authentication: the file is damaged"));
}

Keys KeysOf(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      file->pMethods != &kMethods)
    return nullptr;
  return StateOf(file)->keys;
}

}  // namespace kernel
}  // namespace drel
