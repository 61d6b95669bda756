// drel::EncryptionKey: the bytes of a key that opens an encrypted database or structure.
//
// A key is a secret: nothing in this system writes its bytes to a log or a reply (log its
// length if anything). The bytes are wiped when the key is destroyed.
#pragma once
#include <vector>

#include "LShared/Unknown.h"

namespace drel {

// Counted; immutable once made, so it may be shared between threads.
class EncryptionKey : public Unknown_Imp<I_Unknown> {
 public:
  // A key of the n bytes at bytes (copied). n = 0 or null bytes give an empty key.
  EncryptionKey(const void* bytes, luint32 n);
  ~EncryptionKey() override;
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;

  void* QueryInterface(luint32) override { return nullptr; }

  // The key's bytes (get_Length of them; null for an empty key). Valid while the key lives.
  const luint8* get_Bytes() const { return mBytes.empty() ? nullptr : mBytes.data(); }
  luint32 get_Length() const { return luint32(mBytes.size()); }
  bool get_IsEmpty() const { return mBytes.empty(); }

  // Whether other holds the same bytes. The time taken does not depend on where the bytes
  // differ. Null is equal to an empty key.
  bool Equals(const EncryptionKey* other) const;

 private:
  std::vector<luint8> mBytes;
};

}  // namespace drel
