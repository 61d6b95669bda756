// The session's database objects: a new one on a new server-side SQL database, the lookup of
// one by its database's name, and the cursors they keep.
#include "Server/LSRV_Locks.h"

#include <memory>

#include "ProxyObjects/LSRV_Protocol_Factory.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "ServerObjects/LSRV_Server.h"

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
