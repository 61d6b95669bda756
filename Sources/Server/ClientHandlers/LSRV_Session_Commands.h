// LSRV_Session_Commands: the session's own commands, which a request addressed to the
// connection id names by a small method code: the login, the disconnect, the ping, the last
// error, the highest protocol version, a new SQL database, a new SQL connection and the
// report-project facility, one LSRV_OwnCommand row each. The administration and information
// commands the session serves after them are LSRV_Session_Admin's.
//
// Locks: Execute and the commands run in a locked part of one of the session's requests,
// with the server and kernel locks held by the thread that runs it (its session's lock is
// held by the session's own thread, which may be another), except the ping, which the
// request loop serves with the session lock alone (it reads the session's own copies of the
// current database's id and name, and takes no other lock). A command raises drel::xException to refuse (an error
// reply, the session stays) or LSRV_SessionEndError to end the session (a notice, the
// connection closes); it catches neither, the request loop answers both.
#pragma once
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"

class LSRV_Client_Handler;
class LSRV_Server;
struct LSRV_Session_Connection;
struct LSRV_Session_LoginState;
class LSRV_Session_Objects;

class LSRV_Session_Commands {
 public:
  // The commands of session, a client of server, over the session's login state, connection
  // and table of live remote objects; the parts are the session's and outlive this one.
  LSRV_Session_Commands(LSRV_Client_Handler& session, LSRV_Server* server, LSRV_Session_LoginState& loginState,
                        LSRV_Session_Connection& connection, LSRV_Session_Objects& objects);

  // Whether code is the ping's, the one session command the request loop serves with the
  // session lock alone.
  static bool IsPing(drel::luint32 code);
  // Runs the command of code: true when the table has it, false when it has not (nothing
  // read). Before a login, any code but those served before one (login, disconnect, ping,
  // highest protocol version) raises xConnectionError 0x8250F instead, and nothing runs.
  bool Execute(drel::luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Parameter 4 of a login (and of the user administration commands): the 32-character
  // digest, raw from protocol 0x310 on, else the MD5 of the password string when
  // UseOldPasswords allows it (otherwise LSRV_SessionEndError 0x82514: a notice, the session
  // ends). Requires the kernel lock.
  drel::String ReadPasswordDigest(drel::I_PacketRcv* request);

 private:
  // What Execute checks before a command runs: nothing (it is served before a login too), or
  // that the session has logged in.
  enum class SessionCheck { kNone, kLoggedIn };
  typedef LSRV_OwnCommand<LSRV_Session_Commands, SessionCheck> OwnCommand;
  static const OwnCommand kOwnCommands[];

  // Codes 1 and 14: the login. Each attempt begins logged out; a refused login, an unknown
  // encoding (0x2C000) or an old password UseOldPasswords refuses end the session.
  void Login(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 2: the connection closes without a reply.
  void Disconnect(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 3: an OK reply whose object id is the current database's proxy id.
  void Ping(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 4: the text of the last error reply (empty before any).
  void GetLastError(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 16: the highest protocol version, in a reply of version 0x360 whatever the request's.
  void GetHighestProtocol(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 6: a new database object on a new server-side SQL database, the current database
  // from now on; from protocol 0x352 with the client's date and time format. A failure
  // ends the session with a notice.
  void CreateSqlDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 13: a new SQL connection whose active database is the current database (none when
  // there is none). A failure ends the session with a notice.
  void CreateSqlConnection(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Code 17: a new report-project object, its proxy id the reply's object id. Without the
  // report library, or when the object cannot be made, the session ends with a notice
  // (0xA000 "LProject facilities").
  void GetProjectFacility(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  LSRV_Client_Handler& mSession;
  LSRV_Server* mServer;
  LSRV_Session_LoginState& mLoginState;
  LSRV_Session_Connection& mConnection;
  LSRV_Session_Objects& mObjects;
};
