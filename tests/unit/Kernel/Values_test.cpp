// Values and sets: their packet forms (one parameter of the natural wire type; sets start
// with their kind byte), conversions between kinds, and refusal of counts that cannot fit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LShared/Exceptions.h"
#include "LShared/Set.h"
#include "LShared/Value.h"

using namespace drel;

namespace {

// A packet over a byte buffer: integers big-endian, strings as u32 length and UTF-8 bytes.
class BufferPacket : public I_PacketSnd, public I_PacketRcv {
 public:
  std::vector<luint8> bytes;
  // Read cursor. The put methods append to bytes without moving it, so a test can write a packet
  // and then read the same object from the start. When at equals bytes.size(), everything written
  // has been consumed.
  size_t at = 0;
  // Only PutInt adds to this count and put_Data does not. A string therefore counts as one
  // parameter, through its length prefix.
  luint16 params = 0;

  template <class T>
  void PutInt(T v) {
    // The most significant byte goes first: a luint16 of 0x0102 is pushed as 01, 02. A negative
    // value is sign-extended by the cast to luint64, and only its low sizeof(T) bytes are kept.
    for (int i = sizeof(T) - 1; i >= 0; --i) bytes.push_back(luint8(luint64(v) >> (8 * i)));
    ++params;
  }
  template <class T>
  T GetInt() {
    // The check comes before any byte is taken, so a failed read leaves the cursor where it was.
    if (at + sizeof(T) > bytes.size()) throw xConnectionError(0x82515);
    luint64 v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | bytes[at++];
    // Narrowing to T restores the sign: the byte 0xFF gathers as 255 and comes back from
    // GetInt<lint8> as -1.
    return T(v);
  }

  // I_PacketSnd
  void Send() override {}
  void Init(luint32, luint32, luint16) override {}
  void put_Converter(I_Converter*) override {}
  I_Converter* get_Converter() const override { return nullptr; }
  bool get_IsSingleByte() const override { return true; }
  void put_ParamCount(luint16 c) override { params = c; }
  luint16 get_ParamCount() const override { return params; }
  luint32 get_ObjectID() const override { return 0; }
  luint16 get_Version() const override { return 0x362; }
  luint32 get_MethodCode() const override { return 0; }
  // Both interfaces declare these; one body serves both.
  I_OStream* get_OStream() const override { return nullptr; }
  void put_Data(const void* d, luint32 n) override {
    bytes.insert(bytes.end(), static_cast<const luint8*>(d), static_cast<const luint8*>(d) + n);
  }
  void put_BoolParam(bool v) override { PutInt<luint8>(v); }
  void put_ByteParam(luint8 v) override { PutInt(v); }
  void put_CharParam(lint8 v) override { PutInt(v); }
  void put_UCharParam(UChar v) override { PutInt<luint16>(v); }
  void put_ShortParam(lint16 v) override { PutInt(v); }
  void put_UShortParam(luint16 v) override { PutInt(v); }
  void put_LongParam(lint32 v) override { PutInt(v); }
  void put_ULongParam(luint32 v) override { PutInt(v); }
  void put_ProxyPtrParam(luint32 v) override { PutInt(v); }
  void put_FloatParam(float v) override {
    luint32 b;
    // The bit pattern is copied, not the number converted, so that PutInt can order the bytes and
    // the getter can rebuild exactly the same float.
    std::memcpy(&b, &v, 4);
    PutInt(b);
  }
  void put_DoubleParam(double v) override {
    luint64 b;
    std::memcpy(&b, &v, 8);
    PutInt(b);
  }
  void put_LLongParam(lint64 v) override { PutInt(v); }
  void put_ULLongParam(luint64 v) override { PutInt(v); }
  void put_StringParam(const String& s) override {
    std::string u = s.ToUTF8();
    // The length counts UTF-8 bytes, not characters, because get_StringParam takes exactly that
    // many bytes back.
    PutInt(luint32(u.size()));
    put_Data(u.data(), luint32(u.size()));
  }
  void put_CharStrParam(const char* s, lint32 n) override { put_StringParam(String(s, n)); }
  void put_UCharStrParam(const UChar* s, lint32 n) override { put_StringParam(String(s, n)); }

  // I_PacketRcv
  luint32 get_TotalSize() const override { return luint32(bytes.size()); }
  void SaveReadPosition() override {}
  void RestoreReadPosition() override {}
  void Receive() override {}
  void get_Data(void* d, luint32 n) override {
    if (at + n > bytes.size()) throw xConnectionError(0x82515);
    // A null destination skips n bytes: nothing is copied, but the cursor still moves. The end of
    // the packet is checked in both cases.
    if (d) std::memcpy(d, bytes.data() + at, n);
    at += n;
  }
  bool get_BoolParam() override { return GetInt<luint8>() != 0; }
  luint8 get_ByteParam() override { return GetInt<luint8>(); }
  lint8 get_CharParam() override { return GetInt<lint8>(); }
  UChar get_UCharParam() override { return GetInt<luint16>(); }
  lint16 get_ShortParam() override { return GetInt<lint16>(); }
  luint16 get_UShortParam() override { return GetInt<luint16>(); }
  lint32 get_LongParam() override { return GetInt<lint32>(); }
  luint32 get_ULongParam() override { return GetInt<luint32>(); }
  luint32 get_ProxyPtrParam() override { return GetInt<luint32>(); }
  float get_FloatParam() override {
    luint32 b = GetInt<luint32>();
    float v;
    std::memcpy(&v, &b, 4);
    return v;
  }
  double get_DoubleParam() override {
    luint64 b = GetInt<luint64>();
    double v;
    std::memcpy(&v, &b, 8);
    return v;
  }
  lint64 get_LLongParam() override { return GetInt<lint64>(); }
  luint64 get_ULLongParam() override { return GetInt<luint64>(); }
  void get_StringParam(String& out) override {
    luint32 n = GetInt<luint32>();
    std::string s(n, '\0');
    // An empty string has no first byte to point at, so it passes null with a count of 0.
    get_Data(n ? &s[0] : nullptr, n);
    out = String::FromUTF8(s);
  }
  void get_CharStrParam(char*, luint32) override {}
  void get_UCharStrParam(UChar*, luint32) override {}
  UChar* get_NewUCharStr() override { return nullptr; }
  void get_StringParamA(String& out) override { get_StringParam(out); }
  char* get_NewCharStr() override { return nullptr; }
};

struct FormCase {
  luint32 type;
  size_t bytes;  // size of the packet form holding the value 7 (or "seven")
};
// Sizes are counted in bytes on the wire. Text and binary kinds take 4 + 5: the u32 length and the
// five letters of "seven".
const FormCase kForms[] = {
    {kTypeEnum, 1},   {kTypeBoolean, 1}, {kTypeByte, 1},    {kTypeShort, 2},   {kTypeUShort, 2},
    {kTypeMedium, 4}, {kTypeUMedium, 4}, {kTypeLong, 4},    {kTypeULong, 4},   {kTypeLLong, 8},
    {kTypeULLong, 8}, {kTypeFloat, 4},   {kTypeDouble, 8},  {kTypeLDouble, 8}, {kTypeDecimal, 8},
    {kTypeDate, 4},   {kTypeTime, 4},    {kTypeDateTime, 8}, {kTypeString, 4 + 5}, {kTypeVarChar, 4 + 5},
    {kTypeText, 4 + 5}, {kTypeFixedBinary, 4 + 5}, {kTypeVarBinary, 4 + 5}, {kTypeBLOB, 4 + 5},
    {kTypePicture, 4 + 5}, {kTypeRecID, 4}, {kTypeOID, 8}, {kTypeObjectPtr, 4},
};

TEST(Values, EachTypeTravelsAsItsNaturalWireTypeAndComesBack) {
  for (const FormCase& c : kForms) {
    SCOPED_TRACE(FindValueType(c.type)->name);
    smart_ptr<I_Value> v = internal::CreateValue(c.type, 0);
    const ValueTypeInfo* info = FindValueType(c.type);
    if (info->kind == EValueKind::kText) v->put_String(String("seven"));
    else if (info->kind == EValueKind::kBytes) v->put_Bytes("seven", 5);
    else v->put_LLong(7);
    smart_ptr<I_Serializable> ser = QueryInterfaceCast<I_Serializable>(v);
    ASSERT_TRUE(ser);
    BufferPacket p;
    ser->To(&p, true);
    EXPECT_EQ(p.bytes.size(), c.bytes);
    smart_ptr<I_Value> back = internal::CreateValue(c.type, 0);
    QueryInterfaceCast<I_Serializable>(back)->From(&p, true);
    // Equality alone would not notice bytes left unread, so the reader must also stop exactly
    // where the writer did.
    EXPECT_EQ(p.at, p.bytes.size());
    EXPECT_TRUE(back->IsEqual(*v));
    EXPECT_FALSE(back->get_IsNull());
  }
}

TEST(Values, ConversionsFollowTheTargetType) {
  smart_ptr<I_Value> byte = internal::CreateValue(kTypeByte, 0);
  byte->put_LLong(300);
  // Only the low byte is kept: 300 - 256 = 44.
  EXPECT_EQ(byte->get_LLong(), 44);
  smart_ptr<I_Value> ulong = internal::CreateValue(kTypeULong, 0);
  ulong->put_String(String("0xffffffff"));
  EXPECT_EQ(ulong->get_ULong(), 0xFFFFFFFFu);
  // Hexadecimal text is accepted as input, but the value reads back in decimal and unsigned, so
  // the top bit does not turn it into -1.
  EXPECT_EQ(ulong->get_String(), String("4294967295"));
  smart_ptr<I_Value> flag = internal::CreateValue(kTypeBoolean, 0);
  flag->put_String(String("true"));
  EXPECT_TRUE(flag->get_Boolean());
  luint32 max = 3;
  smart_ptr<I_Value> s = internal::CreateValue(kTypeString, 1, &max);
  EXPECT_TRUE(s->get_IsNull());  // nullable values start NULL
  s->put_String(String("abcdef"));
  // The limit of 3 passed at creation cuts longer text without an error, and get_Param reports
  // that same limit.
  EXPECT_EQ(s->get_String(), String("abc"));
  EXPECT_EQ(s->get_Param(), 3u);
  s->put_IsNull(true);
  // Setting NULL hides the earlier "abc": the text of a NULL value reads as empty.
  EXPECT_EQ(s->get_String(), String(""));
  EXPECT_THROW(internal::CreateValue(77, 0), xFeatureError);
}

TEST(Values, BytesBeyondThePacketAreRefused) {
  BufferPacket p;
  p.put_ULongParam(1000);  // a BLOB of 1000 bytes announced, none there
  smart_ptr<I_Value> v = internal::CreateValue(kTypeBLOB, 0);
  try {
    QueryInterfaceCast<I_Serializable>(v)->From(&p, true);
    // Reached only if From accepts the short packet. The catch then checks the code as well as the
    // type, and expects the one BufferPacket throws when a read passes its end.
    FAIL();
  } catch (const xException& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
  }
}

TEST(Sets, BothKindsStartWithTheirKindByteAndComeBack) {
  smart_ptr<ArraySet> a(new ArraySet());
  a->Append(5);
  a->Append(2);
  a->Append(9);
  smart_ptr<BitSet> b(new BitSet(10));
  b->Append(1);
  // 10 is the last number that fits the initial size, and 20 lies beyond it, so this pair covers
  // both the boundary and growth.
  b->Append(10);
  b->Append(20);
  EXPECT_EQ(b->get_Count(), 3u);
  EXPECT_EQ(b->get_Items(), (std::vector<luint32>{1, 10, 20}));
  for (Set* set : {static_cast<Set*>(a.get()), static_cast<Set*>(b.get())}) {
    BufferPacket p;
    QueryInterfaceCast<I_Serializable>(set)->To(&p, true);
    // This read also moves the cursor past the kind byte. From expects to start after it and would
    // otherwise take it as part of the first count.
    EXPECT_EQ(p.get_ByteParam(), set->get_Kind());  // the codec reads the kind byte
    smart_ptr<Set> back;
    if (set->get_Kind() == Set::kArraySet) back = new ArraySet();
    else back = new BitSet();
    QueryInterfaceCast<I_Serializable>(back)->From(&p, true);
    EXPECT_EQ(p.at, p.bytes.size());
    EXPECT_EQ(back->get_Items(), set->get_Items());
  }
}

TEST(Sets, TheLargestRecIDFitsABitSet) {
  // (size + 7) / 8 of the largest RecID passes 32 bits: the bytes are counted in 64.
  for (bool grown : {false, true}) {
    SCOPED_TRACE(grown);
    // One pass allocates the full size at once, the other starts at 3 and makes Append grow to it.
    // In 32 bits 0xFFFFFFFF + 7 wraps to 6, giving 0 bytes; in 64 bits the result is 536870912.
    smart_ptr<BitSet> b(grown ? new BitSet(3) : new BitSet(0xFFFFFFFFu));
    b->Append(0xFFFFFFFFu);
    b->Append(1);
    // Appending 1 after the largest number must not shrink the size.
    EXPECT_EQ(b->get_Size(), 0xFFFFFFFFu);
    EXPECT_TRUE(b->Include(0xFFFFFFFFu));
    // The neighbouring bit shares a byte with the one just set, so a wrong bit position would show
    // here.
    EXPECT_FALSE(b->Include(0xFFFFFFFEu));
    EXPECT_EQ(b->get_Count(), 2u);
    EXPECT_EQ(b->get_Items(), (std::vector<luint32>{1, 0xFFFFFFFFu}));
    b->Remove(0xFFFFFFFFu);
    EXPECT_EQ(b->get_Count(), 1u);
  }
}

TEST(Sets, CountsBeyondThePacketAreRefused) {
  BufferPacket p;
  // At four bytes each, 0x40000000 entries need 0x100000000 bytes, which becomes 0 in 32 bits. A
  // size check done in that width would let the count through, though no entry follows.
  p.put_ULongParam(0x40000000);  // an ArraySet of a billion RecIDs
  smart_ptr<ArraySet> a(new ArraySet());
  EXPECT_THROW(a->From(&p, true), xConnectionError);
  BufferPacket q;
  // 80 bits need (80 + 7) / 8 = 10 bytes. The three announced bytes really are in the packet, so
  // reading just those would not pass its end; the disagreement between the two counts has to be
  // refused.
  q.put_ULongParam(80);  // a BitSet of 80 bits that says it has 3 bytes
  q.put_ULongParam(3);
  q.put_Data("abc", 3);
  smart_ptr<BitSet> b(new BitSet());
  EXPECT_THROW(b->From(&q, true), xConnectionError);
}

}  // namespace
