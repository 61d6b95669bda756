// Socket streams: byte order, string forms, the write buffer, and the stream errors over
// real plain and SSL socket pairs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "LShared/Exceptions.h"
#include "MemoryStream.h"
#include "SocketPair.h"
#include "TestSupport.h"

using namespace drel;
using lnetw_test::Hex;
using lnetw_test::MemoryStream;
using lnetw_test::ToHex;
using Bytes = std::vector<luint8>;

TEST(Binary_Socket_Stream, WritesBigEndianAndStringForms) {
  // Zero-terminated, so that WriteUString can find the length itself; the row that passes 0
  // overrides it.
  const UChar ab[] = {u'a', u'b', 0};
  // Numbers and string lengths go out high byte first, but UTF-16 units low byte first: 'a' is 61
  // 00. The length counts units, not bytes, and the flag after it is 00 for UTF-16 and 01 for
  // single-byte text. A null or empty string is only the four zero bytes of its length, with no
  // flag.
  const struct {
    const char* name;
    std::function<void(I_OStream&)> write;
    const char* bytes;
  } rows[] = {
      {"u32 1", [](I_OStream& s) { s.WriteULong(1); }, "00000001"},
      {"i16 -2", [](I_OStream& s) { s.WriteShort(-2); }, "FFFE"},
      {"u64 1", [](I_OStream& s) { s.WriteULLong(1); }, "0000000000000001"},
      {"i64 -1", [](I_OStream& s) { s.WriteLLong(-1); }, "FFFFFFFFFFFFFFFF"},
      {"double 1.0", [](I_OStream& s) { s.WriteDouble(1.0); }, "3FF0000000000000"},
      {"float 1.0", [](I_OStream& s) { s.WriteFloat(1.0f); }, "3F800000"},
      {"bool", [](I_OStream& s) { s.WriteBool(true).WriteBool(false); }, "0100"},
      {"bytes", [](I_OStream& s) { s.WriteByte(-1).WriteUByte(2); }, "FF02"},
      {"UTF-16 ab", [&](I_OStream& s) { s.WriteUString(ab); }, "00000002 00 61006200"},
      {"null UTF-16", [](I_OStream& s) { s.WriteUString(nullptr); }, "00000000"},
      {"empty UTF-16", [&](I_OStream& s) { s.WriteUString(ab, 0); }, "00000000"},
      {"single-byte abc", [](I_OStream& s) { s.WriteString("abc"); }, "00000003 01 616263"},
      {"null single-byte", [](I_OStream& s) { s.WriteString(nullptr); }, "00000000"},
      {"raw", [](I_OStream& s) { s.WriteRaw("\x01\x02", 2); }, "0102"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream s;
    row.write(s);
    // The expected text passes through Hex and ToHex as well, which drops the spaces that set its
    // fields apart.
    EXPECT_EQ(ToHex(s.Output()), ToHex(Hex(row.bytes)));
  }
}

TEST(Binary_Socket_Stream, ReadsWhatWasWritten) {
  // The reads below must follow these fields in order. The bool is stored as 7F, which shows that
  // a value other than 1 also reads as true.
  MemoryStream s(Hex("00000001 FFFFFFFFFFFFFFFE 3FF0000000000000 3F800000 FFFE 7F 05 6100 62006300 AABB"));
  EXPECT_EQ(s.ReadShort(), 0);  // the u32 1 read as two i16
  EXPECT_EQ(s.ReadShort(), 1);
  EXPECT_EQ(s.ReadLLong(), -2);
  EXPECT_EQ(s.ReadDouble(), 1.0);
  EXPECT_EQ(s.ReadFloat(), 1.0f);
  EXPECT_EQ(s.ReadUShort(), 0xFFFE);
  EXPECT_TRUE(s.ReadBool());
  EXPECT_EQ(s.ReadUByte(), 5);
  EXPECT_EQ(s.ReadUChar(), u'a');
  UChar units[2];
  s.ReadUChars(units, 2);
  EXPECT_EQ(std::u16string(units, 2), u"bc");
  luint8 raw[2];
  EXPECT_EQ(s.ReadRaw(raw, 2), 2u);
  EXPECT_EQ(raw[1], 0xBB);
  // All input is consumed here, yet the end is not reported until a read has failed for want of a
  // byte.
  EXPECT_FALSE(s.get_IsEOF());
  EXPECT_EQ(lnetw_test::CodeOf<xStreamError>([&] { s.ReadUByte(); }), 0x60508u);
  EXPECT_TRUE(s.get_IsEOF());
}

TEST(Binary_Socket_Stream, InterfacesShareOneObject) {
  smart_ptr<I_IStream> in(CreateSocketStream(0, 0, false));
  ASSERT_TRUE(in);
  I_OStream* out = static_cast<I_OStream*>(in->QueryInterface(I_OStream::kIID));
  ASSERT_NE(out, nullptr);
  // Asking the output side for the input interface leads back to the same pointer, so both belong
  // to one object.
  EXPECT_EQ(static_cast<I_IStream*>(out->get_Stream()->QueryInterface(I_IStream::kIID)), in.get());
  EXPECT_EQ(in->QueryInterface(12345), nullptr);
  EXPECT_EQ(in->get_Position(), -1);
  EXPECT_EQ(in->get_Size(), 0u);
  EXPECT_NE(dynamic_cast<SOCK_Stream*>(in.get()), nullptr);
  smart_ptr<I_IStream> ssl(CreateSocketStream(5, 16, true));
  EXPECT_NE(dynamic_cast<SSL_SOCK_Stream*>(ssl.get()), nullptr);
}

TEST(Binary_Socket_Stream, WriteBufferSendsWhenFull) {
  MemoryStream s(Bytes{}, 8);
  s.WriteRaw("ABCDEF", 6);
  EXPECT_TRUE(s.Output().empty());
  s.WriteRaw("GHIJKL", 6);
  EXPECT_EQ(std::string(s.Output().begin(), s.Output().end()), "ABCDEFGH");  // 8 sent, 4 kept
  // Flush returns how many bytes it sent: the four left over here, and none when called again.
  EXPECT_EQ(s.Flush(), 4u);
  EXPECT_EQ(std::string(s.Output().begin(), s.Output().end()), "ABCDEFGHIJKL");
  EXPECT_EQ(s.Flush(), 0u);
  // A run longer than the buffer goes out at once after what was buffered.
  s.ClearOutput();
  s.WriteRaw("xy", 2);
  s.WriteRaw("0123456789abcdef", 16);
  EXPECT_EQ(std::string(s.Output().begin(), s.Output().end()), "xy0123456789abcdef");
  // ClearBuffer drops what was not sent.
  s.ClearOutput();
  s.WriteRaw("zz", 2);
  s.ClearBuffer();
  EXPECT_EQ(s.Flush(), 0u);
  EXPECT_TRUE(s.Output().empty());
}

// The parameter is the ssl flag, so each test below runs once over plain sockets and once over
// SSL.
class SocketStreams : public ::testing::TestWithParam<bool> {};

TEST_P(SocketStreams, CarryTypedValuesBothWays) {
  lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(GetParam(), 10, 64);
  pair.client->WriteULong(0xDEADBEEF).WriteString("hello").WriteDouble(-0.25);
  // The three values make 4 + 10 + 8 = 22 bytes and stay in the 64-byte buffer until this flush;
  // without it the server would wait until its time-out.
  pair.client->Flush();
  EXPECT_EQ(pair.server->ReadULong(), 0xDEADBEEFu);
  // The string is read in its parts: the length 5, the single-byte flag, then the characters.
  EXPECT_EQ(pair.server->ReadLong(), 5);
  EXPECT_TRUE(pair.server->ReadBool());
  char text[5];
  pair.server->ReadRaw(text, 5);
  EXPECT_EQ(std::string(text, 5), "hello");
  EXPECT_EQ(pair.server->ReadDouble(), -0.25);
  // A large run in both directions.
  Bytes big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = luint8(i * 7);
  // The write needs its own thread: 300000 bytes can exceed what the socket buffers hold, and it
  // would then block until the other end reads.
  std::thread writer([&] { pair.server->WriteRaw(big.data(), luint32(big.size())); });
  Bytes got(big.size());
  pair.client->ReadRaw(got.data(), luint32(got.size()));
  writer.join();
  EXPECT_EQ(got, big);
  EXPECT_GE(pair.server->get_Handle(), 0);
}

TEST_P(SocketStreams, PeerCloseWhileReadingIs60508) {
  lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(GetParam(), 10);
  std::thread closer([&] { pair.client->Close(); });
  EXPECT_EQ(lnetw_test::CodeOf<xStreamError>([&] { pair.server->ReadULong(); }), 0x60508u);
  closer.join();
  EXPECT_TRUE(pair.server->get_IsEOF());
}

TEST_P(SocketStreams, ReadThatTimesOutIs6050A) {
  lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(GetParam(), 1);
  // The client stays connected and silent, so after one second the read fails with a code of its
  // own, and the end of the stream is not reported.
  EXPECT_EQ(lnetw_test::CodeOf<xStreamError>([&] { pair.server->ReadULong(); }), 0x6050Au);
  EXPECT_FALSE(pair.server->get_IsEOF());
}

TEST_P(SocketStreams, WriteToAClosedPeerIs6050B) {
  lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(GetParam(), 5);
  pair.client.reset();  // the last reference closes the socket
  Bytes chunk(65536, 1);
  luint32 code = lnetw_test::CodeOf<xStreamError>([&] {
    // The first writes after the close can still succeed, because the system accepts them before
    // it learns that the peer is gone. Up to 200 chunks of 64 KiB are sent until one fails.
    for (int i = 0; i < 200; ++i) pair.server->WriteRaw(chunk.data(), luint32(chunk.size()));
  });
  EXPECT_EQ(code, 0x6050Bu);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSsl, SocketStreams, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ssl" : "Plain"; });

TEST(Binary_Socket_Stream, TrafficLogCountsBytesBothWays) {
  char dir[] = "/tmp/lnetw_trafficXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The log is created under a relative name, so the test moves to a directory of its own and
  // returns before removing it.
  ASSERT_EQ(::chdir(dir), 0);
  std::string name;
  {
    lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(false, 10);
    // The file is named after the socket handle, which has to be asked for while the stream is
    // still open.
    name = std::to_string(pair.server->get_Handle()) + ".log";
    pair.server->EnableTrafficLog(true);
    pair.server->WriteULong(7);
    pair.client->WriteUShort(1);
    EXPECT_EQ(pair.client->ReadULong(), 7u);
    EXPECT_EQ(pair.server->ReadUShort(), 1);
  }  // the last release closes the log
  std::ifstream in(name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each transfer gives one line with its size and the running totals: 4 sent and 0 received after
  // the first, 4 and 2 after the second. Only the server's traffic appears, since logging was
  // enabled on that end alone.
  EXPECT_EQ(text, "\t<<< 4\t(S:4; R:0)\n>>> 2\t\t(S:4; R:2)\n");
  std::remove(name.c_str());
  ASSERT_EQ(::chdir(previous), 0);
  ::rmdir(dir);
}
