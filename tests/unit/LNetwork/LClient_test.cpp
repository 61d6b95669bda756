// The test client against a tiny in-test server built on the packet and stream code: the
// two implementations are written apart, so each checks the other's bytes.
#include <gtest/gtest.h>

#include <thread>

#include "LClient.h"
#include "LNETW_Packet.h"
#include "LNETW_ValueCodecs.h"
#include "PacketHelpers.h"
#include "LShared/Exceptions.h"
#include "SocketPair.h"

using namespace drel;

namespace {

// A server thread and the test client talk over one connection per test, and the tests check what
// each side reads of the other's bytes. The fixture opens a listener, starts Serve on its own
// thread and connects. Serve sends the connection id once, then answers packets by method code
// until an exception ends its loop. The connected tests therefore read the greeting before their
// first call, and teardown drops the client so that the thread can end. The last two tests use no
// connection: they compare encoded requests with fixed bytes and with the server codec's output.
const luint32 kConnectionId = 0x03E8;
enum Method : luint32 { kEcho = 1, kFail = 2, kTyped = 3, kCheck = 4 };

// Serves one connection until the client goes away: the greeting, then one reply per request.
void Serve(smart_ptr<Binary_Socket_Stream> stream) {
  // With no connection the thread ends here, so the join in TearDown still returns.
  if (!stream) return;
  smart_ptr<ZipCompressor> zip(new ZipCompressor(9, 32768));
  try {
    stream->WriteULong(kConnectionId);
    stream->Flush();
    for (;;) {
      // Both packets are made anew on each turn, so no read position or count carries over; the
      // stream and the compressor last for the whole connection.
      PacketRcv in(stream.get(), nullptr, zip.get());
      in.Receive();
      // Built after Receive because the reply takes its version from the request: a call sent as
      // 0x352 is answered as 0x352.
      PacketSnd out(stream.get(), nullptr, zip.get(), in.get_Version());
      switch (in.get_MethodCode()) {
        case kEcho: {
          out.Init(in.get_ObjectID(), kReplyOK, in.get_Version());
          std::vector<luint8> area(in.get_BytesLeft());
          in.get_Data(area.data(), luint32(area.size()));
          out.put_Data(area.data(), luint32(area.size()));
          // The area was copied as raw bytes without parsing its parameters, so the count has to
          // come from the request. CompoundsCountOnce gets its 3 back through this line.
          out.put_ParamCount(in.get_ParamCount());
          break;
        }
        case kFail:
          out.Init(0, kReplyError, in.get_Version());
          out.put_ULongParam(0x82520);
          out.put_StringParam(String(u"Wrong parameter \u00e9."));
          break;
        case kTyped:
          out.Init(0, kReplyOK, in.get_Version());
          // The test reads these 13 values in this same order. Several need their full width: -300
          // does not fit 8 bits, -70000 does not fit 16, and -(1 << 40) does not fit 32.
          out.put_BoolParam(true);
          out.put_CharParam(-3);
          out.put_UCharParam(u'\u20AC');
          out.put_ShortParam(-300);
          out.put_LongParam(-70000);
          out.put_ProxyPtrParam(42);
          out.put_FloatParam(1.5f);
          out.put_DoubleParam(-2.25);
          out.put_LLongParam(-(lint64(1) << 40));
          out.put_ULLongParam(~luint64(0));
          out.put_StringParam(String("bytes"));
          out.put_StringParam(String(u"\u00fcber"));
          out.put_CharStrParam(nullptr, -1);
          break;
        case kCheck: {
          // Reads what the client's writers made; answers the number of values that matched.
          luint32 matched = 0;
          // Each comparison adds 0 or 1: seven numbers here and three strings below make the 10
          // the test expects. The reads must follow the order of the client's writes, as a value
          // read at the wrong width would shift those after it.
          matched += in.get_BoolParam() == false;
          matched += in.get_ByteParam() == 200;
          matched += in.get_UShortParam() == 0xBEEF;
          matched += in.get_LongParam() == -5;
          matched += in.get_FloatParam() == -0.5f;
          matched += in.get_DoubleParam() == 1e100;
          matched += in.get_LLongParam() == -7;
          String a, b, c;
          in.get_StringParamA(a);
          in.get_StringParam(b);
          in.get_StringParam(c);
          matched += a == String("name");
          matched += b == String(u"\u00e9t\u00e9");
          matched += c.isEmpty();
          out.Init(0, kReplyOK, in.get_Version());
          out.put_ULongParam(matched);
          break;
        }
        default:
          out.Init(0, kReplyNotice, in.get_Version());
          out.put_ULongParam(0xA000);
          out.put_StringParam(String("Unavailable feature or unrecognized command"));
      }
      out.Send();
    }
  } catch (const xException&) {
    // The client went away, or sent what the test meant to be refused.
  }
}

class TestClient : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    listener.reset(new lnetw_test::OneShotListener(GetParam()));
    // The listener must exist before the thread starts, because the thread uses it through this
    // fixture. It is not replaced while the thread runs.
    server = std::thread([this] { Serve(listener->Accept(10)); });
    lclient::Options options;
    options.ssl = GetParam();
    connection = lclient::Connection::Connect(listener->Port(), options);
  }
  void TearDown() override {
    // Closing the client comes first: Serve is blocked waiting for the next packet, and joining
    // before the close would wait forever.
    connection.reset();
    server.join();
  }
  std::unique_ptr<lnetw_test::OneShotListener> listener;
  std::thread server;
  std::unique_ptr<lclient::Connection> connection;
};

}  // namespace

TEST_P(TestClient, ReadsTheGreetingAndTypedReplies) {
  EXPECT_EQ(connection->ReadGreeting(), kConnectionId);
  lclient::Reply r = connection->Call(lclient::Request(kConnectionId, kTyped));
  EXPECT_TRUE(r.IsOK());
  EXPECT_EQ(r.version, lclient::kVersion);
  EXPECT_EQ(r.paramCount, 13);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.I8(), -3);
  EXPECT_EQ(r.UChar(), u'\u20AC');
  EXPECT_EQ(r.I16(), -300);
  EXPECT_EQ(r.I32(), -70000);
  EXPECT_EQ(r.Proxy(), 42u);
  EXPECT_EQ(r.F32(), 1.5f);
  EXPECT_EQ(r.F64(), -2.25);
  EXPECT_EQ(r.I64(), -(std::int64_t(1) << 40));
  EXPECT_EQ(r.U64(), ~std::uint64_t(0));
  // ReadText also tells which form the string travelled in, which the plain string readers below
  // do not show.
  lclient::Reply::Text bytes = r.ReadText();
  EXPECT_TRUE(bytes.singleByte);
  EXPECT_EQ(bytes.bytes, "bytes");
  EXPECT_EQ(r.Str16(), u"\u00fcber");
  EXPECT_EQ(r.Str(), "");
  // Nothing may be left over: the 13 reads have to use up the parameter area exactly.
  EXPECT_EQ(r.Left(), 0u);
}

TEST_P(TestClient, RequestsAreReadByTheServer) {
  connection->ReadGreeting();
  lclient::Request q(kConnectionId, kCheck, 0x352);
  q.Bool(false).U8(200).U16(0xBEEF).I32(-5).F32(-0.5f).F64(1e100).I64(-7).Str("name").Str16(u"\u00e9t\u00e9").NullStr();
  lclient::Reply r = connection->Call(q);
  EXPECT_EQ(r.version, 0x352);
  EXPECT_EQ(r.U32(), 10u);
}

TEST_P(TestClient, EnvelopesGoBothWays) {
  connection->ReadGreeting();
  // A packet adds 30 bytes to its data, 26 before and 4 after. The first two sizes thus total 1024
  // and 1025, either side of the limit: the first goes plain with 0xF2, the second enveloped with
  // 0xF5.
  for (size_t size : {size_t(1024 - 30), size_t(1025 - 30), size_t(200000)}) {
    SCOPED_TRACE(size);
    lclient::Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i % 251);
    lclient::Request q(kConnectionId, kEcho);
    q.Data(data);
    EXPECT_EQ(q.Encode()[0], size + 30 > 1024 ? 0xF5 : 0xF2);
    lclient::Reply r = connection->Call(q);
    EXPECT_EQ(r.enveloped, size + 30 > 1024);
    EXPECT_EQ(r.objectId, kConnectionId);
    // The total is that of the packet inside the envelope, so it stays size + 30 even when the
    // reply was enveloped.
    EXPECT_EQ(r.totalSize, size + 30);
    EXPECT_EQ(r.Data(size), data);
  }
}

TEST_P(TestClient, CompoundsCountOnce) {
  connection->ReadGreeting();
  lclient::Request q(kConnectionId, kEcho);
  q.U32(1).BeginCompound().U32(2).Str("x").EndCompound().Bool(true);
  // The number, the compound and the bool make 3; the two values inside the compound are not
  // counted.
  EXPECT_EQ(q.ParamCount(), 3);
  lclient::Reply r = connection->Call(q);
  EXPECT_EQ(r.paramCount, 3);
}

TEST_P(TestClient, ReadsErrorRepliesAndNotices) {
  connection->ReadGreeting();
  lclient::Reply e = connection->Call(lclient::Request(kConnectionId, kFail));
  ASSERT_TRUE(e.IsError());
  lclient::Reply::ErrorInfo info = e.Error();
  EXPECT_EQ(info.code, 0x82520u);
  EXPECT_EQ(info.text, "Wrong parameter \u00e9.");
  // No case in Serve has method 99, so its default branch answers with a notice, which is read
  // through the same Error call as an error reply.
  lclient::Reply n = connection->Call(lclient::Request(kConnectionId, 99));
  ASSERT_TRUE(n.IsNotice());
  EXPECT_EQ(n.Error().code, 0xA000u);
}

TEST_P(TestClient, SeesTheServerCloseAfterAMalformedPacket) {
  connection->ReadGreeting();
  lclient::Bytes bad = lclient::Request(kConnectionId, kEcho).EncodePlain();
  bad[bad.size() - 1] = 0;  // wrong trailer: the server refuses and ends the connection
  connection->SendBytes(bad);
  EXPECT_TRUE(connection->WaitForClose());
}

// Runs each TEST_P above twice, over a plain and an SSL connection; the parameter reaches both the
// listener and the client options.
INSTANTIATE_TEST_SUITE_P(PlainAndSsl, TestClient, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ssl" : "Plain"; });

TEST(TestClientRequest, EncodesTheExactBytes) {
  lclient::Request q(0x11, 0x22, 0x300);
  // The area takes 8 + 9 + 4 + 4 + 8 = 33 bytes. A string is a four-byte length in characters, a
  // byte that is 1 for single-byte text and 0 for UTF-16, then the text; the null string is a zero
  // length alone. Numbers go high byte first, but UTF-16 units go low byte first.
  q.Str("abc").Str16(u"ab").NullStr().F32(1.0f).U64(1);
  EXPECT_EQ(q.EncodePlain(),
            (lclient::Bytes{0xF2, 0xF2, 0xF2, 0xF2, 0, 0, 0, 30 + 33, 0x03, 0x00, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 5,
                            0, 0, 0, 33, 0, 0, 0, 3, 1, 'a', 'b', 'c', 0, 0, 0, 2, 0, 'a', 0, 'b', 0, 0, 0, 0, 0,
                            0x3F, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xF4, 0xF4, 0xF4, 0xF4}));
  // The length field promises 30 bytes and only 8 are there, so parsing has to throw.
  EXPECT_THROW(lclient::Reply::Parse(lclient::Bytes{0xF2, 0xF2, 0xF2, 0xF2, 0, 0, 0, 30}), lclient::ClientError);
}

TEST(TestClientValues, FullFormMatchesTheServersCodec) {
  lclient::Request q(1, 2);
  // Only the value with a body is closed by EndCompound; the null one ends with its head. The
  // three count as 3 parameters.
  q.BeginValue(8, 0, true, false).I32(5).EndCompound().BeginValue(19, 32, true, true).NoValue();
  EXPECT_EQ(q.ParamCount(), 3);
  // The same bytes as the server's value codec writes.
  smart_ptr<I_Value> five = internal::CreateValue(kTypeLong, 1);
  five->put_Long(5);
  luint32 maxLength = 32;
  smart_ptr<I_Value> null = internal::CreateValue(kTypeString, 1, &maxLength);
  null->put_IsNull(true);
  std::vector<luint8> area(q.Params().begin(), q.Params().end());
  EXPECT_EQ(lnetw_test::ToHex(area), lnetw_test::WrittenArea([&](PacketSnd& p) {
              PutValue(&p, five.get());
              PutValue(&p, null.get());
              PutValue(&p, nullptr);
            }));
  lclient::Reply r = lclient::Reply::Parse(q.EncodePlain());
  lclient::Reply::ValueHead h = r.ReadValueHead();
  EXPECT_TRUE(h.present && h.flag && !h.isNull);
  EXPECT_EQ(h.type, 8u);
  // The body has to be read before the next head, since both move the same position.
  EXPECT_EQ(r.I32(), 5);
  EXPECT_TRUE(r.ReadValueHead().isNull);
  EXPECT_FALSE(r.ReadValueHead().present);
}
