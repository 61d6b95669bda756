// LSRV_Cursor: the remote object of a server-side cursor (a select whose cursor location is
// not 1), listed in its database object's cursor array until it is released (0xC) or the
// database object ends.
//
// Own codes first: the bulk fetch (8, by cursor position) and the release (0xC); then the
// table part LSRV_Table_imp over the cursor as a table (record commands, structure, file
// commands, then the generated table stub), then the generated cursor stub
// drel::lsql::LSRV_Gen_Cursor; "Wrong request" when none takes the code. The table part
// owns the field objects made for the cursor.
//
// Requires the kernel lock for everything; used in a request's locked part.
#pragma once
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_Cursor.h"
#include "ProxyObjects/Table/LSRV_Table_imp.h"
#include "lkernel/Kernel.h"

class LSRV_Cursor : public LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_Cursor> {
 public:
  LSRV_Cursor(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor);
  // Unregisters and ends the parts (with them the field objects). Does not touch the
  // owner's cursor array: the release removes the cursor first, the owner its leftovers.
  ~LSRV_Cursor() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mCursor.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner ? mOwner->get_OwnerDatabase() : nullptr; }

  // "Cursor '<its table's name>' remoteID <id> registered.": the cursor as a table and as a
  // cursor.
  void Register();
  void Unregister();
  const drel::smart_ptr<drel::lsql::I_Cursor>& get_Cursor() const { return mCursor; }
  LSRV_Table_imp* get_TablePart() const { return mTablePart.get(); }

  // Code 8: the bulk fetch by cursor position (reply method code 10); the cursor ends on
  // the position where the run began.
  void BulkFetch(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // u32 count and up to n records from the current position on, through the table part.
  drel::luint32 SendRecords(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::luint32 n);

 private:
  typedef LSRV_OwnCommand<LSRV_Cursor> OwnCommand;
  static const OwnCommand kOwnCommands[];
  // Code 0xC: leaves the owner's list and deletes this object after opening the OK reply.
  void ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  // The owner database as its remote-object base, or null.
  LSRV_Remote_Cmd_Target* mOwner;
  drel::smart_ptr<drel::lsql::I_Cursor> mCursor;
  drel::smart_ptr<LSRV_Table_imp> mTablePart;
  drel::smart_ptr<drel::lsql::LSRV_Gen_Cursor> mCursorPart;
};
