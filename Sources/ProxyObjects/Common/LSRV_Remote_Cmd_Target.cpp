/*
 * Gives every remote object its identity in the session and answers the requests its command stubs
 * make on the session's behalf. The constructor draws the proxy id from the session, and the
 * destructor withdraws the object. In between, lookups go to the session's live objects or its
 * stub registry, and new child proxies come from the proxy factory. The registry maps kernel
 * interfaces to proxy ids, so derived kinds register what they serve after this base is built and
 * has its id.
 */
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/StubRegistry.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Common/LSRV_ProxyFactory.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "ServerObjects/SchedulerThread.h"
#include "lkernel/Database.h"
#include "lkernel/Privileges.h"

// Insert receives the object before its derived part exists, so it may record the pointer but must
// not call the virtual methods that the kinds implement.
LSRV_Remote_Cmd_Target::LSRV_Remote_Cmd_Target(LSRV_ObjectSession* session)
    : mSession(session) {
  mProxyID = mSession->Insert(this);
}

// The derived part is already destroyed here, so Erase must not call back into the kind's
// overrides.
LSRV_Remote_Cmd_Target::~LSRV_Remote_Cmd_Target() { mSession->Erase(this); }

// The explicit cast matters because the class has two bases: the void pointer must denote the
// I_RemoteProxy part that the caller will cast it back to.
void* LSRV_Remote_Cmd_Target::QueryInterface(drel::luint32 iid) {
  return iid == drel::I_RemoteProxy::kIID ? static_cast<drel::I_RemoteProxy*>(this) : nullptr;
}

drel::luint32 LSRV_Remote_Cmd_Target::get_UID() const { return mSession->get_UID(); }

// An id that is not live raises in FindOrThrow. A live object may still answer null, when its kind
// has no kernel object for iid.
drel::smart_ptr<drel::I_Unknown> LSRV_Remote_Cmd_Target::ResolveKernelObject(drel::luint32 proxyId, drel::luint32 iid) {
  return mSession->FindOrThrow(proxyId)->get_KernelObjectFor(iid);
}

drel::I_ProxyResolver* LSRV_Remote_Cmd_Target::get_ProxyResolver() { return mSession->get_ProxyResolver(); }

// Answers 0 for an interface that is not registered; RegisterInterfaces relies on the same
// meaning.
drel::luint32 LSRV_Remote_Cmd_Target::FindProxyId(const drel::I_Unknown* kernelInterface) {
  return mSession->get_StubRegistry()->Find(kernelInterface);
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateDatabase() { return mSession->get_ProxyFactory().MakeDatabase(mSession); }

// A null table gives proxy id 0 without asking the factory, so 0 means there is no object. The
// field, link and index style makers below treat null the same way.
drel::luint32 LSRV_Remote_Cmd_Target::CreateTable(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table) {
  return table ? mSession->get_ProxyFactory().MakeTable(mSession, owner, table) : 0;
}

// Only field is checked for null; table goes to the factory as it is, and the factory raises if no
// live object of the session serves it.
drel::luint32 LSRV_Remote_Cmd_Target::CreateField(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table,
                                                  drel::luint32 fieldType, const drel::smart_ptr<drel::I_Field>& field) {
  return field ? mSession->get_ProxyFactory().MakeField(mSession, owner, table, fieldType, field) : 0;
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateLink(LSRV_Remote_Cmd_Target* owner, drel::lint16 kind,
                                                 const drel::smart_ptr<drel::I_Link>& link) {
  return link ? mSession->get_ProxyFactory().MakeLink(mSession, owner, kind, link) : 0;
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateIndexStyle(LSRV_Remote_Cmd_Target* owner,
                                                       const drel::smart_ptr<drel::I_IndexStyle>& style) {
  return style ? mSession->get_ProxyFactory().MakeIndexStyle(mSession, owner, style) : 0;
}

// One matching bit is enough: with mask 0x6, a user holding only 0x2 passes. An owner that belongs
// to no database passes too. The error text is the word for the mask.
void LSRV_Remote_Cmd_Target::RequireRight(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) {
  if (!mSession->get_ProxyFactory().OwnerHasPrivilege(owner, mask))
    throw drel::xConnectionError(drel::kErrAccessDenied, drel::String(drel::PrivilegeWord(mask)));
}

// The leading :: is needed because this member's name hides the free function that does the work.
void LSRV_Remote_Cmd_Target::AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) {
  ::AfterDataChange(mSession, database);
}

void LSRV_Remote_Cmd_Target::RunWithoutGlobalLocks(const std::function<void()>& work) {
  mSession->RunWithoutGlobalLocks(work);
}

void LSRV_Remote_Cmd_Target::RequireSoleOpenUse() const {
  throw drel::xConnectionError(drel::kErrDatabaseNotOpen, drel::String());
}

void LSRV_Remote_Cmd_Target::OnWrongRequest(drel::I_PacketRcv* request) {
  drel::wire::LogLine(LM_ERROR, "ERROR: Wrong request");
  throw drel::xFeatureError(drel::kErrFeature, drel::toString(drel::lint64(request->get_MethodCode())));
}

void LSRV_Remote_Cmd_Target::OpenOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  drel::InitOkReply(request, reply);
}

// Suppose the object has id 9 and passes three interfaces, the second null and the third already
// registered under 7: only the first is entered under 9, and the third keeps 7. An interface
// listed twice is entered once. The debug line is written even if nothing was entered.
void LSRV_Remote_Cmd_Target::RegisterInterfaces(const char* kind, const drel::String& name,
                                                const drel::I_Unknown* const* interfaces, int count) {
  LSRV_RequireKernelLock();
  drel::smart_ptr<drel::StubRegistry> registry = mSession->get_StubRegistry();
  for (int i = 0; i < count; ++i)
    if (interfaces[i] && registry->Find(interfaces[i]) == 0) registry->Register(interfaces[i], mProxyID);
  if (drel::wire::LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "%s '%s' remoteID %d registered.", kind, drel::wire::LogText(name).c_str(),
                        int(mProxyID));
}

// Removal goes by interface alone and does not compare the id, so pass only interfaces whose
// entries should really go: one that was registered first by another object loses that object's
// entry.
void LSRV_Remote_Cmd_Target::UnregisterInterfaces(const char* kind, const drel::String& name,
                                                  const drel::I_Unknown* const* interfaces, int count) {
  LSRV_RequireKernelLock();
  drel::smart_ptr<drel::StubRegistry> registry = mSession->get_StubRegistry();
  for (int i = 0; i < count; ++i)
    if (interfaces[i]) registry->Unregister(interfaces[i]);
  if (drel::wire::LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "%s '%s' remoteID %d unregistered.", kind,
                        drel::wire::LogText(name).c_str(), int(mProxyID));
}
