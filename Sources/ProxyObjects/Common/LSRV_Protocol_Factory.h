// LSRV_Protocol_Factory_2_0: makes the remote object of a kernel object that the session has
// no remote object for yet, registers it in the session's drel::StubRegistry and lists it
// with its owner. Stateless; one static instance for protocol "2.0".
//
// Called with the kernel lock held on the session's request thread. Errors of the
// constructors, of Register and of the kernel pass to the request loop.
#pragma once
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

class LSRV_Protocol_Factory {
 public:
  // A new database object of the session, attached to nothing, registered nowhere.
  virtual LSRV_Database* CreateDatabase(LSRV_ObjectSession* session) = 0;
  // A new table object, registered and added to owner's table array.
  virtual LSRV_Table* CreateTable(LSRV_ObjectSession* session, LSRV_Database* owner,
                                  drel::smart_ptr<drel::I_Table> table) = 0;
  // A new field object, registered and added to the field list of the table part of the
  // table or cursor object that serves table. Raises xConnectionError 0x82513 (nothing
  // made) when no live table or cursor object of the session serves table.
  virtual LSRV_Field* CreateField(LSRV_ObjectSession* session, LSRV_Database* owner,
                                  drel::smart_ptr<drel::I_Table> table, drel::luint32 fieldType,
                                  drel::smart_ptr<drel::I_Field> field) = 0;
  // A new link object, registered and added to owner's link array: kind 0 an
  // LSRV_LObjectPtr over the link's field (601), 3 an LSRV_LinkOnValues, any other an
  // LSRV_Link.
  virtual LSRV_Remote_Cmd_Target* CreateLink(LSRV_ObjectSession* session, LSRV_Database* owner, drel::lint16 kind,
                                             drel::smart_ptr<drel::I_Link> link) = 0;
  // A new index-style object, registered and added to owner's index-style array.
  virtual LSRV_IndexStyle* CreateIndexStyle(LSRV_ObjectSession* session, LSRV_Database* owner,
                                            drel::smart_ptr<drel::I_IndexStyle> style) = 0;
  // A new cursor object, registered; the caller lists it in owner's cursor array.
  virtual LSRV_Cursor* CreateCursor(LSRV_ObjectSession* session, LSRV_Database* owner,
                                    drel::smart_ptr<drel::lsql::I_Cursor> cursor) = 0;
  // A new report-project object, entered in the session's project list (which holds it)
  // with the report library readied. Raises the library's error; nothing is left then.
  virtual LSRV_LProject* CreateProject(LSRV_ObjectSession* session) = 0;
  // Releases object when not null; 0.
  virtual drel::lint32 ReleaseObject(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* object) = 0;
  virtual drel::luint32 get_MajorVersion() = 0;
  virtual const drel::String& get_VersionString() = 0;

 protected:
  ~LSRV_Protocol_Factory() = default;
};

class LSRV_Protocol_Factory_2_0 final : public LSRV_Protocol_Factory {
 public:
  static LSRV_Protocol_Factory_2_0& Instance();

  LSRV_Database* CreateDatabase(LSRV_ObjectSession* session) override;
  LSRV_Table* CreateTable(LSRV_ObjectSession* session, LSRV_Database* owner,
                          drel::smart_ptr<drel::I_Table> table) override;
  LSRV_Field* CreateField(LSRV_ObjectSession* session, LSRV_Database* owner, drel::smart_ptr<drel::I_Table> table,
                          drel::luint32 fieldType, drel::smart_ptr<drel::I_Field> field) override;
  LSRV_Remote_Cmd_Target* CreateLink(LSRV_ObjectSession* session, LSRV_Database* owner, drel::lint16 kind,
                                     drel::smart_ptr<drel::I_Link> link) override;
  LSRV_IndexStyle* CreateIndexStyle(LSRV_ObjectSession* session, LSRV_Database* owner,
                                    drel::smart_ptr<drel::I_IndexStyle> style) override;
  LSRV_Cursor* CreateCursor(LSRV_ObjectSession* session, LSRV_Database* owner,
                            drel::smart_ptr<drel::lsql::I_Cursor> cursor) override;
  LSRV_LProject* CreateProject(LSRV_ObjectSession* session) override;
  drel::lint32 ReleaseObject(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* object) override;
  // 2.
  drel::luint32 get_MajorVersion() override { return 2; }
  // "2.0".
  const drel::String& get_VersionString() override;
};
