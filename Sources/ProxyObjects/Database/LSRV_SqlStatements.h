// LSRV_SqlStatementRunner: the one path of the SQL statement commands of clients, shared by
// the database object (its statements run on its own kernel database) and the SQL connection
// object (on its active database, or the system database for an administrator).
//
// A statement command reads its parameters, logs its notice line and times the kernel call
// (StatementTimer, LogStatistics), runs the statement through the kernel's SQL entry points of
// the target database (where the kernel's confinement applies), does what follows a
// statement that may change data (AfterChangingStatement) and writes the OK reply. What the
// two objects do differently is what they derive: the target and its refusals, the line
// texts, whether the reply names the target, and what follows the statement on the object.
//
// Everything requires the kernel lock and runs in a locked part of its session's requests.
#pragma once
#include "Server/LSRV_Locks.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "lkernel/Kernel.h"

class LSRV_ObjectSession;
class LSRV_Database;

class LSRV_SqlStatementRunner {
 public:
  // The statement commands by their parameters (after the statement, in wire order):
  // kSelect, kQuery: i16 location, lock type, direction, Values; kQueryEx: u16 options, then
  // as kQuery; kExecute: Values; kExecuteRows: ValueRows.
  enum class Kind { kSelect, kExecute, kQuery, kQueryEx, kExecuteRows };

  // The notice line of one kind: its format takes the connection id, a name and the
  // loggable statement; the name is the target's kernel database's (StatementLogName) when
  // named, else " ".
  struct Line {
    const char* format;
    bool named;
  };

  // Where a statement runs.
  struct Target {
    // Kept alive until the command ends.
    drel::smart_ptr<LSRV_Database_wrap> holder;
    drel::smart_ptr<drel::lsql::I_SqlDatabase> sql;
    // The database object whose cursors and date format the reply uses; null: a cursor is
    // always streamed and no format is sent.
    LSRV_Database* database = nullptr;
    // The proxy id the reply names before a cursor or query result, for a runner that names
    // it (0 for the system database).
    drel::luint32 id = 0;
  };

 protected:
  // replyNamesTarget: the reply of every kind but the execute ones starts with Target::id.
  explicit LSRV_SqlStatementRunner(bool replyNamesTarget) : mReplyNamesTarget(replyNamesTarget) {}
  ~LSRV_SqlStatementRunner() = default;

  // Runs one statement command of kind, logged with line, for session. Refusals of the
  // target (StatementTarget) come after the notice line; kernel errors pass unchanged, and
  // then nothing follows the statement. When a query gives no result, nothing follows it
  // either. Requires the kernel lock.
  void RunStatement(Kind kind, const Line& line, LSRV_ObjectSession* session, drel::I_PacketRcv* request,
                    drel::I_PacketSnd* reply) LSRV_REQUIRES(gKernelLock);

  // The target of a statement of kind, checked before anything runs; raises the object's
  // refusal.
  virtual Target StatementTarget(Kind kind) = 0;
  // The name of a named notice line.
  virtual drel::String StatementLogName() const { return drel::String(" "); }
  // What follows on the object a statement that ran on target (before the scheduler's
  // wake-up and the flush).
  virtual void FollowStatement(const Target& target) { (void)target; }

 private:
  const bool mReplyNamesTarget;
};
