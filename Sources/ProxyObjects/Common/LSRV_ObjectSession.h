// LSRV_ObjectSession: what a remote object needs of the session it belongs to, and nothing
// more: who the client is, the table of the session's live remote objects and its lists,
// and the connection's few services a command uses (its compressor, the chunked file
// transfers, work with the global locks let go).
//
// The session (LSRV_ObjectSession) implements it; the remote objects know their session
// only through it, so nothing under ProxyObjects depends on the connection handlers.
//
// Threads and locks: every operation is called on the thread that serves one of the
// session's requests (or its clean-up), with the kernel lock held; those that need more
// say so. No reference counting: the session outlives every remote object of its own.
#pragma once
#include <functional>

#include "LShared/Exceptions.h"
#include "LShared/Packet.h"
#include "LShared/Stream.h"
#include "LShared/String.h"
#include "LShared/StubRegistry.h"
#include "lkernel/ClientHandler.h"

class LSRV_Database;
struct LSRV_DecodedStatement;
class LSRV_ProxyFactory;
class LSRV_Remote_Cmd_Target;
class LSRV_Server;
class LSRV_SqlConnection;

namespace drel {
class I_ProxyResolver;
class ZipCompressor;
}  // namespace drel

class LSRV_ObjectSession {
 public:
  // ---- The client.
  // The connection id: the handle of the connection's socket, the %d of "(UID %d)".
  virtual drel::luint32 get_UID() const = 0;
  virtual const drel::String& get_Login() const = 0;
  virtual bool IsAdministrator() const = 0;
  virtual drel::luint16 get_ClientProtocolVersion() const = 0;
  virtual LSRV_Server* get_Server() const = 0;
  // The proxy factory, which makes the session's remote objects of every kind.
  virtual LSRV_ProxyFactory& get_ProxyFactory() = 0;

  // ---- The live-proxy set. Require the kernel lock.
  // Enters a remote object; returns its new proxy id: non-zero, not used by another live
  // object of the session and never the connection id.
  virtual drel::luint32 Insert(LSRV_Remote_Cmd_Target* object) = 0;
  // Removes the object (nothing when it is not there).
  virtual void Erase(LSRV_Remote_Cmd_Target* object) = 0;
  // The live object with this id, or null.
  virtual LSRV_Remote_Cmd_Target* Find(drel::luint32 proxyId) const = 0;
  // Like Find, but raises xConnectionError 0x82513 (the id in hexadecimal) for an unknown id:
  // the form every reader of a proxy-id parameter uses.
  virtual LSRV_Remote_Cmd_Target* FindOrThrow(drel::luint32 proxyId) const = 0;
  // The session's registry of served kernel interfaces, with one reference added.
  virtual drel::smart_ptr<drel::StubRegistry> get_StubRegistry() const = 0;
  // What the codecs use to turn the proxy ids of a request into kernel objects.
  virtual drel::I_ProxyResolver* get_ProxyResolver() = 0;

  // ---- The session's lists. Require the kernel lock.
  // The project list holds one reference on each entry; the database and SQL-connection
  // lists hold none (the session deletes those objects at its end).
  virtual void AddProject(LSRV_Remote_Cmd_Target* project) = 0;
  // Removes the first occurrence and releases the list's reference; nothing when absent.
  virtual void RemoveProject(LSRV_Remote_Cmd_Target* project) = 0;
  virtual void AddSqlConnection(LSRV_SqlConnection* connection) = 0;
  virtual void RemoveSqlConnection(LSRV_SqlConnection* connection) = 0;
  // Appends a database object (its first attachment) and makes it the current database.
  virtual void AddDatabase(LSRV_Database* database) = 0;
  // Called by the destructor of every database object: the SQL connections whose active
  // database it is are told (ActiveDatabaseClosed); it leaves the list; when it was there,
  // there is no current database any more. Never raises.
  virtual void CloseDatabase(LSRV_Database* database) = 0;
  // The database object of the kernel's open database name when the session has one, else
  // a new object on a new server-side SQL database, which becomes the current database.
  virtual LSRV_Database* FindDatabase(const drel::String& name) = 0;
  virtual LSRV_Database* get_CurrentDatabase() const = 0;
  virtual void put_CurrentDatabase(LSRV_Database* database) = 0;
  virtual void ResetCurrentDatabase() = 0;

  // ---- The kernel's call-backs a command needs itself.
  // The key a client gave the session's remote object of this kernel object, while it is
  // pending: used when the object needs a key it does not have, verified otherwise.
  virtual void ApplyPendingEncryptionKey(drel::smart_ptr<drel::I_Encryptable> object) = 0;

  // ---- The request being served.
  // The statement parameters of request decoded before its locked part (LSRV_StatementParams.h),
  // or null when the request loop decoded none for it; they live until the request ends.
  virtual const LSRV_DecodedStatement* get_DecodedStatement(const drel::I_PacketRcv* request) const = 0;

  // ---- The connection. Called by a command with the request's three locks held.
  // The connection's compressor.
  virtual drel::ZipCompressor* get_Compressor() const = 0;
  // Sends the existing file at location in chunks once the command's reply is complete: the
  // file is opened now (the command may remove it when it ends), the reply is held back
  // and follows the last chunk, or the first chunk the client refuses. Neither this nor
  // ReceiveFile waits for the client.
  virtual void SendFile(drel::I_Location* location) = 0;
  // The rest of a command that takes a file from the client: called with the request's
  // three locks held, the request (read on from where the command stopped) and the reply.
  typedef std::function<void(drel::I_PacketRcv* request, drel::I_PacketSnd* reply)> Continuation;
  // Receives the client's file into location (created now; null: the chunks are
  // acknowledged and dropped, for a refusal that answers the last of them), at most
  // kMaxChunkedUpload bytes in all, then runs rest as a request of its own (the locks taken,
  // the acting client set, the reply sent). The command's own reply is dropped. A chunk that
  // would pass the bound, or a total announced beyond it, is refused with xConnectionError
  // 0x82515 (an error reply) before anything of it is written, and rest never runs. The
  // command must have checked the rights the rest needs before it calls this: no byte of
  // the file is taken before.
  virtual void ReceiveFile(drel::I_Location* location, Continuation rest) = 0;
  // Work of a command that needs no kernel (a report's rendering of the rows it holds):
  // the server and kernel locks are let go completely around work and taken back to the
  // same depth, with the acting client set again; the session lock stays held. The kernel's
  // file extensions are the defaults meanwhile (those of a project's file the request may
  // have set come back with the locks). work may use
  // only what the session lock keeps (the session's own objects and what they alone own),
  // never a kernel object or anything another session can reach. What work raises passes
  // on, the locks taken back.
  virtual void RunWithoutGlobalLocks(const std::function<void()>& work) = 0;
  // The rest of the command's reply, written once the server and kernel locks are let go, on
  // the session's own thread with the session lock alone, before the reply is compressed and
  // sent: for what the request alone can reach (the records of a cursor that no one else
  // holds), so that the other sessions' requests run meanwhile. rest appends to the reply as
  // the command would have; what it raises answers the request instead (an error reply, as
  // if the command had raised it). rest, with all it holds, is released under the server and
  // kernel locks once it has run, or when the request fails before. At most one per request,
  // called last: nothing of the command may follow it in the reply.
  typedef std::function<void(drel::I_PacketSnd* reply)> ReplyRest;
  virtual void FinishReplyWithoutLocks(ReplyRest rest) = 0;

 protected:
  ~LSRV_ObjectSession() = default;
};
