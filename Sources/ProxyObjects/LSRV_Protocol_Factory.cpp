/*
 * Turns kernel objects into remote objects and hands their proxy ids back to the generated stubs.
 * A Make call receives whatever remote object the request was for, reduces it to its owner
 * database through OwnerDatabaseOf, lets the matching Create call build the object and returns its
 * id. Tables, links and index styles are registered first and then listed with that database, if
 * there is one. Fields depend on an earlier step: their table must already be served by a
 * registered table or cursor object, whose table part lists them. Databases and projects are
 * entered in the session instead.
 */
#include "ProxyObjects/LSRV_Protocol_Factory.h"

#include "ProxyObjects/Cursor/LSRV_Cursor.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "LShared/Exceptions.h"
#include "LShared/StubRegistry.h"
#include "ProxyObjects/Table/LSRV_Field.h"
#include "ProxyObjects/Table/LSRV_IndexStyle.h"
#include "ProxyObjects/Table/LSRV_Link.h"
#include "ProxyObjects/Table/LSRV_Table.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "ProxyObjects/Report/LSRV_LReport.h"
#include "ProxyObjects/SqlConnection/LSRV_SqlConnection.h"

// The instance is built on the first call. C++ makes that first initialisation happen once even
// when several threads arrive together, so callers need no lock for it.
LSRV_Protocol_Factory_2_0& LSRV_Protocol_Factory_2_0::Instance() {
  static LSRV_Protocol_Factory_2_0 factory;
  return factory;
}

bool LSRV_Protocol_Factory_2_0::PeekServerStatementText(drel::I_PacketRcv* request, drel::String& text) {
  const drel::luint32 code = request->get_MethodCode();
  if (!LSRV_Database::RunsServerStatements(code) && !LSRV_SqlConnection::RunsServerStatements(code)) return false;
  // The guard's destructor puts the read position back on each way out: text read, text refused,
  // or an exception while decoding. Without it the command's own run would start reading after the
  // first parameter.
  struct Restore {
    drel::I_PacketRcv* request;
    ~Restore() { request->RestoreReadPosition(); }
  } restore{request};
  request->SaveReadPosition();
  try {
    // A text past the kernel's bound is none of the server's statements: it stays undecoded.
    return request->get_StringParamWithin(text, drel::kStatementTextBytesLimit);
  } catch (const drel::xException&) {
    return false;  // the command's own run refuses it
  }
}

LSRV_Database* LSRV_Protocol_Factory_2_0::CreateDatabase(LSRV_ObjectSession* session) {
  return new LSRV_Database(session);
}

// Listing comes after Register, so an object whose registration throws never enters the owner's
// array.
LSRV_Table* LSRV_Protocol_Factory_2_0::CreateTable(LSRV_ObjectSession* session, LSRV_Database* owner,
                                                   drel::smart_ptr<drel::I_Table> table) {
  LSRV_Table* object = new LSRV_Table(session, owner, table);
  object->Register();
  if (owner) owner->AddTable(object);
  return object;
}

// Works in two lookups, from kernel table to proxy id and from id to remote object, and finishes
// both before building anything, so a failed search leaves no half-made field.
LSRV_Field* LSRV_Protocol_Factory_2_0::CreateField(LSRV_ObjectSession* session, LSRV_Database* owner,
                                                   drel::smart_ptr<drel::I_Table> table, drel::luint32 fieldType,
                                                   drel::smart_ptr<drel::I_Field> field) {
  const drel::luint32 id = session->get_StubRegistry()->Find(table.get());
  // The carrier of the table part that serves the kernel table: a table or a cursor.
  LSRV_Remote_Cmd_Target* carrier = session->Find(id);
  LSRV_Table_imp* tablePart = nullptr;
  // A dynamic_cast of null gives null, so a carrier that was not found and one of another kind
  // both leave tablePart null and end in the error below.
  if (LSRV_Table* tableObject = dynamic_cast<LSRV_Table*>(carrier)) tablePart = tableObject->get_TablePart();
  if (LSRV_Cursor* cursorObject = dynamic_cast<LSRV_Cursor*>(carrier)) tablePart = cursorObject->get_TablePart();
  if (!tablePart) {
    // The error text is the id in hexadecimal: 255 gives "FF". A 32-bit id needs at most 8 digits
    // and the terminator, which fits in 16 characters.
    char text[16];
    std::snprintf(text, sizeof text, "%X", id);
    throw drel::xConnectionError(drel::kErrUnknownObject, drel::String(text));
  }
  LSRV_Field* object = LSRV_MakeFieldObject(session, owner, fieldType, field);
  object->Register();
  tablePart->AddFieldStub(object);
  return object;
}

LSRV_Remote_Cmd_Target* LSRV_Protocol_Factory_2_0::CreateLink(LSRV_ObjectSession* session, LSRV_Database* owner,
                                                              drel::lint16 kind, drel::smart_ptr<drel::I_Link> link) {
  LSRV_Remote_Cmd_Target* object = nullptr;
  if (kind == drel::I_Link::kObjectPtr) {
    // This object is built over the link's field interface, not over the link pointer as the two
    // other kinds are.
    LSRV_LObjectPtr* pointer = new LSRV_LObjectPtr(session, owner, drel::QueryInterfaceCast<drel::I_Field>(link));
    pointer->Register();
    object = pointer;
  } else {
    LSRV_Link* plain = kind == drel::I_Link::kOnValues ? new LSRV_LinkOnValues(session, owner, link)
                                                       : new LSRV_Link(session, owner, link);
    plain->Register();
    object = plain;
  }
  // A kind-0 object is listed too, so that it is rebound and deleted with its database.
  if (owner) owner->AddLink(object);
  return object;
}

LSRV_IndexStyle* LSRV_Protocol_Factory_2_0::CreateIndexStyle(LSRV_ObjectSession* session, LSRV_Database* owner,
                                                             drel::smart_ptr<drel::I_IndexStyle> style) {
  LSRV_IndexStyle* object = new LSRV_IndexStyle(session, owner, style);
  object->Register();
  if (owner) owner->AddIndexStyle(object);
  return object;
}

LSRV_Cursor* LSRV_Protocol_Factory_2_0::CreateCursor(LSRV_ObjectSession* session, LSRV_Database* owner,
                                                     drel::smart_ptr<drel::lsql::I_Cursor> cursor) {
  LSRV_Cursor* object = new LSRV_Cursor(session, owner, cursor);
  object->Register();
  return object;
}

LSRV_LProject* LSRV_Protocol_Factory_2_0::CreateProject(LSRV_ObjectSession* session) {
  LSRV_LProject* project = new LSRV_LProject(session);
  // Init puts the project in the session's list before it readies the report library. When the
  // library throws, the entry therefore already exists and has to be taken out here; project must
  // not be touched after that.
  try {
    project->Init();
  } catch (...) {
    // The list's reference was the only one: its release ends the object.
    session->RemoveProject(project);
    throw;
  }
  return project;
}

namespace {

// Accepts a null owner, so the makers below can pass theirs on unchecked; the Create calls then
// skip the listing with a database.
LSRV_Database* OwnerDatabaseOf(LSRV_Remote_Cmd_Target* owner) { return owner ? owner->get_OwnerDatabase() : nullptr; }

}  // namespace

drel::luint32 LSRV_Protocol_Factory_2_0::MakeDatabase(LSRV_ObjectSession* session) {
  // The session's current database is remembered and set again after AddDatabase, so making a
  // further database object does not change which one is current.
  LSRV_Database* current = session->get_CurrentDatabase();
  LSRV_Database* database = CreateDatabase(session);
  session->AddDatabase(database);
  session->put_CurrentDatabase(current);
  return database->get_ProxyID();
}

drel::luint32 LSRV_Protocol_Factory_2_0::MakeTable(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                                   const drel::smart_ptr<drel::I_Table>& table) {
  return CreateTable(session, OwnerDatabaseOf(owner), table)->get_ProxyID();
}

drel::luint32 LSRV_Protocol_Factory_2_0::MakeField(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                                   const drel::smart_ptr<drel::I_Table>& table, drel::luint32 fieldType,
                                                   const drel::smart_ptr<drel::I_Field>& field) {
  LSRV_Field* object = CreateField(session, OwnerDatabaseOf(owner), table, fieldType, field);
  return object ? object->get_ProxyID() : 0;
}

drel::luint32 LSRV_Protocol_Factory_2_0::MakeLink(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                                  drel::lint16 kind, const drel::smart_ptr<drel::I_Link>& link) {
  return CreateLink(session, OwnerDatabaseOf(owner), kind, link)->get_ProxyID();
}

drel::luint32 LSRV_Protocol_Factory_2_0::MakeIndexStyle(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                                        const drel::smart_ptr<drel::I_IndexStyle>& style) {
  return CreateIndexStyle(session, OwnerDatabaseOf(owner), style)->get_ProxyID();
}

bool LSRV_Protocol_Factory_2_0::OwnerHasPrivilege(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) {
  LSRV_Database* database = OwnerDatabaseOf(owner);
  // Without an owner, or with one that belongs to no database, there are no rights to consult and
  // the answer is true whatever the mask.
  return !database || database->HasPrivilege(mask);
}
