/*
 * Answers a client's commands on one server-side cursor. A request code is looked up first among
 * the object's own rows, then offered to the table part and last to the generated cursor stub, all
 * of them working on the same kernel cursor. A bulk fetch moves that cursor to the start of the
 * wanted run, writes a found flag and sends the records through SendRecords, which steps the
 * cursor back to where the run began. The position lives in the kernel cursor, so a fetch leaves
 * it changed for later commands.
 */
#include "ProxyObjects/Cursor/LSRV_Cursor.h"
#include "Server/LSRV_Locks.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdint>

#include "LNETW_Trace.h"

using drel::luint32;
using drel::wire::LogEnabled;

namespace {

const luint32 kReplyBulkFetch = 10;

// The name in the registration lines: the cursor's table name.
drel::String CursorName(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor) {
  return cursor ? cursor->get_Name() : drel::String();
}

}  // namespace

LSRV_Cursor::LSRV_Cursor(LSRV_ObjectSession* session, LSRV_Remote_Cmd_Target* owner,
                         const drel::smart_ptr<drel::lsql::I_Cursor>& cursor)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_Cursor>(session), mOwner(owner), mCursor(cursor) {
  put_KernelObject(mCursor.get());
  mTablePart = new LSRV_Table_imp(this, owner, drel::smart_ptr<drel::I_Table>(cursor.get()));
  mCursorPart = new drel::lsql::LSRV_Gen_Cursor(this, cursor, owner);
  // The indicator is the base table's: a cursor transfers its table's system fields.
  mTablePart->ReadSystemFieldIndicator(cursor ? cursor->get_Table() : nullptr);
}

// Unregister takes its keys and name from mCursor, so it runs while the cursor is still held; the
// parts go next, before the mCursor member itself.
LSRV_Cursor::~LSRV_Cursor() {
  LSRV_RequireKernelLock();
  Unregister();
  mCursorPart.reset();
  mTablePart.reset();
}

const LSRV_Cursor::OwnCommand LSRV_Cursor::kOwnCommands[] = {
    {0x00000008, &LSRV_Cursor::BulkFetch, LSRV_NoCheck::kNone, drel::kNeedsRead},
    {0x0000000C, &LSRV_Cursor::ReleaseCommand},
};

void LSRV_Cursor::ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // The owner drops its pointer first, so that its clean-up of leftover cursors cannot delete this
  // object a second time.
  if (mOwner) mOwner->ForgetChild(this);
  OpenOkReply(request, reply);
  delete this;
}

bool LSRV_Cursor::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, request->get_MethodCode())) {
    RequireRights(this, row->needs);
    // The release command destroys the object: nothing of it is touched afterwards.
    (this->*row->run)(request, reply);
    return true;
  }
  if (mTablePart->ExecuteCommand(request, reply) || mCursorPart->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

void LSRV_Cursor::Register() {
  // The object is registered under two pointers, because the cursor's table base may have another
  // address than the cursor itself. Unregister must name the same pair.
  const drel::I_Unknown* keys[] = {static_cast<drel::I_Table*>(mCursor.get()), mCursor.get()};
  RegisterInterfaces("Cursor", CursorName(mCursor), keys, 2);
}

void LSRV_Cursor::Unregister() {
  const drel::I_Unknown* keys[] = {static_cast<drel::I_Table*>(mCursor.get()), mCursor.get()};
  UnregisterInterfaces("Cursor", CursorName(mCursor), keys, 2);
}

luint32 LSRV_Cursor::SendRecords(drel::I_PacketRcv*, drel::I_PacketSnd* reply, luint32 n) {
  LockedKernelPtr<drel::lsql::I_Cursor> cursor(*mKernelLock, mCursor.get());
  luint32 moved = 0;
  // Only steps that succeeded are counted, so the walk back is exact: from position 8 of 10, two
  // steps reach 10, and 10 - 2 gives 8 again.
  const luint32 written = mTablePart->WriteRecordRun(reply, n, [&] {
    if (!cursor->NextRecord()) return false;
    ++moved;
    return true;
  });
  if (moved > 0) cursor->put_Position(cursor->get_Position() - moved);
  return written;
}

void LSRV_Cursor::BulkFetch(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LockedKernelPtr<drel::lsql::I_Cursor> cursor(*mKernelLock, mCursor.get());
  const drel::luint8 direction = request->get_ByteParam();
  const luint32 position = request->get_ULongParam();
  const luint32 count = request->get_ULongParam();
  reply->Init(0, kReplyBulkFetch, request->get_Version());
  const luint32 records = cursor->get_RecordCount();
  // Positions are 1-based: a position outside the cursor is refused by put_Position. The
  // records left count from the new position.
  auto runFrom = [&](bool found, luint32 most) {
    reply->put_BoolParam(found);
    // The caller's argument has already moved the cursor, so get_Position is the new position: at
    // 8 of 10 records, 10 - 8 + 1 caps the run at 3.
    if (found) SendRecords(request, reply, std::min(most, records - cursor->get_Position() + 1));
    return found;
  };
  bool found = false;
  switch (direction) {
    case 'f':
      found = runFrom(cursor->FirstRecord(), std::min(count, records));
      break;
    // With 10 records and a count of 3 the run starts at 10 + 1 - 3 = 8.
    case 'l':
      // A count of 0 stands on the last record and sends none.
      found = runFrom(cursor->put_Position(count == 0 ? records : records + 1 - count), count);
      break;
    case 'n':
    case 'd':
      found = runFrom(cursor->put_Position(position + 1), count);
      break;
    // The run ends just before the given position: position 5 with a count of 2 starts at 3 and
    // covers 3 and 4.
    case 'p':
      // Counted without wrapping: a walk back past the first position finds nothing (in
      // 32 bits, 5 - 0xFFFFFFFF would be position 6).
      found = runFrom(count < position && cursor->put_Position(position - count), count);
      break;
    default:
      drel::wire::LogLine(LM_WARNING, get_UID(), "CURSOR(0x%X): Invalid direction",
                          unsigned(reinterpret_cast<std::uintptr_t>(mCursor.get())));
      return;
  }
  if (!LogEnabled(LM_NOTICE)) return;
  const unsigned id = unsigned(reinterpret_cast<std::uintptr_t>(mCursor.get()));
  if (const char* word = LSRV_Table_imp::BulkFetchWord(direction))
    drel::wire::LogLine(LM_NOTICE, get_UID(), "CURSOR(0x%X): Bulk Fetch [%s %d records] : %s", id, word, int(count),
                        found ? "OK" : "FALSE");
  else
    drel::wire::LogLine(LM_NOTICE, get_UID(), "CURSOR(0x%X): Bulk Fetch [records %d - %d] : %s", id, int(position + 1),
                        int(position + count), found ? "OK" : "FALSE");
}
