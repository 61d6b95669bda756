// The temporary files of the commands that hand a whole file to the client or take one
// from it (table dumps, exports, imports and loads): a fresh location, and the file moved
// by the session's protocol version (file data in the packet below 0x352, chunks over the
// connection from 0x352 on).
//
// Run on the session's request thread inside the command, with the request's locks held.
// A chunked transfer lets the server and kernel locks go while it runs (the session's
// SendFile / ReceiveFile): the command calls the kernel only before a file it receives is
// used, and sends a file only after its last change. Stream, file and packet errors pass
// through.
#pragma once
#include "LShared/Location.h"
#include "LShared/Packet.h"

class LSRV_Client_Handler;

// A fresh temporary file location ("LServer" prefix); guard it with ThrowOutFileAt.
drel::smart_ptr<drel::I_Location> NewTemporaryFile();
// The file at location to the client: file data in reply, or chunks sent now (before the
// reply) without the global locks.
void SendFileResult(LSRV_Client_Handler* session, drel::I_PacketSnd* reply, drel::I_Location* location);
// The client's file into location: the file data parameter of request, or the chunks that
// follow the request, received without the global locks (at most the session's bound).
void ReceiveFileArgument(LSRV_Client_Handler* session, drel::I_PacketRcv* request, drel::I_Location* location);
