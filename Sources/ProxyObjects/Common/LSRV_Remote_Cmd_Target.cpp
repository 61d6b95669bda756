#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "LShared/StubRegistry.h"
#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "ProxyObjects/Report/LSRV_LReport.h"
#include "ProxyObjects/Table/LSRV_Field.h"
#include "ProxyObjects/Table/LSRV_IndexStyle.h"
#include "ProxyObjects/Table/LSRV_Table.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "ServerObjects/SchedulerThread.h"
#include "lkernel/Database.h"

LSRV_Remote_Cmd_Target::LSRV_Remote_Cmd_Target(LSRV_ObjectSession* session)
    : mSession(session) {
  mProxyID = mSession->Insert(this);
}

LSRV_Remote_Cmd_Target::~LSRV_Remote_Cmd_Target() { mSession->Erase(this); }

void* LSRV_Remote_Cmd_Target::QueryInterface(drel::luint32 iid) {
  return iid == drel::I_RemoteProxy::kIID ? static_cast<drel::I_RemoteProxy*>(this) : nullptr;
}

drel::luint32 LSRV_Remote_Cmd_Target::get_UID() const { return mSession->get_UID(); }

drel::smart_ptr<drel::I_Unknown> LSRV_Remote_Cmd_Target::ResolveKernelObject(drel::luint32 proxyId, drel::luint32 iid) {
  LSRV_Remote_Cmd_Target* object = mSession->FindOrThrow(proxyId);
  // A database object's kernel object is its holder: the interfaces of a database are the
  // base database's (a localizable parent named by the database is the database's).
  if (iid == drel::I_Database::kIID || iid == drel::I_Localizable::kIID || iid == drel::I_Encryptable::kIID) {
    if (LSRV_Database* database = dynamic_cast<LSRV_Database*>(object)) {
      LSRV_Database_wrap* holder = database->KernelObject();
      return holder ? drel::smart_ptr<drel::I_Unknown>(holder->get_BaseDatabase().get()) : nullptr;
    }
  }
  return object->get_KernelObject();
}

drel::I_ProxyResolver* LSRV_Remote_Cmd_Target::get_ProxyResolver() { return mSession->get_ProxyResolver(); }

drel::luint32 LSRV_Remote_Cmd_Target::FindProxyId(const drel::I_Unknown* kernelInterface) {
  return mSession->get_StubRegistry()->Find(kernelInterface);
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateDatabase() {
  LSRV_Database* current = mSession->get_CurrentDatabase();
  LSRV_Database* database = LSRV_Protocol_Factory_2_0::Instance().CreateDatabase(mSession);
  mSession->AddDatabase(database);
  mSession->put_CurrentDatabase(current);
  return database->get_ProxyID();
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateTable(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table) {
  if (!table) return 0;
  LSRV_Database* database = owner ? owner->get_OwnerDatabase() : nullptr;
  return LSRV_Protocol_Factory_2_0::Instance().CreateTable(mSession, database, table)->get_ProxyID();
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateField(LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::I_Table>& table,
                                                  drel::luint32 fieldType, const drel::smart_ptr<drel::I_Field>& field) {
  if (!field) return 0;
  LSRV_Database* database = owner ? owner->get_OwnerDatabase() : nullptr;
  LSRV_Field* object = LSRV_Protocol_Factory_2_0::Instance().CreateField(mSession, database, table, fieldType, field);
  return object ? object->get_ProxyID() : 0;
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateLink(LSRV_Remote_Cmd_Target* owner, drel::lint16 kind,
                                                 const drel::smart_ptr<drel::I_Link>& link) {
  if (!link) return 0;
  LSRV_Database* database = owner ? owner->get_OwnerDatabase() : nullptr;
  return LSRV_Protocol_Factory_2_0::Instance().CreateLink(mSession, database, kind, link)->get_ProxyID();
}

drel::luint32 LSRV_Remote_Cmd_Target::CreateIndexStyle(LSRV_Remote_Cmd_Target* owner,
                                                       const drel::smart_ptr<drel::I_IndexStyle>& style) {
  if (!style) return 0;
  LSRV_Database* database = owner ? owner->get_OwnerDatabase() : nullptr;
  return LSRV_Protocol_Factory_2_0::Instance().CreateIndexStyle(mSession, database, style)->get_ProxyID();
}

void LSRV_Remote_Cmd_Target::RequireRight(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask, const char* right) {
  LSRV_Database* database = owner ? owner->get_OwnerDatabase() : nullptr;
  if (database && !database->HasPrivilege(mask)) throw drel::xConnectionError(drel::kErrAccessDenied, drel::String(right));
}

void LSRV_Remote_Cmd_Target::AfterDataChange(const drel::smart_ptr<drel::I_Database>& database) {
  ::AfterDataChange(mSession, database);
}

void LSRV_Remote_Cmd_Target::OnWrongRequest(drel::I_PacketRcv* request) {
  drel::wire::LogLine(LM_ERROR, "ERROR: Wrong request");
  throw drel::xFeatureError(drel::kErrFeature, drel::toString(drel::lint64(request->get_MethodCode())));
}

void LSRV_Remote_Cmd_Target::OpenOkReply(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  reply->Init(0, 0x4F, request->get_Version());
}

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
