/*
 * Implements the kernel's typed values. A table gives each type code a storage kind and a bit
 * width, and a single class serves all types by switching on that kind. Setters convert their
 * input to the kind, cut it to the width and end the null state; getters convert back and read
 * null as zero, false or empty. To and From use the same layout without a type code, so both ends
 * must already agree on the type. CreateValue is the way in, and GetSerializables prepares a list
 * of values for sending.
 */
#include "LShared/Value.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LShared/Exceptions.h"

namespace drel {

namespace {

using K = EValueKind;

// The kernel's value types; index = type code.
const ValueTypeInfo kValueTypes[] = {
    {kTypeEmpty, "Empty", K::kEmpty, 0},
    {kTypeEnum, "Enum", K::kUnsigned, 8},
    {kTypeBoolean, "Boolean", K::kBool, 8},
    {kTypeByte, "Byte", K::kUnsigned, 8},
    {kTypeShort, "Short", K::kSigned, 16},
    {kTypeUShort, "UShort", K::kUnsigned, 16},
    {kTypeMedium, "Medium", K::kSigned, 32},
    {kTypeUMedium, "UMedium", K::kUnsigned, 32},
    {kTypeLong, "Long", K::kSigned, 32},
    {kTypeULong, "ULong", K::kUnsigned, 32},
    {kTypeLLong, "LLong", K::kSigned, 64},
    {kTypeULLong, "ULLong", K::kUnsigned, 64},
    {kTypeFloat, "Float", K::kReal, 32},
    {kTypeDouble, "Double", K::kReal, 64},
    {kTypeLDouble, "LDouble", K::kReal, 64},
    {kTypeDecimal, "Decimal", K::kReal, 64},
    {kTypeDate, "Date", K::kUnsigned, 32},
    {kTypeTime, "Time", K::kUnsigned, 32},
    {kTypeDateTime, "DateTime", K::kSigned, 64},
    {kTypeString, "String", K::kText, 0},
    {kTypeVarChar, "VarChar", K::kText, 0},
    {kTypeFixedBinary, "FixedBinary", K::kBytes, 0},
    {kTypeVarBinary, "VarBinary", K::kBytes, 0},
    {kTypeBLOB, "BLOB", K::kBytes, 0},
    {kTypeText, "Text", K::kText, 0},
    {kTypePicture, "Picture", K::kBytes, 0},
    {kTypeSound, "Sound", K::kBytes, 0},
    {kTypeMovie, "Movie", K::kBytes, 0},
    {kTypeRecID, "RecID", K::kUnsigned, 32},
    {kTypeOID, "OID", K::kSigned, 64},
    {kTypeObjectPtr, "ObjectPtr", K::kUnsigned, 32},
};
// FindValueType uses the type code as the index, so a missing row would shift the types behind it.
// This checks the number of rows only; their order has to be kept by hand.
static_assert(sizeof(kValueTypes) / sizeof(kValueTypes[0]) == kTypeLast + 1, "one row per type code");

// Keeps the low bits and extends the sign: 40000 in 16 bits becomes -25536. A width without a case
// passes through unchanged.
lint64 CutSigned(lint64 v, luint8 bits) {
  switch (bits) {
    case 8: return lint8(v);
    case 16: return lint16(v);
    case 32: return lint32(v);
    default: return v;
  }
}
// Keeps the low bits without a sign: -1 passed as a 64-bit pattern becomes 65535 in 16 bits.
luint64 CutUnsigned(luint64 v, luint8 bits) {
  switch (bits) {
    case 8: return luint8(v);
    case 16: return luint16(v);
    case 32: return luint32(v);
    default: return v;
  }
}

// Takes the leading number and ignores the rest; text without one gives 0. The decimal point
// follows the C locale in force.
double ParseReal(const String& s) {
  std::string t = s.ToUTF8();
  return std::strtod(t.c_str(), nullptr);
}

class Value_Imp final : public Unknown_Imp<I_Value, I_Serializable> {
 public:
  // Bit 0 of the flag makes the value start out as null.
  Value_Imp(const ValueTypeInfo& info, luint16 flag, luint32 param)
      : mInfo(info), mFlag(flag), mParam(param), mNull((flag & 1) != 0) {}

  void* QueryInterface(luint32 iid) override {
    static const InterfaceEntry kTable[] = {
        INTERFACE_ITEM(Value_Imp, I_Value, I_Value::kIID),
        INTERFACE_ITEM(Value_Imp, I_Serializable, I_Serializable::kIID),
        INTERFACE_END};
    return InterfaceTableQueryInterface(this, kTable, iid);
  }
  luint32 get_Type() const override { return mInfo.type; }
  luint32 get_Param() const override { return mParam; }
  luint16 get_Flag() const override { return mFlag; }
  bool get_IsNull() const override { return mNull; }
  void put_IsNull(bool isNull) override {
    // While null, the old content stays in its fields, hidden by mNull. It is cleared on the way
    // back, so that stale data does not reappear.
    if (!isNull && mNull) Zero();
    mNull = isNull;
  }

  bool get_Boolean() const override {
    if (mNull) return false;
    switch (mInfo.kind) {
      case K::kReal: return mReal != 0;
      case K::kText: return TextIsTrue();
      case K::kBytes: return !mBytes.empty();
      default: return mInt != 0;
    }
  }
  void put_Boolean(bool v) override { put_LLong(v ? 1 : 0); }

  lint64 get_LLong() const override {
    if (mNull) return 0;
    switch (mInfo.kind) {
      case K::kReal: return lint64(mReal);
      // Words that mean true give 1, while a text beginning with a digit or sign is parsed: yes
      // gives 1, 12 gives 12 and no gives 0.
      case K::kText: return TextIsTrue() && !TextIsNumber() ? 1 : mText.parseInt();
      case K::kBytes: return 0;
      default: return mInt;
    }
  }
  void put_LLong(lint64 v) override {
    mNull = false;
    switch (mInfo.kind) {
      case K::kBool: mInt = v != 0; break;
      case K::kSigned: mInt = CutSigned(v, mInfo.bits); break;
      // Unsigned values share the signed field as a bit pattern. A 64-bit value of 2^63 or more
      // looks negative there, so readers of this kind cast it back to luint64.
      case K::kUnsigned: mInt = lint64(CutUnsigned(luint64(v), mInfo.bits)); break;
      case K::kReal: SetReal(double(v)); break;
      case K::kText: SetText(toString(v)); break;
      // A byte value receives the decimal digits as characters, so 42 is stored as two bytes.
      case K::kBytes: {
        std::string s = std::to_string(v);
        mBytes.assign(s);
        break;
      }
      case K::kEmpty: break;
    }
  }
  luint64 get_ULLong() const override {
    if (mNull) return 0;
    // Converting a negative double straight to an unsigned type is undefined, so it goes through
    // the signed type first: -1.0 gives all bits set.
    if (mInfo.kind == K::kReal) return mReal < 0 ? luint64(lint64(mReal)) : luint64(mReal);
    return luint64(get_LLong());
  }
  void put_ULLong(luint64 v) override {
    // Reals and texts are handled here because the detour through lint64 would turn values of 2^63
    // and above negative. For the integer kinds the bit pattern survives it.
    if (mInfo.kind == K::kReal) {
      mNull = false;
      SetReal(double(v));
    } else if (mInfo.kind == K::kText) {
      mNull = false;
      SetText(String(std::to_string(v)));
    } else {
      put_LLong(lint64(v));
    }
  }
  double get_Double() const override {
    if (mNull) return 0;
    switch (mInfo.kind) {
      case K::kReal: return mReal;
      case K::kText: return ParseReal(mText);
      case K::kBytes: return 0;
      case K::kUnsigned: return double(luint64(mInt));
      default: return double(mInt);
    }
  }
  void put_Double(double v) override {
    if (mInfo.kind == K::kReal) {
      mNull = false;
      SetReal(v);
    } else if (mInfo.kind == K::kText) {
      mNull = false;
      char buf[40];
      // 17 significant digits are enough to read the same double back; get_String uses 9 for a
      // 32-bit float for the same reason.
      std::snprintf(buf, sizeof buf, "%.17g", v);
      SetText(String(buf));
    } else if (mInfo.kind == K::kUnsigned && v >= 0) {
      put_ULLong(luint64(v));
    } else {
      put_LLong(lint64(v));
    }
  }
  String get_String() const override {
    if (mNull) return String();
    switch (mInfo.kind) {
      case K::kText: return mText;
      case K::kBool: return String(mInt ? "true" : "false");
      case K::kUnsigned: return String(std::to_string(luint64(mInt)));
      case K::kSigned: return toString(mInt);
      case K::kReal: {
        char buf[40];
        std::snprintf(buf, sizeof buf, mInfo.bits == 32 ? "%.9g" : "%.17g", mReal);
        return String(buf);
      }
      case K::kBytes: return String(mBytes);
      case K::kEmpty: break;
    }
    return String();
  }
  void put_String(const String& v) override {
    mNull = false;
    switch (mInfo.kind) {
      case K::kText: SetText(v); break;
      case K::kBool: {
        String t = v.toLower();
        // True is the word true or yes in any letter case, or a leading number other than 0.
        mInt = t == String("true") || t == String("yes") || v.parseInt() != 0;
        break;
      }
      case K::kReal: SetReal(ParseReal(v)); break;
      case K::kBytes: mBytes = v.ToUTF8(); break;
      case K::kSigned:
      case K::kUnsigned: put_LLong(v.parseInt()); break;
      case K::kEmpty: break;
    }
  }
  // Returns a reference, so null and other kinds fall back on the shared empty text, which
  // outlives the call.
  const String& get_Text() const override {
    return (mNull || mInfo.kind != K::kText) ? String::sEmpty : mText;
  }
  std::string get_Bytes() const override {
    if (mNull) return std::string();
    if (mInfo.kind == K::kBytes) return mBytes;
    if (mInfo.kind == K::kText) return mText.ToUTF8();
    return std::string();
  }
  void put_Bytes(const void* data, luint32 size) override {
    mNull = false;
    // A null pointer counts as empty input whatever the size says. Text kinds read the bytes as
    // UTF-8.
    const char* p = static_cast<const char*>(data);
    if (mInfo.kind == K::kBytes)
      mBytes.assign(p ? p : "", p ? size : 0);
    else if (mInfo.kind == K::kText)
      SetText(String::FromUTF8(std::string_view(p ? p : "", p ? size : 0)));
  }

  // The kind of this value decides which getter the other is asked for, so the source converts
  // itself and the setter then cuts to the width here. A null source makes this value null and
  // leaves its type alone.
  void Assign(const I_Value& other) override {
    if (other.get_IsNull()) {
      mNull = true;
      return;
    }
    switch (mInfo.kind) {
      case K::kText: put_String(other.get_String()); break;
      case K::kBytes: {
        std::string b = other.get_Bytes();
        put_Bytes(b.data(), luint32(b.size()));
        break;
      }
      case K::kReal: put_Double(other.get_Double()); break;
      case K::kUnsigned: put_ULLong(other.get_ULLong()); break;
      case K::kBool: put_Boolean(other.get_Boolean()); break;
      default: put_LLong(other.get_LLong()); break;
    }
  }
  smart_ptr<I_Value> Clone() const override {
    auto* v = new Value_Imp(mInfo, mFlag, mParam);
    // The constructor derived mNull from the flag, so the current state has to be copied over it.
    v->mNull = mNull;
    v->mInt = mInt;
    v->mReal = mReal;
    v->mText = mText;
    v->mBytes = mBytes;
    return smart_ptr<I_Value>(v);
  }
  bool IsEqual(const I_Value& other) const override {
    // Two nulls are equal, and a null never equals a value.
    if (mNull || other.get_IsNull()) return mNull == other.get_IsNull();
    // The comparison runs in this value's kind, so the order of the operands matters: a Long of 1
    // equals the text yes, which reads as 1, but the text yes does not equal the string 1.
    switch (mInfo.kind) {
      case K::kText: return mText == other.get_String();
      case K::kBytes: return mBytes == other.get_Bytes();
      case K::kReal: return mReal == other.get_Double();
      case K::kUnsigned: return luint64(mInt) == other.get_ULLong();
      default: return mInt == other.get_LLong();
    }
  }

  void To(I_PacketSnd* p, bool) const override {
    // A null integer or boolean still fills its place in the packet, as 0, so the fields behind it
    // stay aligned.
    const lint64 i = mNull ? 0 : mInt;
    switch (mInfo.kind) {
      case K::kBool: p->put_BoolParam(i != 0); break;
      case K::kSigned:
        if (mInfo.bits == 8) p->put_CharParam(lint8(i));
        else if (mInfo.bits == 16) p->put_ShortParam(lint16(i));
        else if (mInfo.bits == 32) p->put_LongParam(lint32(i));
        else p->put_LLongParam(i);
        break;
      case K::kUnsigned:
        if (mInfo.bits == 8) p->put_ByteParam(luint8(i));
        else if (mInfo.bits == 16) p->put_UShortParam(luint16(i));
        else if (mInfo.bits == 32) p->put_ULongParam(luint32(i));
        else p->put_ULLongParam(luint64(i));
        break;
      case K::kReal:
        if (mInfo.bits == 32) p->put_FloatParam(float(mReal));
        else p->put_DoubleParam(mReal);
        break;
      case K::kText: p->put_StringParam(mText); break;
      case K::kBytes:
        // The length goes first and the data follows only if there is some; From skips the read
        // for length 0 in the same way.
        p->put_ULongParam(luint32(mBytes.size()));
        if (!mBytes.empty()) p->put_Data(mBytes.data(), luint32(mBytes.size()));
        break;
      case K::kEmpty: break;
    }
  }
  void From(I_PacketRcv* p, bool) override {
    // The data holds no null mark, so a value that was just read is not null.
    mNull = false;
    switch (mInfo.kind) {
      case K::kBool: mInt = p->get_BoolParam(); break;
      case K::kSigned:
        if (mInfo.bits == 8) mInt = p->get_CharParam();
        else if (mInfo.bits == 16) mInt = p->get_ShortParam();
        else if (mInfo.bits == 32) mInt = p->get_LongParam();
        else mInt = p->get_LLongParam();
        break;
      case K::kUnsigned:
        if (mInfo.bits == 8) mInt = p->get_ByteParam();
        else if (mInfo.bits == 16) mInt = p->get_UShortParam();
        else if (mInfo.bits == 32) mInt = p->get_ULongParam();
        else mInt = lint64(p->get_ULLongParam());
        break;
      case K::kReal:
        if (mInfo.bits == 32) SetReal(p->get_FloatParam());
        else SetReal(p->get_DoubleParam());
        break;
      case K::kText: {
        String s;
        p->get_StringParam(s);
        // Going through SetText applies the length limit to received text as well.
        SetText(s);
        break;
      }
      case K::kBytes: {
        luint32 n = p->get_ULongParam();
        // The packet bounds every read by its parameter area; a length beyond it is
        // refused before the buffer is made.
        if (n > p->get_TotalSize()) throw xConnectionError(kErrMalformed);
        mBytes.resize(n);
        if (n) p->get_Data(&mBytes[0], n);
        break;
      }
      case K::kEmpty: break;
    }
  }

 private:
  // Copy-assigning the empty text (not a fresh String) keeps the buffers, so that a record
  // buffer refilled for each new record does not allocate again.
  void Zero() {
    mInt = 0;
    mReal = 0;
    mText = String::sEmpty;
    mBytes.clear();
  }
  // A 32-bit real is rounded when stored, so later reads and comparisons see the float's
  // precision: 0.1 reads back as about 0.100000001.
  void SetReal(double v) { mReal = mInfo.bits == 32 ? double(float(v)) : v; }
  void SetText(const String& v) {
    // A parameter of 0 means no limit. Otherwise the text is cut to that many UTF-16 units, so a
    // limit of 4 keeps abcd of abcdef. The second test is needed because the stored form may have
    // a different length from the UTF-16 form.
    if (mParam && v.length() > mParam) {
      std::u16string u = v.ToUTF16();
      if (u.size() > mParam) u.resize(mParam);
      mText = String(std::move(u));
    } else {
      mText = v;
    }
  }
  // Looks at the first character alone, a digit or a sign; it does not check the rest.
  bool TextIsNumber() const {
    std::string t = mText.ToUTF8();
    return !t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-' || t[0] == '+');
  }
  bool TextIsTrue() const {
    String t = mText.toLower();
    return t == String("true") || t == String("yes") || mText.parseInt() != 0;
  }

  // Refers to a row of the static table, which outlives the values made from it; clones share the
  // row.
  const ValueTypeInfo& mInfo;
  luint16 mFlag;
  luint32 mParam;
  bool mNull;
  // Serves the boolean, signed and unsigned kinds. Reals, texts and bytes have the fields below.
  lint64 mInt = 0;
  double mReal = 0;
  String mText;
  std::string mBytes;
};

}  // namespace

const ValueTypeInfo* FindValueType(luint32 type) {
  // The code is unsigned, so one upper bound covers the whole table. Codes past the last give
  // null.
  return type <= kTypeLast ? &kValueTypes[type] : nullptr;
}

namespace internal {
// A type code outside the table throws. A null param counts as 0, which leaves text length
// unlimited.
smart_ptr<I_Value> CreateValue(luint32 type, luint16 flag, const luint32* param, I_Unknown*, bool) {
  const ValueTypeInfo* info = FindValueType(type);
  if (!info) throw xFeatureError(kErrFeature, String("value type ") + toString(type));
  return smart_ptr<I_Value>(new Value_Imp(*info, flag, param ? *param : 0));
}
}  // namespace internal

// The result has one entry for each value at the same index, with null kept as null. A null input
// gives an empty array, not a null pointer.
smart_ptr<ArrayOfSerializables> GetSerializables(const smart_ptr<ArrayOfValues>& values) {
  smart_ptr<ArrayOfSerializables> out(new ArrayOfSerializables());
  if (!values) return out;
  for (luint32 i = 0; i < values->get_Count(); ++i) {
    I_Value* v = values->get_ItemAt(i).get();
    // The void pointer from QueryInterface already points at the I_Serializable part, so it may be
    // cast to that type and no other.
    out->AddItem(v ? static_cast<I_Serializable*>(v->QueryInterface(I_Serializable::kIID)) : nullptr);
  }
  return out;
}

}  // namespace drel
