#include "ProxyObjects/Cursor/LSRV_Cursor.h"

#include "ProxyObjects/Database/LSRV_Database.h"

namespace {
const drel::luint32 kCodeRelease = 0xC;
// A cursor's name in the registration lines: its statement.
drel::String CursorName(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor) {
  return cursor ? cursor->get_Query() : drel::String();
}
}  // namespace

LSRV_Cursor::LSRV_Cursor(LSRV_Client_Handler* session, LSRV_Database* owner,
                         const drel::smart_ptr<drel::lsql::I_Cursor>& cursor)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_Cursor>(session), mOwner(owner), mCursor(cursor) {
  put_KernelObject(mCursor.get());
}

LSRV_Cursor::~LSRV_Cursor() { Unregister(); }

bool LSRV_Cursor::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (request->get_MethodCode() == kCodeRelease) {
    if (mOwner) mOwner->RemoveCursor(this);
    OpenOkReply(request, reply);
    delete this;
    return true;
  }
  OnWrongRequest(request);
}

void LSRV_Cursor::Register() {
  const drel::I_Unknown* keys[] = {mCursor.get()};
  RegisterInterfaces("Cursor", CursorName(mCursor), keys, 1);
}

void LSRV_Cursor::Unregister() {
  const drel::I_Unknown* keys[] = {mCursor.get()};
  UnregisterInterfaces("Cursor", CursorName(mCursor), keys, 1);
}
