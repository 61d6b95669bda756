// Framing, envelope, version check and the refusal of malformed packets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "LNETW_ByteOrder.h"
#include "LNETW_Packet.h"
#include "LNETW_PacketAssembler.h"
#include "LShared/Exceptions.h"
#include "MemoryStream.h"
#include "TestSupport.h"

using namespace drel;
using lnetw_test::AllocationProbe;
using lnetw_test::Hex;
using lnetw_test::MemoryStream;
using lnetw_test::ToHex;
using Bytes = std::vector<luint8>;

namespace {

// Callers hold the result in a local and pass zip.get() on as a raw pointer, so the local must
// stay alive for as long as the packet objects use it.
smart_ptr<ZipCompressor> NewZip() { return smart_ptr<ZipCompressor>(new ZipCompressor(9, 32768)); }

// A packet's bytes as the sender makes them.
Bytes Build(const std::function<void(PacketSnd&)>& write, luint32 object = 7, luint32 method = 0x4F,
            luint16 version = kProtocolVersion) {
  MemoryStream out;
  auto zip = NewZip();
  PacketSnd p(&out, nullptr, zip.get(), version);
  p.Init(object, method, version);
  write(p);
  // Send() frames the parameters, picks the plain or the envelope form and flushes, so the output
  // taken after it is the complete wire image.
  p.Send();
  return out.Output();
}

// A plain packet around a parameter area, with the header fields given.
Bytes Plain(const Bytes& params, luint16 version = kProtocolVersion, luint32 object = 1, luint32 method = 2) {
  // The 26 header bytes start as zeros: magic at 0, total length at 4, version at 8, object at 10,
  // method at 14, parameter bytes at 22. The 16-bit fields at 18 and 20 stay zero. The one at 20
  // is the parameter count, so a test comparing with a sender's packet has to set it itself.
  Bytes b(26);
  wire::PutU32(&b[0], kPacketMagic);
  // The length covers the whole packet: 26 header bytes, the parameters and the 4-byte trailer.
  // Four parameter bytes give 34.
  wire::PutU32(&b[4], luint32(params.size() + 30));
  wire::PutU16(&b[8], version);
  wire::PutU32(&b[10], object);
  wire::PutU32(&b[14], method);
  wire::PutU32(&b[22], luint32(params.size()));
  b.insert(b.end(), params.begin(), params.end());
  b.resize(b.size() + 4);
  wire::PutU32(&b[b.size() - 4], kPacketTrailer);
  return b;
}

Bytes Deflate(const Bytes& in) {
  // compressBound gives the worst-case size for the buffer. compress2 then replaces n by the real
  // length, and the resize trims to it, because callers use size() as the compressed length.
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// An envelope with its fields given explicitly, so that each can be made wrong.
Bytes Envelope(const Bytes& compressed, luint32 uncompressed, luint32 envelopeLength, luint32 trailer = kEnvelopeTrailer) {
  // Header of 16 bytes: magic, envelope length, uncompressed length, compressed length; the stream
  // and a 4-byte trailer follow. The compressed length is taken from the vector itself, so a test
  // that wants it wrong has to patch offset 12 afterwards.
  Bytes b(16);
  wire::PutU32(&b[0], kEnvelopeMagic);
  wire::PutU32(&b[4], envelopeLength);
  wire::PutU32(&b[8], uncompressed);
  wire::PutU32(&b[12], luint32(compressed.size()));
  b.insert(b.end(), compressed.begin(), compressed.end());
  b.resize(b.size() + 4);
  wire::PutU32(&b[b.size() - 4], trailer);
  return b;
}
Bytes Envelope(const Bytes& inner) {
  // The consistent envelope: its length is the stream's c bytes plus 16 for the header and 4 for
  // the trailer.
  Bytes c = Deflate(inner);
  return Envelope(c, luint32(inner.size()), luint32(c.size() + 20));
}

}  // namespace

TEST(PacketSnd, ReplyWithoutParametersIsExactly30Bytes) {
  Bytes b = Build([](PacketSnd&) {}, 0, 0x4F);
  // In order: magic, total length 0x1E = 30, version, object, method, a zero 16-bit field,
  // parameter count, parameter bytes, trailer. Build passes kProtocolVersion by default, which
  // shows here as 0362.
  EXPECT_EQ(ToHex(b), "F2F2F2F2" "0000001E" "0362" "00000000" "0000004F" "0000" "0000" "00000000" "F4F4F4F4");
}

TEST(PacketSnd, HeaderCarriesCountAndBytesOfParameters) {
  Bytes b = Build([](PacketSnd& p) {
    p.put_ULongParam(1);
    p.put_BoolParam(true);
  }, 0x11223344, 0x55667788, 0x300);
  // The integer takes four bytes and the bool one, so the header says 2 parameters in 5 bytes, and
  // the total is 30 + 5 = 35 = 0x23.
  EXPECT_EQ(ToHex(b), "F2F2F2F2" "00000023" "0300" "11223344" "55667788" "0000" "0002" "00000005" "00000001" "01"
                      "F4F4F4F4");
}

TEST(PacketSnd, PacketOf1024BytesGoesPlainAnd1025InEnvelope) {
  for (luint32 total : {1024u, 1025u}) {
    SCOPED_TRACE(total);
    // Framing takes 30 bytes, so 994 and 995 bytes of data give packets of exactly 1024 and 1025.
    Bytes data(total - 30, 'x');
    Bytes b = Build([&](PacketSnd& p) { p.put_Data(data.data(), luint32(data.size())); });
    Bytes plain = Plain(data, kProtocolVersion, 7, 0x4F);
    // put_Data counts as one parameter however long it is, while Plain leaves the count at zero.
    wire::PutU16(&plain[20], 1);
    if (total == 1024) {
      EXPECT_EQ(b, plain);
      continue;
    }
    // An assertion that stops the test, since the lines below read b at fixed offsets.
    ASSERT_GE(b.size(), 20u);
    EXPECT_EQ(wire::GetU32(&b[0]), kEnvelopeMagic);
    luint32 c = wire::GetU32(&b[12]);
    EXPECT_EQ(wire::GetU32(&b[4]), c + 20);
    EXPECT_EQ(wire::GetU32(&b[8]), 1025u);
    EXPECT_EQ(b.size(), c + 20);
    EXPECT_EQ(wire::GetU32(&b[b.size() - 4]), kEnvelopeTrailer);
    // The compressed bytes are a zlib stream of the plain packet.
    Bytes inner(1025);
    // On input n is the room in inner, so a stream that inflates to more than 1025 bytes makes
    // uncompress fail instead of running over the end. On return n is the length produced, which
    // shows up a shorter one.
    uLongf n = 1025;
    ASSERT_EQ(uncompress(inner.data(), &n, &b[16], c), Z_OK);
    EXPECT_EQ(n, 1025u);
    EXPECT_EQ(inner, plain);
  }
}

TEST(PacketSnd, SendWritesOnceAndFlushes) {
  // 10 bytes go out plain and 5000 in an envelope, so both ways through Send are held to a single
  // write.
  for (luint32 size : {10u, 5000u}) {
    // The write buffer is larger than either packet, so no raw write happens merely because it
    // filled up; the one counted below comes from the flush.
    MemoryStream out(Bytes{}, 64 * 1024);
    auto zip = NewZip();
    PacketSnd p(&out, nullptr, zip.get(), kProtocolVersion);
    p.Init(0, 0x4F, kProtocolVersion);
    Bytes data(size, 1);
    p.put_Data(data.data(), size);
    p.Send();
    EXPECT_EQ(out.RawWrites(), 1);  // the buffered stream was flushed in one raw write
    EXPECT_FALSE(out.Output().empty());
  }
}

TEST(LNETW_Buffer, GrowsBySevenTenthsTruncated) {
  LNETW_Buffer buffer(1024);
  Bytes chunk(1, 0);
  std::vector<luint32> capacities;
  // Appending byte by byte makes each growth step visible, and a capacity is recorded only when it
  // differs from the last one. 1024 * 1.7 = 1740.8 gives 1740, 1740 * 1.7 = 2958, then 5028.6
  // gives 5028, 8547.6 gives 8547 and 14529.9 gives 14529, which holds the 9000 bytes.
  for (int i = 0; i < 9000; ++i) {
    buffer.Append(chunk.data(), 1);
    if (capacities.empty() || capacities.back() != buffer.get_Capacity()) capacities.push_back(buffer.get_Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<luint32>{1024, 1740, 2958, 5028, 8547, 14529}));
  EXPECT_EQ(buffer.get_Size(), 9000u);
  // A buffer of 1 byte still grows (1.7 truncated would stay at 1).
  LNETW_Buffer tiny(1);
  tiny.Append("0123456789", 10);
  EXPECT_GT(tiny.get_Capacity(), 10u);
  EXPECT_EQ(std::memcmp(tiny.get_Data(), "0123456789", 10), 0);
}

TEST(LNETW_Buffer, GrowthWithTheCursorInsideTheContentsHoldsContentsAndNewBytes) {
  // The grown buffer gets the new bytes after its contents, so it must hold size + n.
  LNETW_Buffer buffer(10);
  buffer.Append("ABCDEFGHIJ", 10);
  // The cursor goes back to 2, yet Append still adds at the end: the size becomes 10 + 20 = 30,
  // not 2 + 20 = 22. Room reckoned from the cursor would be 8 bytes short.
  buffer.put_Cursor(2);
  const Bytes more(20, 'x');
  buffer.Append(more.data(), 20);
  EXPECT_EQ(buffer.get_Size(), 30u);
  EXPECT_GT(buffer.get_Capacity(), 30u);
  EXPECT_EQ(std::memcmp(buffer.get_Data(), "ABCDEFGHIJ", 10), 0);
  EXPECT_EQ(Bytes(buffer.get_Data() + 10, buffer.get_Data() + 30), more);
}

TEST(LNETW_Buffer, RefusesToGrowPastTheLargestPacket) {
  LNETW_Buffer buffer(1024);
  Bytes chunk(1024, 0);
  buffer.Append(chunk.data(), 1024);
  try {
    // With 1024 bytes already held, this asks for more than the largest packet. The chunk has only
    // 1024 bytes, so the refusal has to come before anything is copied from it.
    buffer.Append(chunk.data(), kMaxPacketSize);
    FAIL() << "no error";
  } catch (const xInternalError& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x99000u);
  }
}

TEST(PacketSnd, ACountWrittenFirstIsPatchedAfterWhatItCounts) {
  luint32 sizeAtCount = 0;
  bool outside = true, beforeParams = true;
  const Bytes packet = Build([&](PacketSnd& p) {
    EXPECT_EQ(p.get_PacketSize(), kPacketHeaderSize);
    p.put_BoolParam(true);
    // The size before a write is the offset at which that write lands: 26 header bytes and one
    // bool make 27. The zero written next keeps four bytes free there for the real count.
    sizeAtCount = p.get_PacketSize();
    p.put_ULongParam(0);
    p.put_ByteParam(9);
    EXPECT_TRUE(p.put_ULongAt(sizeAtCount, 0x01020304));
    // Both of these are refused by a false return: two bytes before the end there is no room for
    // four, and kPacketHeaderSize - 4 lies inside the header. The parameter bytes compared below
    // show no trace of the value 5.
    outside = p.put_ULongAt(p.get_PacketSize() - 2, 5);
    beforeParams = p.put_ULongAt(kPacketHeaderSize - 4, 5);
  });
  EXPECT_FALSE(outside);
  EXPECT_FALSE(beforeParams);
  EXPECT_EQ(sizeAtCount, kPacketHeaderSize + 1);
  EXPECT_EQ(Bytes(packet.begin() + 26, packet.end() - 4), (Bytes{1, 1, 2, 3, 4, 9}));
  // The patch overwrites bytes in place and is no parameter of its own: the bool, the integer and
  // the byte make three.
  EXPECT_EQ(wire::GetU16(&packet[20]), 3);
}

TEST(PacketSnd, SeventyThousandParametersWrapTheCountButNotTheBytes) {
  MemoryStream s;
  auto zip = NewZip();
  PacketSnd p(&s, nullptr, zip.get(), kProtocolVersion);
  p.Init(1, 2, kProtocolVersion);
  // The count field has 16 bits and wraps, 70000 - 65536 = 4464, while the byte count has 32 bits
  // and stays exact. A reader therefore cannot take the count as the real number of parameters in
  // a packet this long.
  for (int i = 0; i < 70000; ++i) p.put_ByteParam(luint8(i));
  p.Send();
  // LoopBack turns what was sent into the stream's input, so it has to come after Send.
  s.LoopBack();
  PacketRcv r(&s, nullptr, zip.get());
  r.Receive();
  EXPECT_EQ(r.get_ParamCount(), 70000 % 65536);
  EXPECT_EQ(r.get_ParamBytes(), 70000u);
  EXPECT_EQ(r.get_TotalSize(), 70030u);
  // The bytes written were the loop index cut to 8 bits, so the first two read back are 0 and 1.
  EXPECT_EQ(r.get_ByteParam(), 0);
  EXPECT_EQ(r.get_ByteParam(), 1);
}

TEST(FixParamCount, CompoundCountsOnce) {
  MemoryStream s;
  auto zip = NewZip();
  PacketSnd p(&s, nullptr, zip.get(), kProtocolVersion);
  p.Init(1, 2, kProtocolVersion);
  p.put_LongParam(1);
  {
    // Whatever is written while this object lives counts as one parameter. The long before it is
    // the first and the block the second; the guard nested inside adds nothing to the count.
    FixParamCount fix(&p);
    p.put_LongParam(2);
    p.put_StringParam(String("abc"));
    {
      FixParamCount inner(&p);
      p.put_BoolParam(true);
      p.put_BoolParam(false);
    }
  }
  EXPECT_EQ(p.get_ParamCount(), 2);
  p.Send();
  s.LoopBack();
  PacketRcv r(&s, nullptr, zip.get());
  r.Receive();
  EXPECT_EQ(r.get_ParamCount(), 2);
  // The count is folded but the bytes are not: 4 for each long, 8 for the string (length 4, flag
  // 1, text 3) and 2 for the bools.
  EXPECT_EQ(r.get_ParamBytes(), 4u + 4 + 8 + 2);
}

TEST(PacketRcv, RoundTripThroughTheEnvelopeKeepsEveryField) {
  MemoryStream s;
  auto zip = NewZip();
  PacketSnd p(&s, nullptr, zip.get(), 0x352);
  p.Init(0xABCD, 0x1234, 0x352);
  // 600 values of 2 bytes make a packet of 1230 bytes, which is over 1024 and so takes the
  // envelope.
  for (int i = 0; i < 600; ++i) p.put_UShortParam(luint16(i));
  p.Send();
  ASSERT_EQ(wire::GetU32(s.Output().data()), kEnvelopeMagic);
  s.LoopBack();
  PacketRcv r(&s, nullptr, zip.get());
  r.Receive();
  EXPECT_EQ(r.get_ObjectID(), 0xABCDu);
  EXPECT_EQ(r.get_MethodCode(), 0x1234u);
  EXPECT_EQ(r.get_Version(), 0x352);
  EXPECT_EQ(r.get_ParamCount(), 600);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(r.get_UShortParam(), luint16(i));
  // Reading exactly what was written empties the parameter area, and the empty stream shows that
  // Receive also took the envelope's trailer.
  EXPECT_EQ(r.get_BytesLeft(), 0u);
  EXPECT_EQ(s.InputLeft(), 0u);
}

TEST(PacketRcv, SavedPositionLetsParametersBeReadTwice) {
  // The parameters are the long 5, then a string: length 3, flag 01 for single-byte text, and the
  // bytes of "abc".
  MemoryStream s(Plain(Hex("00000005 00000003 01 616263")));
  auto zip = NewZip();
  PacketRcv r(&s, nullptr, zip.get());
  r.Receive();
  // Saved before the first read, so that restoring goes back to the long and not to the string.
  r.SaveReadPosition();
  String first, second;
  EXPECT_EQ(r.get_LongParam(), 5);
  r.get_StringParam(first);
  r.RestoreReadPosition();
  EXPECT_EQ(r.get_LongParam(), 5);
  r.get_StringParam(second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, String("abc"));
}

TEST(PacketRcv, AcceptsExactlyTheListedVersions) {
  struct Row {
    luint16 version;
    bool accepted;
  };
  // 0x301 and 0x351 lie between accepted versions and are still refused: the check goes by a list,
  // not by a range.
  const Row rows[] = {{0x300, true}, {0x310, true}, {0x352, true}, {0x360, true}, {0x361, true},
                      {0x362, true}, {0x2FF, false}, {0x301, false}, {0x351, false}, {0x363, false},
                      {0x000, false}, {0xFFFF, false}};
  auto zip = NewZip();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    for (bool enveloped : {false, true}) {
      Bytes inner = Plain(Hex("00000001"), row.version);
      MemoryStream s(enveloped ? Envelope(inner) : inner);
      PacketRcv r(&s, nullptr, zip.get());
      if (row.accepted) {
        r.Receive();
        EXPECT_EQ(r.get_Version(), row.version);
        EXPECT_EQ(r.get_ULongParam(), 1u);
        continue;
      }
      try {
        r.Receive();
        ADD_FAILURE() << "accepted";
      } catch (const xConnectionError& e) {
        EXPECT_EQ(e.get_ErrorCode(), 0x82514u);
      }
      // A plain packet is refused before its body is read; an envelope after decompression.
      EXPECT_EQ(s.InputLeft(), enveloped ? 0u : inner.size() - 10);
    }
  }
}

// Each malformed packet is refused with its error, and nothing is allocated for the size
// it claims (the probe sees no allocation near the bogus size).
TEST(PacketRcv, RefusesMalformedPacketsBeforeAllocating) {
  Bytes good = Plain(Hex("0000000A"));
  // Changes one 32-bit field in a copy of the good 34-byte packet, so each row built this way
  // differs from a valid packet in that field alone.
  auto with = [&](size_t offset, luint32 value) {
    Bytes b = good;
    wire::PutU32(&b[offset], value);
    return b;
  };
  auto patched = [](Bytes b, size_t offset, luint32 value) {
    wire::PutU32(&b[offset], value);
    return b;
  };
  Bytes inner = Plain(Bytes(2000, 'y'));
  Bytes deflated = Deflate(inner);
  luint32 u = luint32(inner.size());
  luint32 c = luint32(deflated.size());
  Bytes corrupt = deflated;
  // Two neighbouring bytes in the middle change while the length stays the same. The envelope's
  // fields remain consistent, and only inflating can reveal the damage.
  corrupt[corrupt.size() / 2] ^= 0x5A;
  corrupt[corrupt.size() / 2 + 1] ^= 0xA5;
  Bytes wrongInnerMagic = inner;
  wire::PutU32(&wrongInnerMagic[0], 0xF2F2F2F3);
  Bytes wrongInnerLength = inner;
  // In the three wrong inner packets the envelope itself is right, so the error can be found only
  // after decompression.
  wire::PutU32(&wrongInnerLength[4], u - 1);
  Bytes wrongInnerTrailer = inner;
  wire::PutU32(&wrongInnerTrailer[u - 4], 0);
  Bytes withExtra = deflated;
  // One byte behind a finished stream. Its row gives c + 21 as the envelope length, which agrees
  // with the bytes present, so only a check that the stream ends where the compressed bytes end
  // can refuse it.
  withExtra.push_back(0);

  struct Row {
    const char* name;
    Bytes bytes;
    luint32 code;
  };
  // 0x82515 stands for bytes that contradict the format, 0x6050D for input that ends inside a
  // packet (40 claimed, 34 there) and 0x60508 for input that ends before the first byte. In the
  // row with the huge compressed length, 0x7FFFFFF0 + 20 = 0x80000004 matches the envelope length,
  // so the sum check passes and the size itself has to be refused.
  const Row rows[] = {
      {"first word neither magic", with(0, 0x12345678), 0x82515},
      {"wrong trailer", with(good.size() - 4, 0xF4F4F4F5), 0x82515},
      {"total length 29", with(4, 29), 0x82515},
      {"total length 0", with(4, 0), 0x82515},
      {"total length beyond 64 MiB", with(4, kMaxPacketSize + 1), 0x82515},
      {"total length 0xFFFFFFFF", with(4, 0xFFFFFFFF), 0x82515},
      {"total length longer than the bytes sent", with(4, 40), 0x6050D},
      {"total length 60 MiB, 40 bytes sent", with(4, 60u << 20), 0x6050D},
      {"total length shorter than the packet", with(4, 30), 0x82515},
      {"envelope length not c + 20", Envelope(deflated, u, c + 21), 0x82515},
      {"envelope uncompressed beyond 64 MiB", Envelope(deflated, kMaxPacketSize + 1, c + 20), 0x82515},
      {"envelope uncompressed 29", Envelope(deflated, 29, c + 20), 0x82515},
      {"envelope compressed length 0", Envelope(Bytes{}, u, 20), 0x82515},
      {"envelope compressed length huge", patched(Envelope(deflated, u, 0x80000004), 12, 0x7FFFFFF0), 0x82515},
      {"envelope corrupt stream", Envelope(corrupt, u, c + 20), 0x82515},
      {"envelope inflates to less", Envelope(deflated, u + 1, c + 20), 0x82515},
      {"envelope inflates to more", Envelope(deflated, u - 1, c + 20), 0x82515},
      {"envelope bytes after the stream", Envelope(withExtra, u, c + 21), 0x82515},
      {"envelope trailer wrong", Envelope(deflated, u, c + 20, 0xF6F6F6F7), 0x82515},
      {"envelope inner magic wrong", Envelope(wrongInnerMagic), 0x82515},
      {"envelope inner length not u", Envelope(wrongInnerLength), 0x82515},
      {"envelope inner trailer wrong", Envelope(wrongInnerTrailer), 0x82515},
      {"truncated header", Bytes(good.begin(), good.begin() + 6), 0x6050D},
      {"nothing at all", Bytes{}, 0x60508},
  };
  auto zip = NewZip();
  {
    // The probe itself: a good envelope of the same packet allocates its full size.
    MemoryStream s(Envelope(inner));
    PacketRcv r(&s, nullptr, zip.get());
    // Created after the stream and the receiver, so that only what Receive allocates is measured.
    AllocationProbe probe;
    r.Receive();
    EXPECT_GE(probe.Largest(), inner.size());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream s(row.bytes);
    PacketRcv r(&s, nullptr, zip.get());
    size_t largest = 0;
    try {
      AllocationProbe probe;
      // The inner handler reads the probe while it still exists. Rethrowing then unwinds it, and
      // the outer handler judges the error.
      try {
        r.Receive();
      } catch (...) {
        largest = probe.Largest();
        throw;
      }
      ADD_FAILURE() << "accepted";
    } catch (const xException& e) {
      EXPECT_EQ(e.get_ErrorCode(), row.code);
      // Code and type go together: the two 0x8251x codes come as xConnectionError, the codes for
      // ended input as some other xException.
      EXPECT_EQ(e.get_ErrorCode() == 0x82515 || e.get_ErrorCode() == 0x82514,
                dynamic_cast<const xConnectionError*>(&e) != nullptr);
    }
    EXPECT_LT(largest, 64u * 1024);
    // A refused packet leaves nothing to read.
    EXPECT_THROW(r.get_ByteParam(), xConnectionError);
  }
}

// Readers stop at the parameter area: a read that would pass offset total - 4 is refused,
// whether it asks for a scalar or for a run of bytes of any claimed size.
TEST(PacketRcv, ReadsNeverPassTheParameterArea) {
  // The area holds three bytes, and each row asks for more. The null and the 8-byte destinations
  // work only because the refusal precedes the copy. The length 0xFFFFFFFF added to a 32-bit
  // offset would wrap to a small number, so a check has to compare it with the bytes left.
  const struct {
    const char* name;
    std::function<void(PacketRcv&)> read;
  } rows[] = {
      {"u32 from 3 bytes", [](PacketRcv& r) { r.get_ULongParam(); }},
      {"u64 from 3 bytes", [](PacketRcv& r) { r.get_ULLongParam(); }},
      {"double from 3 bytes", [](PacketRcv& r) { r.get_DoubleParam(); }},
      {"4 bytes of data", [](PacketRcv& r) { r.get_Data(nullptr, 4); }},
      {"4 GiB of data", [](PacketRcv& r) {
         Bytes small(8);
         r.get_Data(small.data(), 0xFFFFFFFF);
       }},
      {"u16 then u16", [](PacketRcv& r) {
         // The first read takes AA BB and succeeds; the second finds one byte where it needs two.
         r.get_UShortParam();
         r.get_UShortParam();
       }},
  };
  auto zip = NewZip();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream s(Plain(Hex("AABBCC")));
    PacketRcv r(&s, nullptr, zip.get());
    r.Receive();
    EXPECT_EQ(r.get_BytesLeft(), 3u);
    try {
      row.read(r);
      ADD_FAILURE() << "read past the area";
    } catch (const xConnectionError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
    }
  }
}

TEST(PacketRcv, StringLengthThatDoesNotFitIsMalformed) {
  // A string is a signed 32-bit length L, a flag (01 single-byte, 00 UTF-16) and then L or 2L
  // bytes. For 7FFFFFFF in UTF-16, 2L is 0xFFFFFFFE; adding even the 5 bytes before the text wraps
  // in 32 bits to 3, which would seem to fit.
  const struct {
    const char* name;
    const char* params;
  } rows[] = {
      {"negative length", "FFFFFFFF 01 61"},
      {"single-byte text shorter than its length", "00000005 01 616263"},
      {"UTF-16 text of 2L bytes missing one", "00000002 00 610062"},
      {"flag missing", "00000001"},
      {"length near 2^31", "7FFFFFFF 00 6100"},
      {"length near 2^31, single-byte", "7FFFFFFF 01 61"},
  };
  using Reader = std::function<void(PacketRcv&)>;
  // Each reader is run against each row, whatever form it returns the text in. Those that return a
  // new array have it deleted here, so a string accepted by mistake does not leak.
  const Reader readers[] = {
      [](PacketRcv& r) { String s; r.get_StringParam(s); },
      [](PacketRcv& r) { String s; r.get_StringParamA(s); },
      [](PacketRcv& r) { String s; r.get_StringParamWithin(s, 4); },
      [](PacketRcv& r) { char buf[8]; r.get_CharStrParam(buf, sizeof buf); },
      [](PacketRcv& r) { UChar buf[8]; r.get_UCharStrParam(buf, 8); },
      [](PacketRcv& r) { delete[] r.get_NewCharStr(); },
      [](PacketRcv& r) { delete[] r.get_NewUCharStr(); },
  };
  auto zip = NewZip();
  for (const auto& row : rows) {
    for (size_t i = 0; i < std::size(readers); ++i) {
      SCOPED_TRACE(std::string(row.name) + " reader " + std::to_string(i));
      MemoryStream s(Plain(Hex(row.params)));
      PacketRcv r(&s, nullptr, zip.get());
      r.Receive();
      AllocationProbe probe;
      try {
        readers[i](r);
        ADD_FAILURE() << "accepted";
      } catch (const xConnectionError& e) {
        EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
      }
      // The probe starts after Receive, so this bounds what the reader allocates: the claimed
      // length must not size a buffer before it has been checked.
      EXPECT_LT(probe.Largest(), 4096u);
    }
  }
}

// ---- the assembler: a packet put together from pieces as they arrive

namespace {

// Feeds `bytes` to the assembler in pieces of at most `piece` bytes, as far as it asks for
// them; returns how many it took.
size_t Feed(PacketAssembler& a, const Bytes& bytes, size_t piece) {
  // Each turn asks the assembler where to write and how much it wants, copies at most that, and
  // reports the amount with Commit. The pointer is fetched anew every time because the buffer
  // grows between turns and an earlier one may be stale.
  size_t at = 0;
  while (at < bytes.size() && !a.IsComplete()) {
    luint32 room = 0;
    luint8* p = a.get_Room(&room);
    const size_t n = std::min<size_t>({room, piece, bytes.size() - at});
    std::memcpy(p, bytes.data() + at, n);
    a.Commit(luint32(n));
    at += n;
  }
  return at;
}

}  // namespace

// However the bytes come, the packet parsed is the one sent, and the assembler never asks
// for a byte of what follows it.
TEST(PacketAssembler, PiecesOfAnySizeMakeThePacket) {
  auto zip = NewZip();
  const Bytes small = Build([](PacketSnd& p) { p.put_ULongParam(42); });
  const Bytes large = Build([](PacketSnd& p) {
    p.put_ULongParam(42);
    p.put_Data(std::string(5000, 'z').data(), 5000);
  });
  ASSERT_EQ(wire::GetU32(large.data()), kEnvelopeMagic);
  for (const Bytes* packet : {&small, &large}) {
    for (size_t piece : {size_t(1), size_t(7), size_t(100000)}) {
      SCOPED_TRACE(std::to_string(packet->size()) + " bytes in pieces of " + std::to_string(piece));
      // Two copies back to back: an assembler that asked for a byte past the first packet would
      // get it from the second, and Feed would return more than packet->size().
      Bytes twice = *packet;
      twice.insert(twice.end(), packet->begin(), packet->end());
      PacketAssembler a(zip.get());
      EXPECT_EQ(Feed(a, twice, piece), packet->size());
      ASSERT_TRUE(a.IsComplete());
      // This stream is empty, so the receiver can get the packet only from the assembler.
      MemoryStream unused;
      PacketRcv r(&unused, nullptr, zip.get());
      r.Receive(a);
      // Receive empties the assembler, which is then ready for the next packet.
      EXPECT_FALSE(a.IsStarted());
      EXPECT_EQ(r.get_ObjectID(), 7u);
      EXPECT_EQ(r.get_ULongParam(), 42u);
    }
  }
}

// A header that announces 60 MiB and a few bytes behind it: the buffer holds about what
// arrived, not what was announced.
TEST(PacketAssembler, BufferGrowsWithTheBytesThatArrived) {
  auto zip = NewZip();
  Bytes head = Plain(Bytes(4000, 'q'));
  // Only the announced length changes. The 4030 bytes fed are then merely the beginning of a
  // packet, and the assembler still waits for more after the last one.
  wire::PutU32(&head[4], 60u << 20);
  PacketAssembler a(zip.get());
  AllocationProbe probe;
  EXPECT_EQ(Feed(a, head, 10), head.size());
  EXPECT_FALSE(a.IsComplete());
  EXPECT_EQ(a.get_Size(), head.size());
  // Twice the 4030 bytes leaves room for a growth step of 1.7 and is still far below the 60 MiB
  // announced.
  EXPECT_LE(probe.Largest(), 2 * head.size());
}

// A limit below the largest packet (the session's before a login) refuses a longer header
// as soon as it has arrived, plain or enveloped; a packet of exactly the limit passes.
TEST(PacketAssembler, LimitRefusesAtTheHeader) {
  auto zip = NewZip();
  const luint32 limit = 64 * 1024;
  // 30 bytes of framing bring this packet to exactly 65536 bytes, and the next one to 65537.
  Bytes atLimit = Plain(Bytes(limit - 30, 'a'));
  Bytes overPlain = Plain(Bytes(limit - 29, 'a'));
  // A run of one letter compresses to far less than the limit, so the envelope is refused for the
  // uncompressed size it announces, not for its own length.
  Bytes overEnvelope = Envelope(Deflate(overPlain), luint32(overPlain.size()), luint32(Deflate(overPlain).size() + 20));
  {
    PacketAssembler a(zip.get(), limit);
    EXPECT_EQ(Feed(a, atLimit, 4096), atLimit.size());
    EXPECT_TRUE(a.IsComplete());
  }
  for (const Bytes* over : {&overPlain, &overEnvelope}) {
    PacketAssembler a(zip.get(), limit);
    // Ten bytes of a plain packet include its length; an envelope is judged once its 16-byte
    // header is in.
    const size_t header = wire::GetU32(over->data()) == kPacketMagic ? 10 : 16;
    try {
      Feed(a, *over, 4096);
      ADD_FAILURE() << "accepted";
    } catch (const xConnectionError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
    }
    EXPECT_FALSE(a.IsStarted());
    // Refused at the header: nothing of the body was asked for.
    PacketAssembler b(zip.get(), limit);
    // Feed gets the header alone, byte by byte. If the assembler waited for more, Feed would run
    // out of bytes and return normally, and the expectation would fail.
    EXPECT_THROW(Feed(b, Bytes(over->begin(), over->begin() + header), 1), xConnectionError);
  }
}

// A first word that is no magic is refused with its four bytes: nothing more is waited for.
TEST(PacketAssembler, FirstWordIsJudgedAtOnce) {
  auto zip = NewZip();
  PacketAssembler a(zip.get());
  try {
    // An assembler that waited for a fifth byte would let Feed return, and the failure below it
    // would be reported.
    Feed(a, Hex("41424344"), 4);
    ADD_FAILURE() << "accepted";
  } catch (const xConnectionError& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
  }
  EXPECT_FALSE(a.IsStarted());
}
