// MD5 digests of texts.
#pragma once
#include "LShared/String.h"

namespace drel {

// The MD5 digest of the UTF-8 bytes of text, as 32 lower-case hexadecimal characters
// (single-byte String).
String GetMD5(const String& text);
// The same over raw bytes.
String GetMD5(const void* data, size_t size);

}  // namespace drel
