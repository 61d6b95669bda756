// The temporary files of the commands that hand a whole file to the client or take one
// from it (table dumps, exports, imports and loads): a fresh location, and the file moved
// by the session's protocol version (file data in the packet below 0x352, chunks over the
// connection from 0x352 on).
//
// Run inside the command, in its request's locked part, with the server and kernel locks held;
// file data is read into a reply, or written from a request, with them let go. A chunked transfer runs after the command's request, as input events of the connection
// with the server and kernel locks let go (the session's SendFile / ReceiveFile): a file to
// send goes once the command has made it, and a file received is handed to the rest of the
// command, which runs as a request of its own when the last chunk has come. Stream, file and
// packet errors pass through.
#pragma once
#include <functional>

#include "LShared/Location.h"
#include "LShared/Packet.h"

class LSRV_ObjectSession;

// A fresh temporary file location ("LServer" prefix); guard it with ThrowOutFileAt.
drel::smart_ptr<drel::I_Location> NewTemporaryFile();
// The file at location to the client: file data in reply, read with the global locks let go
// (the command's row says unlocks: it runs on the session's own thread), or chunks sent now
// (before the reply) without the global locks.
void SendFileResult(LSRV_ObjectSession* session, drel::I_PacketSnd* reply, drel::I_Location* location);
// The rest of a command that takes a file: the request read on after the file's parameter,
// the reply, and the file. Runs with the request's locks held.
typedef std::function<void(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::I_Location* file)>
    FileArgumentWork;
// The client's file at a fresh temporary location, handed to rest: the file data parameter
// of request, written with the global locks let go (the command's row says unlocks: it runs
// on the session's own thread; rest runs now, at most a packet's bytes), or the chunks that
// follow the request (rest runs when the last has come, at most the session's bound). The file is removed once rest has run, or when
// the transfer ends without it. The command checks every right rest needs before this. The
// command's after-change step (LSRV_CommandEnd) runs after rest, when rest runs later.
void ReceiveFileArgument(LSRV_ObjectSession* session, drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                         FileArgumentWork rest);
