#include "PacketFuzz.h"

#include <ace/Log_Msg.h>

#include <functional>
#include <vector>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "MemoryStream.h"

using namespace drel;

namespace lnetw_fuzz {

namespace {

using Reader = std::function<void(PacketRcv&)>;

// A kernel object that answers the field interface.
class FuzzField : public Unknown_Imp<I_Unknown> {
 public:
  void* QueryInterface(luint32 iid) override { return iid == 601 ? this : nullptr; }
};

// Proxy id 1 is a field, 2 another live object; every other id is unknown.
class FuzzResolver : public I_ProxyResolver {
 public:
  smart_ptr<I_Unknown> ResolveProxy(luint32 id) override {
    return id == 1 ? mField : id == 2 ? mObject : nullptr;
  }
  luint32 get_ObjectNumber(I_Unknown*) override { return 1; }

 private:
  smart_ptr<I_Unknown> mField{new FuzzField};
  smart_ptr<I_Unknown> mObject{new PropertyContainer};
};
FuzzResolver gResolver;

// The readers a fuzz input chooses from, one selector byte of the parameter area each.
const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = {
      [](PacketRcv& r) { r.get_BoolParam(); },
      [](PacketRcv& r) { r.get_ByteParam(); },
      [](PacketRcv& r) { r.get_UCharParam(); },
      [](PacketRcv& r) { r.get_ShortParam(); },
      [](PacketRcv& r) { r.get_LongParam(); },
      [](PacketRcv& r) { r.get_FloatParam(); },
      [](PacketRcv& r) { r.get_DoubleParam(); },
      [](PacketRcv& r) { r.get_ULLongParam(); },
      [](PacketRcv& r) {
        luint8 n = r.get_ByteParam();
        std::vector<luint8> dst(n);
        r.get_Data(dst.data(), n);
      },
      [](PacketRcv& r) { String s; r.get_StringParam(s); },
      [](PacketRcv& r) { String s; r.get_StringParamA(s); },
      [](PacketRcv& r) { char buf[16]; r.get_CharStrParam(buf, sizeof buf); },
      [](PacketRcv& r) { UChar buf[16]; r.get_UCharStrParam(buf, 16); },
      [](PacketRcv& r) { delete[] r.get_NewCharStr(); },
      [](PacketRcv& r) { delete[] r.get_NewUCharStr(); },
      [](PacketRcv& r) { r.SaveReadPosition(); },
      [](PacketRcv& r) { r.RestoreReadPosition(); },
      [](PacketRcv& r) {
        DTFormat f;
        GetDTFormat(&r, f);
      },
      [](PacketRcv& r) {
        smart_ptr<PropertyContainer> c;
        GetPropertyContainer(&r, &gResolver, c);
      },
      [](PacketRcv& r) {
        smart_ptr<EncryptionKey> key;
        GetEncryptionKey(&r, key);
      },
      [](PacketRcv& r) {
        smart_ptr<I_Value> value;
        GetValue(&r, value, nullptr);
      },
      [](PacketRcv& r) {
        smart_ptr<I_Value> value = internal::CreateValue(kTypeString, 1);
        GetValueData(&r, value.get());
      },
      [](PacketRcv& r) {
        smart_ptr<Set> set;
        GetSet(&r, set);
      },
      [](PacketRcv& r) {
        smart_ptr<BitSet> set;
        GetBitSet(&r, set);
      },
      [](PacketRcv& r) {
        smart_ptr<ArrayOfRanges> ranges;
        GetArrayOfRanges(&r, ranges, nullptr);
      },
      [](PacketRcv& r) {
        smart_ptr<SortOrder> order;
        GetSortOrder(&r, &gResolver, order);
      },
      [](PacketRcv& r) {
        smart_ptr<ArrayOfValueArrays> rows;
        GetArrayOfValueArrays(&r, rows, nullptr);
      },
  };
  return readers;
}

smart_ptr<I_Converter> Converter(int which) {
  static smart_ptr<I_Converter> latin1 = CreateConverter(String("ISO-8859-1"));
  static smart_ptr<I_Converter> utf16be = CreateConverter(String("UTF-16BE"));
  return which == 1 ? latin1 : which == 2 ? utf16be : nullptr;
}

}  // namespace

Outcome FuzzOnePacket(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_INFO, ACE_Log_Msg::PROCESS);
    return true;
  }();
  (void)quiet;
  static smart_ptr<ZipCompressor> zip(new ZipCompressor(9, 32768));
  lnetw_test::MemoryStream stream(std::vector<luint8>(data, data + size));
  // The converter is chosen by the input's length, so that every form is exercised.
  smart_ptr<I_Converter> converter = Converter(int(size % 3));
  PacketRcv packet(&stream, converter.get(), zip.get());
  try {
    packet.Receive();
    const auto& readers = Readers();
    // Each step: a selector byte, then the chosen read; a bounded number of steps, since
    // RestoreReadPosition may go back.
    for (int step = 0; step < 256 && packet.get_BytesLeft() > 0; ++step)
      readers[packet.get_ByteParam() % readers.size()](packet);
    return Outcome::Accepted;
  } catch (const xConnectionError&) {
  } catch (const xStreamError&) {
  } catch (const xInternalError&) {
    // Conversion failures of malformed text.
  } catch (const xFeatureError&) {
    // A value property whose kind of value is unknown.
  }
  return Outcome::Refused;
}

}  // namespace lnetw_fuzz
