/*
 * Serves a session's own method codes: login and disconnect, ping, the last error's text, the
 * highest protocol version, and the making of database, connection and project objects. Execute
 * looks the code up in one table, whose rows say whether a login must come first, and runs the
 * row's method, which reads its parameters from the request and fills the reply. Login writes the
 * shared login state (flags, version, encoding, name) and the session's converter, and the later
 * commands rely on them. The commands that make objects need the kernel lock, and turn most
 * failures into the end of the session.
 */
#include "Server/ClientHandlers/LSRV_Session_Commands.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include <cstring>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/MD5.h"
#include "ProxyObjects/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "ServerObjects/LSRV_Server.h"

using drel::luint16;
using drel::luint32;
using drel::String;
using drel::wire::LogEnabled;
using drel::wire::LogLine;
using drel::wire::LogText;

namespace {

// A session object that could not be made ends the session, unless the session holds as
// many objects as it may: that refuses the request alone, as it does for every other kind.
[[noreturn]] void EndSessionFor(const drel::xException& error) {
  if (error.get_ErrorCode() == drel::kErrTooManyObjects) throw error;
  throw LSRV_SessionEndError(error);
}

// The session's method codes.
const luint32 kCodeLogin = 1;
const luint32 kCodeDisconnect = 2;
const luint32 kCodePing = 3;
const luint32 kCodeLastError = 4;
const luint32 kCodeNewSqlDatabase = 6;
const luint32 kCodeNewSqlConnection = 13;
// Runs the same method as code 1, so a session that is already logged in goes through the whole
// login again.
const luint32 kCodeLoginAgain = 14;
const luint32 kCodeHighestProtocol = 16;
const luint32 kCodeProjectFacility = 17;

const luint16 kHighestProtocolReplyVersion = 0x360;
const luint16 kFirstDigestVersion = 0x310;
const luint16 kClientFormatVersion = 0x352;

}  // namespace

// A code no row has closes the connection without a reply (LSRV_Client_Handler::ProcessRequest,
// once the administration and information tables have not taken it either).
const LSRV_Session_Commands::OwnCommand LSRV_Session_Commands::kOwnCommands[] = {
    {kCodeLogin, &LSRV_Session_Commands::Login},
    {kCodeDisconnect, &LSRV_Session_Commands::Disconnect},
    {kCodePing, &LSRV_Session_Commands::Ping},
    {kCodeLastError, &LSRV_Session_Commands::GetLastError, SessionCheck::kLoggedIn},
    {kCodeLoginAgain, &LSRV_Session_Commands::Login},
    {kCodeNewSqlDatabase, &LSRV_Session_Commands::CreateSqlDatabase, SessionCheck::kLoggedIn},
    {kCodeNewSqlConnection, &LSRV_Session_Commands::CreateSqlConnection, SessionCheck::kLoggedIn},
    {kCodeHighestProtocol, &LSRV_Session_Commands::GetHighestProtocol},
    {kCodeProjectFacility, &LSRV_Session_Commands::GetProjectFacility, SessionCheck::kLoggedIn},
};

LSRV_Session_Commands::LSRV_Session_Commands(LSRV_Client_Handler& session, LSRV_Server* server,
                                             LSRV_Session_LoginState& loginState, LSRV_Session_Connection& connection,
                                             LSRV_Session_Objects& objects)
    : mSession(session), mServer(server), mLoginState(loginState), mConnection(connection), mObjects(objects) {}

// Lets a caller recognise a ping from the code alone, before it decides which locks to take; Ping
// makes no check for the kernel lock, unlike Login or the commands that make objects.
bool LSRV_Session_Commands::IsPing(luint32 code) { return code == kCodePing; }

// Returns false for a code without a row, with nothing read from the request, so that the caller
// can offer it to other tables. That answer is given to logged-in sessions only.
bool LSRV_Session_Commands::Execute(luint32 code, drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const OwnCommand* row = FindOwnCommand(kOwnCommands, code);
  // Before login an unknown code is refused just like a row that needs a login: code 6 and a code
  // without a row both raise here, while 1, 2, 3, 14 and 16 run. The tables asked afterwards are
  // therefore not reached through this path by a session that has not logged in.
  if (!mLoginState.IsLoggedIn() && (!row || row->check != SessionCheck::kNone))
    throw drel::xConnectionError(drel::kErrNotAllowed);
  if (!row) return false;
  (this->*row->run)(request, reply);
  return true;
}

// ---- the login

void LSRV_Session_Commands::Login(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_Session_LoginState& s = mLoginState;
  // Both rights are dropped before anything is read, so a repeated login that fails at any step
  // cannot leave the session with the rights of the earlier one.
  s.flags &= ~(LSRV_Session_LoginState::kFlagLoggedIn | LSRV_Session_LoginState::kFlagAdministrator);
  bool bigEndian = false;
  {
    LSRV_RequireKernelLock();
    // Recorded before the password is read, because ReadPasswordDigest picks the password's form
    // by this version.
    s.clientVersion = request->get_Version();
    s.protocolFactory = &LSRV_Protocol_Factory_2_0::Instance();
    request->get_CharStrParam(s.encoding, sizeof s.encoding);
    // Zero means big-endian; any other value means little-endian.
    bigEndian = request->get_ShortParam() == 0;
    const String encoding(s.encoding);
    const bool utf16 = encoding.EqualsNoCase(String("utf-16")) || encoding.EqualsNoCase(String("utf16"));
    // UTF-16 little-endian travels without conversion: the converter stays as it is.
    if (!utf16 || bigEndian) {
      // The byte order becomes part of the converter's name: "utf-16" turns into "utf-16be". The
      // size argument leaves room for the terminating zero, so a long name cannot overrun the
      // buffer.
      if (utf16) std::strncat(s.encoding, "be", sizeof s.encoding - std::strlen(s.encoding) - 1);
      mConnection.converter = drel::CreateConverter(String(s.encoding));
      if (!mConnection.converter) throw LSRV_SessionEndError(drel::kErrUnknownEncoding);
    }
    // Must come before the login name is read below, since that string arrives in the client's
    // encoding.
    request->put_Converter(mConnection.converter.get());
  }
  LSRV_RequireHeld(mServer->get_ServerLock(), "a login is checked without the server lock");
  LSRV_RequireKernelLock();
  request->get_StringParam(s.loginName);
  const String digest = ReadPasswordDigest(request);
  bool administrator = false;
  try {
    administrator = mServer->CheckLogin(s.loginName, digest);
  } catch (const drel::xException& refused) {
    // A refused login ends the session instead of only failing the request, so another try needs a
    // new connection.
    throw LSRV_SessionEndError(refused);
  }
  // The highest slots are kept back for administrators: a plain user there would leave none
  // of them a way in while plain users hold the others.
  if (!administrator && mServer->IsReservedForAdministrators(ACE_HANDLE(mSession.get_UID())))
    throw LSRV_SessionEndError(drel::kErrTooManyConnections);
  // Set only once the login and the slot have both been accepted; every refusal above leaves by an
  // exception with the flags still cleared.
  s.flags |= LSRV_Session_LoginState::kFlagLoggedIn | (administrator ? luint32(LSRV_Session_LoginState::kFlagAdministrator) : 0u);
  mServer->LeaveAwaitingLogin(mSession.get_ReactorPart());
  if (LogEnabled(LM_DEBUG)) {
    LogLine(LM_DEBUG, int(mSession.get_UID()), "User: %s. Connection encoding: %s - %s.", LogText(s.loginName).c_str(),
            LogText(s.encoding).c_str(), bigEndian ? "BigEndian" : "LittleEndian");
  }
  mSession.SendOkReply(request, reply);
  // Reached by accepted logins only; a repeated login on the same session counts again.
  drel::gServerStatistics.Increment(0);
}

// Gives CheckLogin one form of password whatever the client's age. From version 0x310 on, the
// request carries the 32-character digest itself; a client at 0x30F sends the password, which is
// hashed here.
String LSRV_Session_Commands::ReadPasswordDigest(drel::I_PacketRcv* request) {
  char digest[33] = {0};
  if (mLoginState.clientVersion >= kFirstDigestVersion) {
    request->get_Data(digest, 32);
    return String(digest, 32);
  }
  // Older clients are admitted only while the setting allows it; otherwise the session ends before
  // the password is read.
  if (!mServer->get_Settings().get_UseOldPasswords()) throw LSRV_SessionEndError(drel::kErrUnsupportedVersion);
  String password;
  request->get_StringParam(password);
  return drel::GetMD5(password);
}

// ---- the small commands

void LSRV_Session_Commands::Disconnect(drel::I_PacketRcv*, drel::I_PacketSnd*) { mSession.CloseAfterCommand(); }

void LSRV_Session_Commands::Ping(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // Served with the session lock alone, whatever another session's request holds: the
  // reply's id and the name its debug line gives are the session's own copies, as its last
  // request left them.
  LogLine(LM_NOTICE, int(mSession.get_UID()), "Ping OK.");
  // An id of 0 skips the debug line but is still sent as the reply's id.
  const luint32 database = mObjects.get_CurrentId();
  if (database != 0 && LogEnabled(LM_DEBUG)) {
    const String& name = mObjects.get_CurrentName();
    LogLine(LM_DEBUG, int(mSession.get_UID()), "Database: %s; User: %s: OK",
            name.isEmpty() ? "<none>" : LogText(name).c_str(), LogText(mLoginState.loginName).c_str());
  }
  reply->Init(database, drel::kReplyOK, request->get_Version());
}

void LSRV_Session_Commands::GetHighestProtocol(drel::I_PacketRcv*, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogLine(LM_NOTICE, int(mSession.get_UID()), "kHighestSupportedProtocol is %X:.", unsigned(drel::kProtocolVersion));
  // The reply carries a fixed version, not the request's, and the command needs no login, so a
  // client can ask before it has logged in.
  reply->Init(0, drel::kReplyOK, kHighestProtocolReplyVersion);
  reply->put_UShortParam(drel::kProtocolVersion);
}

void LSRV_Session_Commands::GetLastError(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const LSRV_Session_LoginState& s = mLoginState;
  const String text =
      LSRV_Client_Handler::GetErrorText(s.lastErrorCode, s.lastErrorParams[0], s.lastErrorParams[1], s.lastErrorParams[2]);
  drel::InitOkReply(request, reply);
  const std::u16string units = text.ToUTF16();
  // The length counts UTF-16 units, not bytes or characters: a character outside the basic plane
  // counts as two.
  reply->put_UCharStrParam(units.c_str(), drel::lint32(units.size()));
}

// ---- the commands that make remote objects

void LSRV_Session_Commands::CreateSqlDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  try {
    LSRV_Database* database = mSession.NewSqlDatabaseObject();
    // Clients below 0x352 send no format, so nothing more is read from their request and the new
    // object keeps the format it was made with.
    if (request->get_Version() >= kClientFormatVersion) {
      drel::DTFormat format;
      drel::GetCurrentDateTimeFormat(format);
      drel::GetDTFormat(request, format);
      database->put_DTFormat(format);
    }
  } catch (const drel::xException& error) {
    // Also reached when the format cannot be read, after the object has been made.
    EndSessionFor(error);
  }
  mSession.SendOkReply(request, reply);
}

void LSRV_Session_Commands::CreateSqlConnection(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LSRV_SqlConnection* connection = nullptr;
  try {
    connection = new LSRV_SqlConnection(&mSession);
    connection->put_ActiveDatabaseRaw(mObjects.get_Current());
  } catch (const drel::xException& error) {
    EndSessionFor(error);
  }
  LogLine(LM_DEBUG, int(mSession.get_UID()), "SqlConnection object created.");
  // EndSessionFor never returns, so connection is set here. The reply's id is the new object's
  // proxy id, which tells the client what was made.
  reply->Init(connection->get_ProxyID(), drel::kReplyOK, request->get_Version());
}

void LSRV_Session_Commands::GetProjectFacility(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  luint32 id = 0;
  try {
    // Raised inside the try, so asking a server that has no project facility ends the session,
    // just as a failed creation does.
    if (!mServer->get_ProjectFacility()) throw drel::xFeatureError(drel::kErrFeature, String("LProject facilities"));
    id = static_cast<LSRV_Remote_Cmd_Target*>(LSRV_Protocol_Factory_2_0::Instance().CreateProject(&mSession))->get_ProxyID();
  } catch (const drel::xException& error) {
    EndSessionFor(error);
  }
  reply->Init(id, drel::kReplyOK, request->get_Version());
}
