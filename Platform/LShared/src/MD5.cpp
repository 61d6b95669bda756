/*
 * Hashes a byte range, or a text's UTF-8 form, with OpenSSL and returns the MD5 digest as
 * lowercase hex.
 */
#include "LShared/MD5.h"

#include <openssl/evp.h>

namespace drel {

String GetMD5(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble goes first, so byte 0x3A becomes 3a.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return String(std::move(out));
}

String GetMD5(const String& text) {
  std::string utf8 = text.ToUTF8();
  return GetMD5(utf8.data(), utf8.size());
}

}  // namespace drel
