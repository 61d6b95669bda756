// LSRV_Session_Connection: what one session's connection holds between its input events: the
// character converter and the compressor every packet of the connection uses, the request
// being received, the chunked file transfer under way, the outbox of the replies made under
// the server and kernel locks, and the packet buffers the replies reuse.
//
// Locks: touched with the session lock held, and by the locked part of one of the session's
// requests (on the combiner's thread, with the server and kernel locks) while the thread that
// serves the request (the reactor's pool thread, or the work pool's thread it was handed
// to), which holds the session lock, waits for it. The bytes of the outbox are written
// with the session lock alone.
#pragma once
#include <memory>
#include <vector>

#include "LNETW_Packet.h"
#include "LNETW_PacketAssembler.h"
#include "LShared/Converter.h"
#include "LShared/ZipCompressor.h"

struct LSRV_Session_Connection {
  // A connection whose requests may announce at most preLoginLimit bytes until the session
  // raises the limit (at its login).
  explicit LSRV_Session_Connection(drel::luint32 preLoginLimit);
  // Ends a transfer still under way (its file is closed).
  ~LSRV_Session_Connection();

  // A chunked file transfer under way (LSRV_Client_Handler.cpp).
  struct FileTransfer;

  // Null until a login names an encoding other than UTF-16 little-endian, which travels
  // unconverted.
  drel::smart_ptr<drel::I_Converter> converter;
  drel::smart_ptr<drel::ZipCompressor> compressor;
  // The request being received, kept between input events.
  drel::PacketAssembler incoming;
  // The chunked file transfer under way, or null.
  std::unique_ptr<FileTransfer> transfer;
  // Replies and notices made under the server or kernel lock, as plain packets; the
  // session's FlushOutbox compresses and writes them.
  std::vector<drel::luint8> outbox;
  // The packet and envelope buffers the session's replies, error replies and notices reuse.
  drel::PacketBuffers packetBuffers;
};
