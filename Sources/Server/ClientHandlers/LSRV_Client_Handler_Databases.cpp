// The session's database objects and SQL connections: code 6, a new SQL database; code 13,
// a new SQL connection; the lookup of a database object by its database's name.
#include <ace/Guard_T.h>
#include "Server/LSRV_Locks.h"
#include <ace/Log_Msg.h>

#include <memory>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "ProxyObjects/Common/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "ServerObjects/LSRV_Server.h"

namespace {
const drel::luint16 kClientFormatVersion = 0x352;
}

LSRV_Database* LSRV_Client_Handler::NewSqlDatabaseObject() {
  LSRV_RequireKernelLock();
  std::unique_ptr<LSRV_Database> database(LSRV_Protocol_Factory_2_0::Instance().CreateDatabase(this));
  // A server-side SQL database of its own, not located, not registered: the object's
  // reference on it is given back when the object is re-attached or ends.
  drel::smart_ptr<LSRV_Database_wrap> holder(new LSRV_Database_wrap());
  holder->EnsureSqlDatabase();
  holder->AddRef();
  database->put_KernelObject(holder.get());
  AddDatabase(database.get());
  return database.release();
}

void LSRV_Client_Handler::CreateSqlDatabase(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  try {
    LSRV_Database* database = NewSqlDatabaseObject();
    if (request->get_Version() >= kClientFormatVersion) {
      drel::DTFormat format;
      drel::GetCurrentDateTimeFormat(format);
      drel::GetDTFormat(request, format);
      database->put_DTFormat(format);
    }
  } catch (const drel::xException& error) {
    throw LSRV_SessionEndError(error);
  }
  SendOkReply(request, reply);
}

drel::luint32 LSRV_Client_Handler::get_DatabaseCursorCount(const drel::String& name) const {
  const drel::String wanted = NormalizeDatabaseName(name);
  drel::luint32 n = 0;
  for (LSRV_Database* database : mObjects.get_Databases()) {
    LSRV_Database_wrap* holder = database->KernelObject();
    if (database->get_IsOpen() && holder && holder->get_DatabaseName() == wanted) n += database->get_CursorCount();
  }
  return n;
}

drel::luint32 LSRV_Client_Handler::get_CurrentDatabaseCursorCount() const {
  return mObjects.get_Current() ? mObjects.get_Current()->get_CursorCount() : 0;
}

LSRV_Database* LSRV_Client_Handler::FindDatabase(const drel::String& name) {
  LSRV_RequireKernelLock();
  if (drel::smart_ptr<drel::I_Database> open = drel::get_Database(name))
    if (LSRV_Database* database = dynamic_cast<LSRV_Database*>(mObjects.FindServing(open.get())))
      return database;
  return NewSqlDatabaseObject();
}

void LSRV_Client_Handler::CreateSqlConnection(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LSRV_SqlConnection* connection = nullptr;
  try {
    connection = new LSRV_SqlConnection(this);
    connection->put_ActiveDatabaseRaw(mObjects.get_Current());
  } catch (const drel::xException& error) {
    throw LSRV_SessionEndError(error);
  }
  drel::wire::LogLine(LM_DEBUG, int(get_UID()), "SqlConnection object created.");
  reply->Init(connection->get_ProxyID(), drel::kReplyOK, request->get_Version());
}
