/*
 * Serves the administration and information commands of a session. A command's code is looked up
 * in a table whose row names the handler; the handler reads its parameters in the order they were
 * sent, asks the server or its system database, then opens an OK reply and appends the results. A
 * refusal travels as an exception, so work that can be refused comes before the reply is opened.
 * Restart, shutdown and cancel are handed to a task with a thread of its own, which knows the
 * asking session only by its connection id and reactor part.
 */
#include "Server/ClientHandlers/LSRV_Session_Admin.h"

#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "Server/LSRV_Locks.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Task.h>

#include <memory>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "lkernel/Kernel.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/ClientHandlers/LSRV_Session_Commands.h"
#include "Server/ClientHandlers/LSRV_Session_LoginState.h"
#include "ServerObjects/LSRV_Server.h"

using drel::I_PacketRcv;
using drel::I_PacketSnd;
using drel::luint16;
using drel::luint32;
using drel::String;
using drel::wire::LogEnabled;
using drel::wire::LogLine;

namespace {

// A line with the session's connection id and one or two client texts.
void Line(ACE_Log_Priority priority, const char* format, luint32 uid, const String& a, const String& b = String()) {
  // The priority is tested first, so that a line nobody logs does not cost the conversion of both
  // texts. A format with a single %s leaves b unused.
  if (LogEnabled(priority))
    LogLine(priority, int(uid), format, drel::wire::LogText(a).c_str(), drel::wire::LogText(b).c_str());
}

// A text parameter in either of its two forms: a string, or a new zero-terminated UTF-16
// buffer that is freed here.
String ReadText(I_PacketRcv* request, bool utf16) {
  if (!utf16) {
    String s;
    request->get_StringParam(s);
    return s;
  }
  // The buffer is an array owned by the caller, hence the array form of unique_ptr. A null buffer
  // gives an empty string.
  std::unique_ptr<drel::UChar[]> units(request->get_NewUCharStr());
  return units ? String(units.get()) : String();
}

void OpenOk(I_PacketRcv* request, I_PacketSnd* reply) {
  drel::InitOkReply(request, reply);
}

// ---- Administration tasks ----

class LSRV_Async_Task : public ACE_Task<ACE_NULL_SYNCH> {
 public:
  // The asking session, known by its connection id and its reactor part.
  LSRV_Async_Task(LSRV_Server& server, LSRV_Client_Handler& session)
      : ACE_Task<ACE_NULL_SYNCH>(&LSRV_Server::get_TaskThreads()),
        mServer(server),
        mConnectionId(session.get_UID()),
        mPart(session.get_ReactorPart()) {}
  // Starts the one thread of the task: 0, or -1 when it could not be started.
  int open(void* = nullptr) override { return activate(THR_NEW_LWP | THR_JOINABLE, 1); }
  // ACE calls it when svc has returned: the task ends itself.
  int close(u_long = 0) override {
    // The task must have been made with new. Once open has returned 0 its thread owns it and this
    // line ends it; after a failed open no thread exists, close is not called, and the command
    // that made the task deletes it.
    delete this;
    return 0;
  }

 protected:
  // The result is addressed by connection id and reactor part, not through a session reference,
  // because the asking session may have ended by the time the task has something to report.
  void Report(luint32 code) { LSRV_Client_Handler::ReportTaskResult(mServer, mConnectionId, mPart, code); }

  LSRV_Server& mServer;
  // Both are taken from the session in the constructor, on the asking thread, while the session
  // certainly exists; the task's thread never goes back to the session object for them.
  const luint32 mConnectionId;
  L_TP_Reactor_ClientHandler_Ex* const mPart;
};

// Runs the restart outside the asking request, which could not wait for it: the restart needs the
// server lock. The id and the reactor part tell the server which connection to carry across.
class LSRV_Restart_Task : public LSRV_Async_Task {
 public:
  using LSRV_Async_Task::LSRV_Async_Task;
  int svc() override {
    mServer.ApplyLogSettings();
    // A statement that never ends holds the server lock the restart takes: it is
    // interrupted first (the restart's kernel start ends the interrupt).
    if (mServer.get_State() == kStateRunning) drel::InterruptStatements();
    // The asking session outlives the restart: the server takes it out of the reactor
    // without a close, and back in once the server runs again. The restart waits for the
    // server lock, which the request that asked holds until it has ended. No lock is held
    // here while the server calls the reactor.
    mServer.RestartKeeping(mConnectionId, mPart);
    return 0;
  }
};

// Stops the server from a thread of its own. Unlike the restart it keeps no connection, and a stop
// that fails is reported to the asking session if it can still be found.
class LSRV_Shutdown_Task : public LSRV_Async_Task {
 public:
  using LSRV_Async_Task::LSRV_Async_Task;
  int svc() override {
    // The pause gives the request that started the task a second to finish and its connection time
    // to close. It is a delay only: nothing here waits for either to have happened.
    ACE_OS::sleep(1);
    mServer.ApplyLogSettings();
    // As the restart's: the statements end before the stop waits for the server lock.
    if (mServer.get_State() == kStateRunning) drel::InterruptStatements();
    try {
      // A stop can fail in two ways, both reported as a code: -1 with the reason in this thread's
      // last error, read before another call can replace it, or an exception carrying its own
      // code.
      if (mServer.Stop() == -1) Report(luint32(ACE_OS::last_error()));
    } catch (const drel::xException& e) {
      Report(e.get_ErrorCode());
    }
    return 0;
  }
};

// Cancels one connection on a separate thread. CancelConnection, the command, does not read the
// outcome from here: it waits for the target to leave the client map, while a failure reaches the
// asking session through Report.
class LSRV_Cancel_Client_Task : public LSRV_Async_Task {
 public:
  LSRV_Cancel_Client_Task(LSRV_Server& server, LSRV_Client_Handler& session, luint32 target)
      : LSRV_Async_Task(server, session), mTarget(target) {}
  int svc() override {
    // The cancel needs no lock the connection's work holds.
    try {
      if (mServer.CancelConnection(mTarget) != 0) {
        // Kept in a local before Report runs, since the calls Report makes could overwrite the
        // thread's last error; the same value is then the thread's exit status.
        const int error = ACE_OS::last_error();
        Report(luint32(error));
        return error;
      }
    } catch (const drel::xException& e) {
      Report(e.get_ErrorCode());
    }
    return 0;
  }

 private:
  const luint32 mTarget;
};

// Runs work; a refusal is logged with the command's FAILED line and passed on, for the
// request loop's error reply (the request ends, the connection stays).
template <class F>
void Guarded(luint32 uid, const char* failed, const String& name, F work, const String& value = String()) {
  // The work is a callable so that each command states only its server call. Other exceptions than
  // drel::xException, such as std::bad_alloc, pass through without the FAILED line.
  try {
    work();
  } catch (const drel::xException&) {
    Line(LM_ERROR, failed, uid, name, value);
    throw;
  }
}

// The restart's and the shutdown's parameters, read and not used.
void SkipTaskParams(I_PacketRcv* request) {
  // A short comes first, then an unsigned long. Both restart and shutdown send this pair, so the
  // two commands share the reading.
  request->get_ShortParam();
  request->get_ULongParam();
}

// The server's client map, for a command that runs in a request's locked part: the server
// lock it holds keeps the sessions found there from ending.
LSRV_Server::ClientMap ClientsOf(LSRV_Server& server) {
  // The map is returned by value, so a loop over it is not disturbed by later changes of the
  // server's own map. The session pointers in the copy are another matter: they hold only as long
  // as the server lock does, and must not be kept past the request.
  LSRV_RequireHeld(server.get_ServerLock(), "an information command reads the client map without the server lock");
  return server.get_Clients();
}

}  // namespace

// The commands that take texts come in two forms each: the texts as strings (<false>), and
// as UTF-16 strings (<true>).
const LSRV_Session_Admin::AdminCommand LSRV_Session_Admin::kAdminCommands[] = {
    {0xE7348DEE, &LSRV_Session_Admin::Register<false, Entry::kDatabase>, AdminCheck::kUnlocks},
    {0x8F0BD4C2, &LSRV_Session_Admin::Register<true, Entry::kDatabase>, AdminCheck::kUnlocks},
    {0x0D6FF79A, &LSRV_Session_Admin::Unregister<false, Entry::kDatabase>, AdminCheck::kUnlocks},
    {0x7390B019, &LSRV_Session_Admin::Unregister<true, Entry::kDatabase>, AdminCheck::kUnlocks},
    {0x63A40F6F, &LSRV_Session_Admin::Register<false, Entry::kProject>, AdminCheck::kUnlocks},
    {0x467FFB24, &LSRV_Session_Admin::Register<true, Entry::kProject>, AdminCheck::kUnlocks},
    {0x178E9A9E, &LSRV_Session_Admin::Unregister<false, Entry::kProject>, AdminCheck::kUnlocks},
    {0xB84AD4FB, &LSRV_Session_Admin::Unregister<true, Entry::kProject>, AdminCheck::kUnlocks},
    {0xB2AE86D4, &LSRV_Session_Admin::UpdateVariable<false>, AdminCheck::kUnlocks},
    {0xBA693C24, &LSRV_Session_Admin::UpdateVariable<true>, AdminCheck::kUnlocks},
    {0x51D95FF8, &LSRV_Session_Admin::AddUser<false>, AdminCheck::kUnlocks},
    {0xC1BC438D, &LSRV_Session_Admin::AddUser<true>, AdminCheck::kUnlocks},
    {0xEAD2A9BD, &LSRV_Session_Admin::RemoveUser<false>, AdminCheck::kUnlocks},
    {0xDD09E4AC, &LSRV_Session_Admin::RemoveUser<true>, AdminCheck::kUnlocks},
    {0xEA1702AA, &LSRV_Session_Admin::ChangePassword<false>, AdminCheck::kUnlocks},
    {0x787F9B0C, &LSRV_Session_Admin::ChangePassword<true>, AdminCheck::kUnlocks},
    {0x73E9BE07, &LSRV_Session_Admin::RestartServer, AdminCheck::kTask},
    {0x342C265F, &LSRV_Session_Admin::ShutdownServer, AdminCheck::kTask},
    {0x05ADEC9B, &LSRV_Session_Admin::CancelConnection, AdminCheck::kTask},
};

// These rows carry no check, as they are open to sessions without administrator rights.
// ExecuteServerCommand searches this table before kAdminCommands, so a code present in both would
// run as an information command and skip the administrator check; keep the codes distinct.
const LSRV_Session_Admin::InfoCommand LSRV_Session_Admin::kServerInfoCommands[] = {
    {0xA7A66153, &LSRV_Session_Admin::GetVersion},
    {0x680991C5, &LSRV_Session_Admin::GetConnectionCount},
    {0x8083F904, &LSRV_Session_Admin::GetDatabaseCount},
    {0x6B21595A, &LSRV_Session_Admin::GetDatabaseInfoByIndex},
    {0x11CF1A97, &LSRV_Session_Admin::GetDatabaseInfoByName},
    {0xE7705B11, &LSRV_Session_Admin::GetUserCount},
    {0x46FCA8F4, &LSRV_Session_Admin::GetUserEntry},
    {0xD2F69EDA, &LSRV_Session_Admin::GetVariable<false>},
    {0x16A75557, &LSRV_Session_Admin::GetVariable<true>},
};

// Each of these commands reads a database name first, as a plain string; there are no UTF-16 forms
// here.
const LSRV_Session_Admin::InfoCommand LSRV_Session_Admin::kDatabaseInfoCommands[] = {
    {0x1491D445, &LSRV_Session_Admin::GetDatabaseClientCount},
    {0x30D7FBFF, &LSRV_Session_Admin::GetDatabaseCursorCount},
    {0x5AF551E3, &LSRV_Session_Admin::GetDatabaseClientInfo},
    {0xEBF318CF, &LSRV_Session_Admin::GetDatabasePath},
};

// Each of these commands starts with the connection id of the session asked about, the value
// GetDatabaseClientInfo hands out. OtherSession turns it back into a session.
const LSRV_Session_Admin::InfoCommand LSRV_Session_Admin::kClientInfoCommands[] = {
    {0xBC2F1827, &LSRV_Session_Admin::GetClientAddress},
    {0x391CFD73, &LSRV_Session_Admin::GetClientPort},
    {0xC51CDA74, &LSRV_Session_Admin::GetClientCursorCount},
    {0x71D04CF4, &LSRV_Session_Admin::GetClientLastActivityTime},
    {0xD467A14C, &LSRV_Session_Admin::GetClientLoginTime},
    {0x1BAB95C7, &LSRV_Session_Admin::GetClientLogin},
};

// The object borrows all four and owns none of them, so the session, its login state and its
// command object have to outlive it.
LSRV_Session_Admin::LSRV_Session_Admin(LSRV_Client_Handler& session, LSRV_Server* server,
                                       LSRV_Session_LoginState& loginState, LSRV_Session_Commands& commands)
    : mSession(session), mServer(server), mLoginState(loginState), mCommands(commands) {}

// ---- the dispatchers

namespace {

// The server and kernel locks of the request's locked part, asserted on server: also inside
// a command's lambda, where the analysis does not see the dispatcher's assertion.
void RequireLockedPart(LSRV_Server* server) LSRV_ASSERT_CAPABILITY(gKernelLock)
    LSRV_ASSERT_CAPABILITY(server->get_ServerLock()) {
  LSRV_RequireHeld(server->get_ServerLock(), "an administration or information command runs without the server lock");
  LSRV_RequireKernelLock();
}

}  // namespace

void LSRV_Session_Admin::RequireRequestLocks() const { RequireLockedPart(mServer); }

// Returns false for a code found in neither table, with nothing read from the request, so that the
// caller can still offer it elsewhere. True means the handler has run; a refusal leaves as an
// exception instead.
bool LSRV_Session_Admin::ExecuteServerCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  RequireRequestLocks();
  if (const InfoCommand* row = FindOwnCommand(kServerInfoCommands, code)) {
    (this->*row->run)(request, reply);
    return true;
  }
  const AdminCommand* row = FindOwnCommand(kAdminCommands, code);
  if (!row) return false;
  // Tested after the lookup, so that an unknown code answers false to everyone, and before the
  // handler, so that a session without the right changes nothing and none of its parameters are
  // read.
  if (!mLoginState.IsAdministrator()) throw drel::xConnectionError(drel::kErrNotAllowed);
  (this->*row->run)(request, reply);
  return true;
}

// Decides from the table alone, without looking at the session's rights. Register's 0x8F0BD4C2
// gives true; the restart's 0x73E9BE07 gives false for its kTask row, and GetVersion's 0xA7A66153
// gives false because kAdminCommands does not hold it.
bool LSRV_Session_Admin::MayLetLocksGo(luint32 code) {
  const AdminCommand* row = FindOwnCommand(kAdminCommands, code);
  return row && row->check == AdminCheck::kUnlocks;
}

// The way for restart, shutdown and cancel to run under the session lock alone, without the server
// and kernel locks that ExecuteServerCommand demands.
bool LSRV_Session_Admin::ServeTaskCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  mSession.RequireSessionLock("a task's command is served without the session lock");
  const AdminCommand* row = FindOwnCommand(kAdminCommands, code);
  // A session that is no administrator gets false here, not an error: the refusal is
  // ExecuteServerCommand's to raise when the same code is passed to it.
  if (!row || !mLoginState.IsAdministrator() || row->check != AdminCheck::kTask) return false;
  (this->*row->run)(request, reply);
  return true;
}

bool LSRV_Session_Admin::ExecuteDatabaseInfoCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  const InfoCommand* row = FindOwnCommand(kDatabaseInfoCommands, code);
  if (!row) return false;
  // The locks are demanded only once the code is known to be in this table, so a code that belongs
  // elsewhere may be tried here without them. The other two Execute functions demand them before
  // the lookup.
  RequireRequestLocks();
  (this->*row->run)(request, reply);
  return true;
}

bool LSRV_Session_Admin::ExecuteClientInfoCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  RequireRequestLocks();
  const InfoCommand* row = FindOwnCommand(kClientInfoCommands, code);
  // Nothing has been read from the request yet, so it is still whole for whoever tries the code
  // next.
  if (!row) return false;
  (this->*row->run)(request, reply);
  return true;
}

// ---- the administration commands

template <bool kUtf16, LSRV_Session_Admin::Entry kEntry>
void LSRV_Session_Admin::Register(I_PacketRcv* request, I_PacketSnd* reply) {
  // Fixed at compile time by the template argument: it picks the log texts and tells the server
  // whether the entry is a project or a database. Both kinds share all the rest.
  const bool project = kEntry == Entry::kProject;
  // The name is lowered, so 'Sales' and 'sales' are one entry, while the path below stays as sent.
  // The two reads are separate statements because C++ does not fix the order in which the
  // arguments of one call are evaluated, and the name has to be read first.
  const String name = ReadText(request, kUtf16).toLower();
  const String path = ReadText(request, kUtf16);
  Guarded(mSession.get_UID(), project ? "Registering project '%s': FAILED" : "Registering database '%s': FAILED", name,
          [&] {
            RequireLockedPart(mServer);
            mServer->RegisterDatabase(name, path, project);
          });
  // Reached only when the registration went through: Guarded has logged and rethrown otherwise.
  Line(LM_NOTICE, project ? "Registering project '%s': OK" : "Registering database '%s': OK", mSession.get_UID(), name);
  OpenOk(request, reply);
}

template <bool kUtf16, LSRV_Session_Admin::Entry kEntry>
void LSRV_Session_Admin::Unregister(I_PacketRcv* request, I_PacketSnd* reply) {
  const bool project = kEntry == Entry::kProject;
  const String name = ReadText(request, kUtf16).toLower();
  // The close of a database nobody else uses folds its log in with the locks let go (its
  // row: AdminCheck::kUnlocks).
  const LSRV_UnlockedSyncs unlocked(&mSession);
  // Stays false when the entry is removed from the master while other clients keep the database
  // open. That is still a success: the client gets an OK reply and reads the difference from the
  // boolean after it.
  bool closed = false;
  Guarded(mSession.get_UID(), project ? "Unregistering project '%s': FAILED" : "Unregistering database '%s': FAILED",
          name, [&] {
            RequireLockedPart(mServer);
            closed = mServer->UnregisterDatabase(name, false);
          });
  if (closed) {
    // Needed only after a real close, which may concern the database this session has current; one
    // that stays open for its clients leaves the session's current database usable.
    mSession.get_KernelCalls().ValidateCurrentDatabase();
    Line(LM_NOTICE, project ? "Unregistering project '%s': OK" : "Unregistering database '%s': OK", mSession.get_UID(),
         name);
  } else {
    Line(LM_WARNING,
         project ? "WARNING: Unregistering project '%s': OK (Project entry has been removed "
                   "from the 'master', but it is still opened because there are connected clients...)"
                 : "WARNING: Unregistering database '%s': OK (Database entry has been removed "
                   "from the 'master', but it is still opened because there are connected clients...)",
         mSession.get_UID(), name);
  }
  OpenOk(request, reply);
  reply->put_BoolParam(closed);
}

template <bool kUtf16>
void LSRV_Session_Admin::UpdateVariable(I_PacketRcv* request, I_PacketSnd* reply) {
  // Only the name is changed, to upper case: 'MaxCache' and 'MAXCACHE' reach the server alike. The
  // value is passed on exactly as sent.
  const String name = ReadText(request, kUtf16).toUpper();
  const String value = ReadText(request, kUtf16);
  const luint32 uid = mSession.get_UID();
  int r = -1;
  Guarded(
      uid, "Update '%s' variable: [%s]: FAILED", name,
      [&] {
        RequireLockedPart(mServer);
        r = mServer->SetVariable(name, value);
      },
      value);
  // The result 0 means the variable has its new value now and 1 that the update is scheduled for
  // later. Any other result gets no log line, but it is sent to the client in the OK reply like
  // these two.
  if (r == 0) Line(LM_NOTICE, "Update '%s' variable: [%s]: OK", uid, name, value);
  if (r == 1) Line(LM_NOTICE, "Variable '%s' scheduled for update: [%s]: OK", uid, name, value);
  OpenOk(request, reply);
  reply->put_LongParam(r);
}

// The user commands log their OK lines at error priority, as the administrators' audit trail.
template <bool kUtf16>
void LSRV_Session_Admin::AddUser(I_PacketRcv* request, I_PacketSnd* reply) {
  // Unlike a database name, a user name keeps its letter case here. Name, password digest and
  // administrator flag are read in this order, and ReadPasswordDigest takes its part from the same
  // request, so the three lines cannot be swapped.
  const String name = ReadText(request, kUtf16);
  const String digest = mCommands.ReadPasswordDigest(request);
  const bool administrator = request->get_BoolParam();
  Guarded(mSession.get_UID(), "Adding user '%s': FAILED", name, [&] {
    RequireLockedPart(mServer);
    mServer->AddUser(name, digest, administrator);
  });
  // The lines of this command carry the name alone; neither the digest nor the administrator flag
  // is written to the log.
  Line(LM_ERROR, "Adding user '%s': OK", mSession.get_UID(), name);
  OpenOk(request, reply);
}

template <bool kUtf16>
void LSRV_Session_Admin::RemoveUser(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, kUtf16);
  Guarded(mSession.get_UID(), "Removing user '%s': FAILED", name, [&] {
    RequireLockedPart(mServer);
    // The login name of the asking administrator goes along with the name to drop, so that the
    // server knows who asks as well as who is to go.
    mServer->DropUser(name, mLoginState.loginName);
  });
  Line(LM_ERROR, "Removing user '%s': OK", mSession.get_UID(), name);
  OpenOk(request, reply);
}

template <bool kUtf16>
void LSRV_Session_Admin::ChangePassword(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, kUtf16);
  const String digest = mCommands.ReadPasswordDigest(request);
  // This handler compares no old password: the right to change another user's rests on the
  // administrator check the dispatcher made before calling it.
  Guarded(mSession.get_UID(), "Changing password for user '%s': FAILED", name, [&] {
    RequireLockedPart(mServer);
    mServer->ChangePassword(name, digest);
  });
  Line(LM_ERROR, "Changing password for user '%s': OK", mSession.get_UID(), name);
  OpenOk(request, reply);
}

void LSRV_Session_Admin::RestartServer(I_PacketRcv* request, I_PacketSnd*) {
  SkipTaskParams(request);
  LSRV_Async_Task* task = new LSRV_Restart_Task(*mServer, mSession);
  const bool started = task->open() == 0;
  bool resumeFailed = false;
  if (started) {
    // Set only when the task's thread was started; a task that could not start leaves the
    // session's state as it was.
    mLoginState.taskState = 1;
    resumeFailed = task->resume() == -1;
  } else {
    delete task;
  }
  // The task's thread takes the server lock; the asking session gives it a moment first.
  if (!(started && resumeFailed)) ACE_OS::sleep(1);
  // A restart is not answered by this request, which is why the reply parameter has no name.
  mSession.OmitReply();
}

void LSRV_Session_Admin::ShutdownServer(I_PacketRcv* request, I_PacketSnd*) {
  SkipTaskParams(request);
  LSRV_Async_Task* task = new LSRV_Shutdown_Task(*mServer, mSession);
  if (task->open() != 0) delete task;
  // The connection ends after the command without a reply having been filled in here, whether or
  // not the task could be started.
  mSession.CloseAfterCommand();
}

void LSRV_Session_Admin::CancelConnection(I_PacketRcv* request, I_PacketSnd* reply) {
  // The target is named by its connection id, the key of the server's client map. It may be the
  // asking session's own id, which is handled separately below.
  const luint32 id = request->get_ULongParam();
  LSRV_Async_Task* task = new LSRV_Cancel_Client_Task(*mServer, mSession, id);
  const bool started = task->open() == 0;
  if (!started) delete task;
  LogLine(LM_ERROR, int(mSession.get_UID()), "Connection '%d' terminated : OK", int(id));
  // The answer says the connection's work has ended: it comes once the connection's session
  // has left the client map (its statement interrupted, its request answered), which the
  // interrupt makes a matter of a second; the wait is bounded all the same, and nothing
  // waits meanwhile (the session's connection is paused until the answer is queued). The
  // session's own connection ends after this answer.
  if (!started || id == mSession.get_UID()) {
    OpenOk(request, reply);
    return;
  }
  // Copied into a local because the callback runs after this function has returned. For the same
  // reason it captures by value and uses the request and reply handed to it, not this function's
  // parameters.
  const luint32 uid = mSession.get_UID();
  mSession.AnswerOnceEnded(id, [uid, id](bool ended, I_PacketRcv* asked, I_PacketSnd* answer) {
    if (!ended)
      LogLine(LM_WARNING, int(uid), "Connection '%d' had not ended %d seconds after its cancel", int(id),
              int(LSRV_Client_Handler::kEndWaitSeconds));
    // The client gets OK in both cases; a target that outlasted the wait shows only in the warning
    // above.
    OpenOk(asked, answer);
  });
}

// ---- I_Server, open to every logged-in session

void LSRV_Session_Admin::Notice(const char* line) const { LogLine(LM_NOTICE, int(mSession.get_UID()), "%s", line); }

// Usable only while the system database is open. The information commands below query its
// sysdatabase and sysuser tables through it.
drel::lsql::I_SqlDatabase& LSRV_Session_Admin::Master() const {
  return *mServer->get_SystemDatabase()->get_SqlDatabase();
}

void LSRV_Session_Admin::GetVersion(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_Version.");
  OpenOk(request, reply);
  reply->put_StringParam(String(LSRV_Server::VersionText()));
}

void LSRV_Session_Admin::GetConnectionCount(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_ConnectionCount.");
  const luint32 n = luint32(ClientsOf(*mServer).size());
  OpenOk(request, reply);
  reply->put_ULongParam(n);
}

void LSRV_Session_Admin::GetDatabaseCount(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_DatabaseCount.");
  RequireRequestLocks();
  const luint16 n = mServer->get_RegisteredDatabaseCount();
  OpenOk(request, reply);
  reply->put_UShortParam(n);
}

void LSRV_Session_Admin::GetDatabaseInfoByIndex(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_DatabaseInfo.");
  RequireRequestLocks();
  // An empty name stands for an index without an entry. The reply is then a lone false with no
  // string after it, so a client has to read the boolean before it expects a name.
  const String name = mServer->get_RegisteredDatabaseName(luint16(request->get_ULongParam()));
  OpenOk(request, reply);
  reply->put_BoolParam(!name.isEmpty());
  if (!name.isEmpty()) reply->put_StringParam(name);
}

void LSRV_Session_Admin::GetDatabaseInfoByName(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_DatabaseInfo.");
  const String asked = ReadText(request, false);
  drel::smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
  drel::smart_ptr<drel::I_Value> v = drel::internal::CreateValue(drel::kTypeString, 0);
  // The name is normalized to the form used for stored names and bound to the statement's question
  // mark, so quotes in it need no escaping.
  v->put_String(NormalizeDatabaseName(asked));
  values->AddItem(v);
  drel::smart_ptr<drel::lsql::I_Cursor> c =
      Master().SqlSelect(String("SELECT name FROM sysdatabase WHERE NOT isProject AND name = ?"), 1, 2, 1, values);
  // The order matters: a null cursor is ruled out first, then exactly one match is demanded, and
  // FirstRecord moves onto that record, which the field read below depends on. A project's name is
  // not found, since the statement leaves projects out.
  const bool found = c && c->get_RecordCount() == 1 && c->FirstRecord();
  OpenOk(request, reply);
  reply->put_BoolParam(found);
  if (found) reply->put_StringParam(c->get_Field(1)->get_Value()->get_String());
}

void LSRV_Session_Admin::GetUserCount(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_UserCount.");
  drel::smart_ptr<drel::lsql::I_Cursor> c = Master().SqlSelect(String("SELECT * FROM [sysuser];"), 1, 2, 1);
  // The rows are counted by the cursor; a select that yields no cursor counts as no users.
  const luint32 n = c ? c->get_RecordCount() : 0;
  OpenOk(request, reply);
  reply->put_ULongParam(n);
}

void LSRV_Session_Admin::GetUserEntry(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_UserEntry.");
  drel::smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
  drel::smart_ptr<drel::I_Value> v = drel::internal::CreateValue(drel::kTypeULong, 0);
  // The client passes a record id, not a position in a list. An id without a row answers a lone
  // false, with neither name nor flag after it.
  v->put_ULong(request->get_ULongParam());
  values->AddItem(v);
  drel::smart_ptr<drel::lsql::I_Cursor> c =
      Master().SqlSelect(String("SELECT name, is_admin FROM sysuser WHERE RecID = ?"), 1, 2, 1, values);
  const bool found = c && c->FirstRecord();
  OpenOk(request, reply);
  reply->put_BoolParam(found);
  if (found) {
    // Fields are numbered from 1 in the order of the select list: 1 is name and 2 is is_admin. A
    // change of the select list has to be matched here.
    reply->put_StringParam(c->get_Field(1)->get_Value()->get_String());
    reply->put_BoolParam(c->get_Field(2)->get_Value()->get_Boolean());
  }
}

template <bool kUtf16>
void LSRV_Session_Admin::GetVariable(I_PacketRcv* request, I_PacketSnd* reply) {
  Notice("I_Server get_Variable.");
  RequireLockedPart(mServer);
  const String name = ReadText(request, kUtf16);
  String value;
  // Raised before the reply is opened, so the client gets an error naming the variable and not an
  // empty value. The name goes to the server as it was sent, without the upper-casing
  // UpdateVariable does.
  if (!mServer->GetVariable(name, value)) throw drel::xConnectionError(drel::kErrUnknownVariable, name);
  OpenOk(request, reply);
  reply->put_StringParam(value);
}

// ---- I_DatabaseInfo

template <class Count>
luint32 LSRV_Session_Admin::CountOverOpenDatabase(const char* command, const String& name, Count count) {
  // The smart pointer holds on to the open database while count works on it. A name that is not
  // open yields 0 and a log line, not an error, so the client cannot tell it from an open database
  // with a count of 0.
  const drel::smart_ptr<LSRV_Database_wrap> open = mServer->get_Databases().get_OpenDatabase(name);
  if (!open) {
    LogLine(LM_NOTICE, int(mSession.get_UID()), "I_DatabaseInfo %s - db is not found.", command);
    return 0;
  }
  const luint32 result = count(*open);
  LogLine(LM_NOTICE, int(mSession.get_UID()), "I_DatabaseInfo %s is successful.", command);
  return result;
}

void LSRV_Session_Admin::GetDatabaseClientCount(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, false);
  const luint32 n = CountOverOpenDatabase("get_ClientCount", name, [](LSRV_Database_wrap& open) {
    return open.get_UseCount();
  });
  OpenOk(request, reply);
  reply->put_UShortParam(luint16(n));
}

void LSRV_Session_Admin::GetDatabaseCursorCount(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, false);
  // The lambda ignores the database it is given: the helper serves here to answer 0 at once for
  // one that is not open. Otherwise the cursors on it are summed over the sessions in the client
  // map.
  const luint32 n = CountOverOpenDatabase("get_CursorCount", name, [&](LSRV_Database_wrap&) {
    LSRV_RequireKernelLock();
    luint32 cursors = 0;
    for (const auto& entry : ClientsOf(*mServer))
      if (LSRV_Client_Handler* session = dynamic_cast<LSRV_Client_Handler*>(entry.second))
        cursors += session->get_DatabaseCursorCount(name);
    return cursors;
  });
  OpenOk(request, reply);
  reply->put_ULongParam(n);
}

void LSRV_Session_Admin::GetDatabaseClientInfo(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, false);
  const luint16 index = request->get_UShortParam();
  // The index-th session, in ascending connection id, that has the database open (from 1).
  const luint32 id = CountOverOpenDatabase("get_ClientInfo", name, [&](LSRV_Database_wrap&) {
    // The increment comes last in the condition, so sessions without the database are not counted.
    // With sessions 5, 9 and 12, of which 5 and 12 have it open, index 2 goes: 5 makes seen 1, 9
    // is passed over, 12 makes it 2 and is returned.
    luint16 seen = 0;
    for (const auto& entry : ClientsOf(*mServer)) {
      LSRV_Client_Handler* session = dynamic_cast<LSRV_Client_Handler*>(entry.second);
      if (session && session->get_KernelCalls().IsDatabaseOpen(name) && ++seen == index) return entry.first;
    }
    // Fewer sessions than the index asks for: 0 stands for none, as it does for a database that is
    // not open. The cast gives both returns one type, which the lambda's deduced return type
    // requires.
    return luint32(0);
  });
  OpenOk(request, reply);
  // Sent as a proxy pointer, the form in which OtherSession reads it back when the client goes on
  // to ask about that session.
  reply->put_ProxyPtrParam(id);
}

void LSRV_Session_Admin::GetDatabasePath(I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = ReadText(request, false);
  Notice("I_DatabaseInfo get_Path.");
  RequireRequestLocks();
  // Asked of the server by name and not through CountOverOpenDatabase, so the database does not
  // have to be open.
  const String path = mServer->get_DatabasePath(name);
  OpenOk(request, reply);
  reply->put_StringParam(path);
}

// ---- I_ClientInfo

LSRV_Client_Handler& LSRV_Session_Admin::OtherSession(I_PacketRcv* request) const {
  const luint32 id = request->get_ProxyPtrParam();
  // The copied map ends with this function, but the reference returned is to the session itself,
  // which stays valid as long as the request holds the server lock.
  const LSRV_Server::ClientMap clients = ClientsOf(*mServer);
  const auto it = clients.find(id);
  LSRV_Client_Handler* other = it == clients.end() ? nullptr : dynamic_cast<LSRV_Client_Handler*>(it->second);
  // Covers both an id missing from the map and an entry that is not an LSRV_Client_Handler, for
  // which the cast gives null.
  if (!other) throw drel::xInternalError(drel::kErrConnectionNotFound, drel::toString(id));
  return *other;
}

template <class Answer>
void LSRV_Session_Admin::AnswerAboutClient(const char* line, I_PacketRcv* request, I_PacketSnd* reply, Answer answer) {
  Notice(line);
  // The session is looked up before the reply is opened, so an unknown id becomes an error reply
  // and not a begun OK. The answer then runs before this function returns, which lets the callers'
  // lambdas capture by reference.
  LSRV_Client_Handler& other = OtherSession(request);
  OpenOk(request, reply);
  answer(other);
}

void LSRV_Session_Admin::GetClientAddress(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_Address.", request, reply, [&](LSRV_Client_Handler& other) {
    reply->put_StringParam(String(mServer->PeerHostName(other.get_PeerAddr())));
  });
}

void LSRV_Session_Admin::GetClientPort(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_Port.", request, reply, [&](LSRV_Client_Handler& other) {
    // ACE gives the port in host byte order, so it needs no conversion here.
    reply->put_UShortParam(luint16(other.get_PeerAddr().get_port_number()));
  });
}

void LSRV_Session_Admin::GetClientCursorCount(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_CursorCount.", request, reply, [&](LSRV_Client_Handler& other) {
    // Stated again inside the lambda, where the lock analysis does not see what the dispatcher has
    // asserted.
    LSRV_RequireKernelLock();
    // Counts the cursors of the other session's current database only, whereas
    // GetDatabaseCursorCount adds up one named database over all sessions.
    reply->put_LongParam(drel::lint32(other.get_CurrentDatabaseCursorCount()));
  });
}

void LSRV_Session_Admin::GetClientLastActivityTime(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_LastActivityTime.", request, reply,
                    [&](LSRV_Client_Handler& other) { reply->put_ULLongParam(other.get_LastActivityTime()); });
}

void LSRV_Session_Admin::GetClientLoginTime(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_LoginTime.", request, reply,
                    [&](LSRV_Client_Handler& other) { reply->put_ULLongParam(other.get_LoginTime()); });
}

void LSRV_Session_Admin::GetClientLogin(I_PacketRcv* request, I_PacketSnd* reply) {
  AnswerAboutClient("I_ClientInfo get_Login.", request, reply,
                    [&](LSRV_Client_Handler& other) { reply->put_StringParam(other.get_Login()); });
}
