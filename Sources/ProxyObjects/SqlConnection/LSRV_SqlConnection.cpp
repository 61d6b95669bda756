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
using drel::wire::LogLine;

namespace {

// The parameters of a statement command, in the order they are read.
struct StatementParams {
  String statement;
  luint16 options = 0;
  lint16 location = 1, lockType = 2, direction = 1;
  drel::smart_ptr<drel::ArrayOfValues> values;
};

// Where a statement runs: the holder (kept alive until the command ends) and the proxy id
// of its database in the reply (0 for the system database chosen by default).
struct Target {
  drel::smart_ptr<LSRV_Database_wrap> holder;
  luint32 id = 0;
};

}  // namespace

const LSRV_SqlConnection::OwnCommand LSRV_SqlConnection::kOwnCommands[] = {
    {0x0000000C, &LSRV_SqlConnection::ReleaseCommand},    {0x2D6AF7B5, &LSRV_SqlConnection::GetActiveDatabase},
    {0x44FF61D1, &LSRV_SqlConnection::PutActiveDatabase}, {0x492EBD35, &LSRV_SqlConnection::SqlQuery},
    {0xCB62AE12, &LSRV_SqlConnection::SqlQueryEx}, {0xE2625E29, &LSRV_SqlConnection::SqlExecute},
    {0xE33A5128, &LSRV_SqlConnection::SqlSelect},
};

LSRV_SqlConnection::LSRV_SqlConnection(LSRV_ObjectSession* session)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_SqlConnection>(session),
      drel::lsql::LSRV_Gen_SqlConnection(this, nullptr, nullptr) {
  get_Session()->AddSqlConnection(this);
}

LSRV_SqlConnection::~LSRV_SqlConnection() {
  LSRV_RequireKernelLock();
  get_Session()->RemoveSqlConnection(this);
  if (LogEnabled(LM_NOTICE)) LogLine(LM_DEBUG, get_UID(), "SqlConnection object memory released.");
}

LSRV_Database* LSRV_SqlConnection::ActiveDatabase() const { return static_cast<LSRV_Database*>(mContext); }

LSRV_Database* LSRV_SqlConnection::get_OwnerDatabase() { return ActiveDatabase(); }

void LSRV_SqlConnection::put_ActiveDatabaseRaw(LSRV_Database* database) { mContext = database; }

void LSRV_SqlConnection::put_ActiveDatabase(LSRV_Remote_Cmd_Target* object) {
  if (!object && !get_Session()->IsAdministrator()) throw drel::xConnectionError(drel::kErrNotAllowed);
  mContext = dynamic_cast<LSRV_Database*>(object);
  mActiveClosed = false;
  mClosedName = String();
  LogLine(LM_NOTICE, get_UID(), "SqlConnection put_ActiveDatabase.");
}

void LSRV_SqlConnection::SyncActiveDatabase(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database) {
  LSRV_ObjectSession* session = get_Session();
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
  OnWrongRequest(request);
}

void LSRV_SqlConnection::ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  get_Session()->RemoveSqlConnection(this);
  OpenOkReply(request, reply);
  delete this;
}

void LSRV_SqlConnection::GetActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LogLine(LM_NOTICE, get_UID(), "SqlConnection get_ActiveDatabase.");
  OpenOkReply(request, reply);
  LSRV_Database* active = ActiveDatabase();
  LSRV_Database_wrap* holder = active ? active->KernelObject() : nullptr;
  reply->put_ProxyPtrParam(holder ? get_Session()->get_StubRegistry()->Find(holder->get_SqlDatabase().get()) : 0);
}

void LSRV_SqlConnection::PutActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 id = request->get_ProxyPtrParam();
  put_ActiveDatabase(id == 0 ? nullptr : get_Session()->FindOrThrow(id));
  OpenOkReply(request, reply);
}

void LSRV_SqlConnection::SqlSelect(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  RunStatement(Statement::kSelect, request, reply);
}

void LSRV_SqlConnection::SqlExecute(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  RunStatement(Statement::kExecute, request, reply);
}

void LSRV_SqlConnection::SqlQuery(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  RunStatement(Statement::kQuery, request, reply);
}

void LSRV_SqlConnection::SqlQueryEx(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  RunStatement(Statement::kQueryEx, request, reply);
}

void LSRV_SqlConnection::RunStatement(Statement kind, drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  StatementParams p;
  request->get_StringParam(p.statement);
  if (kind == Statement::kQueryEx) p.options = request->get_UShortParam();
  if (kind != Statement::kExecute) {
    p.location = request->get_ShortParam();
    p.lockType = request->get_ShortParam();
    p.direction = request->get_ShortParam();
  }
  drel::GetArrayOfValues(request, p.values, nullptr);

  static const char* const kLines[] = {
      "I_SqlConnection '%s' SqlSelect '%s'.",
      "I_SqlConnection '%s' SqlExecute '%s'.",
      "I_SqlConnection '%s' SqlQuery '%s'.",
      "I_SqlConnection '%s' SqlQueryEx '%s'.",
  };
  StatementTimer timer(int(get_UID()), kLines[int(kind)], String(" "), p.statement);

  // The target, checked before anything runs: the client's active database, which must be
  // open; with none chosen, the system database for an administrator only.
  LSRV_ObjectSession* session = get_Session();
  LSRV_Database* active = ActiveDatabase();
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
  const drel::smart_ptr<drel::lsql::I_SqlDatabase> sql = target.holder->get_SqlDatabase();
  if (!sql) throw drel::xDBError(drel::kErrSql);
  if (active) {
    target.id = session->get_StubRegistry()->Find(sql.get());
    if (target.id == 0) {
      drel::smart_ptr<drel::I_Database> base = target.holder->get_BaseDatabase();
      throw drel::xDBError(drel::kErrSqlSyntax, base ? base->get_Name() : String());
    }
  }

  drel::smart_ptr<drel::lsql::I_SqlConnection> local = drel::lsql::GetLocalConnection();
  if (kind != Statement::kSelect) local->put_ActiveDatabase(sql);
  // The client's statement, through the kernel's SQL entry points of the database.
  drel::smart_ptr<drel::lsql::I_Cursor> cursor;
  drel::smart_ptr<drel::lsql::QueryResult> result;
  luint32 affected = 0;
  switch (kind) {
    case Statement::kSelect:
      cursor = sql->SqlSelect(p.statement, p.location, p.lockType, p.direction, p.values);
      if (timer.On()) LogStatistics(session, cursor, timer.Stop());
      break;
    case Statement::kExecute:
      affected = sql->SqlExecute(p.statement, p.values);
      if (timer.On()) LogStatistics(session, affected, timer.Stop());
      break;
    case Statement::kQuery:
      result = sql->SqlQuery(p.statement, p.location, p.lockType, p.direction, p.values);
      if (timer.On()) LogStatistics(session, result.get(), timer.Stop());
      break;
    case Statement::kQueryEx:
      result = sql->SqlQueryEx(p.statement, p.options, p.location, p.lockType, p.direction, p.values);
      if (timer.On()) LogStatistics(session, result.get(), timer.Stop());
      break;
  }

  OpenOkReply(request, reply);
  if (kind == Statement::kExecute) {
    reply->put_ULongParam(affected);
  } else {
    reply->put_ProxyPtrParam(target.id);
    if (kind == Statement::kSelect) {
      if (active)
        active->WriteCursor(cursor, p.location, reply);
      else
        WriteCursor(cursor, reply);
    } else if (active) {
      active->WriteQueryResult(result, p.location, reply);
    } else {
      WriteQueryResult(result, reply);
    }
  }

  const bool isQuery = kind == Statement::kQuery || kind == Statement::kQueryEx;
  if (isQuery && !result) return;
  // The kernel remembers the database of the last statement; the connection follows it
  // when the statement made it another one.
  const drel::smart_ptr<drel::lsql::I_SqlDatabase> last = local->get_ActiveDatabase();
  if (last != sql) SyncActiveDatabase(last);
  if (kind != Statement::kSelect)
    AfterChangingStatement(session, !isQuery || result->get_Type() == drel::lsql::QueryResult::kULong);
}
