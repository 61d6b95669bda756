// LSRV_Protocol_Factory_2_0: the proxy factory of protocol "2.0", the one place that knows
// every kind of remote object: it makes the remote object of a kernel object that the
// session has no remote object for yet, registers it in the session's drel::StubRegistry and
// lists it with its owner. Stateless; one static instance. The remote objects reach it as
// their LSRV_ProxyFactory through their session; the session uses it directly.
//
// Called with the kernel lock held, in a locked part of the session's requests. Errors of
// the constructors, of Register and of the kernel pass to the request loop.
#pragma once
#include "ProxyObjects/Common/LSRV_ProxyFactory.h"
#include "LShared/Packet.h"
#include "LShared/String.h"
#include "lkernel/Kernel.h"

class LSRV_ObjectSession;
class LSRV_Database;
class LSRV_Table;
class LSRV_Cursor;
class LSRV_Field;
class LSRV_IndexStyle;
class LSRV_LProject;
class LSRV_Remote_Cmd_Target;

class LSRV_Protocol_Factory_2_0 final : public LSRV_ProxyFactory {
 public:
  static LSRV_Protocol_Factory_2_0& Instance();

  // Whether a command of this method code, of any kind of remote object, may let the server
  // and kernel locks go while it runs (LSRV_ObjectSession::RunWithoutGlobalLocks: a key's
  // derivation, a report's drawing): such a request's locked part runs on its own session's
  // thread. A code of another object that only has the same number costs nothing but that.
  static bool CommandMayLetLocksGo(drel::luint32 code);
  // The statement text of a request whose method code is a statement command that may run
  // the kernel's server statements (of a database object or an SQL connection: the text is
  // its first parameter), read without moving the request's read position; false, and
  // nothing read, for any other code or a text that does not decode. Needs no lock: for the
  // request loop's look at a request before its turn for the locks. A code of another
  // object that only has the same number gets its text looked at, nothing else.
  static bool PeekServerStatementText(drel::I_PacketRcv* request, drel::String& text);

  // A new database object of the session, attached to nothing, registered nowhere.
  LSRV_Database* CreateDatabase(LSRV_ObjectSession* session) override;
  // A new table object, registered and added to owner's table array.
  LSRV_Table* CreateTable(LSRV_ObjectSession* session, LSRV_Database* owner, drel::smart_ptr<drel::I_Table> table);
  // A new field object, registered and added to the field list of the table part of the
  // table or cursor object that serves table. Raises xConnectionError 0x82513 (nothing
  // made) when no live table or cursor object of the session serves table.
  LSRV_Field* CreateField(LSRV_ObjectSession* session, LSRV_Database* owner, drel::smart_ptr<drel::I_Table> table,
                          drel::luint32 fieldType, drel::smart_ptr<drel::I_Field> field);
  // A new link object, registered and added to owner's link array: kind 0 an
  // LSRV_LObjectPtr over the link's field (601), 3 an LSRV_LinkOnValues, any other an
  // LSRV_Link.
  LSRV_Remote_Cmd_Target* CreateLink(LSRV_ObjectSession* session, LSRV_Database* owner, drel::lint16 kind,
                                     drel::smart_ptr<drel::I_Link> link);
  // A new index-style object, registered and added to owner's index-style array.
  LSRV_IndexStyle* CreateIndexStyle(LSRV_ObjectSession* session, LSRV_Database* owner,
                                    drel::smart_ptr<drel::I_IndexStyle> style);
  // A new cursor object, registered; the caller lists it in owner's cursor array.
  LSRV_Cursor* CreateCursor(LSRV_ObjectSession* session, LSRV_Database* owner,
                            drel::smart_ptr<drel::lsql::I_Cursor> cursor) override;
  // A new report-project object, entered in the session's project list (which holds it)
  // with the report library readied. Raises the library's error; nothing is left then.
  LSRV_LProject* CreateProject(LSRV_ObjectSession* session);

  // ---- LSRV_ProxyFactory: the makers of the stubs, by the makers above.
  drel::luint32 MakeDatabase(LSRV_ObjectSession* session) override;
  drel::luint32 MakeTable(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                          const drel::smart_ptr<drel::I_Table>& table) override;
  drel::luint32 MakeField(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                          const drel::smart_ptr<drel::I_Table>& table, drel::luint32 fieldType,
                          const drel::smart_ptr<drel::I_Field>& field) override;
  drel::luint32 MakeLink(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, drel::lint16 kind,
                         const drel::smart_ptr<drel::I_Link>& link) override;
  drel::luint32 MakeIndexStyle(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                               const drel::smart_ptr<drel::I_IndexStyle>& style) override;
  bool OwnerHasPrivilege(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) override;
};
