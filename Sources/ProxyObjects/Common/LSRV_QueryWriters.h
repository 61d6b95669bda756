// Writers of SQL results into replies: the query-result tail by protocol version, the
// streamed cursor body, the field description; the SQL notice line and the timing lines;
// and what the SQL commands of clients do after a statement.
//
// Each writer requires the kernel lock, but for the records of a streamed cursor that the
// request alone holds (StreamedCursor::WriteRecords); kernel errors raised while writing
// pass to the request loop, which then sends an error reply instead.
#pragma once
#include <ace/High_Res_Timer.h>
#include <ace/Time_Value.h>

#include <functional>
#include <vector>

#include "LShared/Packet.h"
#include "LShared/QueryResult.h"
#include "lkernel/Kernel.h"
#include "Utilities/LSRV_LoggableText.h"

class LSRV_ObjectSession;

// The protocol versions from which the reply tails grow.
const drel::luint16 kFormatFlagVersion = 0x352;
const drel::luint16 kQueryTextVersion = 0x360;
const drel::luint16 kResultExtrasVersion = 0x361;
const drel::luint16 kLastRecIDVersion = 0x362;

// The options, the three string arrays the options announce and the last RecID.
void WriteQueryResultExtras(drel::I_PacketSnd* reply, const drel::lsql::QueryResult* result);
// The query-result form: type, flags, the value (a cursor through writeCursor), from 0x352
// the format flag through writeFormat (which writes the bool and what follows it; it is
// asked only when there is a result, and false is written without it), then the extras.
void WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, drel::I_PacketSnd* reply,
                      const std::function<void(const drel::smart_ptr<drel::lsql::I_Cursor>&)>& writeCursor,
                      const std::function<void()>& writeFormat);
// The forms for callers without a database object: the cursor always streamed (bool present,
// the streamed body, from 0x360 its query text) and the format flag always false.
void WriteCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply);
// WriteCursor for a cursor that the request alone holds (a streamed select's own): the flag
// and the field descriptions now, the records and the query text once the server and kernel
// locks are let go (LSRV_ObjectSession::FinishReplyWithoutLocks), so that the other
// sessions' requests run while its rows are encoded. Nothing may follow it in the reply.
// Requires the kernel lock.
void WriteStreamedCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply,
                         LSRV_ObjectSession* session);
void WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, drel::I_PacketSnd* reply);
// u16 field count, u32 record count, the field descriptions, then every record from the
// cursor's current one on (the cursor ends after its last record). A result whose reply
// would pass the packet bound is refused while the reply is still below it: xSqlError
// 0x51505, which says to keep the cursor on the server instead.
void WriteCursorData(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply);
void WriteFieldDescription(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Field>& field);

// WriteCursorData in its two steps. The construction writes the counts and the field
// descriptions and reads what the records need of the cursor's fields; it requires the kernel
// lock. WriteRecords writes every record from the cursor's current one on and moves the
// cursor past them: it reads only the cursor's own rows and field values, so that it needs no
// lock when no one else can reach the cursor (a streamed select's cursor, before it is
// released); it raises xSqlError 0x51505 past the packet bound. The object holds a reference
// on the cursor: release it with the kernel lock held.
class StreamedCursor {
 public:
  StreamedCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply);
  void WriteRecords(drel::I_PacketSnd* reply);
  // From 0x360, the cursor's query text as it was when the cursor was made.
  void WriteQueryText(drel::I_PacketSnd* reply);

 private:
  struct BlobColumn {
    drel::smart_ptr<drel::I_Field> field;
    drel::smart_ptr<drel::I_FldBlob> blob;
  };
  drel::smart_ptr<drel::lsql::I_Cursor> mCursor;
  drel::String mQuery;
  drel::luint64 mBound = 0;
  drel::luint16 mFieldCount = 0;
  drel::luint32 mRecordCount = 0;
  drel::smart_ptr<drel::ArrayOfValues> mValues;
  drel::smart_ptr<drel::ArrayOfSerializables> mForms;
  std::vector<BlobColumn> mBlobs;
};

// The timing lines (notice level) of a statement's result.
void LogStatistics(LSRV_ObjectSession* session, const drel::lsql::QueryResult* result, const ACE_Time_Value& elapsed);
void LogStatistics(LSRV_ObjectSession* session, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor,
                   const ACE_Time_Value& elapsed);
void LogStatistics(LSRV_ObjectSession* session, drel::luint32 affected, const ACE_Time_Value& elapsed);

// The notice line of a statement and the timer around its kernel call, both only when
// notice is in the log mask; the caller writes the timing line with LogStatistics.
// format: the line's text behind its session prefix, with the object's name and the loggable
// statement.
class StatementTimer {
 public:
  // name is asked for only when the line is logged.
  StatementTimer(int uid, const char* format, const std::function<drel::String()>& name, const drel::String& statement);
  bool On() const { return mOn; }
  // The time since the construction.
  ACE_Time_Value Stop();

 private:
  bool mOn;
  ACE_High_Res_Timer mTimer;
};

// After a client's statement that may change data (flush) or ran on a database (not flush):
// the after-change rule (LSRV_AfterDataChange) for the database of the last statement (the
// kernel's local SQL connection names it), or only the scheduler's wake when it is the
// system database. Requires the kernel lock.
void AfterChangingStatement(LSRV_ObjectSession* session, bool flush);

// After a session's command changed records of database: the after-change rule
// (LSRV_AfterDataChange), its sync with the session's locks let go. Nothing for null.
// Requires the request's locks; raises as Flush.
void AfterDataChange(LSRV_ObjectSession* session, const drel::smart_ptr<drel::I_Database>& database);

// Flushes database for a session's request: commits under the locks, then syncs with the
// session's global locks let go (drel::CommitForFlush, drel::SyncForFlush), so that the
// other sessions are served meanwhile; answers with the locks held again, and the reply
// after it tells of a flush that has synced. Requires the request's locks; raises as Flush.
void FlushForSession(LSRV_ObjectSession* session, const drel::smart_ptr<drel::I_Database>& database);
