// LSRV_Cursor: the remote object of a server-side cursor (a select whose cursor location is
// not 1), listed in its database object's cursor array until it is released (0xC) or the
// database object ends.
//
// Own codes first (release), then the table part and the generated cursor stub; until
// those parts are built here every other code ends in "Wrong request".
//
// Requires the kernel lock for everything; used on the session's request thread.
#pragma once
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "lkernel/Kernel.h"

class LSRV_Cursor : public LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_Cursor> {
 public:
  LSRV_Cursor(LSRV_Client_Handler* session, LSRV_Database* owner, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor);
  ~LSRV_Cursor() override;

  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override { return drel::smart_ptr<drel::I_Unknown>(mCursor.get()); }
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return mOwner; }

  void Register();
  void Unregister();
  const drel::smart_ptr<drel::lsql::I_Cursor>& get_Cursor() const { return mCursor; }

 private:
  LSRV_Database* mOwner;
  drel::smart_ptr<drel::lsql::I_Cursor> mCursor;
};
