// A packet that keeps its parameters in memory, each with a tag of its kind, so that a test
// can write with the sending interface, read back with the receiving one, and see a read of
// the wrong kind fail.
#pragma once
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include "LShared/Packet.h"

// Implements both packet interfaces over one queue of tagged byte strings. A parameter written
// goes through Put, which copies its raw bytes to the back of the queue and raises the count; a
// parameter read goes through Take, which compares the tag of the front item, removes it and
// returns its bytes. Reads therefore have to follow the order and the kinds of the writes. Numbers
// keep the machine's own byte layout, as they stay in memory.
class MemoryPacket : public drel::I_PacketSnd, public drel::I_PacketRcv {
 public:
  struct Item {
    char kind;
    std::string bytes;
  };
  // Holds what is still unread: Put appends at the back and Take removes from the front.
  std::deque<Item> items;
  // Raised by Put or set by put_ParamCount. Reading does not lower it, so it is not the number of
  // items left.
  drel::luint16 count = 0;

  // What the parameters were, as one tag per parameter ("bLs" = bool, i32, string).
  std::string Kinds() const {
    std::string k;
    for (const Item& i : items) k.push_back(i.kind);
    return k;
  }

  // Both interfaces
  void put_Converter(drel::I_Converter*) override {}
  drel::I_Converter* get_Converter() const override { return nullptr; }
  bool get_IsSingleByte() const override { return false; }
  drel::luint16 get_ParamCount() const override { return count; }
  drel::luint32 get_ObjectID() const override { return 0; }
  drel::luint16 get_Version() const override { return 0; }
  drel::luint32 get_MethodCode() const override { return 0; }

  // Sending
  void Send() override {}
  void Init(drel::luint32, drel::luint32, drel::luint16) override { items.clear(); }
  void put_ParamCount(drel::luint16 n) override { count = n; }
  // Null, as no stream lies behind the packet: parameters have to come through the put calls to be
  // recorded.
  drel::I_OStream* get_OStream() const override { return nullptr; }
  void put_Data(const void* d, drel::luint32 n) override { Put('D', d, n); }
  void put_BoolParam(bool v) override { Put('b', &v, sizeof v); }
  void put_ByteParam(drel::luint8 v) override { Put('B', &v, sizeof v); }
  void put_CharParam(drel::lint8 v) override { Put('c', &v, sizeof v); }
  void put_UCharParam(drel::UChar v) override { Put('u', &v, sizeof v); }
  // For h, l and q the lower case letter is the signed form and the upper case one the unsigned
  // form of the same width, so a signed value read as unsigned throws.
  void put_ShortParam(drel::lint16 v) override { Put('h', &v, sizeof v); }
  void put_UShortParam(drel::luint16 v) override { Put('H', &v, sizeof v); }
  void put_LongParam(drel::lint32 v) override { Put('l', &v, sizeof v); }
  void put_ULongParam(drel::luint32 v) override { Put('L', &v, sizeof v); }
  // The same type as L under a tag of its own, so get_ULongParam on it throws.
  void put_ProxyPtrParam(drel::luint32 v) override { Put('P', &v, sizeof v); }
  void put_FloatParam(float v) override { Put('f', &v, sizeof v); }
  void put_DoubleParam(double v) override { Put('d', &v, sizeof v); }
  void put_LLongParam(drel::lint64 v) override { Put('q', &v, sizeof v); }
  void put_ULLongParam(drel::luint64 v) override { Put('Q', &v, sizeof v); }
  void put_StringParam(const drel::String& s) override {
    // Kept as UTF-8 whatever the width of the string; get_StringParam converts it back.
    std::string u = s.ToUTF8();
    Put('s', u.data(), drel::luint32(u.size()));
  }
  void put_CharStrParam(const char* s, drel::lint32 n) override {
    // A negative length means text that ends at its zero, which is not stored. The tag differs
    // from that of put_StringParam, so get_StringParamA has to read it.
    Put('a', s, n < 0 ? drel::luint32(std::strlen(s)) : drel::luint32(n));
  }
  // Recorded as an ordinary string parameter and read back with get_StringParam.
  void put_UCharStrParam(const drel::UChar* s, drel::lint32 n) override { put_StringParam(drel::String(s, n)); }

  // Receiving
  drel::luint32 get_TotalSize() const override { return 0; }
  void SaveReadPosition() override {}
  void RestoreReadPosition() override {}
  void Receive() override {}
  void get_Data(void* dst, drel::luint32 n) override {
    std::string b = Take('D');
    // The size has to match exactly; Take has already removed the item at this point.
    if (b.size() != n) throw std::runtime_error("data of another size");
    // A null target skips the parameter.
    if (dst) std::memcpy(dst, b.data(), n);
  }
  bool get_BoolParam() override { return Get<bool>('b'); }
  drel::luint8 get_ByteParam() override { return Get<drel::luint8>('B'); }
  drel::lint8 get_CharParam() override { return Get<drel::lint8>('c'); }
  drel::UChar get_UCharParam() override { return Get<drel::UChar>('u'); }
  drel::lint16 get_ShortParam() override { return Get<drel::lint16>('h'); }
  drel::luint16 get_UShortParam() override { return Get<drel::luint16>('H'); }
  drel::lint32 get_LongParam() override { return Get<drel::lint32>('l'); }
  drel::luint32 get_ULongParam() override { return Get<drel::luint32>('L'); }
  drel::luint32 get_ProxyPtrParam() override { return Get<drel::luint32>('P'); }
  float get_FloatParam() override { return Get<float>('f'); }
  double get_DoubleParam() override { return Get<double>('d'); }
  drel::lint64 get_LLongParam() override { return Get<drel::lint64>('q'); }
  drel::luint64 get_ULLongParam() override { return Get<drel::luint64>('Q'); }
  void get_StringParam(drel::String& out) override { out = drel::String::FromUTF8(Take('s')); }
  // The reads into or as raw character buffers throw, so a test that comes to need one fails at
  // once instead of getting made-up text.
  void get_CharStrParam(char*, drel::luint32) override { throw std::logic_error("not used"); }
  void get_UCharStrParam(drel::UChar*, drel::luint32) override { throw std::logic_error("not used"); }
  drel::UChar* get_NewUCharStr() override { throw std::logic_error("not used"); }
  void get_StringParamA(drel::String& out) override { out = drel::String(Take('a')); }
  char* get_NewCharStr() override { throw std::logic_error("not used"); }
  drel::luint32 get_BytesLeft() const override {
    // Adds up the contents alone, without tags, and reaches 0 when everything is read.
    drel::luint32 n = 0;
    for (const Item& i : items) n += drel::luint32(i.bytes.size());
    return n;
  }
  void put_TraceMasked(bool m) override { masked = m; }
  bool get_TraceMasked() const override { return masked; }
  bool masked = false;

 private:
  void Put(char kind, const void* d, drel::luint32 n) {
    // Built from pointer and length, so zero bytes inside the data are kept.
    items.push_back({kind, std::string(static_cast<const char*>(d), n)});
    ++count;
  }
  std::string Take(char kind) {
    // Checked before anything is removed: after a read of the wrong kind the item is still in
    // front.
    if (items.empty() || items.front().kind != kind)
      throw std::runtime_error(std::string("expected parameter kind ") + kind);
    // Copied out first, since pop_front destroys the item.
    std::string b = items.front().bytes;
    items.pop_front();
    return b;
  }
  template <class T>
  T Get(char kind) {
    std::string b = Take(kind);
    T v;
    // memcpy, because the bytes of a string need not be aligned for T. The sizes agree, as each
    // letter read through Get is written from the same type.
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  }
};
