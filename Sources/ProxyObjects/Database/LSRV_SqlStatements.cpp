#include "ProxyObjects/Database/LSRV_SqlStatements.h"

#include "LNETW_ValueCodecs.h"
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

// The parameters of a statement command, in the order they are read.
struct StatementParams {
  String statement;
  luint16 options = 0;
  lint16 location = 1, lockType = 2, direction = 1;
  drel::smart_ptr<drel::ArrayOfValues> values;
  drel::smart_ptr<drel::ArrayOfValueArrays> rows;
};

bool IsQuery(Kind kind) { return kind == Kind::kQuery || kind == Kind::kQueryEx; }
bool IsExecute(Kind kind) { return kind == Kind::kExecute || kind == Kind::kExecuteRows; }

StatementParams ReadParams(Kind kind, drel::I_PacketRcv* request) {
  StatementParams p;
  // A text past the kernel's bound is refused before it is decoded: what SQLite would not
  // read costs no conversion under the locks either.
  if (!request->get_StringParamWithin(p.statement, drel::kStatementTextBytesLimit)) drel::RefuseStatementTextLength();
  if (kind == Kind::kQueryEx) p.options = request->get_UShortParam();
  if (!IsExecute(kind)) {
    p.location = request->get_ShortParam();
    p.lockType = request->get_ShortParam();
    p.direction = request->get_ShortParam();
  }
  if (kind == Kind::kExecuteRows)
    drel::GetArrayOfValueArrays(request, p.rows, nullptr);
  else
    drel::GetArrayOfValues(request, p.values, nullptr);
  return p;
}

}  // namespace

void LSRV_SqlStatementRunner::RunStatement(Kind kind, const Line& line, LSRV_ObjectSession* session,
                                           drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const StatementParams p = ReadParams(kind, request);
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

  reply->Init(0, 0x4F, request->get_Version());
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
