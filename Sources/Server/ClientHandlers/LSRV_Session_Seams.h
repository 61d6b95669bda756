// What the session needs from the other parts of the server, each in one place: the login
// check against the system database's users, the lookup forms of database and project
// names, and two parts still being built, whose bodies here are replaced when they land:
//   LSRV_AdminServerCallback  -> the server's LSQL_Server object
//   LSRV_GetProtocolFactory   -> the LSRV_Protocol_Factory_2_0 instance (null until then)
#pragma once
#include "LShared/String.h"
#include "lkernel/SqlServer.h"

class LSRV_Server;
class LSRV_Protocol_Factory_2_0;

// Whether the user is an administrator, when digest (32 lower-case hexadecimal characters)
// equals the user's stored password digest exactly. Raises drel::xConnectionError 0x82503
// for an unknown user or a different digest, 0x82512 when the lookup fails. Takes the
// server lock, then the kernel lock (recursive re-entries inside a request). The users
// are those of the system database (LSRV_Server::CheckLogin).
bool LSRV_CheckLogin(LSRV_Server& server, const drel::String& name, const drel::String& digest);

// The form in which database names are compared: without the database extension ("a.lrdb"
// -> "a"; "a.b.lrdb" and ".lrdb" stay), lower-cased.
drel::String LSRV_NormalizeDatabaseName(const drel::String& name);
// The same for report project names, with the project extension: "a.lrpj" -> "a".
drel::String LSRV_NormalizeProjectName(const drel::String& name);

// The call-back handed to the kernel's SQL layer for an administrator's requests: the
// server's LSQL_Server object (LSRV_Server::get_SqlServer). No reference is added.
drel::lsql::I_Server* LSRV_AdminServerCallback(LSRV_Server& server);

// The process-wide proxy factory stored by a login; null until it exists.
LSRV_Protocol_Factory_2_0* LSRV_GetProtocolFactory();
