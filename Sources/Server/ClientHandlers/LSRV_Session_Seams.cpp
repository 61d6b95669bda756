/*
 * Forwards each call to the server object passed in, a name helper or the factory's single
 * instance, and keeps no state of its own.
 */
#include "Server/ClientHandlers/LSRV_Session_Seams.h"

#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Database_wrap.h"

bool LSRV_CheckLogin(LSRV_Server& server, const drel::String& name, const drel::String& digest) {
  return server.CheckLogin(name, digest);
}

drel::String LSRV_NormalizeDatabaseName(const drel::String& name) { return NormalizeDatabaseName(name); }

// The extension is stripped first, then the rest is lower-cased as UTF-16.
drel::String LSRV_NormalizeProjectName(const drel::String& name) { return StripProjectExtension(name).AsUTF16().toLower(); }

drel::lsql::I_Server* LSRV_AdminServerCallback(LSRV_Server& server) { return server.get_SqlServer(); }

LSRV_Protocol_Factory_2_0* LSRV_GetProtocolFactory() { return &LSRV_Protocol_Factory_2_0::Instance(); }
