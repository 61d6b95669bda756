#include "Server/ClientHandlers/LSRV_Session_Seams.h"

#include <ace/Guard_T.h>

#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "Server/LSRV_Server.h"

bool LSRV_CheckLogin(LSRV_Server& server, const drel::String& name, const drel::String& digest) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, serverGuard, server.get_ServerLock(), false);
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, kernelGuard, GetKernelMutex(), false);
  if (!name.EqualsNoCase(server.get_DefaultAdminName()) ||
      drel::GetMD5(server.get_DefaultAdminPassword()) != digest)
    throw drel::xConnectionError(0x82503);
  return true;
}

drel::String LSRV_NormalizeDatabaseName(const drel::String& name) {
  const std::u16string text = name.ToUTF16();
  const std::size_t dot = text.find(u'.');
  std::u16string stem = text;
  if (dot != std::u16string::npos && dot > 0 && drel::String(text.substr(dot + 1)).EqualsNoCase(drel::String("lrdb")))
    stem = text.substr(0, dot);
  return drel::String(stem).toLower();
}

drel::lsql::I_Server* LSRV_AdminServerCallback(LSRV_Server&) { return nullptr; }

LSRV_Protocol_Factory_2_0* LSRV_GetProtocolFactory() { return &LSRV_Protocol_Factory_2_0::Instance(); }
