// LSRV_Client_Handler: the session, the server side of one accepted plain or SSL connection.
//
// It keeps what the server holds for one client between requests: the login, the
// connection's character converter and compressor, the remote objects the client made (the
// live-proxy set and the drel::StubRegistry), the current database and the last error sent.
//
// It composes what it holds by concern: the connection's converter, compressor and buffers
// (LSRV_Session_Connection, under the session lock), the table of its live remote objects
// and its lists (LSRV_Session_Objects, under the kernel lock), the kernel's call-backs for
// its client with the proxy resolver of the codecs (LSRV_Session_KernelCalls, called with
// the kernel lock held), the login's state with the last error and the restart task
// (LSRV_Session_LoginState, under the session lock), the session's own commands
// (LSRV_Session_Commands) and its administration and information commands
// (LSRV_Session_Admin), which run with a request's locks; the remote objects reach it
// through LSRV_ObjectSession. What stays here is the request loop, the replies and the
// session's end.
//
// LSRV_Client_Handler_NoSecure and LSRV_Client_Handler_SSL join it with the reactor handler
// of their socket (LSRV_Client_Handler_T.h): the pure operations below are that reactor
// part's, reached by forwarding.
//
// Locks, in this order only: the session lock (one per session, recursive), the server
// lock, the kernel lock. The session lock is held by the thread that serves the request:
// handle_input holds it for a whole input event, and a request it hands to a work pool
// (HandOff: one that finds the locks taken, or lets them go for long work) is served there
// with the session lock taken again by the pool's thread, which waits for the locks, finishes
// the reply and resumes the connection's events; between the two the lock is free and the
// session is marked handed (mHandedOff), which keeps every other user away (no event is
// dispatched, the timer's hooks and the tasks' reports wait, a close waits for the mark). A
// pool thread of the reactor never waits for the server or kernel lock. The server and
// kernel locks are held after a request packet has been read, for the kernel's work and the
// encoding of the reply only, by whichever thread runs the request's locked part
// (LSRV_Combiner: the session's own, or another session's that runs the queue meanwhile,
// while the session's thread keeps the session lock and waits for it); a ping, which needs
// neither, is answered with the session lock alone, from the session's own copy of its
// current database's id. The session's end (EndSession) holds all three. The lists, the
// current database and the live-proxy set change only under the kernel lock. No thread may
// take a session lock while it holds the server or kernel lock.
//
// The connection's bytes move with the session lock alone, and no pool thread ever waits for
// the client: a request is put together from what the socket has whenever the reactor
// reports input (a partly received packet waits with the session; the transfer time-out
// bounds the wait for its next bytes); replies, error replies and notices are written as
// far as the socket takes them and the rest waits in the connection's outgoing queue (at
// most 64 MiB, and all connections' together at most 512 MiB, LSRV_OutgoingQueues.h; past
// either a connection is closed), which the reactor's write events drain
// (handle_output); a queue that makes no progress for the transfer time-out closes the
// connection. Replies are compressed and written after the server and kernel locks are let
// go (the ones made under them wait in the session's outbox). The chunked file transfers of
// commands (SendFile, ReceiveFile) run the same way: each chunk, and each acknowledgement,
// is one input event of the connection, served with the session lock alone; a received
// file is handed to the rest of its command, which runs under the locks like a request, when
// its last chunk has come. A command's work that needs no kernel runs with the locks let go
// (RunWithoutGlobalLocks). Nothing here calls the reactor with a lock held.
//
// The request loop, per input event on a pool thread: the session lock; the bytes read
// (GatherRequest) and the packet decoded, with the session lock alone; a ping and the
// administration tasks (restart, shutdown, cancel a connection) answered without the
// server and kernel locks; any other request run by RunLocked, the one place that takes
// the server and kernel locks, sets the acting client, dispatches, commits, and lets the
// locks go; then the reply compressed and queued, and the queue written, with the session
// lock alone; the write interest given to the reactor with no lock held.
//
// Before a login succeeds a packet may announce at most kMaxPreLoginPacket bytes (plain, or
// uncompressed in the envelope); a longer header ends the connection with the notice
// 0x82515 before its body is read.
//
// Adding a session command: one row in the table of LSRV_Session_Commands.cpp (code,
// handler, whether it needs a login), or, for an administrator's or an information command,
// in a table of LSRV_Session_Admin.cpp. The handlers run with the three locks held and
// raise drel::xException to refuse (an error reply, the session stays), or
// LSRV_SessionEndError to end the session (a notice, the connection closes); they raise
// once, and the request loop alone turns what they raised into its answer (AnswerFailure).
#pragma once
#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include "Server/LSRV_Locks.h"

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_PacketAssembler.h"
#include "LShared/Converter.h"
#include "LShared/Exceptions.h"
#include "LShared/Packet.h"
#include "LShared/Statistics.h"
#include "LShared/Stream.h"
#include "LShared/StubRegistry.h"
#include "LShared/ZipCompressor.h"
#include "lkernel/ClientHandler.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Common/LSRV_StatementParams.h"
#include "Server/ClientHandlers/LSRV_Session_Admin.h"
#include "Server/ClientHandlers/LSRV_Session_Commands.h"
#include "Server/ClientHandlers/LSRV_Session_Connection.h"
#include "Server/ClientHandlers/LSRV_Session_KernelCalls.h"
#include "Server/ClientHandlers/LSRV_Session_LoginState.h"
#include "Server/ClientHandlers/LSRV_Session_Objects.h"
#include "Server/LSRV_WorkPool.h"

class LSRV_Server;
class LSRV_Protocol_Factory_2_0;
class LSRV_SqlConnection;
class L_TP_Reactor_ClientHandler_Ex;

// An error that ends the session rather than the request alone: the request loop logs it,
// tells the kernel the client is gone, releases the session's objects, sends the error as a
// notice and closes the connection.
class LSRV_SessionEndError : public drel::xException {
 public:
  // For a failure of the session's own work (a refused login, an object it could not make).
  explicit LSRV_SessionEndError(const drel::xException& cause) : drel::xException(cause) {}
  // For a code the session raises itself; its log line has no blank before the line's end.
  explicit LSRV_SessionEndError(drel::luint32 code, const drel::String& p1 = drel::String())
      : drel::xException(code, p1), mOwnCode(true) {}
  bool get_IsOwnCode() const { return mOwnCode; }

 private:
  bool mOwnCode = false;
};

class LSRV_Client_Handler : public LSRV_ObjectSession {
 public:
  // What a request's work returns besides 0 (the reply goes out) and -1 (the connection
  // closes without a reply): the request ends with no reply, the connection stays.
  static const int kNoReply = 1;
  // What the request loop returns when a request has been handed to a work pool (HandOff):
  // the request, the connection's state and its return to the reactor are the pool's.
  static const int kHandedOff = 2;

  // The kernel's acting-client state for one request of the session: the client id, the
  // acting session's call-backs (drel::gpCurrentClientHandler), the statement time limit of
  // the connection and, for an administrator only, the SQL layer's server call-back. The one
  // place that sets it: every path that calls the kernel as this session's client (a
  // request's locked part, the release in steps, the idle notice, the session's end) opens
  // this scope. Set when the scope begins (and again by Apply, after other sessions'
  // requests ran while the locks were let go); at its end, however the path ends, the kernel
  // is given back the state it has between requests (no client, no acting session, no
  // limit, no call-back), or the enclosing scope's of the same session, so that nothing of
  // this path reaches a later kernel call (a scheduled event, another thread's work) and no
  // acting-session pointer outlives it. Requires the server and kernel locks for its whole
  // life.
  class ActingClient {
   public:
    explicit ActingClient(LSRV_Client_Handler& session);
    ~ActingClient();
    ActingClient(const ActingClient&) = delete;
    ActingClient& operator=(const ActingClient&) = delete;
    void Apply();

   private:
    LSRV_Client_Handler& mSession;
    // The session's scope this one is within (null for the outermost).
    ActingClient* const mOuter;
  };

  // The largest packet a connection may announce before its login succeeds.
  static const drel::luint32 kMaxPreLoginPacket = 64 * 1024;
  // The longest a request that ends another connection (the cancel of a connection, KILL
  // CONNECTION) waits for that connection's end before it answers all the same.
  static constexpr double kEndWaitSeconds = 10;

  explicit LSRV_Client_Handler(LSRV_Server* server);
  // The entry of an operation that requires the session lock: ends the process (a broken
  // lock rule, named by rule) unless the calling thread holds it.
  void RequireSessionLock(const char* rule) const LSRV_ASSERT_CAPABILITY(mSessionLock) {
    LSRV_RequireHeld(mSessionLock, rule);
  }
  // Requires that ReleaseObjects has run (the live-proxy set is empty). The kernel's
  // acting-session pointer no longer designates this session: every scope that set it
  // (ActingClient) has given it back.
  virtual ~LSRV_Client_Handler();

  // ---- The reactor part (slots 25 to 35), implemented by LSRV_Client_Handler_T.
  virtual drel::luint64 get_LastActivityTime() = 0;
  virtual drel::luint64 get_LoginTime() = 0;
  // The connection id: the handle of the connection's socket.
  drel::luint32 get_UID() const override = 0;
  virtual void put_PeerAddr(const ACE_INET_Addr& addr) = 0;
  virtual const ACE_INET_Addr& get_PeerAddr() const = 0;
  // The connection's streams; no reference is added (the session holds them).
  virtual drel::I_IStream* get_IStream() = 0;
  virtual drel::I_OStream* get_OStream() = 0;
  virtual int OpenConnection(void* arg) = 0;
  virtual int BeginRequest(ACE_HANDLE handle) = 0;
  // Ends the request, unless a ping asked to keep it in progress (then only the mark resets).
  virtual void EndRequest(ACE_HANDLE handle) = 0;
  // The reactor part's close once the session's has begun (FinishClose): cancels the timer,
  // closes the socket and lets the maker's reference to the whole object go.
  virtual int CloseConnection(ACE_HANDLE handle, ACE_Reactor_Mask mask) = 0;
  // Whether another request's bytes wait (read ahead, held in TLS or on the socket); with
  // `wait` the socket gets a fraction of a millisecond to receive them, without it only
  // the bytes read ahead or held in TLS count (the socket's are the reactor's to report).
  virtual bool InputReady(bool wait) = 0;
  // Up to n bytes of what has arrived, without waiting; 0 when nothing waits now. Raises
  // xStreamError 0x60508 (the peer closed) or 0x6050A (the socket failed).
  virtual drel::luint32 ReadRequestBytes(void* dst, drel::luint32 n) = 0;
  // The TLS handshake step and the greeting after it (1 ready, 0 wait, -1 failed); 1 at
  // once on a plain connection.
  virtual int PrepareConnection() = 0;
  // The reactor part's marks for the connection's timer.
  virtual void put_TransferPending(bool pending) = 0;
  // Writes what the outgoing queue holds as far as the socket takes it now and tells the
  // connection's timer whether bytes still wait; a socket that failed, or a queue that
  // passed its bound, has the socket shut down, so that the connection's next input event
  // ends it. Requires the session lock.
  virtual void FlushQueued() LSRV_REQUIRES(mSessionLock) = 0;
  // Asks the reactor for write events while the outgoing queue holds bytes, and for none
  // once it is empty. Call it with no lock held, from an event of the connection's own.
  virtual void UpdateWriteInterest() = 0;
  // Whether outgoing bytes wait in the queue. Thread safe.
  virtual bool HasQueuedOutput() = 0;
  virtual bool IsIdle() = 0;
  virtual bool IsTransferStalled() = 0;
  // The reactor part, as the server's client map knows the connection.
  virtual L_TP_Reactor_ClientHandler_Ex* get_ReactorPart() = 0;
  // Gives the connection back to the reactor after one of its events, or after the request
  // handed away from it has ended: the reactor suspends the handler for each event and leaves
  // its resumption to the session, so that a handed request keeps the connection's next
  // request unread until its reply is queued. Taking the handler's events away instead
  // (cancel_wakeup) would not do: the reactor then counts it as not suspended and still
  // dispatches a ready bit its last select left. Call it with no lock held. Nothing here (a
  // session with no reactor part).
  virtual void ResumeEvents() {}

  // ---- Session operations.
  // Under the session lock: whether a restart asked by this session is under way.
  virtual bool IsRestarting();
  // An administration task's result, on the task's own thread: ends the task state and sends
  // the code as a notice. Requires the session lock (ReportTaskResult takes it).
  virtual void OnTaskResult(drel::luint32 code) LSRV_REQUIRES(mSessionLock);
  // The idle check's hook (pool thread, the timer lock held): tries the session lock, never
  // waits for it (a session busy with a request is not idle), nor for any other. Still idle:
  // true, and the connection ends at its next event, which sends the notice 0x82509 and
  // releases the session's objects with the locks, handed to the lock-wait pool.
  virtual bool OnIdleTimeout();
  // The transfer check's hook (as the idle check's): a packet still waiting for its next
  // bytes after the transfer time-out ends the session as a transfer time-out does (its
  // log line, its objects released; nothing is sent), at its next event as above; true, and
  // the connection is dropped.
  virtual bool OnTransferTimeout();
  const char* get_Encoding() const { return mLoginState.encoding; }
  // OpenConnection. Nothing reaches the session before the registration it ends with, and
  // nothing of it may be touched after it (another pool thread may close it at once); the
  // session lock is not taken, since no reactor call is made with it held.
  virtual int open(void* arg);
  // The request loop. 0 keeps the connection; -1 makes the reactor close it.
  virtual int handle_input(ACE_HANDLE handle);
  // The socket has room: writes on what the outgoing queue holds. Returns 0 (a failure is
  // seen by the next input event).
  virtual int handle_output(ACE_HANDLE handle);
  // The end of the session (the reactor's close call), once: a later call does nothing.
  // Takes the session lock. A session that has ended already (its last input event ended
  // it), or that never was one (refused at the limit), is closed here with no other lock.
  // Any other (the reactor's close of its handlers, a failed greeting or opening) is handed
  // to the lock-wait pool, whose thread releases its objects in steps, ends it with the
  // server and kernel locks and closes it; when that pool does not run (a stop has drained
  // it) this thread does so. Lets the maker's reference go, here or on that pool's thread
  // (the object is deleted with the last reference). Never call it with the server or
  // kernel lock held from a thread that other sessions' requests may wait on.
  virtual int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask);
  // Session commands (LSRV_Session_Commands, then LSRV_Session_Admin's dispatchers): 0
  // handled (the loop sends the reply, unless the command omitted it), -1 close without a
  // reply. Raises what the command raised, and xConnectionError 0x8250F for a command that
  // needs a login before one.
  virtual int ProcessRequest(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  // ---- The connection's services to commands (LSRV_ObjectSession). Each chunk of a file
  // transfer (protocol 0x352 on) goes out when the client has acknowledged the one before,
  // as an input event of the connection.
  void SendFile(drel::I_Location* location) override;
  void ReceiveFile(drel::I_Location* location, Continuation rest) override;
  void RunWithoutGlobalLocks(const std::function<void()>& work) override;
  void FinishReplyWithoutLocks(ReplyRest rest) override { mReplyRest = std::move(rest); }
  const LSRV_DecodedStatement* get_DecodedStatement(const drel::I_PacketRcv* request) const override {
    return mDecodedStatement && mDecodedStatement->request == request ? mDecodedStatement : nullptr;
  }
  // The one place a request's failure becomes its answer; call it only inside a catch block,
  // for the exception being handled. drel::xException: logged and answered with an error reply
  // (0; a network error ends the session instead: -1); LSRV_SessionEndError: logged, the
  // kernel told the client is gone, the session's objects released, a notice (-1); anything
  // else: logged, an error reply 0x8250D (-1). Requires the kernel lock (a request's locked
  // part holds it, on whichever thread runs it). Raises nothing. std::bad_alloc: logged and
  // answered with the error reply 0x82523 ("The server's memory ran out for this request"),
  // the session goes on (0).
  int AnswerFailure() LSRV_REQUIRES(gKernelLock);
  // A connection that failed or timed out: logged, the session's objects released; -1.
  // Requires the kernel lock.
  virtual int OnNetworkError(const drel::xException& error) LSRV_REQUIRES(gKernelLock);

  const drel::String& get_Login() const override { return mLoginState.loginName; }
  // The sequence number of the session, 1 for the first of the process.
  drel::luint32 get_ConnectionNumber() const { return mConnectionNumber; }
  // What the kernel asks of this session's client; drel::gpCurrentClientHandler designates
  // it while the session acts.
  LSRV_Session_KernelCalls& get_KernelCalls() { return mKernelCalls; }
  // The kernel's call-back, for a command that needs it itself (LSRV_ObjectSession).
  void ApplyPendingEncryptionKey(drel::smart_ptr<drel::I_Encryptable> object) override {
    mKernelCalls.ApplyPendingEncryptionKey(object);
  }
  bool IsAdministrator() const override { return mLoginState.IsAdministrator(); }
  bool IsLoggedIn() const { return mLoginState.IsLoggedIn(); }
  drel::luint16 get_ClientProtocolVersion() const override { return mLoginState.clientVersion; }
  LSRV_Server* get_Server() const override { return mOwner; }
  LSRV_ProxyFactory& get_ProxyFactory() override;

  // ---- Live-proxy set (LSRV_ObjectSession). Require the kernel lock.
  // Raises 0x82525 when the session holds MaxSessionObjects objects already.
  drel::luint32 Insert(LSRV_Remote_Cmd_Target* object) override LSRV_REQUIRES(gKernelLock);
  void Erase(LSRV_Remote_Cmd_Target* object) override LSRV_REQUIRES(gKernelLock) { mObjects.Erase(object); }
  LSRV_Remote_Cmd_Target* Find(drel::luint32 proxyId) const override LSRV_REQUIRES(gKernelLock) { return mObjects.Find(proxyId); }
  LSRV_Remote_Cmd_Target* FindOrThrow(drel::luint32 proxyId) const override LSRV_REQUIRES(gKernelLock) { return mObjects.FindOrThrow(proxyId); }
  drel::luint32 get_LiveProxyCount() const LSRV_REQUIRES(gKernelLock) { return mObjects.get_Count(); }
  drel::smart_ptr<drel::StubRegistry> get_StubRegistry() const override { return mObjects.get_StubRegistry(); }
  drel::I_ProxyResolver* get_ProxyResolver() override { return &mKernelCalls; }
  // The proxy factory stored by the login (null before it). Takes the session lock.
  LSRV_Protocol_Factory_2_0* get_ProtocolFactory();

  // ---- The session's lists (LSRV_ObjectSession). Require the kernel lock.
  void AddProject(LSRV_Remote_Cmd_Target* project) override LSRV_REQUIRES(gKernelLock) { mObjects.AddProject(project); }
  void RemoveProject(LSRV_Remote_Cmd_Target* project) override LSRV_REQUIRES(gKernelLock) { mObjects.RemoveProject(project); }
  void AddSqlConnection(LSRV_SqlConnection* connection) override LSRV_REQUIRES(gKernelLock) { mObjects.AddSqlConnection(connection); }
  void RemoveSqlConnection(LSRV_SqlConnection* connection) override LSRV_REQUIRES(gKernelLock) { mObjects.RemoveSqlConnection(connection); }
  void AddDatabase(LSRV_Database* database) override LSRV_REQUIRES(gKernelLock) { mObjects.AddDatabase(database); }
  void CloseDatabase(LSRV_Database* database) override;
  LSRV_Database* FindDatabase(const drel::String& name) override;
  LSRV_Database* get_CurrentDatabase() const override LSRV_REQUIRES(gKernelLock) { return mObjects.get_Current(); }
  void put_CurrentDatabase(LSRV_Database* database) override LSRV_REQUIRES(gKernelLock) { mObjects.put_Current(database); }
  void ResetCurrentDatabase() override;
  // A new database object attached to a new server-side SQL database (not located, not
  // registered), in the database list and current. Requires the kernel lock.
  LSRV_Database* NewSqlDatabaseObject() LSRV_REQUIRES(gKernelLock);
  // Ends the session's remote objects: releases the projects, deletes every database object
  // and every SQL connection (whatever their counts); the live-proxy set is then empty.
  void ReleaseObjects() LSRV_REQUIRES(gKernelLock);
  // The session's end in bounded steps, before its close: its objects (of every kind) go in
  // batches, each under the server and kernel locks, let go between batches so that other
  // sessions' requests run meanwhile. Requires the session lock and neither of the others.
  void ReleaseInSteps() LSRV_REQUIRES(mSessionLock);
  // The session's part of its end: leaves the client map, tells the kernel the client is
  // gone, ReleaseObjects, no current database. Requires the server and kernel locks; never
  // raises.
  void Cleanup() LSRV_REQUIRES(gKernelLock);
  // The session's end, once: the transfer under way goes, Cleanup as this client, the log
  // line (for a forced end also the notice 0x8250B, queued) and the count.
  // Requires the session lock and neither the server nor the kernel lock (asserted); takes
  // those (through the combiner when asked, as a request's locked part, so that it waits in
  // the requests' line and not with the reactor's token held), and lets them go for the fold
  // of a database's log whose last user the session was.
  void EndSession(bool forced, bool asRequest) LSRV_REQUIRES(mSessionLock);
  // Whether the session's end needs the server and kernel locks: it was opened, is in the
  // client map, or has had an acting client. False only for a connection that never became
  // a session. Requires the session lock.
  bool NeedsLocksToEnd() LSRV_REQUIRES(mSessionLock);
  // handle_close's rest for a session that has not ended, queued on the lock-wait pool;
  // false when it could not be queued (nothing is). Requires the session lock.
  bool CloseOnLockWaitPool(ACE_HANDLE handle, ACE_Reactor_Mask mask) LSRV_REQUIRES(mSessionLock);

  // ---- Replies. Require the kernel lock; each is queued in the outbox, which FlushOutbox
  // writes once the server and kernel locks are let go. A reply that cannot be made is
  // dropped.
  // Records the last error and sends an error reply (0x45) with the code and its text.
  void SendErrorReply(drel::luint32 code, const drel::String& p1 = drel::String(),
                      const drel::String& p2 = drel::String(), const drel::String& p3 = drel::String())
      LSRV_REQUIRES(gKernelLock);
  void SendErrorReply(const drel::xException& error) LSRV_REQUIRES(gKernelLock);
  // Sends a notice (0x46); 0x2C000 carries its code only.
  void SendNotice(drel::luint32 code, const drel::String& p1 = drel::String(), const drel::String& p2 = drel::String(),
                  const drel::String& p3 = drel::String()) LSRV_REQUIRES(gKernelLock);
  void SendNotice(const drel::xException& error) LSRV_REQUIRES(gKernelLock);
  // Opens the OK reply of a session command: object id = the current database's proxy id.
  // Reached by every part's commands, through the session's interface too: it asserts the
  // kernel lock.
  void SendOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The text of an error code with its parameters: the first parameter for the SQL layer's
  // user errors, else the error tables' entry formatted; empty when there is none.
  static drel::String GetErrorText(drel::luint32 code, const drel::String& p1, const drel::String& p2,
                                   const drel::String& p3);
  // A session command's end other than its reply, for the request loop to act on once the
  // command has returned: no reply (the answer comes later, as a task's notice), or the
  // connection closed without one.
  void OmitReply() { mAfterCommand = kNoReply; }
  void CloseAfterCommand() { mAfterCommand = -1; }
  // For a command served with the session lock alone (the cancel of a connection): its
  // reply waits until connection `target` has ended, at most kEndWaitSeconds, without a
  // thread waiting meanwhile; then answer(ended, request, reply) opens the reply, which is
  // sent as the command's own would have been. The command's reply is not sent. Requires
  // the session lock.
  typedef std::function<void(bool ended, drel::I_PacketRcv* request, drel::I_PacketSnd* reply)> EndAnswer;
  void AnswerOnceEnded(drel::luint32 target, EndAnswer answer) { mEndAnswer = PendingEndAnswer{target, std::move(answer)}; }

  // ---- The administration tasks' way back (LSRV_Session_Admin starts them).
  // An administration task's result for the session with this connection id, sent only
  // while that id still names the session of this reactor part (dropped otherwise). Takes
  // the server lock and then tries the session's lock without waiting, retrying while the
  // session is busy; call it with no lock held (a task's own thread).
  static void ReportTaskResult(LSRV_Server& server, drel::luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* part,
                               drel::luint32 code);
  // The restart this session asked for has succeeded: takes the session lock and ends the
  // task state. Called by the restart with no other lock held.
  void EndRestartTask();
  // The cursors kept on the server by this session's database objects of that name (the
  // name as the registry knows it), and by its current database. Require the kernel lock.
  drel::luint32 get_DatabaseCursorCount(const drel::String& name) const LSRV_REQUIRES(gKernelLock);
  drel::luint32 get_CurrentDatabaseCursorCount() const LSRV_REQUIRES(gKernelLock);

 protected:
  // How many requests of one connection a pool thread serves in a row, waiting briefly for
  // each next one, before the connection takes its turn in the reactor again, and how long
  // such a turn may last (microseconds). The time bound keeps the turns fair when requests
  // queue for the kernel lock: with many clients each request takes as long as the others
  // queued before it, and a pool thread kept by one connection for a whole count of them
  // would leave the connections that wait for a pool thread waiting for seconds. A turn
  // that reaches a bound while no other handle of the reactor is ready (nobody waits for a
  // pool thread) goes on for another count and time, up to kLongestTurnMicros: a round
  // through the reactor costs several wakes of sleeping threads, many times a request's
  // own time. The longest turn bounds how late the reactor's timers run while every pool
  // thread serves a connection of its own.
  static const int kRequestsPerTurn = 256;
  static constexpr long kTurnMicros = 1000;
  static constexpr long kLongestTurnMicros = 20000;

  // The mark a ping clears so that the following EndRequest keeps the request in progress.
  bool mEndOfRequestMark = true;

 private:
  typedef LSRV_Session_Connection::FileTransfer FileTransfer;
  // The body of a request run by RunLocked: 0, or -1 to close the connection without a
  // reply; it raises to refuse, as a command does.
  typedef std::function<int(drel::I_PacketRcv* request, drel::I_PacketSnd* reply)> LockedWork;
  // A request handed to a work pool: its locked work, the request, and where its part runs.
  struct HandedRequest {
    LockedWork work;
    std::unique_ptr<drel::PacketRcv> request;
    bool ownThreadOnly;
  };
  // The rest of a request that waits for another connection's end (DeferUntilEnded), told
  // whether it ended: 0 or -1 as handle_input, or kHandedOff.
  typedef std::function<int(bool ended)> AfterEnd;
  struct PendingEndAnswer {
    drel::luint32 target = 0;
    EndAnswer answer;
  };
  // Serves one request once all its bytes have arrived: 0 or -1 as handle_input returns, or
  // kHandedOff; *complete is false when the request is still incomplete (nothing was served).
  int ServeOneRequest(ACE_HANDLE handle, bool* complete) LSRV_REQUIRES(mSessionLock);
  // The request's command, past the ones served without the locks: its statement parameters
  // decoded with the session lock alone, a KILL CONNECTION's target ended first, its locked
  // part run (RunLocked). As ServeOneRequest.
  int ServeObjectRequest(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request) LSRV_REQUIRES(mSessionLock);
  // A statement command's request of more bytes than this (its parameters: about 10 ms of
  // decoding) is served from the long-work pool (ServeObjectRequest there).
  static const drel::luint32 kDecodeOnReactorBytes = drel::luint32(1) << 20;
  // Whether a request of code to a remote object may let the locks go (its row says so, or it
  // changes records and FlushEachDataChanges syncs each change): it runs on its own thread.
  bool MayLetLocksGo(drel::luint32 code) const;
  // The same for a request to the object objectId: the release (kReleaseCode), which every
  // kind of object answers, may let the locks go as the row of the object's kind says (a
  // database object's: its close of a database unregistered meanwhile folds the log in
  // without them); any other code as MayLetLocksGo. Requires the session lock.
  bool ObjectRequestMayLetLocksGo(drel::luint32 objectId, drel::luint32 code) const LSRV_REQUIRES(mSessionLock);
  // Whether the decoded statement of a request (null: none) is one of the server's own, whose
  // syncs let the locks go: a CREATE DATABASE's new files
  // (LSRV_Session_KernelCalls::CreateKernelDatabase), the system database's after the others
  // (LSRV_SystemSyncsAfterStatement). Needs no lock.
  static bool RunsServerStatement(const LSRV_DecodedStatement* decoded);
  // What one input event serves: the TLS handshake step, then the requests that have come,
  // up to kRequestsPerTurn, or until one is handed off. Requires the session lock; 0 or -1 as
  // handle_input, or kHandedOff (nothing of the connection may be touched then but the
  // session lock's release).
  int ServeInput(ACE_HANDLE handle) LSRV_REQUIRES(mSessionLock);
  // The end of an event or of a handed request, with the session lock: the outgoing queue
  // written, and for -1 the session's end (in steps, then as a request; a time-out's notice
  // or line first). Returns result, or kHandedOff when the end was handed to the lock-wait
  // pool (off a work pool's thread, which may not wait for the locks).
  int EndOfServing(ACE_HANDLE handle, int result) LSRV_REQUIRES(mSessionLock);
  // The part under the locks of a session's end that a time-out asked for (mTimedOut): the
  // idle notice 0x82509, or the transfer time-out's line. -1. Requires the three locks.
  int EndOfTimeOut() LSRV_REQUIRES(gKernelLock);
  // Hands the request to pool, which then runs RunLocked with it on a thread of its own,
  // finishes its reply and gives the connection back to the reactor (ServeHanded); the
  // request is moved away. False when it could not be handed (nothing changed). Requires the
  // session lock; the caller then returns kHandedOff up to the event, which ends at once.
  bool HandOff(LSRV_WorkPool& pool, ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request,
               const LockedWork& work, bool ownThreadOnly) LSRV_REQUIRES(mSessionLock);
  // The rest of a request's serving on a work pool's thread, with the session lock (as
  // ServeOneRequest returns: 0, -1 or kHandedOff).
  typedef std::function<int(std::unique_ptr<drel::PacketRcv>& request)> RequestRest;
  struct HandedRest {
    RequestRest rest;
    std::unique_ptr<drel::PacketRcv> request;
  };
  // As HandOff, with rest run on pool's thread instead of RunLocked.
  bool HandOffRest(LSRV_WorkPool& pool, ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request,
                   const RequestRest& rest) LSRV_REQUIRES(mSessionLock);
  // The handed request on its work pool's thread (or a deferred one on the thread that saw
  // what it waited for): takes the session lock, runs it (run: 0 or -1 as handle_input, or
  // kHandedOff when it was handed on), serves the requests already read behind it, ends the
  // session when it asked to, and resumes the connection's events, unless the request was
  // handed on (its mark then passes on with it). Its last touch of the session is its count
  // in mHandedOff.
  void ServeHanded(ACE_HANDLE handle, const std::function<int()>& run);
  // Pauses the connection until connection `target` has ended (at most kEndWaitSeconds),
  // with nothing waiting meanwhile (LSRV_Server::WhenConnectionEnds); then rest runs as a
  // handed request (ServeHanded) on the condition watch's thread, which waits for no lock:
  // rest hands on what needs the locks. False when no connection has that id or nothing can
  // wait (nothing changed: rest is the caller's to run now). Requires the session lock; on
  // true the caller returns kHandedOff up to the event.
  bool DeferUntilEnded(ACE_HANDLE handle, drel::luint32 target, AfterEnd rest);
  // An administrator's statement command (its parameters decoded: decoded) whose text is
  // KILL CONNECTION of another connection that exists: that connection is ended at once (its statement interrupted), and
  // the request runs as any other once the connection's session has ended, its statement
  // then answering as for a connection it ended itself. kNotAKill when request is none (it
  // runs as usual); else as ServeOneRequest. Requires the session lock.
  static const int kNotAKill = -2;
  int KillFirst(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request, const LockedWork& work,
                const LSRV_DecodedStatement* decoded) LSRV_REQUIRES(mSessionLock);
  // A task command's reply that waits for a connection's end (AnswerOnceEnded), deferred or
  // sent now; as ServeOneRequest. Requires the session lock.
  int AnswerWhenEnded(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request) LSRV_REQUIRES(mSessionLock);
  // Runs work's locked part on the server's combiner (LSRV_Combiner: on this thread or on
  // the one that holds the server and kernel locks for the queue), then sends the reply (or
  // starts the file transfer work began) with the session lock alone; a setting the part
  // changed is written into the configuration file before that, with the locks let go
  // (LSRV_Server::WriteSettingsFile). Failures as the request loop answers them. request may be moved into a receiving transfer.
  // ownThreadOnly: work may let the locks go (RunWithoutGlobalLocks), so its part runs on
  // this thread. Requires the session lock and neither of the others; returns 0 or -1 as
  // handle_input.
  int RunLocked(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request, const LockedWork& work,
                bool ownThreadOnly = false) LSRV_REQUIRES(mSessionLock);
  // The locked part of RunLocked, on whichever thread holds the locks: sets the acting
  // client, runs work with reply, commits, and answers a failure (its error reply or notice
  // queued in the outbox). *answered: reply is complete and is to be sent. 0 or -1 as
  // handle_input. Requires the server and kernel locks; the session's thread waits for it.
  int RunLockedPart(std::unique_ptr<drel::PacketRcv>& request, const LockedWork& work, drel::PacketSnd& reply,
                    bool* answered);
  // Takes the session lock when it is free and no request of the session is handed to a
  // work pool (true), never waits for it (false). For the timer's hooks and the tasks'
  // reports, which leave a busy session alone.
  bool TryLockBetweenRequests() LSRV_TRY_ACQUIRE(true, mSessionLock);
  // A packet of the file transfer under way (a chunk received, or the acknowledgement of
  // one sent). Requires the session lock.
  int ContinueTransfer(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& packet) LSRV_REQUIRES(mSessionLock);
  // The next chunk of the file being sent, queued. Requires the session lock.
  void SendNextChunk() LSRV_REQUIRES(mSessionLock);
  // Takes what the socket has of the next request into the connection, without waiting; true
  // when it is complete. Raises xConnectionError for a refused header, xStreamError when the
  // connection failed.
  bool GatherRequest(ACE_HANDLE handle);
  // Whether target works on the system database (an object of the database "master", or an
  // SQL connection with no active database, which runs an administrator's statements
  // there): its replies may carry the users' password digests, so their trace lines show
  // each parameter's kind and length only. Requires the kernel lock.
  bool ServesSystemDatabase(LSRV_Remote_Cmd_Target* target) const LSRV_REQUIRES(gKernelLock);
  // Writes what the outbox holds (replies made under the server or kernel lock, each
  // compressed now when it is over 1024 bytes) and empties it; a write that fails is
  // dropped (the peer is gone). Requires the session lock and neither the server nor the
  // kernel lock.
  void FlushOutbox() LSRV_REQUIRES(mSessionLock);
  // Requires the kernel lock (the login state's last error and the converter are the
  // locked part's while it runs).
  void SendReplyPacket(drel::luint32 methodCode, drel::luint32 code, const drel::String& text, bool withText)
      LSRV_REQUIRES(gKernelLock);
  void LogError(const char* format, drel::luint32 code, const drel::String& text);
  // The parts of AnswerFailure, for a refused request (its line and error reply; raises
  // nothing) and for an error that ends the session.
  void RefuseRequest(const drel::xException& error) LSRV_REQUIRES(gKernelLock);
  int EndWithNotice(const LSRV_SessionEndError& end) LSRV_REQUIRES(gKernelLock);
  int OnUnknownException() LSRV_REQUIRES(gKernelLock);
  // Turns what a session command left (OmitReply, CloseAfterCommand) into ProcessRequest's
  // result and forgets it.
  int TakeCommandEnd();

  LSRV_Server* mOwner;
  // Held by the thread that serves the session's request: the pool thread of its input event,
  // or, for a request handed to a work pool, that pool's thread from the request's start to
  // its queued reply (never across the hand-off itself: see mHandedOff).
  LSRV_Lock mSessionLock;
  // What the command that runs asked for besides its reply (0: nothing).
  int mAfterCommand = 0;
  // The time-out that ends the session at its next event (the timer's hooks set it, and
  // the end sends its notice or line). Under the session lock.
  enum class TimedOut { kNone, kIdle, kTransfer };
  TimedOut mTimedOut = TimedOut::kNone;
  // The reply a task command left to wait for a connection's end (target 0: none). Under the
  // session lock.
  PendingEndAnswer mEndAnswer;
  // Whether open registered the connection: only then is it a session whose end is told,
  // logged and counted.
  bool mOpened = false;
  // Whether EndSession has run. Under the session lock.
  bool mSessionEnded = false;
  // Requests of the session handed to a work pool and not yet done with the session: each
  // counts from HandOff, under the session lock, to its pool thread's last touch of the
  // session, after the connection's events resumed (by then the next request may have been
  // handed: two count for a moment). While one counts that is still before its resume, nothing
  // but its thread touches the connection's state (no event is dispatched, the timer's hooks
  // and the tasks' reports wait); a close waits for the count to reach 0.
  std::atomic<int> mHandedOff{0};
  // The client's login, its last error and the restart it asked for. Under the session lock.
  LSRV_Session_LoginState mLoginState;
  // The table of the session's live remote objects, its lists and its current database.
  // Under the kernel lock only.
  LSRV_Session_Objects mObjects;
  // The connection's converter, compressor and buffers.
  LSRV_Session_Connection mConnection;
  drel::luint32 mActingClientId = 0;
  // The acting-client scope of the request that runs (null between requests).
  ActingClient* mActing = nullptr;
  // The rest of the reply of the request that runs, to be written after its locked part
  // (FinishReplyWithoutLocks); set and dropped under the locks, run with the session lock.
  ReplyRest mReplyRest;
  // The statement parameters decoded for the command that runs (null between commands);
  // held by the request's work, set for its command's run under the locks.
  const LSRV_DecodedStatement* mDecodedStatement = nullptr;
  drel::luint32 mConnectionNumber;
  // The kernel's call-backs for this session's client. Called with the kernel lock held.
  LSRV_Session_KernelCalls mKernelCalls;
  // The session's own commands, then its administration and information commands. Run with
  // a request's locks (the ping and the tasks with the session lock alone).
  LSRV_Session_Commands mCommands;
  LSRV_Session_Admin mAdmin;

 protected:
  // The converter and compressor every packet of the connection uses.
  drel::I_Converter* get_Converter() const { return mConnection.converter.get(); }

 public:
  // The connection's compressor (the chunked file transfers of commands use it too).
  drel::ZipCompressor* get_Compressor() const override { return mConnection.compressor.get(); }
};
