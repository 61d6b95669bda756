// LSRV_ProxyFactory: what the remote objects ask of the proxy factory, which alone knows
// every kind of remote object (LSRV_Protocol_Factory_2_0, beside the folders of the kinds).
// A remote object reaches it through its session (LSRV_ObjectSession::get_ProxyFactory), so
// that the base and the kinds below the database need not see the kinds above them.
//
// Every maker makes the remote object of a kernel object that the session has no remote
// object for yet, registers it in the session's drel::StubRegistry and lists it with its
// owner as its kind requires. Called with the kernel lock held on the thread that serves
// the session's request. Errors of the constructors, of Register and of the kernel pass to
// the request loop.
#pragma once
#include "lkernel/Kernel.h"

class LSRV_ObjectSession;
class LSRV_Database;
class LSRV_Cursor;
class LSRV_Remote_Cmd_Target;

class LSRV_ProxyFactory {
 public:
  // ---- The makers of the stubs (LSRV_StubContext), each answering the new object's proxy
  // id. owner is the owner database of the stub as its remote-object base, or null.
  // A new database object attached to nothing, which joins the session's database list; the
  // session's current database stays as it was.
  virtual drel::luint32 MakeDatabase(LSRV_ObjectSession* session) = 0;
  virtual drel::luint32 MakeTable(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                  const drel::smart_ptr<drel::I_Table>& table) = 0;
  // Raises xConnectionError 0x82513 (nothing made) when no live table or cursor object of
  // the session serves table.
  virtual drel::luint32 MakeField(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                  const drel::smart_ptr<drel::I_Table>& table, drel::luint32 fieldType,
                                  const drel::smart_ptr<drel::I_Field>& field) = 0;
  virtual drel::luint32 MakeLink(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, drel::lint16 kind,
                                 const drel::smart_ptr<drel::I_Link>& link) = 0;
  virtual drel::luint32 MakeIndexStyle(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                                       const drel::smart_ptr<drel::I_IndexStyle>& style) = 0;
  // Whether the session's user has one of the privilege bits of mask on the database that
  // owner belongs to (LSRV_Database::HasPrivilege); true when it belongs to none.
  virtual bool OwnerHasPrivilege(LSRV_Remote_Cmd_Target* owner, drel::luint32 mask) = 0;

  // ---- The makers the kinds use themselves.
  // A new database object of the session, attached to nothing, registered nowhere.
  virtual LSRV_Database* CreateDatabase(LSRV_ObjectSession* session) = 0;
  // A new cursor object, registered; the caller lists it in owner's cursor array.
  virtual LSRV_Cursor* CreateCursor(LSRV_ObjectSession* session, LSRV_Database* owner,
                                    drel::smart_ptr<drel::lsql::I_Cursor> cursor) = 0;

 protected:
  ~LSRV_ProxyFactory() = default;
};
