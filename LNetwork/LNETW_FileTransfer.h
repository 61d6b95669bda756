// Whole files on the wire: file data (one parameter) and the chunked transfer.
//
// File data, for clients below protocol 0x352: u64 size, then the size raw bytes (written
// under one FixParamCount, so it counts as one parameter). A file that does not fit in one
// packet (more than 64 MiB, and so any of 0xFFFFFFFF bytes or more) is refused with
// xInternalError 0x99000 before anything is read or written.
//
// Chunked transfer, for clients from 0x352 on (UseChunkedTransfer): the sender sends chunk
// packets (object id 0, method 15, version 0x300; u32 c of at most 102,400, u64 bytes still
// to come after this chunk, c raw bytes), each answered by an empty acknowledgement (object
// id 0, method 0x4F, version 0x300) before the next goes. Chunk packets carry no strings;
// over 1024 bytes they travel in the envelope like any packet. A receiver takes at most a
// bound of bytes in all (kMaxChunkedUpload unless told otherwise): a chunk that would pass
// it, or a chunk whose count of bytes still to come would, is refused with
// xConnectionError 0x82515 before anything of it is written.
//
// Errors of the streams (xStreamError), the files (xOSFileError) and malformed packets
// (xConnectionError 0x82515: a size or chunk beyond the packet's bytes) pass through; the
// file object is released on the way out. Runs on the thread of the command, inside the
// session's request processing: the transfer has the connection to itself.
#pragma once
#include "LShared/Location.h"
#include "LShared/Packet.h"
#include "LShared/Stream.h"
#include "LShared/ZipCompressor.h"

namespace drel {

const luint32 kChunkSize = 102400;
const luint32 kChunkMethod = 15;
const luint16 kChunkVersion = 0x300;
// The first protocol version that moves files in chunks.
const luint16 kChunkedTransferVersion = 0x352;
inline bool UseChunkedTransfer(luint16 clientVersion) { return clientVersion >= kChunkedTransferVersion; }
// The most a client may send of one file in chunks (4 GiB): a file of the commands that take
// one (a dump to load) beyond it is refused.
const luint64 kMaxChunkedUpload = luint64(4) << 30;

// Writes the file data parameter of the existing file at location.
void PutFileData(I_PacketSnd* packet, I_Location* location);
// Creates the file at location (empty) and fills it with the file data parameter read, a
// chunk (kChunkSize) at a time from the packet's own bytes, so that nothing beside the packet
// holds the whole file.
void GetFileData(I_PacketRcv* packet, I_Location* location);

// Sends the existing file at location in chunks. True when every chunk was acknowledged;
// false, with nothing more sent, when an answer had another method code.
bool SendFile(I_Location* location, I_OStream* out, I_IStream* in, ZipCompressor* compressor);
// Creates the file at location and fills it with the chunks received, acknowledging each,
// until the remaining count is 0; at most maxBytes in all. Returns true.
bool ReceiveFile(I_Location* location, I_OStream* out, I_IStream* in, ZipCompressor* compressor,
                 luint64 maxBytes = kMaxChunkedUpload);

}  // namespace drel
