// What the session needs from parts of the server that are still being built: the login
// check against the system database's users, the lookup form of database names, the
// kernel call-back object of administrators and the process-wide proxy factory.
//
// Each is one function here, so that the session calls one place and the part that lands
// replaces one body:
//   LSRV_CheckLogin           -> LSRV_Server::CheckLogin (the system database's users)
//   LSRV_NormalizeDatabaseName -> NormalizeDatabaseName (the registered databases)
//   LSRV_AdminServerCallback  -> the server's LSQL_Server object
//   LSRV_GetProtocolFactory   -> the LSRV_Protocol_Factory_2_0 instance
#pragma once
#include "LShared/String.h"
#include "lkernel/SqlServer.h"

class LSRV_Server;
class LSRV_Protocol_Factory_2_0;

// Whether the user is an administrator, when digest (32 lower-case hexadecimal characters)
// equals the user's stored password digest exactly. Raises drel::xConnectionError 0x82503
// for an unknown user or a different digest, 0x82512 when the lookup fails. Takes the
// server lock, then the kernel lock (recursive re-entries inside a request). Until the
// system database's users are in, the one user is the default administrator of the
// settings (DefaultAdminName, compared without regard to case, and the digest of
// DefaultAdminPassword).
bool LSRV_CheckLogin(LSRV_Server& server, const drel::String& name, const drel::String& digest);

// The form in which database names are compared: without the database extension ("a.lrdb"
// -> "a"; "a.b.lrdb" and ".lrdb" stay), lower-cased.
drel::String LSRV_NormalizeDatabaseName(const drel::String& name);

// The call-back handed to the kernel's SQL layer for an administrator's requests; null
// until the server's LSQL_Server object exists. No reference is added.
drel::lsql::I_Server* LSRV_AdminServerCallback(LSRV_Server& server);

// The process-wide proxy factory stored by a login; null until it exists.
LSRV_Protocol_Factory_2_0* LSRV_GetProtocolFactory();
