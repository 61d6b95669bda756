/*
 * Keeps its own copy of a key's bytes, wipes it on destruction with a call that isn't optimised
 * away, and compares keys of equal length in constant time. A null key equals an empty one.
 */
#include "LShared/EncryptionKey.h"

#include <openssl/crypto.h>

namespace drel {

EncryptionKey::EncryptionKey(const void* bytes, luint32 n) {
  if (bytes && n) {
    const luint8* b = static_cast<const luint8*>(bytes);
    mBytes.assign(b, b + n);
  }
}

EncryptionKey::~EncryptionKey() {
  if (!mBytes.empty()) OPENSSL_cleanse(mBytes.data(), mBytes.size());
}

bool EncryptionKey::Equals(const EncryptionKey* other) const {
  const luint32 otherLength = other ? other->get_Length() : 0;
  if (otherLength != get_Length()) return false;
  return otherLength == 0 || CRYPTO_memcmp(mBytes.data(), other->mBytes.data(), mBytes.size()) == 0;
}

}  // namespace drel
