#include "LNETW_FileTransfer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "LNETW_Packet.h"
#include "LShared/Exceptions.h"
#include "LShared/File.h"

namespace drel {

namespace {

const char kSourceFile[] = "LNetwork/LNETW_FileTransfer";

smart_ptr<I_File> OpenFile(I_Location* location, bool create) {
  smart_ptr<I_File> file = CreateFileA(location);
  if (create)
    file->Create();
  else
    file->Open();
  return file;
}

}  // namespace

void PutFileData(I_PacketSnd* packet, I_Location* location) {
  smart_ptr<I_File> file = OpenFile(location, false);
  luint64 length = file->get_Length();
  // Only the size would travel for 0xFFFFFFFF bytes or more, and no packet holds more than
  // 64 MiB: the file is refused rather than sent without its contents.
  if (length > kMaxPacketSize)
    ThrowInternalError(kSourceFile, "drel::PutFileData", "file too large for one packet");
  FixParamCount fix(packet);
  packet->put_ULLongParam(length);
  if (length > 0) {
    std::vector<luint8> bytes(length);
    file->Read(bytes.data(), 0, luint32(length));
    // A file's bytes are traced by their count: a dump or a copy of a database holds what
    // the database holds, the system database's password digests among it.
    SecretParam contents(packet);
    packet->put_Data(bytes.data(), luint32(length));
  }
  file->Close();
  NoteSync("send", location->get_Path().ToUTF8());
}

void GetFileData(I_PacketRcv* packet, I_Location* location) {
  smart_ptr<I_File> file = OpenFile(location, true);
  luint64 size = packet->get_ULLongParam();
  // A size the parameter area cannot hold (0xFFFFFFFF or more included) is malformed: the
  // contents are not there, and an empty file would report a loss as success.
  if (size > packet->get_BytesLeft()) throw xConnectionError(kErrMalformed);
  // Written a chunk at a time: the packet holds the bytes already, and a whole copy beside
  // it would double what each connection's file takes.
  std::unique_ptr<luint8[]> chunk(size > 0 ? new luint8[kChunkSize] : nullptr);
  for (luint64 left = size; left > 0;) {
    const luint32 c = luint32(std::min<luint64>(left, kChunkSize));
    packet->get_Data(chunk.get(), c);
    file->Write(chunk.get(), c);
    left -= c;
  }
  file->Close();
  NoteSync("receive", location->get_Path().ToUTF8());
}

bool SendFile(I_Location* location, I_OStream* out, I_IStream* in, ZipCompressor* compressor) {
  smart_ptr<I_File> file = OpenFile(location, false);
  luint64 remaining = file->get_Length();
  luint64 position = 0;
  std::unique_ptr<luint8[]> chunk(new luint8[kChunkSize]);
  for (;;) {
    luint32 c = luint32(std::min<luint64>(remaining, kChunkSize));
    remaining -= c;
    PacketSnd packet(out, nullptr, compressor, kChunkVersion);
    packet.Init(0, kChunkMethod, kChunkVersion);
    packet.put_ULongParam(c);
    packet.put_ULLongParam(remaining);
    if (c > 0) {
      file->Read(chunk.get(), position, c);
      SecretParam contents(&packet);  // as in PutFileData
      packet.put_Data(chunk.get(), c);
    }
    packet.Send();
    PacketRcv answer(in, nullptr, compressor);
    answer.Receive();
    if (answer.get_MethodCode() != kReplyOK) {
      file->Close();
      return false;
    }
    if (remaining == 0) break;
    position += c;
  }
  file->Close();
  return true;
}

bool ReceiveFile(I_Location* location, I_OStream* out, I_IStream* in, ZipCompressor* compressor, luint64 maxBytes) {
  smart_ptr<I_File> file = OpenFile(location, true);
  std::vector<luint8> chunk;
  for (luint64 written = 0;;) {
    PacketRcv packet(in, nullptr, compressor);
    packet.Receive();
    luint32 c = packet.get_ULongParam();
    luint64 remaining = packet.get_ULLongParam();
    // Checked before anything of the chunk is written, as differences so that nothing wraps.
    if (c > maxBytes - written || remaining > maxBytes - written - c) throw xConnectionError(kErrMalformed);
    written += c;
    if (c > 0) {
      if (c > packet.get_BytesLeft()) throw xConnectionError(kErrMalformed);
      chunk.resize(c);
      packet.get_Data(chunk.data(), c);
      file->Write(chunk.data(), c);
    }
    PacketSnd ack(out, nullptr, compressor, kChunkVersion);
    ack.Init(0, kReplyOK, kChunkVersion);
    ack.Send();
    if (remaining == 0) break;
  }
  file->Close();
  return true;
}

}  // namespace drel
