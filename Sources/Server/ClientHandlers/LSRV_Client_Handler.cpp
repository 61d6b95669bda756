#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/LSRV_Locks.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "LNETW_FileTransfer.h"
#include "LShared/File.h"
#include "LShared/Location.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "lkernel/Kernel.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Generated/LSRV_Gen_Stub.h"
#include "ProxyObjects/LSRV_Protocol_Factory.h"
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_SystemDatabase.h"

using drel::luint32;
using drel::luint64;
using drel::String;
using drel::wire::LogEnabled;
using drel::wire::LogLine;

namespace {

// Sequence numbers of sessions, 1 for the first of the process.
std::atomic<luint32> gConnectionCounter{1};

using drel::wire::LogText;

String Hex(luint32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return String(text);
}

// An error text a client receives names no folder of the server's machine: a path under the
// application's folder (the databases, projects and logs beside it) or the temporary folder
// is named by its last component, as the client named the database or file. The kernel and
// the server name their files so already; this holds for any text that still would.
String WithoutServerFolders(const String& text) {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> found;
    const char* temp = std::getenv("TMPDIR");
    for (std::string folder : {drel::I_Disk_Location::GetAppLocation()->get_Path().ToUTF8(),
                               std::string(temp && temp[0] == '/' ? temp : "/tmp")}) {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (folder.size() > 1) found.push_back(folder + "/");
    }
    return found;
  }();
  std::string t = text.ToUTF8();
  bool changed = false;
  for (const std::string& folder : folders) {
    for (size_t at; (at = t.find(folder)) != std::string::npos;) {
      // The path runs on to a quote, a blank or the end; its last component stays.
      const size_t end = std::min(t.find_first_of("'\" \t\r\n", at), t.size());
      t.erase(at, t.rfind('/', end - 1) + 1 - at);
      changed = true;
    }
  }
  return changed ? String::FromUTF8(t) : text;
}

}  // namespace

// ---- construction and destruction

LSRV_Client_Handler::LSRV_Client_Handler(LSRV_Server* server)
    : mOwner(server),
      mConnection(kMaxPreLoginPacket),
      mConnectionNumber(gConnectionCounter.fetch_add(1)),
      mKernelCalls(*this, server, mObjects),
      mCommands(*this, server, mLoginState, mConnection, mObjects),
      mAdmin(*this, server, mLoginState, mCommands) {}

LSRV_Client_Handler::~LSRV_Client_Handler() = default;

bool LSRV_Client_Handler::NeedsLocksToEnd() {
  return mOpened || mActingClientId != 0 || mOwner->HoldsClient(get_UID(), get_ReactorPart());
}

// ---- the proxy factory

LSRV_ProxyFactory& LSRV_Client_Handler::get_ProxyFactory() { return LSRV_Protocol_Factory_2_0::Instance(); }

LSRV_Protocol_Factory_2_0* LSRV_Client_Handler::get_ProtocolFactory() {
  LSRV_Guard guard(mSessionLock);
  return mLoginState.protocolFactory;
}

// ---- lists

void LSRV_Client_Handler::CloseDatabase(LSRV_Database* database) {
  LSRV_RequireKernelLock();
  String name;
  try {
    LSRV_Database_wrap* holder = database->KernelObject();
    if (holder) name = holder->get_DatabaseName();
    for (LSRV_SqlConnection* connection : mObjects.get_SqlConnections())
      if (connection->get_OwnerDatabase() == database) connection->ActiveDatabaseClosed(database->get_Name());
    mObjects.RemoveDatabase(database);
  } catch (...) {
    // The object ends whatever its clean-up here raised; the line says it failed.
    drel::wire::LogCaughtException("the close of a database object");
    if (LogEnabled(LM_DEBUG)) LogLine(LM_DEBUG, int(get_UID()), "Closing database '%s': FAILED", LogText(name).c_str());
    return;
  }
  if (LogEnabled(LM_DEBUG)) LogLine(LM_DEBUG, int(get_UID()), "Closing database '%s': OK", LogText(name).c_str());
}

void LSRV_Client_Handler::ResetCurrentDatabase() {
  LSRV_RequireKernelLock();
  mObjects.put_Current(nullptr);
}

luint32 LSRV_Client_Handler::Insert(LSRV_Remote_Cmd_Target* object) {
  return mObjects.Insert(object, get_UID(), mOwner->get_Settings().get_MaxSessionObjects());
}

void LSRV_Client_Handler::ReleaseObjects() { mObjects.ReleaseAll(); }

void LSRV_Client_Handler::ReleaseInSteps() {
  // A batch is small enough to cost the others no more than a short request does.
  const size_t kBatch = 256;
  RequireSessionLock("a session's objects are released in steps without the session lock");
  LSRV_RequireNotHeld(mOwner->get_ServerLock(), "a session's objects are released in steps under the server lock");
  LSRV_RequireNotHeld(GetKernelMutex(), "a session's objects are released in steps under the kernel lock");
  for (bool more = true; more;) {
    LSRV_Guard serverGuard(mOwner->get_ServerLock());
    LSRV_Guard kernelGuard(GetKernelMutex());
    const ActingClient acting(*this);
    // This thread took the locks itself: the close of a database this session was the last
    // user of folds its log in with them let go (drel::CloseWithLogFolded).
    const LSRV_UnlockedSyncs unlocked(this);
    try {
      more = mObjects.ReleaseBatch(kBatch);
    } catch (...) {
      drel::wire::LogCaughtException("a step of a session's release");
      more = false;  // the close releases what is left
    }
  }
}

void LSRV_Client_Handler::Cleanup() {
  LSRV_RequireHeld(mOwner->get_ServerLock(), "a session's clean-up runs without the server lock");
  LSRV_RequireKernelLock();
  try {
    mOwner->UnregisterClient(get_UID(), get_ReactorPart());
    // Out of the map no cancel can reach it any more: its id may name the next client.
    drel::EndClientInterrupt(get_UID());
    if (mActingClientId != 0) drel::OnClientDestroy(mActingClientId);
    ReleaseObjects();
  } catch (...) {
    // The session ends whatever failed here; the remaining steps are left for this call.
    drel::wire::LogCaughtException("a session's clean-up");
  }
}

// ---- session state hooks

bool LSRV_Client_Handler::IsRestarting() {
  LSRV_Guard guard(mSessionLock);
  return mLoginState.taskState == 1;
}

void LSRV_Client_Handler::OnTaskResult(luint32 code) {
  RequireSessionLock("a task's result is sent without the session lock");
  mLoginState.taskState = 0;
  {
    LSRV_Guard kernelGuard(GetKernelMutex());
    SendNotice(code);
  }
  FlushOutbox();
}

void LSRV_Client_Handler::EndRestartTask() {
  LSRV_Guard guard(mSessionLock);
  mLoginState.taskState = 0;
}

// The session's lock is tried under the server lock on a session found there, and let go
// after the report: the analysis cannot follow a lock from the look-up that found its
// owner to its release.
void LSRV_Client_Handler::ReportTaskResult(LSRV_Server& server, luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* part,
                                           luint32 code) LSRV_NO_THREAD_SAFETY_ANALYSIS {
  // The session is found again under the server lock and its own lock is then tried, never
  // waited for (the order is session lock before server lock); holding its lock keeps it
  // from ending while the report goes out. A session busy with a request is tried again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    LSRV_Client_Handler* session = nullptr;
    {
      LSRV_Guard serverGuard(server.get_ServerLock());
      const LSRV_Server::ClientMap clients = server.get_Clients();
      const auto it = clients.find(connectionId);
      if (it == clients.end() || it->second != part) return;  // it has ended: the report is dropped
      session = dynamic_cast<LSRV_Client_Handler*>(part);
      if (!session) return;
      if (!session->TryLockBetweenRequests()) session = nullptr;
    }
    if (session) {
      session->OnTaskResult(code);
      session->mSessionLock.release();
      return;
    }
    ACE_OS::sleep(ACE_Time_Value(0, 10000));
  }
}

bool LSRV_Client_Handler::TryLockBetweenRequests() {
  if (mSessionLock.tryacquire() != 0) return false;
  // Between a handed request's event and its pool's thread the lock is free, the session not.
  if (mHandedOff.load() == 0) return true;
  mSessionLock.release();
  return false;
}

bool LSRV_Client_Handler::OnIdleTimeout() {
  // A connection whose own event runs is not idle (and must not be closed under it).
  if (get_ReactorPart()->get_InUpcall() || !TryLockBetweenRequests()) return false;
  // Tested again under the session lock: a request may have come since the timer looked.
  const bool idle = IsIdle() || get_ReactorPart()->IsLoginOverdue();
  // Its next event ends it, notice first (EndOfServing): the timer waits for no lock.
  if (idle) mTimedOut = TimedOut::kIdle;
  mSessionLock.release();
  return idle;
}

bool LSRV_Client_Handler::OnTransferTimeout() {
  if (get_ReactorPart()->get_InUpcall() || !TryLockBetweenRequests()) return false;
  const bool stalled = IsTransferStalled();
  if (stalled) mTimedOut = TimedOut::kTransfer;
  mSessionLock.release();
  return stalled;
}

int LSRV_Client_Handler::EndOfTimeOut() {
  const TimedOut cause = mTimedOut;
  mTimedOut = TimedOut::kNone;
  if (cause == TimedOut::kIdle) SendNotice(drel::kErrIdle);
  if (cause == TimedOut::kTransfer) OnNetworkError(drel::xStreamError(drel::kErrReceiveFailed));
  return -1;
}

int LSRV_Client_Handler::open(void* arg) {
  // Set before the registration: once registered, the session is no longer this thread's.
  mOpened = true;
  const int result = OpenConnection(arg);
  if (result == -1) mOpened = false;
  return result;
}

// ---- the request loop

int LSRV_Client_Handler::handle_input(ACE_HANDLE handle) {
  L_TP_Reactor_ClientHandler_Ex::Upcall upcall(*get_ReactorPart());
  int result = 0;
  {
    LSRV_Guard sessionGuard(mSessionLock);
    // A cancelled connection ends at its first event, whatever waits on its socket.
    result = get_ReactorPart()->get_IsCancelled() ? -1 : ServeInput(handle);
    if (result == kHandedOff) {
      // The request is its work pool's now, with the connection's state, its return to the
      // reactor and this event's mark: the session lock's release is the last touch here.
      // The handler stays suspended in the reactor (no event of it is dispatched, a ready
      // bit left from an earlier select included) until the request's end resumes it.
      upcall.PassOn();
      return 0;
    }
    result = EndOfServing(handle, result);
    if (result == kHandedOff) {
      // The session's end waits for the locks on the lock-wait pool, as a handed request.
      upcall.PassOn();
      return 0;
    }
  }
  if (result != -1) {
    UpdateWriteInterest();
    ResumeEvents();
  }
  return result;
}

int LSRV_Client_Handler::EndOfServing(ACE_HANDLE handle, int result) {
  FlushQueued();
  // The close that follows runs with the reactor's token held, which holds every pool
  // thread: what a session kept goes here first, in steps, and then the rest of its end, as
  // a request, so that the close finds nothing left for the locks. Both wait for the locks:
  // off a work pool's thread the end is handed to the lock-wait pool (the notice or log
  // line of a time-out that ends the session first, under the locks), and the connection
  // waits paused until it has ended.
  if (result == -1 && !mSessionEnded) {
    const LockedWork timedOut = [this](drel::I_PacketRcv*, drel::I_PacketSnd*) {
      LSRV_RequireKernelLock();
      return EndOfTimeOut();
    };
    std::unique_ptr<drel::PacketRcv> none;
    if (!LSRV_WorkPool::OnWorkPoolThread() && HandOff(mOwner->get_LockWaitPool(), handle, none, timedOut, false))
      return kHandedOff;
    if (mTimedOut != TimedOut::kNone) RunLocked(handle, none, timedOut);
    ReleaseInSteps();
    EndSession(false, true);
  }
  return result;
}

int LSRV_Client_Handler::handle_output(ACE_HANDLE) {
  L_TP_Reactor_ClientHandler_Ex::Upcall upcall(*get_ReactorPart());
  {
    LSRV_Guard sessionGuard(mSessionLock);
    FlushQueued();
  }
  UpdateWriteInterest();
  ResumeEvents();
  return 0;
}

bool LSRV_Client_Handler::HandOff(LSRV_WorkPool& pool, ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request,
                                  const LockedWork& work, bool ownThreadOnly) {
  RequestRest rest;
  try {
    // The work is copied before the request moves: a copy that fails loses nothing.
    rest = [this, handle, work, ownThreadOnly](std::unique_ptr<drel::PacketRcv>& handed) {
      RequireSessionLock("a handed request runs without the session lock");
      return RunLocked(handle, handed, work, ownThreadOnly);
    };
  } catch (const std::bad_alloc&) {
    return false;
  }
  return HandOffRest(pool, handle, request, rest);
}

bool LSRV_Client_Handler::HandOffRest(LSRV_WorkPool& pool, ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request,
                                      const RequestRest& rest) {
  std::shared_ptr<HandedRest> handed;
  try {
    handed = std::make_shared<HandedRest>(HandedRest{rest, std::move(request)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  mHandedOff.fetch_add(1);
  bool posted = false;
  try {
    // The pool's thread waits for the session lock, which this event holds to its end.
    posted = pool.Post([this, handle, handed] {
      ServeHanded(handle, [this, &handed] {
        RequireSessionLock("a handed request runs without the session lock");
        const int result = handed->rest(handed->request);
        // What the request holds goes with the session lock held, as at the end of an event.
        handed->rest = nullptr;
        handed->request.reset();
        return result;
      });
    });
  } catch (const std::bad_alloc&) {
    posted = false;
  }
  if (posted) return true;
  mHandedOff.fetch_sub(1);
  request = std::move(handed->request);
  return false;
}

void LSRV_Client_Handler::ServeHanded(ACE_HANDLE handle, const std::function<int()>& run) {
  bool handedOn = false;
  {
    LSRV_Guard sessionGuard(mSessionLock);
    int result = run();
    if (result != kHandedOff) {
      FlushOutbox();
      // The requests read ahead behind it are served here: the reactor reports only what
      // waits on the socket.
      if (result == 0 && !get_ReactorPart()->get_IsCancelled() && InputReady(false)) result = ServeInput(handle);
    }
    if (result == kHandedOff) {
      // Handed on (off a thread of a work pool, only what waits for nothing is served): the
      // connection and this request's mark are that request's now.
      handedOn = true;
    } else {
      if (get_ReactorPart()->get_IsCancelled()) result = -1;
      result = EndOfServing(handle, result);
      if (result == kHandedOff) handedOn = true;
      if (result == -1) {
        // The session has ended: the connection's next event closes it, at once (its
        // receiving side is shut down). Only the reactor part's mark: the statements of the
        // connection id are no longer this session's to interrupt.
        get_ReactorPart()->L_TP_Reactor_ClientHandler_Ex::Cancel();
      }
    }
  }
  if (!handedOn) {
    UpdateWriteInterest();
    ResumeEvents();
    get_ReactorPart()->EndHandedRequest();
  }
  mHandedOff.fetch_sub(1, std::memory_order_release);
}

bool LSRV_Client_Handler::DeferUntilEnded(ACE_HANDLE handle, luint32 target, AfterEnd rest) {
  mHandedOff.fetch_add(1);
  bool waits = false;
  try {
    waits = mOwner->WhenConnectionEnds(target, kEndWaitSeconds, [this, handle, rest](bool ended) {
      ServeHanded(handle, [&rest, ended] { return rest(ended); });
    });
  } catch (const std::bad_alloc&) {
    waits = false;
  }
  if (!waits) mHandedOff.fetch_sub(1);
  return waits;
}

int LSRV_Client_Handler::KillFirst(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request, const LockedWork& work,
                                   const LSRV_DecodedStatement* decoded) {
  // Only an administrator's statements reach the server's KillConnection: the acting client
  // installs the kernel's server call-back for them alone (ActingClient::Apply), and a select
  // runs none. Whether the text is the statement is the kernel's own parser's to say.
  luint32 target = 0;
  if (!IsLoggedIn() || !IsAdministrator() || !decoded || decoded->failure || decoded->kind == LSRV_StatementKind::kSelect ||
      !drel::lsql::IsKillConnection(decoded->params.statement, &target) || target == get_UID())
    return kNotAKill;
  // The connection's end takes no lock its work holds; an id that names none runs as usual
  // and answers so.
  if (!mOwner->EndConnectionNow(target)) return kNotAKill;
  // Its statement then finds it gone and answers as it does for a connection it ended.
  LSRV_Server& server = *mOwner;
  const LockedWork afterEnd = [&server, target, work](drel::I_PacketRcv* q, drel::I_PacketSnd* reply) {
    const LSRV_Server::EndedAheadScope endedAhead(server, target);
    return work(q, reply);
  };
  std::shared_ptr<HandedRequest> handed(new HandedRequest{afterEnd, std::move(request), false});
  if (DeferUntilEnded(handle, target, [this, handle, handed](bool) {
        RequireSessionLock("a request deferred until a connection's end runs without the session lock");
        const int result = RunLocked(handle, handed->request, handed->work);
        handed->work = nullptr;
        handed->request.reset();
        return result;
      }))
    return kHandedOff;
  // It has ended already.
  request = std::move(handed->request);
  return RunLocked(handle, request, afterEnd);
}

int LSRV_Client_Handler::AnswerWhenEnded(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request) {
  const PendingEndAnswer pending = std::move(mEndAnswer);
  mEndAnswer = PendingEndAnswer();
  std::shared_ptr<drel::PacketRcv> asked(std::move(request));
  const AfterEnd answer = [this, handle, asked, pending](bool ended) -> int {
    RequireSessionLock("an answer deferred until a connection's end runs without the session lock");
    drel::PacketSnd reply(get_OStream(), mConnection.converter.get(), mConnection.compressor.get(), 0, &mConnection.packetBuffers);
    try {
      pending.answer(ended, asked.get(), &reply);
      FlushOutbox();
      reply.Send();
    } catch (const drel::xException& failed) {
      // Answered as every failure of a request is (its part under the locks, handed on).
      const drel::xException error = failed;
      std::unique_ptr<drel::PacketRcv> none;
      return RunLocked(handle, none, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
    }
    EndRequest(handle);
    return 0;
  };
  if (DeferUntilEnded(handle, pending.target, answer)) return kHandedOff;
  return answer(true);
}

int LSRV_Client_Handler::ServeInput(ACE_HANDLE handle) {
  RequireSessionLock("a session's input is served without the session lock");
  const int ready = PrepareConnection();
  if (ready == -1) LogLine(LM_DEBUG, int(get_UID()), "SSL handshake failed");
  if (ready != 1) return ready;
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point turnBegan = Clock::now();
  Clock::time_point turnEnd = turnBegan + std::chrono::microseconds(kTurnMicros);
  int turnCount = kRequestsPerTurn;
  for (int served = 1;; ++served) {
    bool complete = false;
    int result = 0;
    try {
      result = ServeOneRequest(handle, &complete);
    } catch (const std::bad_alloc&) {
      // Raised on the way to or from the locked part (its own failures are answered in it):
      // the request is answered as one whose work ran out of memory.
      std::unique_ptr<drel::PacketRcv> none;
      result = RunLocked(handle, none, [](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw std::bad_alloc(); });
    } catch (const drel::xException& failed) {
      // A reply answered without the locks (a ping's) that could not be queued: answered as
      // every failure of a request is.
      const drel::xException error = failed;
      std::unique_ptr<drel::PacketRcv> none;
      result = RunLocked(handle, none, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
    }
    if (result == kHandedOff) return kHandedOff;
    FlushOutbox();
    if (result == -1 || get_ReactorPart()->get_IsCancelled()) return -1;
    // An incomplete request waits with the session; the reactor reports its next bytes.
    if (!complete) return 0;
    // Requests sent back to back are served here, without a round through the reactor, up
    // to kRequestsPerTurn of them within kTurnMicros: then the socket's bytes wait for the
    // reactor's next round, which serves the other connections that are ready first, so
    // that a client that never pauses cannot keep a pool thread to itself. Bytes already
    // read ahead are never left behind: the reactor would not report them. A connection
    // whose replies wait in its queue is not served on before the socket has taken them.
    // The answers to a file's chunks take no global lock: they are served on past the time
    // bound, so that a file goes at its client's pace rather than one chunk a round. At a
    // bound the turn goes on while no other handle waits for the reactor (kLongestTurnMicros).
    FlushQueued();
    bool turnGoesOn = !HasQueuedOutput();
    if (turnGoesOn && (served >= turnCount || (mConnection.transfer == nullptr && Clock::now() >= turnEnd))) {
      const Clock::time_point now = Clock::now();
      turnGoesOn = now - turnBegan < std::chrono::microseconds(kLongestTurnMicros) &&
                   !get_ReactorPart()->OthersAwaitTheReactor();
      turnEnd = now + std::chrono::microseconds(kTurnMicros);
      turnCount = served + kRequestsPerTurn;
    }
    if (!InputReady(turnGoesOn)) return 0;
  }
}

LSRV_Client_Handler::ActingClient::ActingClient(LSRV_Client_Handler& session)
    : mSession(session), mOuter(session.mActing) {
  mSession.mActing = this;
  Apply();
}

void LSRV_Client_Handler::ActingClient::Apply() {
  LSRV_Client_Handler& s = mSession;
  LSRV_RequireHeld(s.mOwner->get_ServerLock(), "a client acts without the server lock");
  LSRV_RequireKernelLock();
  if (s.mActingClientId == 0) s.mActingClientId = s.get_UID();
  drel::SetClientID(s.mActingClientId);
  drel::SetStatementTimeLimit(luint32(s.get_ReactorPart()->get_ExecutionTimeout().msec()));
  drel::gpCurrentClientHandler = &s.mKernelCalls;
  drel::lsql::SetServer(s.IsAdministrator() ? s.mOwner->get_SqlServer() : nullptr);
}

LSRV_Client_Handler::ActingClient::~ActingClient() {
  mSession.mActing = mOuter;
  // Within another scope of the session (its end run from a request's part) the outer one's
  // state is back; else the kernel's state between requests.
  if (mOuter) {
    mOuter->Apply();
    return;
  }
  drel::lsql::SetServer(nullptr);
  drel::SetStatementTimeLimit(0);
  drel::SetClientID(0);
  drel::gpCurrentClientHandler = nullptr;
}

bool LSRV_Client_Handler::GatherRequest(ACE_HANDLE handle) {
  while (!mConnection.incoming.IsComplete()) {
    if (!mConnection.incoming.IsStarted()) mConnection.incoming.put_Limit(IsLoggedIn() ? drel::kMaxPacketSize : kMaxPreLoginPacket);
    luint32 room = 0;
    drel::luint8* at = mConnection.incoming.get_Room(&room);
    const luint32 got = ReadRequestBytes(at, room);
    if (got == 0) {
      // Between the packets of a file transfer the connection waits for its client too.
      put_TransferPending(mConnection.incoming.IsStarted() || mConnection.transfer != nullptr);
      return false;
    }
    // The request begins with its first bytes; until it is answered the idle check spares
    // the session.
    if (!mConnection.incoming.IsStarted()) BeginRequest(handle);
    mConnection.incoming.Commit(got);
  }
  put_TransferPending(mConnection.transfer != nullptr);
  return true;
}

bool LSRV_Client_Handler::ServesSystemDatabase(LSRV_Remote_Cmd_Target* target) const {
  LSRV_Database* owner = target->get_OwnerDatabase();
  if (!owner)
    return std::any_of(mObjects.get_SqlConnections().begin(), mObjects.get_SqlConnections().end(),
                       [target](LSRV_SqlConnection* c) { return static_cast<LSRV_Remote_Cmd_Target*>(c) == target; });
  const drel::smart_ptr<LSRV_Database_wrap> system = mOwner->get_SystemDatabase();
  LSRV_Database_wrap* holder = owner->KernelObject();
  return system && holder && holder->get_BaseDatabase() && holder->get_BaseDatabase() == system->get_BaseDatabase();
}

void LSRV_Client_Handler::FlushOutbox() {
  RequireSessionLock("a session's replies are written without the session lock");
  LSRV_RequireNotHeld(mOwner->get_ServerLock(), "a session's replies are written under the server lock");
  LSRV_RequireNotHeld(GetKernelMutex(), "a session's replies are written under the kernel lock");
  if (mConnection.outbox.empty()) return;
  try {
    drel::PacketSnd::SendPackets(get_OStream(), mConnection.outbox, mConnection.compressor.get(), &mConnection.packetBuffers);
  } catch (const drel::xException&) {
    // The peer is gone: the session goes on to its end as planned.
  } catch (const std::bad_alloc&) {
    // A reply the client waits for is lost: the connection ends (at its next input event)
    // rather than leave the client waiting for it.
    LogLine(LM_ERROR, int(get_UID()), "Client has been disconnected: the server's memory ran out for its replies");
    ::shutdown(int(get_UID()), SHUT_RDWR);
  }
  mConnection.outbox.clear();
  if (mConnection.outbox.capacity() > drel::PacketBuffers::kKeptBytes) std::vector<drel::luint8>().swap(mConnection.outbox);
}

// A chunked file transfer under way: the file, where it stands, and what follows it.
struct LSRV_Session_Connection::FileTransfer {
  ~FileTransfer() {
    try {
      if (file) file->Close();
    } catch (const drel::xException&) {
      // The transfer ends either way; a file that does not close loses nothing sent.
    }
  }
  bool sending = false;
  // Whether the request that began it has ended (its reply held back, or dropped).
  bool started = false;
  drel::smart_ptr<drel::I_File> file;
  // Sending: bytes of the file still to send, and where the next chunk starts.
  luint64 remaining = 0;
  luint64 position = 0;
  // Sending: the command's reply, as a plain packet, sent after the last chunk.
  std::vector<drel::luint8> heldReply;
  // Receiving: the bytes taken so far, the command's request and its rest.
  luint64 written = 0;
  std::unique_ptr<drel::PacketRcv> request;
  LSRV_ObjectSession::Continuation rest;
};

LSRV_Session_Connection::LSRV_Session_Connection(luint32 preLoginLimit)
    : compressor(new drel::ZipCompressor(9, 32768)), incoming(compressor.get(), preLoginLimit) {}

LSRV_Session_Connection::~LSRV_Session_Connection() = default;

void LSRV_Client_Handler::SendFile(drel::I_Location* location) {
  std::unique_ptr<FileTransfer> transfer(new FileTransfer);
  transfer->sending = true;
  transfer->file = drel::CreateFileA(location);
  transfer->file->Open();
  transfer->remaining = transfer->file->get_Length();
  mConnection.transfer = std::move(transfer);
}

void LSRV_Client_Handler::ReceiveFile(drel::I_Location* location, Continuation rest) {
  std::unique_ptr<FileTransfer> transfer(new FileTransfer);
  if (location) {
    transfer->file = drel::CreateFileA(location);
    transfer->file->Create();
  }
  transfer->rest = std::move(rest);
  mConnection.transfer = std::move(transfer);
}

void LSRV_Client_Handler::SendNextChunk() {
  RequireSessionLock("a file's chunk is sent without the session lock");
  FileTransfer& t = *mConnection.transfer;
  const luint32 c = luint32(std::min<luint64>(t.remaining, drel::kChunkSize));
  t.remaining -= c;
  drel::PacketSnd packet(get_OStream(), nullptr, mConnection.compressor.get(), drel::kChunkVersion, &mConnection.packetBuffers);
  packet.Init(0, drel::kChunkMethod, drel::kChunkVersion);
  packet.put_ULongParam(c);
  packet.put_ULLongParam(t.remaining);
  if (c > 0) {
    std::unique_ptr<drel::luint8[]> chunk(new drel::luint8[c]);
    t.file->Read(chunk.get(), t.position, c);
    packet.put_Data(chunk.get(), c);
  }
  t.position += c;
  packet.Send();
}

int LSRV_Client_Handler::ContinueTransfer(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& packet) {
  RequireSessionLock("a file transfer goes on without the session lock");
  FileTransfer& t = *mConnection.transfer;
  try {
    if (t.sending) {
      // The answer to the last chunk: on to the next, or the held reply once the client has
      // refused one or taken the last.
      if (packet->get_MethodCode() == drel::kReplyOK && t.remaining > 0) {
        SendNextChunk();
        put_TransferPending(true);
        return 0;
      }
      const std::vector<drel::luint8> reply = std::move(t.heldReply);
      mConnection.transfer.reset();
      put_TransferPending(false);
      drel::PacketSnd::SendPackets(get_OStream(), reply, mConnection.compressor.get(), &mConnection.packetBuffers);
      EndRequest(handle);
      return 0;
    }
    const luint32 c = packet->get_ULongParam();
    const luint64 remaining = packet->get_ULLongParam();
    const luint64 bound = drel::kMaxChunkedUpload;
    // Checked before anything of the chunk is written, as differences so that nothing wraps.
    if (c > bound - t.written || remaining > bound - t.written - c) throw drel::xConnectionError(drel::kErrMalformed);
    if (c > 0) {
      if (c > packet->get_BytesLeft()) throw drel::xConnectionError(drel::kErrMalformed);
      std::unique_ptr<drel::luint8[]> chunk(new drel::luint8[c]);
      packet->get_Data(chunk.get(), c);
      if (t.file) t.file->Write(chunk.get(), c);
      t.written += c;
    }
    drel::PacketSnd ack(get_OStream(), nullptr, mConnection.compressor.get(), drel::kChunkVersion, &mConnection.packetBuffers);
    ack.Init(0, drel::kReplyOK, drel::kChunkVersion);
    ack.Send();
    if (remaining > 0) {
      put_TransferPending(true);
      return 0;
    }
    if (t.file) t.file->Close();
    t.file.reset();
  } catch (const drel::xException& failed) {
    // The transfer ends with an error reply, as the command it belongs to would have ended.
    mConnection.transfer.reset();
    put_TransferPending(false);
    const drel::xException error = failed;
    return RunLocked(handle, packet, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
  }
  // The whole file is there: the rest of the command runs as a request of its own.
  const std::shared_ptr<FileTransfer> done(std::move(mConnection.transfer));
  put_TransferPending(false);
  std::unique_ptr<drel::PacketRcv> request = std::move(done->request);
  // The rest is the command's: it may let the locks go as the command may.
  const bool ownThreadOnly = MayLetLocksGo(request->get_MethodCode());
  return RunLocked(handle, request, [done](drel::I_PacketRcv* q, drel::I_PacketSnd* reply) {
    done->rest(q, reply);
    return 0;
  }, ownThreadOnly);
}

bool LSRV_Client_Handler::MayLetLocksGo(luint32 code) const {
  return LSRV_CommandMayLetLocksGo(code, mOwner->get_Settings().get_FlushEachDataChanges());
}

bool LSRV_Client_Handler::ObjectRequestMayLetLocksGo(luint32 objectId, luint32 code) const {
  if (code != kReleaseCode) return MayLetLocksGo(code);
  const LSRV_CommandPolicy* row = drel::LSRV_Gen_Database::RowPolicy(code);
  return row && row->unlocks && mObjects.IsDatabaseObject(objectId);
}

bool LSRV_Client_Handler::RunsServerStatement(const LSRV_DecodedStatement* decoded) {
  // Whether the text is the statement is the kernel's own parser's to say, whichever request
  // carries it: a selection runs a statement of the server's own too (an UNREGISTER's close).
  return decoded && !decoded->failure && drel::lsql::IsServerStatement(decoded->params.statement);
}

int LSRV_Client_Handler::ServeOneRequest(ACE_HANDLE handle, bool* complete) {
  std::unique_ptr<drel::PacketRcv> request(new drel::PacketRcv(get_IStream(), mConnection.converter.get(), mConnection.compressor.get()));
  try {
    // Only the session lock is held while the socket is read.
    if (!GatherRequest(handle)) return 0;
    *complete = true;
    request->Receive(mConnection.incoming);
  } catch (const drel::xConnectionError& malformed) {
    mConnection.transfer.reset();
    const drel::xConnectionError refused = malformed;
    return RunLocked(handle, request, [refused](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int {
      throw LSRV_SessionEndError(refused);
    });
  } catch (const drel::xException& failed) {
    // The connection failed: the session ends as at a disconnect (its line under the locks,
    // as every failure is answered).
    mConnection.transfer.reset();
    EndRequest(handle);
    const drel::xException error = failed;
    return RunLocked(handle, request, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
  } catch (const std::bad_alloc&) {
    mConnection.transfer.reset();
    // A whole packet that could not be kept or inflated was read to its end: it is refused
    // and the next one is read as usual. One whose first bytes found no memory leaves the
    // connection amid a packet, which ends the session.
    if (*complete)
      return RunLocked(handle, request, [](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw std::bad_alloc(); });
    return RunLocked(handle, request, [](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int {
      throw LSRV_SessionEndError(drel::kErrOutOfMemory, String("the packet received"));
    });
  }
  if (mConnection.transfer) return ContinueTransfer(handle, request);
  const luint32 code = request->get_MethodCode();
  const bool ownCommand = request->get_ObjectID() == get_UID();
  if (code == drel::kKeepAlive) {
    EndRequest(handle);
    return 0;
  }
  if (ownCommand && (LSRV_Session_Commands::IsPing(code) || (IsLoggedIn() && IsAdministrator()))) {
    // A ping reads nothing of the server and calls nothing of the kernel: it is answered
    // without the server and kernel locks (Ping), so pings of many sessions do not queue
    // behind each other's requests. The
    // administration tasks only start a thread of their own: served without the server and
    // kernel locks, a restart, a shutdown or a cancel reaches a server whose locks a
    // statement holds (the task then interrupts it).
    drel::PacketSnd reply(get_OStream(), mConnection.converter.get(), mConnection.compressor.get(), 0, &mConnection.packetBuffers);
    bool served = true;
    int result = 0;
    mAfterCommand = 0;
    try {
      if (LSRV_Session_Commands::IsPing(code))
        result = ProcessRequest(request.get(), &reply);
      else if ((served = mAdmin.ServeTaskCommand(code, request.get(), &reply)))
        result = TakeCommandEnd();
    } catch (const drel::xException& refused) {
      // Answered as every refusal is, under the locks.
      const drel::xException error = refused;
      return RunLocked(handle, request, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
    }
    if (served && mEndAnswer.target != 0) return AnswerWhenEnded(handle, request);
    if (served && result != 0) {
      EndRequest(handle);
      return result == -1 ? -1 : 0;
    }
    if (served) {
      FlushOutbox();
      reply.Send();
      EndRequest(handle);
      return 0;
    }
  }
  // A statement command of many values is decoded on the long-work pool, where its turn for
  // the locks then waits too: no pool thread of the reactor spends long on one client's values.
  if (!ownCommand && request->get_TotalSize() > kDecodeOnReactorBytes && !LSRV_WorkPool::OnWorkPoolThread() &&
      LSRV_Protocol_Factory_2_0::IsStatementCommand(code) &&
      HandOffRest(mOwner->get_LongWorkPool(), handle, request,
                  [this, handle](std::unique_ptr<drel::PacketRcv>& handed) {
                    RequireSessionLock("a handed request runs without the session lock");
                    return ServeObjectRequest(handle, handed);
                  }))
    return kHandedOff;
  return ServeObjectRequest(handle, request);
}

int LSRV_Client_Handler::ServeObjectRequest(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request) {
  const luint32 code = request->get_MethodCode();
  const bool ownCommand = request->get_ObjectID() == get_UID();
  // A statement command's parameters are decoded here, with the session lock alone, however
  // many values they carry: its locked part takes them (get_DecodedStatement), and they go
  // with the request's work, after the locks.
  const std::shared_ptr<const LSRV_DecodedStatement> decoded =
      ownCommand ? nullptr : LSRV_Protocol_Factory_2_0::DecodeStatement(request.get());
  // A command whose row may let the locks go on the way (a key's derivation, a report's
  // drawing, a sync; an administrator's change of the system database or of a variable, an
  // unregistration's close, a database object's release that closes its database), and a
  // statement of the server's own (a new database's files, the system database's changes,
  // reach the disk with the locks let go), has its locked part run on this thread, which may
  // wait without them.
  const bool serverStatement = RunsServerStatement(decoded.get());
  const bool ownThreadOnly = ownCommand ? LSRV_Session_Admin::MayLetLocksGo(code)
                                        : ObjectRequestMayLetLocksGo(request->get_ObjectID(), code) || serverStatement;
  const LockedWork work = [this, decoded, serverStatement](drel::I_PacketRcv* q, drel::I_PacketSnd* reply) {
    LSRV_RequireKernelLock();
    // The system database's syncs of the command (an administrator's statement or session
    // command that changed users, rights or registrations) wait until it has ended: then with
    // the locks let go, as a change's flush does, and before the reply, also when it failed.
    LSRV_SystemSyncsAfterStatement systemSyncs(
        [this](const std::function<void()>& sync) { RunWithoutGlobalLocks(sync); });
    const luint32 objectId = q->get_ObjectID();
    if (objectId != 0 && objectId == get_UID()) {
      const int result = ProcessRequest(q, reply);
      systemSyncs.Run();
      return result;
    }
    LSRV_Remote_Cmd_Target* target = objectId == 0 ? nullptr : Find(objectId);
    if (!target) throw LSRV_SessionEndError(drel::kErrUnknownObject, Hex(objectId));
    mObjects.put_Current(target->get_OwnerDatabase());
    if (ServesSystemDatabase(target)) reply->put_TraceMasked(true);
    target->RequireNotGone();
    mDecodedStatement = decoded.get();
    struct Unset {
      const LSRV_DecodedStatement*& served;
      ~Unset() { served = nullptr; }
    } unset{mDecodedStatement};
    // A statement of the server's own runs on this thread before SQLite is asked for
    // anything: the kernel's syncs it brings about (an UNREGISTER's close of the database)
    // wait with the locks let go.
    std::optional<LSRV_UnlockedSyncs> statementSyncs;
    if (serverStatement) statementSyncs.emplace(this);
    target->ExecuteCommand(q, reply);
    systemSyncs.Run();
    return 0;
  };
  // KILL CONNECTION ends its connection before it waits for the locks that connection's
  // statement may hold.
  if (!ownCommand) {
    const int killed = KillFirst(handle, request, work, decoded.get());
    if (killed != kNotAKill) return killed;
  }
  return RunLocked(handle, request, work, ownThreadOnly);
}

int LSRV_Client_Handler::RunLocked(ACE_HANDLE handle, std::unique_ptr<drel::PacketRcv>& request,
                                   const LockedWork& work, bool ownThreadOnly) {
  RequireSessionLock("a request is run without the session lock");
  // A request whose part lets the locks go goes whole to a work pool: neither the wait for its
  // turn nor the work without the locks keeps a pool thread of the reactor. Long work (a
  // row's unlocks) goes to the long-work pool; a change that only waits for its sync
  // (FlushEachDataChanges) waits for the locks on the lock-wait pool, as every request does.
  const bool reactorThread = !LSRV_WorkPool::OnWorkPoolThread();
  if (reactorThread && ownThreadOnly &&
      HandOff(LSRV_CommandIsLongWork(request->get_MethodCode()) ? mOwner->get_LongWorkPool() : mOwner->get_LockWaitPool(),
              handle, request, work, ownThreadOnly))
    return kHandedOff;
  int result = 0;
  bool answered = false;
  bool settingsUnwritten = false;
  drel::PacketSnd reply(get_OStream(), mConnection.converter.get(), mConnection.compressor.get(), 0, &mConnection.packetBuffers);
  const std::function<void()> part = [&] {
    result = RunLockedPart(request, work, reply, &answered);
    LSRV_RequireHeld(mOwner->get_ServerLock(), "a request's locked part runs without the server lock");
    settingsUnwritten = mOwner->TakeSettingsUnwritten();
  };
  LSRV_Combiner& combiner = mOwner->get_Combiner();
  // On a pool thread of the reactor the part runs only when the locks are free now; else the
  // request waits for them on the lock-wait pool (or here, when it cannot be handed).
  if (!reactorThread || ownThreadOnly || !combiner.TryRun(part)) {
    if (reactorThread && !ownThreadOnly && HandOff(mOwner->get_LockWaitPool(), handle, request, work, false))
      return kHandedOff;
    combiner.Run(part, ownThreadOnly);
  }
  // A setting the part changed reaches the configuration file before the reply, with the
  // locks let go, on a work pool's thread: the part of a command or statement that changes
  // one runs on its own thread (its row or statement says so), which a reactor's thread hands
  // to a work pool.
  if (settingsUnwritten) mOwner->WriteSettingsFile();
  if (!answered) {
    EndRequest(handle);
    return result;
  }
  if (mReplyRest) {
    // The rest of the reply, from what the request alone holds; released under the locks.
    ReplyRest rest = std::move(mReplyRest);
    mReplyRest = nullptr;
    std::exception_ptr failure;
    try {
      rest(&reply);
    } catch (...) {
      failure = std::current_exception();
    }
    mOwner->get_Combiner().RunLater([held = std::move(rest)]() mutable { held = nullptr; });
    // Answered as a failure of the command would have been, under the locks.
    if (failure)
      return RunLocked(handle, request,
                       [failure](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { std::rethrow_exception(failure); });
  }
  try {
    // The reply is complete: writing it needs only the session lock, which every other
    // writer to this connection takes too.
    FlushOutbox();
    if (mConnection.transfer && !mConnection.transfer->started) {
      // The command began a file transfer: a file to send goes first and the reply after
      // it; a file to receive comes first, and the rest of the command answers.
      mConnection.transfer->started = true;
      put_TransferPending(true);
      if (mConnection.transfer->sending) {
        reply.SendTo(mConnection.transfer->heldReply);
        SendNextChunk();
      } else {
        mConnection.transfer->request = std::move(request);
      }
      return 0;
    }
    reply.Send();
  } catch (const drel::xException& failed) {
    // The connection failed (or its queue passed its bound): answered under the locks as
    // every failure of a request is.
    const drel::xException error = failed;
    return RunLocked(handle, request, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw error; });
  } catch (const std::bad_alloc&) {
    // Nothing of the reply went out (a reply begun on the wire breaks the connection instead).
    return RunLocked(handle, request, [](drel::I_PacketRcv*, drel::I_PacketSnd*) -> int { throw std::bad_alloc(); });
  }
  EndRequest(handle);
  return 0;
}

int LSRV_Client_Handler::RunLockedPart(std::unique_ptr<drel::PacketRcv>& request, const LockedWork& work,
                                       drel::PacketSnd& reply, bool* answered) {
  LSRV_RequireHeld(mOwner->get_ServerLock(), "a request's locked part runs without the server lock");
  LSRV_RequireKernelLock();
  // Over the failure handlers too: they release objects and answer as this client.
  const ActingClient acting(*this);
  // However the part ends, the ping's copy of the current database's name follows it.
  struct NoteName {
    LSRV_Session_Objects& objects;
    ~NoteName() {
      try {
        objects.NoteCurrentName();
      } catch (...) {
        // The copy keeps the name it had; only a debug line reads it.
        drel::wire::LogCaughtException("the copy of the current database's name");
      }
    }
  } noteName{mObjects};
  try {
    const int result = work(request.get(), &reply);
    if (result != 0) {
      mConnection.transfer.reset();
      mReplyRest = nullptr;
      return result == -1 ? -1 : 0;
    }
    // What the request changed is committed before its reply can say OK.
    drel::OnRequestEnd();
    *answered = true;
    return 0;
  } catch (...) {
    mConnection.transfer.reset();
    mReplyRest = nullptr;
    // What the request did before it failed stays done (the rows a statement changed before
    // the one that failed): it is committed before the error reply, as an OK's changes are,
    // not left in the open transaction for whichever request ends next.
    try {
      drel::OnRequestEnd();
    } catch (...) {
      drel::wire::LogCaughtException("the commit of a failed request's changes");
    }
    return AnswerFailure();
  }
}

void LSRV_Client_Handler::RunWithoutGlobalLocks(const std::function<void()>& work) {
  // Other sessions' requests ran meanwhile and made themselves the acting client: this one
  // is again once the locks are back, also when work raises.
  struct ActAgain {
    LSRV_Client_Handler& session;
    ~ActAgain() {
      if (session.mActing) session.mActing->Apply();
    }
  } actAgain{*this};
  // The kernel's file extensions are the kernel lock's too: the requests served meanwhile
  // find the defaults, whatever scope of a project's extension this request is in, and
  // this request finds its own again with the locks.
  const LSRV_ExtensionScope defaults;
  mOwner->get_Combiner().LetLocksGo(work);
}

int LSRV_Client_Handler::ProcessRequest(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 code = request->get_MethodCode();
  // A ping keeps the request in progress until the next one ends: the idle check spares the
  // session meanwhile.
  if (LSRV_Session_Commands::IsPing(code)) mEndOfRequestMark = false;
  mAfterCommand = 0;
  if (mCommands.Execute(code, request, reply) || mAdmin.ExecuteServerCommand(code, request, reply) ||
      mAdmin.ExecuteDatabaseInfoCommand(code, request, reply) || mAdmin.ExecuteClientInfoCommand(code, request, reply))
    return TakeCommandEnd();
  LogLine(LM_ERROR, int(get_UID()), "ERROR: Wrong request");
  return -1;
}

// ---- replies

String LSRV_Client_Handler::GetErrorText(luint32 code, const String& p1, const String& p2, const String& p3) {
  if (code >= drel::lsql::gUserErrorRangeStart && code <= drel::lsql::gUserErrorRangeEnd) return p1;
  const drel::ErrorEntry* entry = drel::FindErrorEntry(code);
  if (!entry) entry = drel::lsql::FindErrorEntry(code);
  if (entry && drel::gpFormatErrorMessage) return drel::gpFormatErrorMessage(*entry, p1, p2, p3);
  return String();
}

void LSRV_Client_Handler::SendReplyPacket(luint32 methodCode, luint32 code, const String& text, bool withText) {
  try {
    drel::PacketSnd packet(get_OStream(), mConnection.converter.get(), mConnection.compressor.get(), mLoginState.clientVersion, &mConnection.packetBuffers);
    packet.Init(0, methodCode, mLoginState.clientVersion);
    packet.put_LongParam(drel::lint32(code));
    if (withText) {
      const std::u16string units = text.ToUTF16();
      packet.put_UCharStrParam(units.c_str(), drel::lint32(units.size()));
    }
    // Written by FlushOutbox, once the server and kernel locks are let go.
    packet.SendTo(mConnection.outbox);
  } catch (const drel::xException&) {
    // A packet that cannot be made is dropped like one that cannot be sent.
  } catch (const std::bad_alloc&) {
    // The same: nothing of it was queued.
  }
}

void LSRV_Client_Handler::SendErrorReply(luint32 code, const String& p1, const String& p2, const String& p3) {
  const String shown[] = {WithoutServerFolders(p1), WithoutServerFolders(p2), WithoutServerFolders(p3)};
  mLoginState.lastErrorCode = code;
  for (int i = 0; i < 3; ++i) mLoginState.lastErrorParams[i] = shown[i];
  SendReplyPacket(drel::kReplyError, code, GetErrorText(code, shown[0], shown[1], shown[2]), true);
}

void LSRV_Client_Handler::SendErrorReply(const drel::xException& error) {
  SendErrorReply(error.get_ErrorCode(), error.get_Param(0), error.get_Param(1), error.get_Param(2));
}

void LSRV_Client_Handler::SendNotice(luint32 code, const String& p1, const String& p2, const String& p3) {
  const String text = GetErrorText(code, WithoutServerFolders(p1), WithoutServerFolders(p2), WithoutServerFolders(p3));
  SendReplyPacket(drel::kReplyNotice, code, text, code != drel::kErrUnknownEncoding);
}

void LSRV_Client_Handler::SendNotice(const drel::xException& error) {
  SendNotice(error.get_ErrorCode(), error.get_Param(0), error.get_Param(1), error.get_Param(2));
}

void LSRV_Client_Handler::SendOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LSRV_Database* current = mObjects.get_Current();
  if (current && LogEnabled(LM_DEBUG)) {
    LSRV_Database_wrap* holder = current->KernelObject();
    const String name = holder ? holder->get_DatabaseName() : String();
    LogLine(LM_DEBUG, int(get_UID()), "Database: %s; User: %s: OK", name.isEmpty() ? "<none>" : LogText(name).c_str(),
            LogText(mLoginState.loginName).c_str());
  }
  reply->Init(current ? current->get_ProxyID() : 0, drel::kReplyOK, request->get_Version());
}

void LSRV_Client_Handler::LogError(const char* format, luint32 code, const String& text) {
  if (!LogEnabled(LM_ERROR)) return;
  LogLine(LM_ERROR, int(get_UID()), format, unsigned(code), LoggableError(code, text).c_str());
}

int LSRV_Client_Handler::TakeCommandEnd() {
  const int result = mAfterCommand;
  mAfterCommand = 0;
  return result;
}

// ---- failure handlers

int LSRV_Client_Handler::AnswerFailure() {
  try {
    throw;
  } catch (const LSRV_SessionEndError& end) {
    return EndWithNotice(end);
  } catch (const drel::xException& error) {
    if (drel::IsNetworkError(error.get_ErrorCode())) return OnNetworkError(error);
    RefuseRequest(error);
    return 0;
  } catch (const std::bad_alloc&) {
    // What the request had taken was given back as it unwound; the session goes on.
    RefuseRequest(drel::xException(drel::kErrOutOfMemory, String("this request")));
    return 0;
  } catch (...) {
    return OnUnknownException();
  }
}

void LSRV_Client_Handler::RefuseRequest(const drel::xException& error) {
  try {
    LogError("ERROR 0x%X: %s ", error.get_ErrorCode(), error.get_ErrorString());
    SendErrorReply(error);
  } catch (...) {
    drel::wire::LogCaughtException("the error reply of a request");
  }
}

int LSRV_Client_Handler::EndWithNotice(const LSRV_SessionEndError& end) {
  try {
    LogError(end.get_IsOwnCode() ? "ERROR 0x%X: %s" : "ERROR 0x%X: %s ", end.get_ErrorCode(), end.get_ErrorString());
    if (mActingClientId != 0) drel::OnClientDestroy(mActingClientId);
    mObjects.ReleaseProjects();
    SendNotice(end);
    // The other objects go in steps once the request has let the locks go (ReleaseInSteps).
  } catch (...) {
    drel::wire::LogCaughtException("the end of a session after its error");
  }
  return -1;
}

int LSRV_Client_Handler::OnNetworkError(const drel::xException& error) {
  try {
    const luint32 code = error.get_ErrorCode();
    if (code == drel::kErrReceiveFailed || code == drel::kErrSendFailed)
      LogLine(LM_ERROR, int(get_UID()), "Client has been disconnected due to the transfer timeout ");
    else
      LogLine(LM_ERROR, int(get_UID()), "Client has been suddenly disconnected ");
    mObjects.ReleaseProjects();
    // The other objects go in steps once the locks are let go (ReleaseInSteps), the end of
    // the session is counted once, by handle_close.
  } catch (...) {
    drel::wire::LogCaughtException("the end of a disconnected session");
  }
  return -1;
}

int LSRV_Client_Handler::OnUnknownException() {
  try {
    LogLine(LM_ERROR, int(get_UID()), "Unknown error!");
    drel::wire::LogCaughtException("a request");
    RefuseRequest(drel::xConnectionError(drel::kErrUnknown));
  } catch (...) {
    drel::wire::LogCaughtException("the error reply of a failed request");
  }
  return -1;
}

// ---- the end of a session

void LSRV_Client_Handler::EndSession(bool forced, bool asRequest) {
  RequireSessionLock("a session ends without the session lock");
  if (mSessionEnded) return;
  mSessionEnded = true;
  // A transfer under way ends with the session: its file is closed and a received one removed.
  mConnection.transfer.reset();
  // A connection that never became a session (refused at the limit) is in no map and holds
  // nothing of the kernel's: its end takes no lock.
  if (!NeedsLocksToEnd()) return;
  // The end takes the locks itself, and may let them go for a close's fold.
  LSRV_RequireNotHeld(mOwner->get_ServerLock(), "a session ends under the server lock");
  LSRV_RequireNotHeld(GetKernelMutex(), "a session ends under the kernel lock");
  const auto end = [&] {
    LSRV_Guard serverGuard(mOwner->get_ServerLock());
    LSRV_Guard kernelGuard(GetKernelMutex());
    const ActingClient acting(*this);
    // The close of a database this session was the last user of folds its log in with the
    // locks let go (drel::CloseWithLogFolded): as a request's part on this thread, or with the
    // locks this thread took here (a close the reactor makes itself, the stop's among them,
    // whose thread holds no other level of them).
    const LSRV_UnlockedSyncs unlocked(this);
    Cleanup();
    // A connection that was never opened (refused at the limit, or its accept or opening
    // failed) was no session: nothing to tell it, no session end to log or count.
    if (mOpened && !forced) {
      LogLine(LM_DEBUG, int(get_UID()), "Closing connection.");
    } else if (mOpened) {
      SendNotice(drel::kErrForcedClose);
      LogLine(LM_DEBUG, int(get_UID()), "Connection forcedly closed.");
    }
    if (mOpened) drel::gServerStatistics.Increment(1);
  };
  if (asRequest)
    mOwner->get_Combiner().Run(
        [&] {
          try {
            end();
          } catch (...) {
            // Nothing of the end raises; nothing raised may leave a combiner's part.
          }
        },
        true);
  else
    end();
}

int LSRV_Client_Handler::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  // Once: a second close (another removal of a handler already closing) finds nothing.
  if (!get_ReactorPart()->BeginClose()) return 0;
  // A handed request's thread has resumed the connection's events and has only its last
  // marks left to clear (nothing that waits for the reactor's token, held here).
  while (mHandedOff.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  const bool forced = (mask & 0x1FF) != ACE_Event_Handler::READ_MASK;
  {
    LSRV_Guard sessionGuard(mSessionLock);
    // A session whose last event did not end it (the reactor's own close, a greeting or an
    // opening that failed) ends on the lock-wait pool, which waits for the locks in the
    // requests' line, when this thread is not a work pool's already. At a stop that pool
    // has drained and ended: the end runs here, where nothing holds the locks any more.
    if (!mSessionEnded && NeedsLocksToEnd() && !LSRV_WorkPool::OnWorkPoolThread() && CloseOnLockWaitPool(handle, mask))
      return 0;
    EndSession(forced, false);
    // The forced-close notice goes out with the session lock alone. The server and kernel
    // locks are released before the reactor part's close: that close takes the timer's lock,
    // which the connection's checks hold while they take the kernel lock.
    FlushOutbox();
  }
  return CloseConnection(handle, mask);
}

bool LSRV_Client_Handler::CloseOnLockWaitPool(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  const bool forced = (mask & 0x1FF) != ACE_Event_Handler::READ_MASK;
  // The maker's reference, which only CloseConnection lets go, keeps the session alive until
  // the work's last step; the reactor holds the handler no more.
  try {
    return mOwner->get_LockWaitPool().Post([this, handle, mask, forced] {
      {
        LSRV_Guard sessionGuard(mSessionLock);
        ReleaseInSteps();
        EndSession(forced, true);
        FlushOutbox();
      }
      // The last touch of the session: it may be deleted here.
      CloseConnection(handle, mask);
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}
