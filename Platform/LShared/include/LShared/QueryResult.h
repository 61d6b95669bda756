// drel::lsql::QueryResult: what an SQL statement run through SqlQuery / SqlQueryEx gives.
//
// Type 0 none, 1 cursor, 2 bool, 3 u32 (for instance a number of affected records),
// 4 string. The flags and the option bits (bit 0 warnings, bit 1 tunes, bit 2 outputs) come
// with it, as does the RecID of the last record the statement inserted (0 when none).
// The kernel makes results; callers hold them through smart_ptr. Not thread safe.
#pragma once
#include "LShared/Arrays.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {
namespace lsql {

class I_Cursor;

class QueryResult final : public Unknown_Imp<I_Unknown> {
 public:
  enum EType : lint32 { kNone = 0, kCursor = 1, kBoolean = 2, kULong = 3, kString = 4 };
  enum EOptions : luint16 { kWarnings = 1, kTunes = 2, kOutputs = 4 };
  typedef ArrayOfClasses<String> Strings;

  QueryResult() = default;
  void* QueryInterface(luint32) override { return nullptr; }

  lint32 get_Type() const { return mType; }
  luint16 get_Flags() const { return mFlags; }
  // The cursor of a type-1 result (with a reference), else null. A template only so that
  // this header does not need the kernel's cursor interface; call it as get_AsCursor().
  template <class C = I_Cursor>
  smart_ptr<C> get_AsCursor() const {
    return QueryInterfaceCast<C>(mCursor.get());
  }
  bool get_AsBoolean() const { return mBoolean; }
  luint32 get_AsULong() const { return mULong; }
  const String& get_AsString() const { return mString; }
  luint16 get_Options() const { return mOptions; }
  // The string arrays the options announce; null when the result has none.
  const smart_ptr<Strings>& get_Warnings() const { return mWarnings; }
  const smart_ptr<Strings>& get_Tunes() const { return mTunes; }
  const smart_ptr<Strings>& get_Outputs() const { return mOutputs; }
  luint32 get_LastRecID() const { return mLastRecID; }

  // Setters used by the kernel when it makes the result. cursor is the kernel cursor as
  // I_Unknown (its interface 303 answers the cursor).
  void put_Cursor(smart_ptr<I_Unknown> cursor) {
    mType = kCursor;
    mCursor = std::move(cursor);
  }
  void put_Boolean(bool v) {
    mType = kBoolean;
    mBoolean = v;
  }
  void put_ULong(luint32 v) {
    mType = kULong;
    mULong = v;
  }
  void put_String(const String& v) {
    mType = kString;
    mString = v;
  }
  void put_Flags(luint16 flags) { mFlags = flags; }
  void put_LastRecID(luint32 recID) { mLastRecID = recID; }
  // Adds a warning, tune or output line and sets its option bit.
  void AddWarning(const String& s) { Add(mWarnings, kWarnings, s); }
  void AddTune(const String& s) { Add(mTunes, kTunes, s); }
  void AddOutput(const String& s) { Add(mOutputs, kOutputs, s); }

 private:
  void Add(smart_ptr<Strings>& list, luint16 bit, const String& s) {
    if (!list) list = new Strings();
    list->AddItem(s);
    mOptions = luint16(mOptions | bit);
  }

  lint32 mType = kNone;
  luint16 mFlags = 0;
  luint16 mOptions = 0;
  smart_ptr<I_Unknown> mCursor;
  bool mBoolean = false;
  luint32 mULong = 0;
  String mString;
  smart_ptr<Strings> mWarnings, mTunes, mOutputs;
  luint32 mLastRecID = 0;
};

}  // namespace lsql
}  // namespace drel
