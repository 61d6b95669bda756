// drel::I_Value: one typed value (of a field, a parameter, a result) and its packet form.
//
// The type codes are the kernel's field-type codes; a value of type T holds what a field
// of type T holds. Every value answers drel::I_Serializable (1901) with its own packet
// form, the one parameter of its natural wire type:
//
//   bool (2)                                  bool
//   enum, byte (1, 3)                         u8
//   short (4) / ushort (5)                    i16 / u16
//   medium, long (6, 8) / umedium, ulong (7, 9), RecID (28), object pointer (30)
//                                             i32 / u32
//   llong (10), OID (29) / ullong (11)        i64 / u64
//   float (12)                                float
//   double, long double, decimal (13-15)      double
//   date (16), time (17)                      u32, the kernel's encoded date / time
//   date-time (18)                            i64, drel::DateTimeEncoded (LShared/DateTime.h)
//   string, VarChar, text (19, 20, 24)        string parameter
//   binary, BLOB, picture, sound, movie (21-23, 25-27)
//                                             u32 length, then the bytes
//
// The NULL state is not part of that form: the value codecs carry it. Values are not
// thread safe; the kernel's values are used under the kernel lock.
#pragma once
#include <string>

#include "LShared/Arrays.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"

namespace drel {

// The kernel's field-type codes (also the value type codes).
enum EValueType : luint32 {
  kTypeEmpty = 0,
  kTypeEnum = 1,
  kTypeBoolean = 2,
  kTypeByte = 3,
  kTypeShort = 4,
  kTypeUShort = 5,
  kTypeMedium = 6,
  kTypeUMedium = 7,
  kTypeLong = 8,
  kTypeULong = 9,
  kTypeLLong = 10,
  kTypeULLong = 11,
  kTypeFloat = 12,
  kTypeDouble = 13,
  kTypeLDouble = 14,
  kTypeDecimal = 15,
  kTypeDate = 16,
  kTypeTime = 17,
  kTypeDateTime = 18,
  kTypeString = 19,
  kTypeVarChar = 20,
  kTypeFixedBinary = 21,
  kTypeVarBinary = 22,
  kTypeBLOB = 23,
  kTypeText = 24,
  kTypePicture = 25,
  kTypeSound = 26,
  kTypeMovie = 27,
  kTypeRecID = 28,
  kTypeOID = 29,
  kTypeObjectPtr = 30,
  kTypeLast = 30
};

// How a type's data is held.
enum class EValueKind : luint8 { kEmpty, kBool, kSigned, kUnsigned, kReal, kText, kBytes };

// One row of the type table.
struct ValueTypeInfo {
  luint32 type;
  const char* name;   // "Boolean", "ULong", "String", ...
  EValueKind kind;
  luint8 bits;        // width of the integer kinds (8, 16, 32, 64), 32/64 for float/double
};

// The row of type, or null for a code that is no type.
const ValueTypeInfo* FindValueType(luint32 type);
// Whether a value of this type travels as raw bytes (the BLOB kinds 23 and 25 of the record
// transfers) rather than in its value form.
inline bool IsBlobType(luint32 type) { return type == kTypeBLOB || type == kTypePicture; }

class I_Value : public I_Unknown {
 public:
  static const luint32 kIID = 1900;

  // The type code, the type parameter (maximum length of strings, 0 otherwise) and the
  // creation flag (bit 0: nullable), as given at creation.
  virtual luint32 get_Type() const = 0;
  virtual luint32 get_Param() const = 0;
  virtual luint16 get_Flag() const = 0;

  virtual bool get_IsNull() const = 0;
  // Setting NULL keeps the data; setting not-NULL on a NULL value gives the zero value.
  virtual void put_IsNull(bool isNull) = 0;

  // Typed access. Every getter converts from whatever the value holds (NULL gives 0, false
  // or the empty string); every setter converts to the value's type (integers are cut to
  // the type's width, text is parsed, strings longer than the maximum length are cut) and
  // clears NULL.
  virtual bool get_Boolean() const = 0;
  virtual void put_Boolean(bool v) = 0;
  virtual lint64 get_LLong() const = 0;
  virtual void put_LLong(lint64 v) = 0;
  virtual luint64 get_ULLong() const = 0;
  virtual void put_ULLong(luint64 v) = 0;
  virtual double get_Double() const = 0;
  virtual void put_Double(double v) = 0;
  virtual String get_String() const = 0;
  virtual void put_String(const String& v) = 0;
  // The text a text kind holds, without a copy (empty for the other kinds and for NULL);
  // valid until the value changes.
  virtual const String& get_Text() const = 0;
  // Raw bytes of the binary kinds (the UTF-8 text of the text kinds; empty for numbers).
  virtual std::string get_Bytes() const = 0;
  virtual void put_Bytes(const void* data, luint32 size) = 0;

  // Copies the NULL state and the data of other, converted to this value's type.
  virtual void Assign(const I_Value& other) = 0;
  // A new value of the same type, parameter, flag, NULL state and data; the caller holds it.
  virtual smart_ptr<I_Value> Clone() const = 0;
  // Equal NULL state and equal data (compared as this value's type).
  virtual bool IsEqual(const I_Value& other) const = 0;

  lint32 get_Long() const { return lint32(get_LLong()); }
  luint32 get_ULong() const { return luint32(get_ULLong()); }
  void put_Long(lint32 v) { put_LLong(v); }
  void put_ULong(luint32 v) { put_ULLong(v); }
};

typedef ArrayOfSmartPtrs<I_Value> ArrayOfValues;
typedef ArrayOfSmartPtrs<ArrayOfValues> ArrayOfValueArrays;
typedef ArrayOfSimples<I_Serializable*> ArrayOfSerializables;

namespace internal {
// A new value of the type code with the creation flag and the type parameter (param may be
// null: 0). context and the last argument are accepted for the callers' sake and not used.
// Raises xFeatureError 0xA000 for a code that is no value type. The caller holds the result.
smart_ptr<I_Value> CreateValue(luint32 type, luint16 flag, const luint32* param = nullptr,
                               I_Unknown* context = nullptr, bool reserved = false);
}  // namespace internal

// The I_Serializable interfaces of the values of an array, in order (null where the array
// holds no value). The interfaces belong to the values: the array must outlive the result.
smart_ptr<ArrayOfSerializables> GetSerializables(const smart_ptr<ArrayOfValues>& values);

}  // namespace drel
