#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"

#include <ace/Log_Msg.h>

#include "LShared/Exceptions.h"
#include "LShared/StubRegistry.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"

namespace {
bool DebugEnabled() { return ACE_LOG_MSG->log_priority_enabled(LM_DEBUG) != 0; }
}  // namespace

LSRV_Remote_Cmd_Target::LSRV_Remote_Cmd_Target(LSRV_Client_Handler* session)
    : mSession(session), mIStream(session->get_IStream()), mOStream(session->get_OStream()) {
  mProxyID = mSession->Insert(this);
}

LSRV_Remote_Cmd_Target::~LSRV_Remote_Cmd_Target() { mSession->Erase(this); }

void* LSRV_Remote_Cmd_Target::QueryInterface(drel::luint32 iid) {
  return iid == drel::I_RemoteProxy::kIID ? static_cast<drel::I_RemoteProxy*>(this) : nullptr;
}

int LSRV_Remote_Cmd_Target::get_UID() const { return int(mSession->get_UID()); }

void LSRV_Remote_Cmd_Target::OnWrongRequest(drel::I_PacketRcv* request) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("%D (TID %t): ERROR: Wrong request\n")));
  throw drel::xFeatureError(0xA000, drel::toString(drel::lint64(request->get_MethodCode())));
}

void LSRV_Remote_Cmd_Target::OpenOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  reply->Init(0, 0x4F, request->get_Version());
}

void LSRV_Remote_Cmd_Target::RegisterInterfaces(const char* kind, const drel::String& name,
                                                const drel::I_Unknown* const* interfaces, int count) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> kernelGuard(GetKernelMutex());
  drel::smart_ptr<drel::StubRegistry> registry = mSession->get_StubRegistry();
  for (int i = 0; i < count; ++i)
    if (interfaces[i] && registry->Find(interfaces[i]) == 0) registry->Register(interfaces[i], mProxyID);
  if (DebugEnabled())
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%D (TID %t): (UID %d) %s '%s' remoteID %d registered.\n"), get_UID(), kind,
               name.ToUTF8().c_str(), int(mProxyID)));
}

void LSRV_Remote_Cmd_Target::UnregisterInterfaces(const char* kind, const drel::String& name,
                                                  const drel::I_Unknown* const* interfaces, int count) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> kernelGuard(GetKernelMutex());
  drel::smart_ptr<drel::StubRegistry> registry = mSession->get_StubRegistry();
  for (int i = 0; i < count; ++i)
    if (interfaces[i]) registry->Unregister(interfaces[i]);
  if (DebugEnabled())
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("%D (TID %t): (UID %d) %s '%s' remoteID %d unregistered.\n"), get_UID(), kind,
               name.ToUTF8().c_str(), int(mProxyID)));
}
