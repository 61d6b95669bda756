// File data and the chunked transfer, over memory and over a real socket pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include "LClient.h"
#include "LNETW_FileTransfer.h"
#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "LShared/File.h"
#include "MemoryStream.h"
#include "PacketHelpers.h"
#include "SocketPair.h"
#include "TestSupport.h"

using namespace drel;
using lnetw_test::MemoryStream;
using Bytes = std::vector<luint8>;

namespace {

// A temporary file with the given contents, deleted with the object.
struct TempFile {
  explicit TempFile(const Bytes& contents = {}) : location(I_Disk_Location::GetTempFile(String("lnetw"))) {
    // The stream is a temporary that closes at the end of this statement, so the contents are in
    // the file before a test uses it. An empty vector still creates an empty file.
    std::ofstream(Path(), std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), contents.size());
  }
  ~TempFile() { ::unlink(Path().c_str()); }
  std::string Path() const { return location->get_Path().ToUTF8(); }
  // Reads the file afresh at each call, so it shows what a transfer left on disk.
  Bytes Contents() const {
    std::ifstream in(Path(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  smart_ptr<I_Disk_Location> location;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  // The multiplication alone repeats after 256 bytes, and chunks of 102400 bytes, 400 times 256,
  // would all begin alike. Mixing in i >> 8 makes them differ: byte 0 is 00 and byte 102400 is 90,
  // so swapped chunks are noticed.
  for (size_t i = 0; i < n; ++i) b[i] = luint8((i * 31) ^ (i >> 8));
  return b;
}

// The packets in a run of written bytes, parsed by the test client.
std::vector<lclient::Reply> SplitPackets(const Bytes& bytes) {
  std::vector<lclient::Reply> out;
  // Needs eight bytes ahead, because the packet's length is in bytes 4 to 7.
  for (size_t at = 0; at + 8 <= bytes.size();) {
    // The length is stored high byte first and covers the whole packet, header included, so adding
    // it to the start gives the next packet.
    size_t length = (size_t(bytes[at + 4]) << 24) | (bytes[at + 5] << 16) | (bytes[at + 6] << 8) | bytes[at + 7];
    out.push_back(lclient::Reply::Parse(lclient::Bytes(bytes.begin() + at, bytes.begin() + at + length)));
    at += length;
  }
  return out;
}

// Builds n equal packets without parameters, to be fed to a sender before it runs. Another method
// code turns them into refusals.
Bytes Acks(int n, luint32 method = kReplyOK) {
  lclient::Bytes one = lclient::Request(0, method, 0x300).EncodePlain();
  Bytes all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

}  // namespace

TEST(SendFile, ChunksOf102400WithTheirRemainingCounts) {
  const struct {
    size_t size;
    // The counts add up: 250000 - 102400 leaves 147600, less another 102400 leaves 45200, and the
    // last chunk leaves 0. An empty file is still announced, with one packet of count 0.
    std::vector<std::pair<luint32, luint64>> chunks;  // c, remaining
  } rows[] = {
      {0, {{0, 0}}},
      {1, {{1, 0}}},
      {102400, {{102400, 0}}},
      {102401, {{102400, 1}, {1, 0}}},
      {250000, {{102400, 147600}, {102400, 45200}, {45200, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    Bytes contents = Pattern(row.size);
    TempFile file(contents);
    // The acknowledgements wait in the input beforehand, since nothing answers while SendFile
    // runs. There is one for each expected chunk, so a sender that read too few would leave some
    // behind.
    MemoryStream peer(Acks(int(row.chunks.size())));
    smart_ptr<ZipCompressor> zip(new ZipCompressor);
    EXPECT_TRUE(SendFile(file.location.get(), &peer, &peer, zip.get()));
    EXPECT_EQ(peer.InputLeft(), 0u);  // every acknowledgement was read
    std::vector<lclient::Reply> packets = SplitPackets(peer.Output());
    // Must stop the row on a mismatch, because the loop uses the packet's index to look up the
    // expected chunk.
    ASSERT_EQ(packets.size(), row.chunks.size());
    Bytes received;
    for (size_t i = 0; i < packets.size(); ++i) {
      lclient::Reply& p = packets[i];
      EXPECT_EQ(p.objectId, 0u);
      EXPECT_EQ(p.methodCode, 15u);
      EXPECT_EQ(p.version, 0x300);
      // A chunk without bytes has no data parameter at all, just its count and the remaining
      // count.
      EXPECT_EQ(p.paramCount, row.chunks[i].first ? 3 : 2);
      EXPECT_EQ(p.U32(), row.chunks[i].first);
      EXPECT_EQ(p.U64(), row.chunks[i].second);
      // The data has no length of its own here, so the two counts must be read first; what is left
      // is the chunk.
      lclient::Bytes data = p.Data(p.Left());
      received.insert(received.end(), data.begin(), data.end());
    }
    EXPECT_EQ(received, contents);
  }
}

TEST(SendFile, StopsAtAnAnswerThatIsNotAnAcknowledgement) {
  TempFile file(Pattern(250000));
  // A single answer, and it is an error. The file needs three chunks, so one packet in the output
  // shows that the sender stopped instead of going on.
  MemoryStream peer(Acks(1, kReplyError));
  smart_ptr<ZipCompressor> zip(new ZipCompressor);
  EXPECT_FALSE(SendFile(file.location.get(), &peer, &peer, zip.get()));
  EXPECT_EQ(SplitPackets(peer.Output()).size(), 1u);
}

TEST(ReceiveFile, AcknowledgesEveryChunkTheLastIncluded) {
  MemoryStream peer;
  for (auto chunk : {std::make_pair(3u, 2ull), std::make_pair(2u, 0ull)}) {
    lclient::Request q(0, 15, 0x300);
    // The fill letter follows from the chunk's length, 3 giving d and 2 giving c, so the file's
    // contents show both the order and the size of the chunks.
    q.U32(chunk.first).U64(chunk.second).Data(Bytes(chunk.first, luint8('a' + chunk.first)));
    lclient::Bytes b = q.Encode();
    peer.Feed(Bytes(b.begin(), b.end()));
  }
  TempFile file;
  smart_ptr<ZipCompressor> zip(new ZipCompressor);
  EXPECT_TRUE(ReceiveFile(file.location.get(), &peer, &peer, zip.get()));
  EXPECT_EQ(file.Contents(), (Bytes{'d', 'd', 'd', 'c', 'c'}));
  std::vector<lclient::Reply> acks = SplitPackets(peer.Output());
  // The chunk with 0 remaining is acknowledged as well; the sender waits for an answer to its last
  // chunk too.
  ASSERT_EQ(acks.size(), 2u);
  for (lclient::Reply& a : acks) {
    // 30 bytes is a packet without parameters: the 26 before the parameter area and the 4 after
    // it.
    EXPECT_EQ(a.totalSize, 30u);
    EXPECT_EQ(a.methodCode, 0x4Fu);
    EXPECT_EQ(a.version, 0x300);
    EXPECT_EQ(a.objectId, 0u);
  }
}

TEST(ReceiveFile, ChunkLongerThanItsPacketIsMalformed) {
  lclient::Request q(0, 15, 0x300);
  // Claims 100 bytes but carries 10. With 0 remaining it is also the last chunk, so a receiver
  // that took what was there would wrongly report a complete file.
  q.U32(100).U64(0).Data(Bytes(10, 1));
  lclient::Bytes b = q.Encode();
  MemoryStream peer(Bytes(b.begin(), b.end()));
  TempFile file;
  smart_ptr<ZipCompressor> zip(new ZipCompressor);
  try {
    ReceiveFile(file.location.get(), &peer, &peer, zip.get());
    FAIL() << "accepted";
  } catch (const xConnectionError& e) {
    EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
  }
  EXPECT_TRUE(peer.Output().empty());  // nothing acknowledged
}

TEST(ChunkedTransfer, ZeroOneAnd250000BytesOverASocketPair) {
  for (size_t size : {size_t(0), size_t(1), size_t(250000)}) {
    SCOPED_TRACE(size);
    lnetw_test::StreamPair pair = lnetw_test::MakeStreamPair(false, 10);
    Bytes contents = Pattern(size);
    TempFile source(contents), target;
    // Each side has its own compressor, because the two run at the same time.
    smart_ptr<ZipCompressor> senderZip(new ZipCompressor), receiverZip(new ZipCompressor);
    // The receiver needs its own thread: the sender waits for an answer after each chunk, so one
    // thread doing both in turn would block. The future is declared after what the lambda refers
    // to, so it is destroyed first and waits for the thread while those objects still exist.
    std::future<bool> received = std::async(std::launch::async, [&] {
      return ReceiveFile(target.location.get(), pair.server.get(), pair.server.get(), receiverZip.get());
    });
    EXPECT_TRUE(SendFile(source.location.get(), pair.client.get(), pair.client.get(), senderZip.get()));
    // Waits for the receiver to finish; the target file must not be compared before that.
    EXPECT_TRUE(received.get());
    EXPECT_EQ(target.Contents(), contents);
  }
}

// File data comes back whole at every size, and the receiver writes it from the packet's
// own bytes a chunk at a time: nothing the size of the file is allocated beside the packet.
TEST(FileData, RoundTripsAndEmptyFileIsItsSizeAlone) {
  for (size_t size : {size_t(0), size_t(5), size_t(300000), size_t(3) << 20}) {
    SCOPED_TRACE(size);
    Bytes contents = Pattern(size);
    TempFile source(contents), target;
    MemoryStream s;
    smart_ptr<ZipCompressor> zip(new ZipCompressor);
    PacketSnd p(&s, nullptr, zip.get(), 0x310);
    p.Init(0, kReplyOK, 0x310);
    PutFileData(&p, source.location.get());
    // Put behind the file data so that reading it later shows whether GetFileData stopped exactly
    // at the file's last byte.
    p.put_BoolParam(true);
    // The size and the bytes of the file count as one parameter, the bool as the other.
    EXPECT_EQ(p.get_ParamCount(), 2);
    p.Send();
    if (size == 0) {
      // Eight zero bytes for the size and then the bool: an empty file puts nothing after its
      // size.
      EXPECT_EQ(lnetw_test::ToHex(Bytes(s.Output().begin() + 26, s.Output().end() - 4)), "0000000000000000" "01");
    }
    s.LoopBack();
    PacketRcv r(&s, nullptr, zip.get());
    r.Receive();
    {
      // Begins after Receive, so the packet's own buffer is not counted, just what GetFileData
      // allocates.
      lnetw_test::AllocationProbe probe;
      GetFileData(&r, target.location.get());
      EXPECT_LE(probe.Largest(), size_t(kChunkSize) + 4096);
    }
    EXPECT_TRUE(r.get_BoolParam());
    EXPECT_EQ(target.Contents(), contents);
  }
}

TEST(FileData, FileLargerThanAPacketIsRefusedBeforeReading) {
  // Sparse files: 0xFFFFFFFF bytes (which would travel as its size alone) and just over the
  // largest packet.
  for (luint64 size : {luint64(0xFFFFFFFF), luint64(kMaxPacketSize) + 1}) {
    SCOPED_TRACE(size);
    TempFile file;
    // Extends the file without writing data, so a size of several gigabytes costs the test almost
    // no disk space.
    ASSERT_EQ(::truncate(file.Path().c_str(), off_t(size)), 0);
    MemoryStream s;
    smart_ptr<ZipCompressor> zip(new ZipCompressor);
    PacketSnd p(&s, nullptr, zip.get(), 0x310);
    p.Init(0, kReplyOK, 0x310);
    lnetw_test::AllocationProbe probe;
    try {
      PutFileData(&p, file.location.get());
      ADD_FAILURE() << "sent";
    } catch (const xInternalError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x99000u);
    }
    // Far below the file's size, so the refusal came from the size and not after loading the
    // contents.
    EXPECT_LT(probe.Largest(), 1u << 20);
    // The refusal comes before anything is counted in the packet, so no half-written parameter is
    // left in it.
    EXPECT_EQ(p.get_ParamCount(), 0);
  }
}

TEST(FileData, SizeBeyondThePacketIsMalformed) {
  // Three claims the packet cannot meet: a size of FFFFFFFF with no bytes after it, 16 with two
  // bytes, and all ones, which is -1 if read as signed and wraps if a position is added to it.
  for (const char* params : {"00000000FFFFFFFF", "0000000000000010 0102", "FFFFFFFFFFFFFFFF"}) {
    SCOPED_TRACE(params);
    lclient::Request q(0, kReplyOK, 0x310);
    q.Data(lnetw_test::Hex(params));
    lclient::Bytes b = q.Encode();
    MemoryStream s(Bytes(b.begin(), b.end()));
    smart_ptr<ZipCompressor> zip(new ZipCompressor);
    PacketRcv r(&s, nullptr, zip.get());
    r.Receive();
    TempFile target;
    lnetw_test::AllocationProbe probe;
    try {
      GetFileData(&r, target.location.get());
      ADD_FAILURE() << "accepted";
    } catch (const xConnectionError& e) {
      EXPECT_EQ(e.get_ErrorCode(), 0x82515u);
    }
    // The claimed sizes must not be used for a buffer before they are checked against the bytes
    // present.
    EXPECT_LT(probe.Largest(), 1u << 16);
  }
}

TEST(FileTransfer, VersionSwitchAt0x352) {
  const struct {
    luint16 version;
    bool chunked;
  } rows[] = {{0x300, false}, {0x310, false}, {0x351, false}, {0x352, true}, {0x360, true}, {0x362, true}};
  // The limit itself belongs to the chunked side: 0x351 is the last version tested without chunks
  // and 0x352 the first with them.
  for (const auto& row : rows) EXPECT_EQ(UseChunkedTransfer(row.version), row.chunked) << row.version;
}

// A file's bytes are traced by their count only: a dump or a copy of the system database
// holds the users' digests.
TEST(FileData, TraceLinesShowTheCountOfTheBytes) {
  const std::string digest = "5f4dcc3b5aa765d61d8327deb882cf99";
  const Bytes contents(digest.begin(), digest.end());
  TempFile file(contents);
  const std::string put = lnetw_test::TraceLines([&](PacketSnd& p) { PutFileData(&p, file.location.get()); });
  EXPECT_NE(put.find("SND: string = <32 bytes>\n"), std::string::npos) << put;
  // One acknowledgement is enough, as 32 bytes fit in one chunk.
  MemoryStream peer(Acks(1));
  smart_ptr<ZipCompressor> zip(new ZipCompressor);
  // The chunked path writes its packets inside SendFile, so its trace is taken from the log around
  // the whole call.
  const std::string sent = lnetw_test::InfoLog([&] { EXPECT_TRUE(SendFile(file.location.get(), &peer, &peer, zip.get())); });
  EXPECT_NE(sent.find("SND: string = <32 bytes>\n"), std::string::npos) << sent;
  // The count lines above could appear beside the bytes themselves, so both texts are searched for
  // the contents too.
  EXPECT_EQ((put + sent).find(digest), std::string::npos);
}
