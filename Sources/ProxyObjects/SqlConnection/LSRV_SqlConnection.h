// LSRV_SqlConnection: the SQL connection remote object, through which a client runs SQL
// statements on a database of its choice.
//
// It has no kernel object of its own. Its active database is one of its session's database
// objects (kept, not counted, as the context value of its stub base); every statement runs
// on the kernel SQL database of that object's holder, which must be open. An
// administrator's connection with no active database runs its statements on the system
// database. Every statement is a client's statement: it reaches the kernel through the
// kernel's SQL entry points of the database, exactly as the database object's own SQL
// commands do.
//
// Made by session command 13 and held, not counted, by the session's SQL-connection list;
// it ends with its release command (0xC) or with the session's clean-up, which delete it
// whatever its counts. When the session's database object it names goes, the session tells
// it (ActiveDatabaseClosed): its statements are then refused with 0x82517 until the client
// chooses again, so that they never move to the system database unasked.
//
// It answers its seven method codes itself and never asks its stub base. Everything
// requires the kernel lock and runs in its session's requests' locked parts (or its
// clean-up).
#pragma once
#include "LShared/String.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Database/LSRV_SqlStatements.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_SqlConnection.h"

class LSRV_SqlConnection : public LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_SqlConnection>,
                           public drel::lsql::LSRV_Gen_SqlConnection,
                           private LSRV_SqlStatementRunner {
 public:
  // Enters the session's live-proxy set and its SQL-connection list; no active database.
  explicit LSRV_SqlConnection(LSRV_ObjectSession* session);
  // Leaves the SQL-connection list and the live-proxy set.
  ~LSRV_SqlConnection() override;

  // The seven codes; "Wrong request" (0xA000) for any other. Kernel errors of a statement
  // pass unchanged; the connection and its active database stay as they were.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  // The active database (null for none): the request loop makes it the current database.
  LSRV_Database* get_OwnerDatabase() override;

  // Stores the active database without checks and without a log line (the session's
  // command 13).
  void put_ActiveDatabaseRaw(LSRV_Database* database);
  // The client's choice: a database object of the session becomes active; any other object
  // leaves none, with no further test. No object at all (null) raises xConnectionError
  // 0x8250F for a session that is not an administrator's, and the active database stays.
  void put_ActiveDatabase(LSRV_Remote_Cmd_Target* object);
  // put_ActiveDatabase with the database object that the session's registry holds for
  // database (none when it holds none).
  void SyncActiveDatabase(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database);
  // The session's database object named name, the active database, is going: none is
  // active, and statements are refused with 0x82517 (name) until put_ActiveDatabase.
  void ActiveDatabaseClosed(const drel::String& name);

  // Whether code is a statement command that may run the kernel's server statements (every
  // one but the select, to which a server statement gives no rows).
  static bool RunsServerStatements(drel::luint32 code);

 private:
  typedef LSRV_OwnCommand<LSRV_SqlConnection> OwnCommand;
  static const OwnCommand kOwnCommands[];

  // The client's Release (0xC): the object ends at once, whatever holds it.
  void ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void PutActiveDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The four statement commands; the reply names the target database's proxy id.
  template <Kind K>
  void Statement(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  static const Line kStatementLines[];
  // The kernel's local connection names the target of a statement other than a select.
  Target StatementTarget(Kind kind) override;
  // The active database follows the kernel's database of the last statement.
  void FollowStatement(const Target& target) override;

  LSRV_Database* ActiveDatabase() const;

  // Set by ActiveDatabaseClosed, cleared by the client's next choice.
  bool mActiveClosed = false;
  drel::String mClosedName;
};
