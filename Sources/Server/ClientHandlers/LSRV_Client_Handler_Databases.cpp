// The session's database objects: code 6, a new SQL database.
#include <ace/Guard_T.h>

#include "LNETW_Codecs.h"
#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/LSRV_Server.h"

namespace {
const drel::luint16 kClientFormatVersion = 0x352;
}

void LSRV_Client_Handler::CreateSqlDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> kernelGuard(GetKernelMutex());
  try {
    LSRV_Database* database = LSRV_Protocol_Factory_2_0::Instance().CreateDatabase(this);
    // A server-side SQL database of its own, not located, not registered: the object's
    // reference on it is given back when the object is re-attached or ends.
    drel::smart_ptr<LSRV_Database_wrap> holder(new LSRV_Database_wrap());
    holder->EnsureSqlDatabase();
    holder->AddRef();
    database->put_KernelObject(holder.get());
    AddDatabase(database);
    if (request->get_Version() >= kClientFormatVersion) {
      drel::DTFormat format;
      drel::GetCurrentDateTimeFormat(format);
      drel::GetDTFormat(request, format);
      database->put_DTFormat(format);
    }
  } catch (const drel::xException& error) {
    TerminateWithError(error);
  }
  SendOkReply(request, reply);
}

drel::luint32 LSRV_Client_Handler::get_DatabaseCursorCount(const drel::String& name) const {
  const drel::String wanted = NormalizeDatabaseName(name);
  drel::luint32 n = 0;
  for (LSRV_Database* database : mDatabases) {
    LSRV_Database_wrap* holder = database->KernelObject();
    if (database->get_IsOpen() && holder && holder->get_DatabaseName() == wanted) n += database->get_CursorCount();
  }
  return n;
}

drel::luint32 LSRV_Client_Handler::get_CurrentDatabaseCursorCount() const {
  return mCurrentDatabase ? mCurrentDatabase->get_CursorCount() : 0;
}
