/*
 * Speaks a binary packet protocol from the client's side: it builds requests, moves them over a
 * plain or TLS socket, and takes the replies apart. A request collects its parameters as bytes and
 * counts them, is framed, and is wrapped in a zlib envelope when it is large. A connection sends
 * those bytes, reads back one whole packet by its length field and hands it to the parser, which
 * checks the frame and leaves a read position over the parameters. That position only moves
 * forward, so values must be taken in the order they were written. The server's greeting has no
 * frame and must be read before the first reply. Failures are thrown as ClientError.
 */
#include "LClient.h"

#include "LShared/String.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lclient {

namespace {

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// Highest byte first: 0x00000102 goes out as 00 00 01 02.
void Put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(v >> shift));
}
void Put64(Bytes& b, std::uint64_t v) {
  Put32(b, std::uint32_t(v >> 32));
  Put32(b, std::uint32_t(v));
}
// Each byte is widened before its shift, since a plain byte would become a signed int and 0x80 or
// more shifted by 24 would reach the sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t Get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// Text conversion is the foundation's; the client shares nothing of the packet code.
std::u16string Utf16(const std::string& s) { return drel::UTF8ToUTF16(s); }
std::string Utf8(const std::u16string& s) { return drel::UTF16ToUTF8(s); }

// ---- Request ----

Request::Request(std::uint32_t objectId, std::uint32_t methodCode, std::uint16_t version)
    : mObjectId(objectId), mMethodCode(methodCode), mVersion(version) {}

// A compound counts as one parameter, added when it opens, so the parts written inside it must not
// count again.
void Request::Counted() {
  if (mCompoundDepth == 0) ++mParamCount;
}

Request& Request::Bool(bool v) { mParams.push_back(v ? 1 : 0); Counted(); return *this; }
Request& Request::U8(std::uint8_t v) { mParams.push_back(v); Counted(); return *this; }
Request& Request::I8(std::int8_t v) { return U8(std::uint8_t(v)); }
// Goes out high byte first like any 16-bit number, unlike the units of Str16, which go low byte
// first.
Request& Request::UChar(char16_t v) { return U16(std::uint16_t(v)); }
Request& Request::U16(std::uint16_t v) { Put16(mParams, v); Counted(); return *this; }
Request& Request::I16(std::int16_t v) { return U16(std::uint16_t(v)); }
Request& Request::U32(std::uint32_t v) { Put32(mParams, v); Counted(); return *this; }
Request& Request::I32(std::int32_t v) { return U32(std::uint32_t(v)); }
Request& Request::U64(std::uint64_t v) { Put64(mParams, v); Counted(); return *this; }
Request& Request::I64(std::int64_t v) { return U64(std::uint64_t(v)); }
Request& Request::F32(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return U32(b);
}
Request& Request::F64(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, 8);
  return U64(b);
}
// Writes the bytes with no length before them; when the reader can't know the size, the caller has
// to send it first.
Request& Request::Data(const void* bytes, std::size_t n) {
  const std::uint8_t* p = static_cast<const std::uint8_t*>(bytes);
  mParams.insert(mParams.end(), p, p + n);
  Counted();
  return *this;
}
// Length, a flag byte of 1 for single-byte text, then the bytes: "ab" becomes 00 00 00 02 01 61
// 62. An empty string is its zero length alone, without the flag, and ReadText relies on the same
// rule.
Request& Request::Str(const std::string& bytes) {
  Put32(mParams, std::uint32_t(bytes.size()));
  if (!bytes.empty()) {
    mParams.push_back(1);
    mParams.insert(mParams.end(), bytes.begin(), bytes.end());
  }
  Counted();
  return *this;
}
// The length counts 16-bit units, not bytes, and the flag is 0: u"ab" becomes 00 00 00 02 00 61 00
// 62 00.
Request& Request::Str16(const std::u16string& units) {
  Put32(mParams, std::uint32_t(units.size()));
  if (!units.empty()) {
    mParams.push_back(0);
    for (char16_t u : units) {
      mParams.push_back(std::uint8_t(u));
      mParams.push_back(std::uint8_t(u >> 8));
    }
  }
  Counted();
  return *this;
}
// Gives the same bytes as an empty Str or Str16, so a reader can't tell the two apart.
Request& Request::NullStr() {
  Put32(mParams, 0);
  Counted();
  return *this;
}
// Writes the head that ReadValueHead reads. A null value is complete at once and its compound is
// closed here; for any other, the caller must write the data and then call EndCompound.
Request& Request::BeginValue(std::uint32_t type, std::uint32_t param, bool flag, bool isNull) {
  BeginCompound();
  Bool(true).U32(type).U32(param).Bool(flag).Bool(isNull);
  if (isNull) EndCompound();
  return *this;
}

Request& Request::BeginCompound() {
  // Compounds may nest; only the outermost one, opened at depth 0, adds to the count.
  if (mCompoundDepth++ == 0) ++mParamCount;
  return *this;
}
Request& Request::EndCompound() {
  if (mCompoundDepth == 0) throw ClientError("EndCompound without BeginCompound");
  --mCompoundDepth;
  return *this;
}
// Replaces the running count, so the header can state a number that differs from the parameters
// written. Parameters added afterwards count on from n, so call it last.
Request& Request::SetParamCount(std::uint16_t n) { mParamCount = n; return *this; }
Request& Request::SetReserved(std::uint16_t v) { mReserved = v; return *this; }

Bytes Request::EncodePlain() const {
  Bytes b;
  // The frame takes 30 bytes: 26 of header before the parameters and 4 of trailer after them. A
  // request without parameters is therefore exactly 30 bytes long.
  b.reserve(mParams.size() + 30);
  Put32(b, 0xF2F2F2F2);
  Put32(b, std::uint32_t(mParams.size() + 30));
  Put16(b, mVersion);
  Put32(b, mObjectId);
  Put32(b, mMethodCode);
  Put16(b, mReserved);
  Put16(b, mParamCount);
  Put32(b, std::uint32_t(mParams.size()));
  b.insert(b.end(), mParams.begin(), mParams.end());
  Put32(b, 0xF4F4F4F4);
  return b;
}

Bytes Request::Encode() const {
  Bytes plain = EncodePlain();
  return plain.size() > kCompressAbove ? Envelop(plain) : plain;
}

Bytes Envelop(const Bytes& plain) {
  // compress2 needs room for the worst case and then sets n to the size it really used, which the
  // resize below trims to.
  uLongf n = compressBound(uLong(plain.size()));
  Bytes z(n);
  if (compress2(z.data(), &n, plain.data(), uLong(plain.size()), 9) != Z_OK) throw ClientError("zlib compress failed");
  z.resize(n);
  Bytes b;
  Put32(b, 0xF5F5F5F5);
  // 16 bytes of envelope header and 4 of trailer surround the compressed data.
  Put32(b, std::uint32_t(n + 20));
  Put32(b, std::uint32_t(plain.size()));
  Put32(b, std::uint32_t(n));
  b.insert(b.end(), z.begin(), z.end());
  Put32(b, 0xF6F6F6F6);
  return b;
}

// ---- Reply ----

Reply Reply::Parse(const Bytes& wire) {
  if (wire.size() < 4) throw ClientError("short packet");
  Reply r;
  Bytes plain;
  std::uint32_t magic = Get32(wire.data());
  if (magic == 0xF5F5F5F5) {
    if (wire.size() < 20) throw ClientError("short envelope");
    std::uint32_t envelopeLength = Get32(&wire[4]), u = Get32(&wire[8]), c = Get32(&wire[12]);
    // Summed in 64 bits so that a c near the 32-bit limit can't wrap round. Once both comparisons
    // hold, c is the wire size less 20, so the compressed data and the trailer lie inside the
    // buffer.
    if (std::uint64_t(c) + 20 != envelopeLength || envelopeLength != wire.size()) throw ClientError("envelope length");
    if (Get32(&wire[wire.size() - 4]) != 0xF6F6F6F6) throw ClientError("envelope trailer");
    // Checked before the resize, so that a false length can't ask for a huge allocation; 30 is the
    // smallest packet there is.
    if (u < 30 || u > kLargestPacket) throw ClientError("envelope uncompressed length");
    plain.resize(u);
    uLongf n = u;
    // uncompress changes n to the bytes it produced; data that unpacks to fewer than the envelope
    // stated is refused too.
    if (uncompress(plain.data(), &n, &wire[16], c) != Z_OK || n != u) throw ClientError("envelope data");
    r.enveloped = true;
  } else if (magic == 0xF2F2F2F2) {
    plain = wire;
  } else {
    throw ClientError("bad magic");
  }
  // From here a packet out of an envelope and one straight from the wire get the same checks. The
  // size test comes first because the fixed offsets below depend on it.
  if (plain.size() < 30 || Get32(plain.data()) != 0xF2F2F2F2) throw ClientError("bad packet");
  if (Get32(&plain[4]) != plain.size()) throw ClientError("packet length");
  if (Get32(&plain[plain.size() - 4]) != 0xF4F4F4F4) throw ClientError("packet trailer");
  r.totalSize = std::uint32_t(plain.size());
  r.version = Get16(&plain[8]);
  r.objectId = Get32(&plain[10]);
  r.methodCode = Get32(&plain[14]);
  r.reserved = Get16(&plain[18]);
  r.paramCount = Get16(&plain[20]);
  r.paramBytes = Get32(&plain[22]);
  if (r.paramBytes != plain.size() - 30) throw ClientError("parameter bytes field");
  r.mParams.assign(plain.begin() + 26, plain.end() - 4);
  return r;
}

// Every reader of the parameters goes through here, so this one check bounds them all. When it
// throws, the position has not moved. The pointer leads into mParams and holds only as long as
// that buffer does.
const std::uint8_t* Reply::Take(std::size_t n) {
  if (n > Left()) throw ClientError("read past the parameters");
  const std::uint8_t* p = mParams.data() + mPos;
  mPos += n;
  return p;
}

bool Reply::Bool() { return *Take(1) != 0; }
std::uint8_t Reply::U8() { return *Take(1); }
std::int8_t Reply::I8() { return std::int8_t(U8()); }
std::uint16_t Reply::U16() { return Get16(Take(2)); }
char16_t Reply::UChar() { return char16_t(U16()); }
std::int16_t Reply::I16() { return std::int16_t(U16()); }
std::uint32_t Reply::U32() { return Get32(Take(4)); }
std::int32_t Reply::I32() { return std::int32_t(U32()); }
std::uint64_t Reply::U64() {
  // The high half is read in a statement of its own: the operands of | have no fixed order of
  // evaluation, so two reads in one expression could swap the halves.
  std::uint64_t high = U32();
  return (high << 32) | U32();
}
std::int64_t Reply::I64() { return std::int64_t(U64()); }
float Reply::F32() {
  std::uint32_t b = U32();
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}
double Reply::F64() {
  std::uint64_t b = U64();
  double v;
  std::memcpy(&v, &b, 8);
  return v;
}
Bytes Reply::Data(std::size_t n) {
  const std::uint8_t* p = Take(n);
  return Bytes(p, p + n);
}

Reply::Text Reply::ReadText() {
  Text t;
  std::int32_t length = I32();
  // Must come before the casts to size_t below, which would turn a negative length into an
  // enormous one.
  if (length < 0) throw ClientError("negative string length");
  if (length == 0) return t;
  t.singleByte = Bool();
  if (t.singleByte) {
    const std::uint8_t* p = Take(std::size_t(length));
    t.bytes.assign(reinterpret_cast<const char*>(p), std::size_t(length));
  } else {
    // Two bytes a unit, low byte first. Taking them all at once makes a false length throw before
    // the loop starts appending.
    const std::uint8_t* p = Take(std::size_t(length) * 2);
    for (std::int32_t i = 0; i < length; ++i) t.units.push_back(char16_t(p[2 * i] | (p[2 * i + 1] << 8)));
  }
  return t;
}

std::string Reply::Text::Utf8() const { return singleByte ? bytes : lclient::Utf8(units); }

// Single-byte text is decoded as UTF-8 here, whereas Text::Utf8 hands the same bytes back
// unchanged.
std::u16string Reply::Str16() {
  Text t = ReadText();
  return t.singleByte ? Utf16(t.bytes) : t.units;
}

// Reads from the current position and moves past what it reads, so call it once, before any other
// reader.
Reply::ErrorInfo Reply::Error() {
  ErrorInfo e;
  e.code = U32();
  e.text = Str();
  return e;
}

// An absent value is a single false byte; a present one has an 11-byte head (1 + 4 + 4 + 1 + 1).
// Data follows only if it is not null, and taking it is left to the caller.
Reply::ValueHead Reply::ReadValueHead() {
  ValueHead h;
  h.present = Bool();
  if (!h.present) return h;
  h.type = U32();
  h.param = U32();
  h.flag = Bool();
  h.isNull = Bool();
  return h;
}

// ---- cursors ----

bool IsIntegerType(std::uint32_t t) { return (t >= 1 && t <= 11) || (t >= 16 && t <= 18) || (t >= 28 && t <= 30); }
bool IsRealType(std::uint32_t t) { return t >= 12 && t <= 15; }
bool IsTextType(std::uint32_t t) { return t == 19 || t == 20 || t == 24; }
bool IsBytesType(std::uint32_t t) { return t == 21 || t == 22 || t == 23 || (t >= 25 && t <= 27); }

// The caller has already read the flags before the data and found the value not null. Integers
// land in i, reals in d, text and bytes in s.
Cell ReadValueData(Reply& r, std::uint32_t type) {
  Cell c;
  c.isNull = false;
  switch (type) {
    case 2: c.i = r.Bool() ? 1 : 0; break;
    case 1: case 3: c.i = r.U8(); break;
    case 4: c.i = r.I16(); break;
    case 5: c.i = r.U16(); break;
    case 6: case 8: c.i = r.I32(); break;
    case 7: case 9: case 16: case 17: case 28: case 30: c.i = r.U32(); break;
    case 10: case 29: c.i = r.I64(); break;
    // Unsigned 64-bit values keep their bits in a signed field, so 2^64 - 1 shows as -1.
    case 11: case 18: c.i = std::int64_t(r.U64()); break;
    case 12: c.d = r.F32(); break;
    case 13: case 14: case 15: c.d = r.F64(); break;
    default:
      if (IsTextType(type)) {
        c.s = r.Str();
      } else if (IsBytesType(type)) {
        Bytes b = r.Data(r.U32());
        c.s.assign(b.begin(), b.end());
      } else {
        // The width of an unknown type can't be known, so nothing after it could be located;
        // reading has to stop.
        throw ClientError("a value of unknown type " + std::to_string(type));
      }
  }
  return c;
}

// Starts at the field count: the flag telling whether there is a cursor at all must already have
// been taken. All field descriptions come first, then the records, whose values carry no type of
// their own and are read by that of their field.
Cursor ReadCursor(Reply& r) {
  Cursor cursor;
  const std::uint16_t n = r.U16();
  const std::uint32_t records = r.U32();
  for (std::uint16_t i = 0; i < n; ++i) {
    Field f;
    f.name = r.Str();
    f.type = r.U32();
    f.nullable = r.Bool();
    f.maxLength = r.U32();
    // Fourteen bytes of field attributes that are not kept, read only to reach the default value.
    r.Bool(); r.Bool(); r.Bool(); r.U16(); r.U64(); r.Bool();
    Reply::ValueHead def = r.ReadValueHead();
    // The default is thrown away, but its data must still be consumed or the next field would be
    // read from the middle of it.
    if (def.present && !def.isNull) ReadValueData(r, def.type);
    cursor.fields.push_back(f);
  }
  for (std::uint32_t k = 0; k < records; ++k) {
    std::vector<Cell> row;
    for (const Field& f : cursor.fields) {
      // In a record these two types have only a null flag before their length and bytes. The other
      // types have two flags, present and then null, so reading one in the other's way shifts
      // everything after it.
      if (f.type == 23 || f.type == 25) {
        Cell c;
        c.isNull = r.Bool();
        if (!c.isNull) {
          Bytes b = r.Data(r.U32());
          c.s.assign(b.begin(), b.end());
        }
        row.push_back(c);
        continue;
      }
      if (!r.Bool()) throw ClientError("a record value without its value");
      if (r.Bool()) {
        row.push_back(Cell());
        continue;
      }
      row.push_back(ReadValueData(r, f.type));
    }
    cursor.rows.push_back(std::move(row));
  }
  // Only replies of version 0x360 and later end with this text; for a 0x300 reply the read would
  // go past the cursor.
  if (r.version >= 0x360) cursor.query = r.Str();
  return cursor;
}

// ---- Connection ----

struct Connection::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Also runs for a half-built session, such as a context whose handshake object was never made.
  // The socket is not closed here: SSL_set_fd leaves it to its owner, Close.
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {
// Every send and receive on the socket waits at most this long.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

std::unique_ptr<Connection> Connection::Connect(std::uint16_t port, const Options& options) {
  // The object owns the socket from the start, so each throw below closes it through the
  // destructor.
  std::unique_ptr<Connection> c(new Connection);
  c->mFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (c->mFd < 0) throw ClientError("socket failed");
  // Set before connecting, because on Linux the send time-out also limits how long connect may
  // block.
  SetTimeouts(c->mFd, options.timeoutSeconds);
  // Sends small requests at once instead of letting the kernel hold them back to fill a segment.
  int one = 1;
  ::setsockopt(c->mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Accepts a numeric IPv4 address only; a name such as "localhost" is refused.
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) throw ClientError("bad host " + options.host);
  if (::connect(c->mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw ClientError("connect failed: " + std::string(std::strerror(errno)));
  if (options.ssl) {
    c->mTls.reset(new Tls);
    c->mTls->ctx = SSL_CTX_new(TLS_client_method());
    if (!c->mTls->ctx) throw ClientError("SSL_CTX_new failed");
    // The test servers use certificates the tests make themselves; nothing to verify against.
    SSL_CTX_set_verify(c->mTls->ctx, SSL_VERIFY_NONE, nullptr);
    c->mTls->ssl = SSL_new(c->mTls->ctx);
    SSL_set_fd(c->mTls->ssl, c->mFd);
    if (SSL_connect(c->mTls->ssl) != 1) throw ClientError("TLS handshake failed");
  }
  return c;
}

// Takes over an open socket, which Close or the destructor will then close. The connection is
// plain, without TLS.
std::unique_ptr<Connection> Connection::Adopt(int fd, const Options& options) {
  std::unique_ptr<Connection> c(new Connection);
  c->mFd = fd;
  SetTimeouts(c->mFd, options.timeoutSeconds);
  return c;
}

Connection::~Connection() { Close(); }

// Ends only the sending side: the server sees the end of the stream, while its replies can still
// be read.
void Connection::ShutdownWrite() {
  if (mFd >= 0) ::shutdown(mFd, SHUT_WR);
}

void Connection::Close() {
  // The TLS goodbye travels over the socket, so it has to come before the close. Resetting mTls
  // and mFd makes a second call harmless, which the destructor needs after an explicit Close.
  if (mTls && mTls->ssl) SSL_shutdown(mTls->ssl);
  mTls.reset();
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

long Connection::ReadSome(void* dst, std::size_t n) {
  for (;;) {
    // SSL_read takes an int length, hence the cap at 2^30; a shorter read is fine because
    // ReadExact loops.
    long r = mTls ? SSL_read(mTls->ssl, dst, int(n > 1 << 30 ? 1 << 30 : n)) : ::recv(mFd, dst, n, 0);
    if (r < 0 && !mTls && errno == EINTR) continue;
    return r;
  }
}

void Connection::ReadExact(void* dst, std::size_t n) {
  const std::size_t kReadAhead = 65536;
  std::uint8_t* p = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    // Bytes read ahead are used up before the socket is touched. For a 30-byte reply, Receive asks
    // for 8 and one recv may bring all 30; the other 22 then come from memory without a system
    // call.
    if (mAheadAt < mAheadEnd) {
      const std::size_t take = std::min(n, mAheadEnd - mAheadAt);
      std::memcpy(p, mAhead.get() + mAheadAt, take);
      mAheadAt += take;
      p += take;
      n -= take;
      continue;
    }
    if (mFd < 0) throw ClientError("connection closed");
    // A large rest goes straight to its place; a small one comes with what follows it.
    const bool direct = n >= kReadAhead;
    if (!direct && !mAhead) mAhead.reset(new std::uint8_t[kReadAhead]);
    const long r = ReadSome(direct ? p : mAhead.get(), direct ? n : kReadAhead);
    if (r == 0) throw ClientError("connection closed by the server");
    if (r < 0) throw ClientError(errno == EAGAIN || errno == EWOULDBLOCK ? "read timed out" : "read failed");
    if (direct) {
      p += r;
      n -= std::size_t(r);
    } else {
      // This point is reached only with the buffer used up, so overwriting it loses nothing.
      mAheadEnd = std::size_t(r);
      mAheadAt = 0;
    }
  }
}

Bytes Connection::ReadBytes(std::size_t n) {
  Bytes b(n);
  ReadExact(b.data(), n);
  return b;
}

void Connection::SendBytes(const Bytes& bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    if (mFd < 0) throw ClientError("connection closed");
    // A send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a SIGPIPE
    // that ends the process.
    long r = mTls ? SSL_write(mTls->ssl, p, int(n > 1 << 30 ? 1 << 30 : n)) : ::send(mFd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (!mTls && r < 0 && errno == EINTR) continue;
      throw ClientError("send failed");
    }
    p += r;
    n -= std::size_t(r);
  }
}

// Reads four bare bytes and doesn't judge them: if the server sends a packet instead, the result
// is that packet's magic, 0xF2F2F2F2, which the caller has to recognize.
std::uint32_t Connection::ReadGreeting() {
  Bytes b = ReadBytes(4);
  mConnectionId = Get32(b.data());
  return mConnectionId;
}

Reply Connection::Receive() {
  // A plain packet and an envelope both begin with a magic and their total length, so eight bytes
  // are enough to know how much to read.
  std::uint8_t head[8];
  ReadExact(head, sizeof head);
  const std::uint32_t magic = Get32(head);
  if (magic != 0xF2F2F2F2 && magic != 0xF5F5F5F5) throw ClientError("bad magic from the server");
  const std::uint64_t total = Get32(head + 4);
  // Checked before the allocation. The lower bound also keeps the subtraction of the head below
  // from wrapping, and the extra 64 kB leaves room for an envelope whose data did not shrink.
  if (total < 20 || total > kLargestPacket + 64 * 1024) throw ClientError("bad length from the server");
  Bytes packet(static_cast<std::size_t>(total));
  std::memcpy(packet.data(), head, sizeof head);
  ReadExact(packet.data() + sizeof head, packet.size() - sizeof head);
  return Reply::Parse(packet);
}

// Returns the first packet that comes back. An exchange of several packets, such as a file sent in
// chunks, needs Send and Receive called by hand.
Reply Connection::Call(const Request& request) {
  Send(request);
  return Receive();
}

// Discards whatever still arrives until the stream ends. The time-out applies to each read, so a
// server that keeps sending prolongs the wait.
bool Connection::WaitForClose() {
  std::uint8_t buf[4096];
  for (;;) {
    if (mFd < 0) return true;
    long r = mTls ? SSL_read(mTls->ssl, buf, sizeof buf) : ::recv(mFd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) {
      // Saved at once, since the OpenSSL call below may change errno.
      int error = errno;
      if (mTls) {
        int kind = SSL_get_error(mTls->ssl, int(r));
        if (kind == SSL_ERROR_WANT_READ || (kind == SSL_ERROR_SYSCALL && (error == EAGAIN || error == EWOULDBLOCK)))
          return false;  // the time-out passed with the connection still open
        return true;     // a reset or a broken TLS session ends the connection too
      }
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return false;
      // A reset counts as closed; any other socket error doesn't prove that the server ended the
      // connection.
      return error == ECONNRESET;
    }
  }
}

}  // namespace lclient
