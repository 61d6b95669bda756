#include "ProxyObjects/Database/LSRV_SqlStatements.h"

#include "LNETW_Packet.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "Server/LSRV_Locks.h"

using drel::lint16;
using drel::luint16;
using drel::luint32;
using drel::String;
using Kind = LSRV_SqlStatementRunner::Kind;

namespace {

bool IsQuery(Kind kind) { return kind == Kind::kQuery || kind == Kind::kQueryEx; }
bool IsExecute(Kind kind) { return kind == Kind::kExecute || kind == Kind::kExecuteRows; }

}  // namespace

void LSRV_SqlStatementRunner::RunStatement(Kind kind, const Line& line, LSRV_ObjectSession* session,
                                           drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // Decoded before the locks as a rule; a request the loop did not decode is read here.
  const LSRV_DecodedStatement* decoded = session->get_DecodedStatement(request);
  if (decoded && decoded->kind != kind) decoded = nullptr;
  if (decoded && decoded->failure) std::rethrow_exception(decoded->failure);
  LSRV_StatementParams read;
  if (!decoded) read = LSRV_StatementParams::Read(kind, request);
  const LSRV_StatementParams& p = decoded ? decoded->params : read;
  StatementTimer timer(
      int(session->get_UID()), line.format, [&] { return line.named ? StatementLogName() : String(" "); }, p.statement);
  const Target target = StatementTarget(kind);

  // The client's statement, through the kernel's SQL entry points of the database.
  drel::lsql::I_SqlDatabase* sql = target.sql.get();
  drel::smart_ptr<drel::lsql::I_Cursor> cursor;
  drel::smart_ptr<drel::lsql::QueryResult> result;
  luint32 affected = 0;
  switch (kind) {
    case Kind::kSelect:
      cursor = sql->SqlSelect(p.statement, p.location, p.lockType, p.direction, p.values);
      if (timer.On()) LogStatistics(session, cursor, timer.Stop());
      break;
    case Kind::kExecute:
    case Kind::kExecuteRows:
      affected = kind == Kind::kExecute ? sql->SqlExecute(p.statement, p.values) : sql->SqlExecute(p.statement, p.rows);
      if (timer.On()) LogStatistics(session, affected, timer.Stop());
      break;
    case Kind::kQuery:
    case Kind::kQueryEx:
      result = kind == Kind::kQuery
                   ? sql->SqlQuery(p.statement, p.location, p.lockType, p.direction, p.values)
                   : sql->SqlQueryEx(p.statement, p.options, p.location, p.lockType, p.direction, p.values);
      if (timer.On()) LogStatistics(session, result.get(), timer.Stop());
      break;
  }

  // What follows a statement, before the reply: the statement ran whether or not its reply
  // can be written.
  if (!IsQuery(kind) || result) {
    FollowStatement(target);
    if (kind != Kind::kSelect)
      AfterChangingStatement(session, !IsQuery(kind) || result->get_Type() == drel::lsql::QueryResult::kULong);
  }

  drel::InitOkReply(request, reply);
  if (IsExecute(kind)) {
    reply->put_ULongParam(affected);
    return;
  }
  if (mReplyNamesTarget) reply->put_ProxyPtrParam(target.id);
  if (kind == Kind::kSelect) {
    // A streamed cursor is the request's own: its records are written after the locks.
    if (target.database && p.location != 1)
      target.database->WriteCursor(cursor, p.location, reply);
    else
      WriteStreamedCursor(cursor, reply, session);
  } else if (target.database) {
    target.database->WriteQueryResult(result, p.location, reply);
  } else {
    WriteQueryResult(result, reply);
  }
}
