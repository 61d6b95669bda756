/*
 * Serves one client's SQL connection: ExecuteCommand finds the method code in a table and runs its
 * handler, and a code with no row is refused. The handlers share one state, the active database
 * kept in mContext, plus a flag and a name that record that this database was closed under the
 * connection. A statement command passes to the inherited runner, for which StatementTarget picks
 * the database and FollowStatement brings mContext back in line with the kernel's local
 * connection. A client's choice through put_ActiveDatabase lifts the closed state.
 */
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "LShared/StubRegistry.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ServerObjects/LSRV_Server.h"

using drel::lint16;
using drel::luint16;
using drel::luint32;
using drel::String;
using drel::wire::LogEnabled;

// The statement rows point at instances of one template, and StatementKindOf recognises a command
// by that pointer. A further statement kind therefore needs a row here, one in kStatementLines and
// one in StatementKindOf.
const LSRV_SqlConnection::OwnCommand LSRV_SqlConnection::kOwnCommands[] = {
    {0x0000000C, &LSRV_SqlConnection::ReleaseCommand},    {0x2D6AF7B5, &LSRV_SqlConnection::GetActiveDatabase},
    {0x44FF61D1, &LSRV_SqlConnection::PutActiveDatabase},
    {0x492EBD35, &LSRV_SqlConnection::Statement<Kind::kQuery>},
    {0xCB62AE12, &LSRV_SqlConnection::Statement<Kind::kQueryEx>},
    {0xE2625E29, &LSRV_SqlConnection::Statement<Kind::kExecute>},
    {0xE33A5128, &LSRV_SqlConnection::Statement<Kind::kSelect>},
};

// Statement picks its row by int(K), so the order here must follow the numeric values of Kind.
const LSRV_SqlStatementRunner::Line LSRV_SqlConnection::kStatementLines[] = {
    {"I_SqlConnection '%s' SqlSelect '%s'.", false},
    {"I_SqlConnection '%s' SqlExecute '%s'.", false},
    {"I_SqlConnection '%s' SqlQuery '%s'.", false},
    {"I_SqlConnection '%s' SqlQueryEx '%s'.", false},
};

// Goes from the code to its handler and from the handler to the kind: 0xE33A5128 has the handler
// Statement<kSelect>, which gives kSelect.
bool LSRV_SqlConnection::StatementKindOf(luint32 code, Kind* kind) {
  static const LSRV_KindOfRun<LSRV_SqlConnection, Kind> kStatements[] = {
      {Kind::kSelect, &LSRV_SqlConnection::Statement<Kind::kSelect>},
      {Kind::kExecute, &LSRV_SqlConnection::Statement<Kind::kExecute>},
      {Kind::kQuery, &LSRV_SqlConnection::Statement<Kind::kQuery>},
      {Kind::kQueryEx, &LSRV_SqlConnection::Statement<Kind::kQueryEx>},
  };
  return FindOwnCommandKind(kOwnCommands, code, kStatements, kind);
}

LSRV_SqlConnection::LSRV_SqlConnection(LSRV_ObjectSession* session)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_SqlConnection>(session),
      drel::lsql::LSRV_Gen_SqlConnection(this, nullptr, nullptr),
      LSRV_SqlStatementRunner(true) {
  get_Session()->AddSqlConnection(this);
}

LSRV_SqlConnection::~LSRV_SqlConnection() {
  LSRV_RequireKernelLock();
  get_Session()->RemoveSqlConnection(this);
  if (LogEnabled(LM_NOTICE)) drel::wire::LogLine(LM_DEBUG, get_UID(), "SqlConnection object memory released.");
}

// The cast relies on each write to mContext storing an LSRV_Database pointer or null.
LSRV_Database* LSRV_SqlConnection::ActiveDatabase() const { return static_cast<LSRV_Database*>(mContext); }

LSRV_Database* LSRV_SqlConnection::get_OwnerDatabase() { return ActiveDatabase(); }

// Leaves mActiveClosed alone, so after a closure StatementTarget still refuses statements until
// put_ActiveDatabase runs.
void LSRV_SqlConnection::put_ActiveDatabaseRaw(LSRV_Database* database) { mContext = database; }

void LSRV_SqlConnection::put_ActiveDatabase(LSRV_Remote_Cmd_Target* object) {
  // Tested before anything is changed, so a refused choice leaves the previous database and the
  // closed state intact.
  if (!object && !get_Session()->IsAdministrator()) throw drel::xConnectionError(drel::kErrNotAllowed);
  mContext = dynamic_cast<LSRV_Database*>(object);
  mActiveClosed = false;
  mClosedName = String();
  drel::wire::LogLine(LM_NOTICE, get_UID(), "SqlConnection put_ActiveDatabase.");
}

void LSRV_SqlConnection::SyncActiveDatabase(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database) {
  LSRV_ObjectSession* session = get_Session();
  // A null database takes the same path as a client's choice of none, so it raises for a session
  // that is not an administrator's.
  put_ActiveDatabase(database ? session->Find(session->get_StubRegistry()->Find(database.get())) : nullptr);
}

void LSRV_SqlConnection::ActiveDatabaseClosed(const String& name) {
  mContext = nullptr;
  mActiveClosed = true;
  mClosedName = name;
}

bool LSRV_SqlConnection::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 code = request->get_MethodCode();
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, code)) {
    // The release command destroys the object: nothing of it is touched afterwards.
    (this->*row->run)(request, reply);
    return true;
  }
  // Raises instead of returning, which is why no return value follows.
  OnWrongRequest(request);
}

void LSRV_SqlConnection::ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // The destructor removes the object from the list again, so the removal has to accept a
  // connection that is no longer listed.
  get_Session()->RemoveSqlConnection(this);
  OpenOkReply(request, reply);
  delete this;
}

void LSRV_SqlConnection::GetActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  drel::wire::LogLine(LM_NOTICE, get_UID(), "SqlConnection get_ActiveDatabase.");
  OpenOkReply(request, reply);
  LSRV_Database* active = ActiveDatabase();
  LSRV_Database_wrap* holder = active ? active->KernelObject() : nullptr;
  // The id is looked up by the holder's kernel SQL database; 0 tells the client that there is no
  // active database or that it has no holder.
  reply->put_ProxyPtrParam(holder ? get_Session()->get_StubRegistry()->Find(holder->get_SqlDatabase().get()) : 0);
}

void LSRV_SqlConnection::PutActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 id = request->get_ProxyPtrParam();
  // The choice comes before the reply is opened, so an unknown id or a refused 0 raises without an
  // OK reply begun.
  put_ActiveDatabase(id == 0 ? nullptr : get_Session()->FindOrThrow(id));
  OpenOkReply(request, reply);
}

template <LSRV_SqlStatementRunner::Kind K>
void LSRV_SqlConnection::Statement(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  RunStatement(K, kStatementLines[int(K)], get_Session(), request, reply);
}

LSRV_SqlStatementRunner::Target LSRV_SqlConnection::StatementTarget(Kind kind) {
  // The client's active database, which must be open; with none chosen, the system
  // database for an administrator only.
  LSRV_ObjectSession* session = get_Session();
  LSRV_Database* active = ActiveDatabase();
  // Must precede the fallback below: a closure also leaves mContext null, and an administrator's
  // next statement would otherwise run on the system database.
  if (mActiveClosed) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mClosedName);
  Target target;
  if (active) {
    if (!active->KernelObject() || !active->get_IsOpen()) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, active->get_Name());
    target.holder = active->KernelObject();
  } else {
    if (!session->IsAdministrator()) throw drel::xConnectionError(drel::kErrNotAllowed);
    target.holder = session->get_Server()->get_SystemDatabase();
    if (!target.holder) throw drel::xDBError(drel::kErrSql);
  }
  target.sql = target.holder->get_SqlDatabase();
  if (!target.sql) throw drel::xDBError(drel::kErrSql);
  if (active) {
    target.database = active;
    target.id = session->get_StubRegistry()->Find(target.sql.get());
    // The reply names the target by its proxy id, so a client's database without one in the
    // registry is refused before the statement runs.
    if (target.id == 0) {
      drel::smart_ptr<drel::I_Database> base = target.holder->get_BaseDatabase();
      throw drel::xDBError(drel::kErrSqlSyntax, base ? base->get_Name() : String());
    }
  }
  if (kind != Kind::kSelect) drel::lsql::GetLocalConnection()->put_ActiveDatabase(target.sql);
  return target;
}

void LSRV_SqlConnection::FollowStatement(const Target& target) {
  // The kernel remembers the database of the last statement; the connection follows it
  // when the statement made it another one.
  const drel::smart_ptr<drel::lsql::I_SqlDatabase> last = drel::lsql::GetLocalConnection()->get_ActiveDatabase();
  // Compares the kernel objects themselves; when they are the same, the client's choice is left
  // untouched.
  if (last != target.sql) SyncActiveDatabase(last);
}
