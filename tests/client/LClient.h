// lclient: the test client of the wire protocol.
//
// Written apart from the server's packet code (it shares nothing with LNetwork), so that a
// test through it checks the server's bytes rather than mirroring them. Everything is
// big-endian except UTF-16 text, whose code units travel low byte first.
//
//   Packet:   u32 F2F2F2F2, u32 total length (30 + n), u16 version, u32 object id,
//             u32 method code, u16 reserved, u16 parameter count, u32 n, n parameter bytes,
//             u32 F4F4F4F4.
//   Envelope: (packets over 1024 bytes) u32 F5F5F5F5, u32 c + 20, u32 uncompressed length,
//             u32 c, c bytes of zlib data (the whole packet), u32 F6F6F6F6.
//   String:   i32 L; when L > 0 a flag byte (1: L bytes follow, 0: L UTF-16 code units,
//             2L bytes); L = 0 for an empty or absent string.
//   Error reply (method 0x45) and notice (0x46): i32 code, then the text as a string.
//
// Typical use:
//   auto c = lclient::Connection::Connect(port);          // plain; Options{true} for SSL
//   uint32_t id = c->ReadGreeting();                        // the connection id
//   lclient::Reply r = c->Call(lclient::Request(id, 3));    // e.g. a ping
//   if (r.IsError()) { auto e = r.Error(); ... e.code, e.text ... }
//
// Values travel in a full form: bool present (false: nothing more), u32 type, u32 type
// parameter, bool creation flag, bool NULL (true: nothing more), then the data in the one
// parameter of the type's natural wire type:
//
//   type code                                          data
//   2 bool                                             bool
//   1 enum, 3 byte                                     u8
//   4 short / 5 ushort                                 i16 / u16
//   6 medium, 8 long / 7 umedium, 9 ulong, 28 RecID,
//     30 object pointer                                i32 / u32
//   10 llong, 29 OID / 11 ullong                       i64 / u64
//   12 float                                           float
//   13 double, 14 long double, 15 decimal              double
//   16 date, 17 time                                   u32, the kernel's encoded date / time
//   18 date-time                                       u64, the kernel's encoded date-time
//   19 string, 20 VarChar, 24 text                     string
//   21 fixed binary, 22 var binary, 23 BLOB, 25 picture,
//     26 sound, 27 movie                               u32 length, then the bytes
//
// The data form (a value the receiver already holds) is bool present, bool NULL, the data.
//
// Every failure (a closed connection, a time-out, bytes that break the format) raises
// lclient::ClientError. No call waits longer than the connection's time-out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lclient {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kVersion = 0x362;      // the version the server speaks
constexpr std::uint32_t kOK = 0x4F;            // reply kinds
constexpr std::uint32_t kError = 0x45;
constexpr std::uint32_t kNotice = 0x46;
constexpr std::uint32_t kKeepAlive = 0xEEEEEEEE;
constexpr std::size_t kCompressAbove = 1024;   // packets longer than this are enveloped
constexpr std::size_t kLargestPacket = 64u * 1024 * 1024;

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTF-8 <-> UTF-16 of the test texts.
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);

// A request (or any packet) under construction: the header fields and the parameter area.
// Each writer appends one parameter and counts it; BeginCompound/EndCompound make the
// parameters between them count once.
class Request {
 public:
  explicit Request(std::uint32_t objectId, std::uint32_t methodCode, std::uint16_t version = kVersion);

  Request& Bool(bool v);
  Request& U8(std::uint8_t v);
  Request& I8(std::int8_t v);
  Request& UChar(char16_t v);
  Request& I16(std::int16_t v);
  Request& U16(std::uint16_t v);
  Request& I32(std::int32_t v);
  Request& U32(std::uint32_t v);
  Request& Proxy(std::uint32_t id) { return U32(id); }
  Request& F32(float v);
  Request& F64(double v);
  Request& I64(std::int64_t v);
  Request& U64(std::uint64_t v);
  // Raw bytes with no length word.
  Request& Data(const void* bytes, std::size_t n);
  Request& Data(const Bytes& bytes) { return Data(bytes.data(), bytes.size()); }
  // A single-byte string (flag 1): the bytes as given. Empty: the length 0 alone.
  Request& Str(const std::string& bytes);
  // A UTF-16 string (flag 0). Empty: the length 0 alone.
  Request& Str16(const std::u16string& units);
  // The length 0 alone (an absent string).
  Request& NullStr();

  // The head of a value's full form, as one compound: present, type, parameter, flag, NULL.
  // When isNull is false the caller writes the data next and then calls EndCompound; a NULL
  // value is complete (its compound is closed here).
  Request& BeginValue(std::uint32_t type, std::uint32_t param, bool flag, bool isNull);
  // An absent value (present = false), one parameter.
  Request& NoValue() { return Bool(false); }

  Request& BeginCompound();
  Request& EndCompound();
  // Overrides the header's parameter count and reserved field (for malformed requests).
  Request& SetParamCount(std::uint16_t n);
  Request& SetReserved(std::uint16_t v);

  std::uint32_t ObjectId() const { return mObjectId; }
  std::uint32_t MethodCode() const { return mMethodCode; }
  std::uint16_t Version() const { return mVersion; }
  std::uint16_t ParamCount() const { return mParamCount; }
  const Bytes& Params() const { return mParams; }

  // The packet's bytes, plain.
  Bytes EncodePlain() const;
  // The bytes as they go on the wire: plain up to 1024 bytes, else in the envelope.
  Bytes Encode() const;

 private:
  void Counted();
  std::uint32_t mObjectId, mMethodCode;
  std::uint16_t mVersion;
  std::uint16_t mParamCount = 0;
  std::uint16_t mReserved = 0;
  int mCompoundDepth = 0;
  Bytes mParams;
};

// The envelope around a complete plain packet (zlib level 9).
Bytes Envelop(const Bytes& plainPacket);

// A received packet: the header and a cursor over the parameter area. Readers raise
// ClientError when the area ends before the value does.
class Reply {
 public:
  // Parses one complete packet or envelope (exactly the given bytes).
  static Reply Parse(const Bytes& wire);

  std::uint16_t version = 0;
  std::uint32_t objectId = 0;
  std::uint32_t methodCode = 0;
  std::uint16_t reserved = 0;
  std::uint16_t paramCount = 0;
  std::uint32_t paramBytes = 0;
  std::uint32_t totalSize = 0;  // of the plain packet
  bool enveloped = false;

  bool IsOK() const { return methodCode == kOK; }
  bool IsError() const { return methodCode == kError; }
  bool IsNotice() const { return methodCode == kNotice; }

  bool Bool();
  std::uint8_t U8();
  std::int8_t I8();
  char16_t UChar();
  std::int16_t I16();
  std::uint16_t U16();
  std::int32_t I32();
  std::uint32_t U32();
  std::uint32_t Proxy() { return U32(); }
  float F32();
  double F64();
  std::int64_t I64();
  std::uint64_t U64();
  Bytes Data(std::size_t n);

  // One string parameter as it came.
  struct Text {
    bool singleByte = true;
    std::string bytes;     // flag 1
    std::u16string units;  // flag 0
    // The text as UTF-8 (single-byte text is taken as UTF-8 already).
    std::string Utf8() const;
  };
  Text ReadText();
  // The next string as UTF-8 / as UTF-16.
  std::string Str() { return ReadText().Utf8(); }
  std::u16string Str16();

  // The body of an error reply or notice: the code and its text.
  struct ErrorInfo {
    std::uint32_t code = 0;
    std::string text;
  };
  ErrorInfo Error();

  // The head of a value's full form; when present is false or isNull is true nothing of
  // the value follows, else the caller reads its data by its type (see the table above).
  struct ValueHead {
    bool present = false;
    std::uint32_t type = 0, param = 0;
    bool flag = false, isNull = false;
  };
  ValueHead ReadValueHead();

  std::size_t Left() const { return mParams.size() - mPos; }
  const Bytes& Params() const { return mParams; }
  void Rewind() { mPos = 0; }

 private:
  const std::uint8_t* Take(std::size_t n);
  Bytes mParams;
  std::size_t mPos = 0;
};

// The streamed form of a cursor (cursor location 1), read after its leading "a cursor" bool:
// u16 fields, u32 records, the eleven-piece description of each field (name, u32 type, bool
// nullable, u32 maximum length, bool method, bool indexed, bool unique, u16 id, u64 size,
// bool index-by-words, the default value's full form), then per record and field the data
// form (BLOB and picture fields: bool NULL, u32 length, the bytes), and from 0x360 the query
// text. The reply's version decides the last part.
struct Cell {
  bool isNull = true;
  std::int64_t i = 0;  // integers, dates and times (u64 as its bits), bool as 0 / 1
  double d = 0;        // float and double kinds
  std::string s;       // text as UTF-8, or the bytes of the binary kinds
};
struct Field {
  std::string name;
  std::uint32_t type = 0;
  bool nullable = false;
  std::uint32_t maxLength = 0;
};
struct Cursor {
  std::vector<Field> fields;
  std::vector<std::vector<Cell>> rows;
  std::string query;
};
Cursor ReadCursor(Reply& reply);
// The data of a value of type (the part after its NULL flag), into a cell.
Cell ReadValueData(Reply& reply, std::uint32_t type);
// Whether type's values are integers / reals / text / bytes in the table above.
bool IsIntegerType(std::uint32_t type);
bool IsRealType(std::uint32_t type);
bool IsTextType(std::uint32_t type);
bool IsBytesType(std::uint32_t type);

struct Options {
  bool ssl = false;
  int timeoutSeconds = 10;  // bound of every wait on the socket
  std::string host = "127.0.0.1";
};

// One connection to the server (plain TCP or TLS through OpenSSL).
class Connection {
 public:
  // Connects; raises ClientError when the connection or the TLS handshake fails.
  static std::unique_ptr<Connection> Connect(std::uint16_t port, const Options& options = Options());
  // A plain connection over a socket that is connected already (one end of a socket pair);
  // the connection owns it from now on. Options.ssl and host are not used.
  static std::unique_ptr<Connection> Adopt(int fd, const Options& options = Options());
  ~Connection();

  // Reads the 4-byte greeting: the connection id, big-endian. Keeps it as ConnectionId().
  std::uint32_t ReadGreeting();
  std::uint32_t ConnectionId() const { return mConnectionId; }

  void Send(const Request& request) { SendBytes(request.Encode()); }
  void SendBytes(const Bytes& bytes);
  // Reads exactly one packet or envelope (at most kLargestPacket bytes).
  Reply Receive();
  // Send, then Receive.
  Reply Call(const Request& request);
  // Reads exactly n bytes.
  Bytes ReadBytes(std::size_t n);
  // True when the server has closed the connection: a read within the time-out sees the
  // end of the stream (bytes that arrive instead are dropped).
  bool WaitForClose();
  // Ends the sending direction only (plain connections): the server reads the end of the
  // stream, and what it still sends can be read.
  void ShutdownWrite();
  void Close();
  // The socket, for a test that reads or writes it at its own pace (plain connections).
  // Receive reads ahead what the socket has: bytes read so are not seen on the socket again.
  int Fd() const { return mFd; }

 private:
  Connection() = default;
  void ReadExact(void* dst, std::size_t n);
  // One read of what has arrived, at most n bytes (as recv: 0 at the end, -1 failed).
  long ReadSome(void* dst, std::size_t n);
  struct Tls;
  int mFd = -1;
  // Bytes read ahead of the packet being read: a reply usually comes with one read.
  std::unique_ptr<std::uint8_t[]> mAhead;
  std::size_t mAheadAt = 0, mAheadEnd = 0;
  std::unique_ptr<Tls> mTls;
  std::uint32_t mConnectionId = 0;
};

}  // namespace lclient
