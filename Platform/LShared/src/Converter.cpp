/*
 * Wraps ICU converters so text can pass between UTF-16 and a named encoding. CreateConverter opens
 * the ICU handle and gives it to an IcuConverter, which owns it until destruction. Both directions
 * use that one handle and change its state, so each takes the same mutex and resets its own
 * direction before it converts.
 */
#include "LShared/Converter.h"

#include <unicode/ucnv.h>

#include <mutex>
#include <vector>

namespace drel {

namespace {

class IcuConverter : public Unknown_Imp<I_Converter> {
 public:
  explicit IcuConverter(UConverter* cnv) : mCnv(cnv) {}
  ~IcuConverter() override { ucnv_close(mCnv); }
  void* QueryInterface(luint32) override { return nullptr; }

  bool get_IsSingleByte() const override { return ucnv_getMaxCharSize(mCnv) == 1; }
  luint16 get_MaxCharSize() const override { return luint16(ucnv_getMaxCharSize(mCnv)); }

  lint32 fromUChars(char* dst, lint32 capacity, const UChar* src, lint32 n, lint32* error) override {
    std::lock_guard<std::mutex> lock(mMutex);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_resetFromUnicode(mCnv);
    int32_t r = ucnv_fromUChars(mCnv, dst, capacity, reinterpret_cast<const ::UChar*>(src), n, &err);
    // Output that exactly fills dst, say 5 bytes into a capacity of 5, leaves no room for a
    // terminating zero. That counts as success, so callers must go by the returned length and not
    // look for a terminator.
    if (err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
    if (error) *error = U_FAILURE(err) ? lint32(err) : 0;
    return U_FAILURE(err) ? 0 : r;
  }

  lint32 toUChars(UChar* dst, lint32 capacity, const char* src, lint32 n, lint32* error) override {
    std::lock_guard<std::mutex> lock(mMutex);
    UErrorCode err = U_ZERO_ERROR;
    ucnv_resetToUnicode(mCnv);
    // The source may overlap the destination (in-place conversion): work from a copy.
    std::vector<char> copy(src, src + (n > 0 ? n : 0));
    int32_t r = ucnv_toUChars(mCnv, reinterpret_cast<::UChar*>(dst), capacity, copy.data(), n, &err);
    if (err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
    if (error) *error = U_FAILURE(err) ? lint32(err) : 0;
    return U_FAILURE(err) ? 0 : r;
  }

  String get_Name() const override {
    UErrorCode err = U_ZERO_ERROR;
    const char* name = ucnv_getName(mCnv, &err);
    return String(U_FAILURE(err) ? "" : name);
  }

 private:
  UConverter* mCnv;
  std::mutex mMutex;
};

}  // namespace

smart_ptr<I_Converter> CreateConverter(const String& encodingName) {
  std::string name = encodingName.ToUTF8();
  // An empty name gives null, as does a name ICU can't open, so callers must check the result.
  if (name.empty()) return nullptr;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || !cnv) return nullptr;
  return smart_ptr<I_Converter>(new IcuConverter(cnv));
}

}  // namespace drel
