// LSRV_Session_Admin: the session commands of an administrator (the registrations of
// databases and projects, the configuration variables, the users and their passwords, and
// the tasks: a restart, a shutdown, the cancel of a connection), and the information
// commands of every logged-in session about the server (I_Server), an open database
// (I_DatabaseInfo) and another connection (I_ClientInfo). Each table is one LSRV_OwnCommand
// row per method code; the session asks the three dispatchers after its own commands.
//
// Locks: the dispatchers and their commands run in a locked part of one of the session's
// requests, with the server and kernel locks held by the thread that runs it;
// ServeTaskCommand runs the tasks' commands with the session lock alone, so that a restart,
// a shutdown or a cancel reaches a server whose locks a statement holds. An information
// command reads other sessions found in the server's client map, which the server lock keeps
// from ending meanwhile. The tasks run on threads of their own, with no lock of the session,
// and reach the asking session again only through LSRV_Client_Handler::ReportTaskResult.
// The commands raise drel::xException to refuse (an error reply, the session stays).
#pragma once
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "Server/LSRV_Locks.h"

class LSRV_Client_Handler;
class LSRV_Server;
class LSRV_Session_Commands;
struct LSRV_Session_LoginState;

namespace drel {
namespace lsql {
class I_SqlDatabase;
}
}  // namespace drel

class LSRV_Session_Admin {
 public:
  // The administration of session, a client of server, over its login state; commands reads
  // the digests of the user commands. The parts are the session's and outlive this one.
  LSRV_Session_Admin(LSRV_Client_Handler& session, LSRV_Server* server, LSRV_Session_LoginState& loginState,
                     LSRV_Session_Commands& commands);

  // The administration and I_Server codes: true when code is one of them, false otherwise
  // (nothing read). An administration code of a session that is not an administrator's
  // raises xConnectionError 0x8250F, and nothing runs.
  bool ExecuteServerCommand(drel::luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The I_DatabaseInfo codes; true when code is one of them.
  bool ExecuteDatabaseInfoCommand(drel::luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The I_ClientInfo codes; true when code is one of them.
  bool ExecuteClientInfoCommand(drel::luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Whether code is an administration row that may let the locks go (unlocks: it changes the
  // system database, whose sync follows the command's locked part, or a configuration
  // variable, whose file is written after it; an unregistration closes the database,
  // drel::CloseWithLogFolded): its locked part runs on its own session's thread, off the
  // reactor's. Needs no lock.
  static bool MayLetLocksGo(drel::luint32 code);
  // The tasks' commands, for an administrator's session: true when it is one and code names
  // a task (it has then run), false otherwise (nothing read: the request runs under the
  // locks as any other). Requires the session lock.
  bool ServeTaskCommand(drel::luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

 private:
  // The entry of the dispatchers: ends the process (a broken lock rule) unless this thread
  // holds the server and kernel locks, which the request's locked part holds for them.
  void RequireRequestLocks() const LSRV_ASSERT_CAPABILITY(gKernelLock);
  // What a row says beyond the administrator every command needs: nothing, that the
  // command is a task, which ServeTaskCommand serves without the server and kernel locks, or
  // that it may let those locks go while it runs (MayLetLocksGo).
  enum class AdminCheck { kNone, kTask, kUnlocks };
  typedef LSRV_OwnCommand<LSRV_Session_Admin, AdminCheck> AdminCommand;
  typedef LSRV_OwnCommand<LSRV_Session_Admin> InfoCommand;
  static const AdminCommand kAdminCommands[];
  static const InfoCommand kServerInfoCommands[];
  static const InfoCommand kDatabaseInfoCommands[];
  static const InfoCommand kClientInfoCommands[];

  // ---- The administration commands; kUtf16: the form whose text parameters are UTF-16
  // strings. A refusal is logged with the command's FAILED line and passed on.
  // What a registration command names: a database or a report project.
  enum class Entry { kDatabase, kProject };
  // The registration of a name (lower-cased) at a path, and its removal.
  template <bool kUtf16, Entry kEntry> void Register(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16, Entry kEntry> void Unregister(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16> void UpdateVariable(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16> void AddUser(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16> void RemoveUser(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16> void ChangePassword(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // No reply: the answer is the task's notice.
  void RestartServer(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // No reply: the connection closes.
  void ShutdownServer(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // An OK reply once the connection has ended (at most LSRV_Client_Handler::kEndWaitSeconds
  // later, the session's connection paused meanwhile: AnswerOnceEnded); an unknown
  // connection id is the task's notice.
  void CancelConnection(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  // ---- I_Server. Each logs its notice line first.
  void GetVersion(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetConnectionCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabaseCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabaseInfoByIndex(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabaseInfoByName(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetUserCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetUserEntry(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <bool kUtf16> void GetVariable(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The system database's SQL database.
  drel::lsql::I_SqlDatabase& Master() const;

  // ---- I_DatabaseInfo: one open database, by its name as received.
  void GetDatabaseClientCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabaseCursorCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabaseClientInfo(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetDatabasePath(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // What count answers for the open database name (0 when it is not open), with the
  // command's line: "I_DatabaseInfo <command> is successful." or "... - db is not found.".
  template <class Count>
  drel::luint32 CountOverOpenDatabase(const char* command, const drel::String& name, Count count);

  // ---- I_ClientInfo: another connection, by the connection id the request names.
  void GetClientAddress(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetClientPort(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetClientCursorCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetClientLastActivityTime(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetClientLoginTime(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetClientLogin(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The session of the connection id read from the request; xInternalError 0x99513 when the
  // client map has none.
  LSRV_Client_Handler& OtherSession(drel::I_PacketRcv* request) const;
  // The frame of every I_ClientInfo command: its notice line, the other session, the OK
  // reply, then answer (other session) puts the result.
  template <class Answer>
  void AnswerAboutClient(const char* line, drel::I_PacketRcv* request, drel::I_PacketSnd* reply, Answer answer);

  // The notice line of an information command, after the session's prefix.
  void Notice(const char* line) const;

  LSRV_Client_Handler& mSession;
  LSRV_Server* mServer;
  LSRV_Session_LoginState& mLoginState;
  LSRV_Session_Commands& mCommands;
};
