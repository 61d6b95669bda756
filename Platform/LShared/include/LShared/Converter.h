// Character-set converters between UTF-16 and a named encoding (over ICU).
#pragma once
#include "LShared/Unknown.h"
#include "LShared/String.h"

namespace drel {

class I_Converter : public I_Unknown {
 public:
  // True when every character of the encoding takes one byte.
  virtual bool get_IsSingleByte() const = 0;
  // The largest number of bytes one character takes.
  virtual luint16 get_MaxCharSize() const = 0;
  // Converts n code units of src into at most capacity bytes at dst; returns the bytes
  // produced. On failure *error is set greater than 0 (and 0 on success).
  virtual lint32 fromUChars(char* dst, lint32 capacity, const UChar* src, lint32 n, lint32* error) = 0;
  // Converts n bytes of src into at most capacity code units at dst; returns the code units
  // produced, with the same failure report. dst and src may be the same buffer.
  virtual lint32 toUChars(UChar* dst, lint32 capacity, const char* src, lint32 n, lint32* error) = 0;
  // The encoding's name as the converter knows it.
  virtual String get_Name() const = 0;
};

// A converter for the named encoding, or null when the encoding is unknown.
smart_ptr<I_Converter> CreateConverter(const String& encodingName);

}  // namespace drel
