// The session's administration commands, its server-information commands and the
// administration tasks (restart, shutdown, cancel a connection).
//
// Every command here runs inside a request, with the session lock, the server lock and the
// kernel lock held by the request loop; the locks taken here again are recursive re-entries.
// The tasks run on threads of their own and take the server lock; they touch the session
// that asked only after finding it again by its connection id under the server lock.
#include <ace/Guard_T.h>
#include "Server/LSRV_Locks.h"
#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Task.h>

#include <memory>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "lkernel/Kernel.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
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
  std::unique_ptr<drel::UChar[]> units(request->get_NewUCharStr());
  return units ? String(units.get()) : String();
}

void OpenOk(I_PacketRcv* request, I_PacketSnd* reply) {
  reply->Init(0, drel::kReplyOK, request->get_Version());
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
    delete this;
    return 0;
  }

 protected:
  void Report(luint32 code) { LSRV_Client_Handler::ReportTaskResult(mServer, mConnectionId, mPart, code); }

  LSRV_Server& mServer;
  const luint32 mConnectionId;
  L_TP_Reactor_ClientHandler_Ex* const mPart;
};

class LSRV_Restart_Task : public LSRV_Async_Task {
 public:
  using LSRV_Async_Task::LSRV_Async_Task;
  int svc() override {
    // A statement that never ends holds the server lock the log settings take: it is
    // interrupted first (the restart's kernel start ends the interrupt).
    if (mServer.get_State() == kStateRunning) drel::InterruptStatements();
    mServer.OpenLogFile();
    // The asking session outlives the restart: the server takes it out of the reactor
    // without a close, and back in once the server runs again. The restart waits for the
    // server lock, which the request that asked holds until it has ended. No lock is held
    // here while the server calls the reactor.
    mServer.RestartKeeping(mConnectionId, mPart);
    return 0;
  }
};

class LSRV_Shutdown_Task : public LSRV_Async_Task {
 public:
  using LSRV_Async_Task::LSRV_Async_Task;
  int svc() override {
    ACE_OS::sleep(1);
    // As the restart's: the statements end before the log settings wait for the server lock.
    if (mServer.get_State() == kStateRunning) drel::InterruptStatements();
    mServer.OpenLogFile();
    try {
      if (mServer.Stop() == -1) Report(luint32(ACE_OS::last_error()));
    } catch (const drel::xException& e) {
      Report(e.get_ErrorCode());
    }
    return 0;
  }
};

class LSRV_Cancel_Client_Task : public LSRV_Async_Task {
 public:
  LSRV_Cancel_Client_Task(LSRV_Server& server, LSRV_Client_Handler& session, luint32 target)
      : LSRV_Async_Task(server, session), mTarget(target) {}
  int svc() override {
    // The cancel first: it needs no lock the connection's work holds, the log settings do.
    try {
      if (mServer.CancelConnection(mTarget) != 0) {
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

// ---- The administration commands ----

// A command's parameters as its handler has read them; both forms of a command share one.
struct AdminArgs {
  String name, second;
  bool admin = false;
  luint32 id = 0;
};

// Runs work; a refusal is logged with the command's FAILED line and passed on, for the
// request loop's error reply (the request ends, the connection stays).
template <class F>
void Guarded(LSRV_Client_Handler& s, const char* failed, const String& name, F work, const String& value = String()) {
  try {
    work();
  } catch (const drel::xException& e) {
    Line(LM_ERROR, failed, s.get_UID(), name, value);
    throw;
  }
}

void Register(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply, bool project) {
  const String name = a.name.toLower();
  Guarded(s, project ? "Registering project '%s': FAILED" : "Registering database '%s': FAILED", name,
          [&] { s.get_Server()->RegisterDatabase(name, a.second, project); });
  Line(LM_NOTICE, project ? "Registering project '%s': OK" : "Registering database '%s': OK", s.get_UID(), name);
  OpenOk(request, reply);
}

void Unregister(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply, bool project) {
  const String name = a.name.toLower();
  bool closed = false;
  Guarded(s, project ? "Unregistering project '%s': FAILED" : "Unregistering database '%s': FAILED", name,
          [&] { closed = s.get_Server()->UnregisterDatabase(name, false); });
  if (closed) {
    s.get_KernelCalls().ValidateCurrentDatabase();
    Line(LM_NOTICE, project ? "Unregistering project '%s': OK" : "Unregistering database '%s': OK", s.get_UID(), name);
  } else {
    Line(LM_WARNING,
         project ? "WARNING: Unregistering project '%s': OK (Project entry has been removed "
                   "from the 'master', but it is still opened because there are connected clients...)"
                 : "WARNING: Unregistering database '%s': OK (Database entry has been removed "
                   "from the 'master', but it is still opened because there are connected clients...)",
         s.get_UID(), name);
  }
  OpenOk(request, reply);
  reply->put_BoolParam(closed);
}

void UpdateVariable(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply) {
  const String name = a.name.toUpper();
  int r = -1;
  Guarded(
      s, "Update '%s' variable: [%s]: FAILED", name, [&] { r = s.get_Server()->SetVariable(name, a.second); },
      a.second);
  if (r == 0) Line(LM_NOTICE, "Update '%s' variable: [%s]: OK", s.get_UID(), name, a.second);
  if (r == 1) Line(LM_NOTICE, "Variable '%s' scheduled for update: [%s]: OK", s.get_UID(), name, a.second);
  OpenOk(request, reply);
  reply->put_LongParam(r);
}

// The user commands log their OK lines at error priority, as the administrators' audit trail.
void AddUser(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply) {
  Guarded(s, "Adding user '%s': FAILED", a.name, [&] {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(s.get_Server()->get_ServerLock());
    s.get_Server()->AddUser(a.name, a.second, a.admin);
  });
  Line(LM_ERROR, "Adding user '%s': OK", s.get_UID(), a.name);
  OpenOk(request, reply);
}

void RemoveUser(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply) {
  Guarded(s, "Removing user '%s': FAILED", a.name, [&] {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(s.get_Server()->get_ServerLock());
    s.get_Server()->DropUser(a.name, s.get_Login());
  });
  Line(LM_ERROR, "Removing user '%s': OK", s.get_UID(), a.name);
  OpenOk(request, reply);
}

void ChangePassword(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply) {
  Guarded(s, "Changing password for user '%s': FAILED", a.name, [&] {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(s.get_Server()->get_ServerLock());
    s.get_Server()->ChangePassword(a.name, a.second);
  });
  Line(LM_ERROR, "Changing password for user '%s': OK", s.get_UID(), a.name);
  OpenOk(request, reply);
}

void Restart(LSRV_Client_Handler& s, const AdminArgs&, I_PacketRcv*, I_PacketSnd*) {
  LSRV_Async_Task* task = new LSRV_Restart_Task(*s.get_Server(), s);
  const bool started = task->open() == 0;
  bool resumeFailed = false;
  if (started) {
    s.put_TaskState(1);
    resumeFailed = task->resume() == -1;
  } else {
    delete task;
  }
  // The task's thread takes the server lock; the asking session gives it a moment first.
  if (!(started && resumeFailed)) ACE_OS::sleep(1);
  // The answer is the task's notice.
  s.OmitReply();
}

void Shutdown(LSRV_Client_Handler& s, const AdminArgs&, I_PacketRcv*, I_PacketSnd*) {
  LSRV_Async_Task* task = new LSRV_Shutdown_Task(*s.get_Server(), s);
  if (task->open() != 0) delete task;
  s.CloseAfterCommand();
}

void Cancel(LSRV_Client_Handler& s, const AdminArgs& a, I_PacketRcv* request, I_PacketSnd* reply) {
  LSRV_Async_Task* task = new LSRV_Cancel_Client_Task(*s.get_Server(), s, a.id);
  if (task->open() != 0) delete task;
  LogLine(LM_ERROR, int(s.get_UID()), "Connection '%d' terminated : OK", int(a.id));
  OpenOk(request, reply);
}

// ---- Server information (I_Server), open to every logged-in session ----

typedef void (*InfoWork)(LSRV_Client_Handler& s, I_PacketRcv* request, I_PacketSnd* reply);

struct InfoRow {
  luint32 code;
  const char* line;  // the notice line, after the session's prefix
  InfoWork work;
};

drel::lsql::I_SqlDatabase& Master(LSRV_Client_Handler& s) { return *s.get_Server()->get_SystemDatabase()->get_SqlDatabase(); }

void ReplyVariable(LSRV_Client_Handler& s, const String& name, I_PacketRcv* request, I_PacketSnd* reply) {
  String value;
  if (!s.get_Server()->GetVariable(name, value)) throw drel::xConnectionError(drel::kErrUnknownVariable, name);
  OpenOk(request, reply);
  reply->put_StringParam(value);
}

const InfoRow kInfoCommands[] = {
    {0xA7A66153, "I_Server get_Version.",
     [](LSRV_Client_Handler&, I_PacketRcv* q, I_PacketSnd* r) {
       OpenOk(q, r);
       r->put_StringParam(String(LSRV_Server::VersionText()));
     }},
    {0x680991C5, "I_Server get_ConnectionCount.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       const luint32 n = luint32(s.get_Server()->get_Clients().size());
       OpenOk(q, r);
       r->put_ULongParam(n);
     }},
    {0x8083F904, "I_Server get_DatabaseCount.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       const luint16 n = s.get_Server()->get_RegisteredDatabaseCount();
       OpenOk(q, r);
       r->put_UShortParam(n);
     }},
    {0x6B21595A, "I_Server get_DatabaseInfo.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       const String name = s.get_Server()->get_RegisteredDatabaseName(luint16(q->get_ULongParam()));
       OpenOk(q, r);
       r->put_BoolParam(!name.isEmpty());
       if (!name.isEmpty()) r->put_StringParam(name);
     }},
    {0x11CF1A97, "I_Server get_DatabaseInfo.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       String asked;
       q->get_StringParam(asked);
       drel::smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
       drel::smart_ptr<drel::I_Value> v = drel::internal::CreateValue(drel::kTypeString, 0);
       v->put_String(NormalizeDatabaseName(asked));
       values->AddItem(v);
       drel::smart_ptr<drel::lsql::I_Cursor> c =
           Master(s).SqlSelect(String("SELECT name FROM sysdatabase WHERE NOT isProject AND name = ?"), 1, 2, 1, values);
       const bool found = c && c->get_RecordCount() == 1 && c->FirstRecord();
       OpenOk(q, r);
       r->put_BoolParam(found);
       if (found) r->put_StringParam(c->get_Field(1)->get_Value()->get_String());
     }},
    {0xE7705B11, "I_Server get_UserCount.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       drel::smart_ptr<drel::lsql::I_Cursor> c = Master(s).SqlSelect(String("SELECT * FROM [sysuser];"), 1, 2, 1);
       const luint32 n = c ? c->get_RecordCount() : 0;
       OpenOk(q, r);
       r->put_ULongParam(n);
     }},
    {0x46FCA8F4, "I_Server get_UserEntry.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       drel::smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
       drel::smart_ptr<drel::I_Value> v = drel::internal::CreateValue(drel::kTypeULong, 0);
       v->put_ULong(q->get_ULongParam());
       values->AddItem(v);
       drel::smart_ptr<drel::lsql::I_Cursor> c =
           Master(s).SqlSelect(String("SELECT name, is_admin FROM sysuser WHERE RecID = ?"), 1, 2, 1, values);
       const bool found = c && c->FirstRecord();
       OpenOk(q, r);
       r->put_BoolParam(found);
       if (found) {
         r->put_StringParam(c->get_Field(1)->get_Value()->get_String());
         r->put_BoolParam(c->get_Field(2)->get_Value()->get_Boolean());
       }
     }},
    {0xD2F69EDA, "I_Server get_Variable.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) { ReplyVariable(s, ReadText(q, false), q, r); }},
    {0x16A75557, "I_Server get_Variable.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) { ReplyVariable(s, ReadText(q, true), q, r); }},
};

// ---- I_ClientInfo: another connection, found by its id in the client map ----

LSRV_Client_Handler& OtherSession(LSRV_Client_Handler& s, I_PacketRcv* request) {
  const luint32 id = request->get_ProxyPtrParam();
  const LSRV_Server::ClientMap clients = s.get_Server()->get_Clients();
  const auto it = clients.find(id);
  LSRV_Client_Handler* other = it == clients.end() ? nullptr : dynamic_cast<LSRV_Client_Handler*>(it->second);
  if (!other) throw drel::xInternalError(drel::kErrConnectionNotFound, drel::toString(id));
  return *other;
}

const InfoRow kClientInfoCommands[] = {
    {0xBC2F1827, "I_ClientInfo get_Address.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_StringParam(String(s.get_Server()->PeerHostName(other.get_PeerAddr())));
     }},
    {0x391CFD73, "I_ClientInfo get_Port.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_UShortParam(luint16(other.get_PeerAddr().get_port_number()));
     }},
    {0xC51CDA74, "I_ClientInfo get_CursorCount.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_LongParam(drel::lint32(other.get_CurrentDatabaseCursorCount()));
     }},
    {0x71D04CF4, "I_ClientInfo get_LastActivityTime.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_ULLongParam(other.get_LastActivityTime());
     }},
    {0xD467A14C, "I_ClientInfo get_LoginTime.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_ULLongParam(other.get_LoginTime());
     }},
    {0x1BAB95C7, "I_ClientInfo get_Login.",
     [](LSRV_Client_Handler& s, I_PacketRcv* q, I_PacketSnd* r) {
       LSRV_Client_Handler& other = OtherSession(s, q);
       OpenOk(q, r);
       r->put_StringParam(other.get_Login());
     }},
};

template <size_t N>
bool RunInfo(const InfoRow (&table)[N], LSRV_Client_Handler& s, luint32 code, I_PacketRcv* q, I_PacketSnd* r) {
  for (const InfoRow& row : table) {
    if (row.code != code) continue;
    LogLine(LM_NOTICE, int(s.get_UID()), "%s", row.line);
    row.work(s, q, r);
    return true;
  }
  return false;
}

// ---- I_DatabaseInfo: one open database, by its name as received ----

struct DatabaseInfoRow {
  luint32 code;
  const char* name;  // the command's name in its log lines
};

const DatabaseInfoRow kDatabaseInfoCommands[] = {
    {0x1491D445, "get_ClientCount"}, {0x30D7FBFF, "get_CursorCount"}, {0x5AF551E3, "get_ClientInfo"}};

// The parameters of the administration commands: a name; a name and a second text (a
// path, a value).
AdminArgs Name(I_PacketRcv* request, bool utf16) {
  AdminArgs a;
  a.name = ReadText(request, utf16);
  return a;
}

AdminArgs NameAndText(I_PacketRcv* request, bool utf16) {
  AdminArgs a = Name(request, utf16);
  a.second = ReadText(request, utf16);
  return a;
}

// The restart's and the shutdown's parameters, read and not used.
void SkipTaskParams(I_PacketRcv* request) {
  request->get_ShortParam();
  request->get_ULongParam();
}

}  // namespace

template <bool kUtf16>
void LSRV_Client_Handler::RegisterDatabaseCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  Register(*this, NameAndText(request, kUtf16), request, reply, false);
}

template <bool kUtf16>
void LSRV_Client_Handler::UnregisterDatabaseCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  Unregister(*this, Name(request, kUtf16), request, reply, false);
}

template <bool kUtf16>
void LSRV_Client_Handler::RegisterProjectCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  Register(*this, NameAndText(request, kUtf16), request, reply, true);
}

template <bool kUtf16>
void LSRV_Client_Handler::UnregisterProjectCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  Unregister(*this, Name(request, kUtf16), request, reply, true);
}

template <bool kUtf16>
void LSRV_Client_Handler::UpdateVariableCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  UpdateVariable(*this, NameAndText(request, kUtf16), request, reply);
}

template <bool kUtf16>
void LSRV_Client_Handler::AddUserCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  AdminArgs a = Name(request, kUtf16);
  a.second = ReadPasswordDigest(request);
  a.admin = request->get_BoolParam();
  AddUser(*this, a, request, reply);
}

template <bool kUtf16>
void LSRV_Client_Handler::RemoveUserCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  RemoveUser(*this, Name(request, kUtf16), request, reply);
}

template <bool kUtf16>
void LSRV_Client_Handler::ChangePasswordCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  AdminArgs a = Name(request, kUtf16);
  a.second = ReadPasswordDigest(request);
  ChangePassword(*this, a, request, reply);
}

void LSRV_Client_Handler::RestartCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  SkipTaskParams(request);
  Restart(*this, AdminArgs(), request, reply);
}

void LSRV_Client_Handler::ShutdownCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  SkipTaskParams(request);
  Shutdown(*this, AdminArgs(), request, reply);
}

void LSRV_Client_Handler::CancelCommand(I_PacketRcv* request, I_PacketSnd* reply) {
  AdminArgs a;
  a.id = request->get_ULongParam();
  Cancel(*this, a, request, reply);
}

// Each command in its two forms: text parameters as strings, and as UTF-16 strings.
#define BOTH_FORMS(stringCode, utf16Code, handler) \
  {stringCode, &LSRV_Client_Handler::handler<false>}, {utf16Code, &LSRV_Client_Handler::handler<true>}

const LSRV_Client_Handler::AdminCommand LSRV_Client_Handler::kAdminCommands[] = {
    BOTH_FORMS(0xE7348DEE, 0x8F0BD4C2, RegisterDatabaseCommand),
    BOTH_FORMS(0x0D6FF79A, 0x7390B019, UnregisterDatabaseCommand),
    BOTH_FORMS(0x63A40F6F, 0x467FFB24, RegisterProjectCommand),
    BOTH_FORMS(0x178E9A9E, 0xB84AD4FB, UnregisterProjectCommand),
    BOTH_FORMS(0xB2AE86D4, 0xBA693C24, UpdateVariableCommand),
    BOTH_FORMS(0x51D95FF8, 0xC1BC438D, AddUserCommand),
    BOTH_FORMS(0xEAD2A9BD, 0xDD09E4AC, RemoveUserCommand),
    BOTH_FORMS(0xEA1702AA, 0x787F9B0C, ChangePasswordCommand),
    {0x73E9BE07, &LSRV_Client_Handler::RestartCommand, AdminCheck::kTask},
    {0x342C265F, &LSRV_Client_Handler::ShutdownCommand, AdminCheck::kTask},
    {0x05ADEC9B, &LSRV_Client_Handler::CancelCommand, AdminCheck::kTask},
};

#undef BOTH_FORMS

bool LSRV_Client_Handler::ExecuteServerCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(mOwner->get_ServerLock());
  LSRV_RequireKernelLock();
  if (RunInfo(kInfoCommands, *this, code, request, reply)) return true;
  const AdminCommand* row = FindOwnCommand(kAdminCommands, code);
  if (!row) return false;
  if (!IsAdministrator()) throw drel::xConnectionError(drel::kErrNotAllowed);
  (this->*row->run)(request, reply);
  return true;
}

bool LSRV_Client_Handler::ServeTaskCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  const AdminCommand* row = FindOwnCommand(kAdminCommands, code);
  if (!row || !IsAdministrator() || row->check != AdminCheck::kTask) return false;
  (this->*row->run)(request, reply);
  return true;
}

bool LSRV_Client_Handler::ExecuteDatabaseInfoCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  const DatabaseInfoRow* row = nullptr;
  for (const DatabaseInfoRow& r : kDatabaseInfoCommands)
    if (r.code == code) row = &r;
  if (code == 0xEBF318CF) {
    ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(mOwner->get_ServerLock());
    LSRV_RequireKernelLock();
    String name;
    request->get_StringParam(name);
    LogLine(LM_NOTICE, int(get_UID()), "I_DatabaseInfo get_Path.");
    const String path = mOwner->get_DatabasePath(name);
    OpenOk(request, reply);
    reply->put_StringParam(path);
    return true;
  }
  if (!row) return false;
  ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(mOwner->get_ServerLock());
  LSRV_RequireKernelLock();
  String name;
  request->get_StringParam(name);
  const luint16 index = code == 0x5AF551E3 ? request->get_UShortParam() : 0;
  const drel::smart_ptr<LSRV_Database_wrap> open = mOwner->get_Databases().get_OpenDatabase(name);
  luint32 result = 0;
  if (!open) {
    LogLine(LM_NOTICE, int(get_UID()), "I_DatabaseInfo %s - db is not found.", row->name);
  } else {
    const LSRV_Server::ClientMap clients = mOwner->get_Clients();
    if (code == 0x1491D445) result = open->get_UseCount();
    luint16 seen = 0;
    for (const auto& entry : clients) {
      LSRV_Client_Handler* session = dynamic_cast<LSRV_Client_Handler*>(entry.second);
      if (!session) continue;
      if (code == 0x30D7FBFF) result += session->get_DatabaseCursorCount(name);
      if (code == 0x5AF551E3 && session->get_KernelCalls().IsDatabaseOpen(name) && ++seen == index) result = entry.first;
    }
    LogLine(LM_NOTICE, int(get_UID()), "I_DatabaseInfo %s is successful.", row->name);
  }
  OpenOk(request, reply);
  if (code == 0x1491D445) reply->put_UShortParam(luint16(result));
  if (code == 0x30D7FBFF) reply->put_ULongParam(result);
  if (code == 0x5AF551E3) reply->put_ProxyPtrParam(result);
  return true;
}

bool LSRV_Client_Handler::ExecuteClientInfoCommand(luint32 code, I_PacketRcv* request, I_PacketSnd* reply) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(mOwner->get_ServerLock());
  LSRV_RequireKernelLock();
  return RunInfo(kClientInfoCommands, *this, code, request, reply);
}

void LSRV_Client_Handler::ReportTaskResult(LSRV_Server& server, luint32 connectionId, L_TP_Reactor_ClientHandler_Ex* part,
                                           luint32 code) {
  // The session is found again under the server lock and its own lock is then tried, never
  // waited for (the order is session lock before server lock); holding its lock keeps it
  // from ending while the report goes out. A session busy with a request is tried again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    LSRV_Client_Handler* session = nullptr;
    {
      ACE_Guard<ACE_Recursive_Thread_Mutex> serverGuard(server.get_ServerLock());
      const LSRV_Server::ClientMap clients = server.get_Clients();
      const auto it = clients.find(connectionId);
      if (it == clients.end() || it->second != part) return;  // it has ended: the report is dropped
      session = dynamic_cast<LSRV_Client_Handler*>(part);
      if (!session) return;
      if (session->mSessionLock.tryacquire() == -1) session = nullptr;
    }
    if (session) {
      session->OnTaskResult(code);
      session->mSessionLock.release();
      return;
    }
    ACE_OS::sleep(ACE_Time_Value(0, 10000));
  }
}
