/*
 * Encodes SQL results, cursors and field descriptions into reply packets, and handles what follows
 * a statement: timing lines, flushing and waking the scheduler. A query result goes out as type,
 * flags and value, then the tails that the reply's protocol version admits. A cursor's body passes
 * through StreamedCursor, whose constructor must run under the kernel lock before WriteRecords and
 * WriteQueryText, in that order, since all three append to one reply. The statement helpers hand
 * the kernel-side work a callback that lets the session's locks go.
 */
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "Server/LSRV_Locks.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <memory>
#include <vector>

#include "LNETW_Codecs.h"
#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ServerObjects/LSRV_AfterChange.h"
#include "ServerObjects/LSRV_Server.h"
#include "ServerObjects/SchedulerThread.h"

using drel::luint32;
using drel::luint64;

namespace {
// What a streamed cursor's reply keeps free below the packet bound for its tail, besides
// the query text.
const luint32 kStreamedTailReserve = 64u * 1024;

// A null array is sent as a single zero ULong, so an option announced in the options word still
// has its place in the reply.
void PutStrings(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::lsql::QueryResult::Strings>& strings) {
  if (strings)
    drel::PutArrayOfStrings(reply, strings.get());
  else
    reply->put_ULongParam(0);
}

// A count of zero drops its part of the line: affected 3 and selected 0 after 12 ms gives "Takes:
// '12' msec. Affected: '3' records.", and two zeros give the time alone.
void LogTiming(LSRV_ObjectSession* session, luint32 affected, luint32 selected, const ACE_Time_Value& elapsed) {
  const int uid = int(session->get_UID());
  const int ms = int(elapsed.msec());
  if (affected && selected)
    drel::wire::LogLine(LM_NOTICE, uid, "Takes: '%d' msec. Affected: '%d' records. Selected: '%d' records.", ms,
                        int(affected), int(selected));
  else if (affected)
    drel::wire::LogLine(LM_NOTICE, uid, "Takes: '%d' msec. Affected: '%d' records.", ms, int(affected));
  else if (selected)
    drel::wire::LogLine(LM_NOTICE, uid, "Takes: '%d' msec. Selected: '%d' records.", ms, int(selected));
  else
    drel::wire::LogLine(LM_NOTICE, uid, "Takes: '%d' msec.", ms);
}
}  // namespace

// The two version checks are independent. A reply at 0x360 gets nothing here, one at 0x361 gets
// the options and their arrays, and one at 0x362 gets the last RecID as well. A null result still
// writes zeros in these places, so the layout depends on the version and not on whether there was
// a result.
void WriteQueryResultExtras(drel::I_PacketSnd* reply, const drel::lsql::QueryResult* result) {
  if (reply->get_Version() >= kResultExtrasVersion) {
    if (!result) {
      reply->put_UShortParam(0);
    } else {
      // The options word goes first because it alone tells the reader which arrays follow. The
      // arrays keep the order warnings, tunes, outputs; a new one needs its own bit and a place
      // that leaves this order intact.
      const drel::luint16 options = result->get_Options();
      reply->put_UShortParam(options);
      if (options & drel::lsql::QueryResult::kWarnings) PutStrings(reply, result->get_Warnings());
      if (options & drel::lsql::QueryResult::kTunes) PutStrings(reply, result->get_Tunes());
      if (options & drel::lsql::QueryResult::kOutputs) PutStrings(reply, result->get_Outputs());
    }
  }
  if (reply->get_Version() >= kLastRecIDVersion) reply->put_ULongParam(result ? result->get_LastRecID() : 0);
}

// A null result is written as type 0 and flags 0 with no value, then a false format flag from
// 0x352 on. The callbacks run in the middle of the reply, so each must write exactly its own part
// and nothing else.
void WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, drel::I_PacketSnd* reply,
                      const std::function<void(const drel::smart_ptr<drel::lsql::I_Cursor>&)>& writeCursor,
                      const std::function<void()>& writeFormat) {
  LSRV_RequireKernelLock();
  if (!result) {
    reply->put_LongParam(0);
    reply->put_UShortParam(0);
    if (reply->get_Version() >= kFormatFlagVersion) reply->put_BoolParam(false);
  } else {
    const drel::lint32 type = result->get_Type();
    reply->put_LongParam(type);
    reply->put_UShortParam(result->get_Flags());
    switch (type) {
      case drel::lsql::QueryResult::kCursor:
        writeCursor(result->get_AsCursor<drel::lsql::I_Cursor>());
        break;
      case drel::lsql::QueryResult::kBoolean:
        reply->put_BoolParam(result->get_AsBoolean());
        break;
      case drel::lsql::QueryResult::kULong:
        reply->put_ULongParam(result->get_AsULong());
        break;
      case drel::lsql::QueryResult::kString:
        reply->put_StringParam(result->get_AsString());
        break;
      // Any other type has no value in the reply: the format flag or the extras follow the flags
      // word directly.
      default:
        break;
    }
    if (reply->get_Version() >= kFormatFlagVersion) {
      if (writeFormat)
        writeFormat();
      else
        reply->put_BoolParam(false);
    }
  }
  // Shared by both branches, so a null result ends with the same tail as a real one.
  WriteQueryResultExtras(reply, result.get());
}

// A null cursor is the false flag alone, without counts or query text. Otherwise the whole body is
// written before returning, with the kernel lock held throughout.
void WriteCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  reply->put_BoolParam(bool(cursor));
  if (!cursor) return;
  StreamedCursor streamed(cursor, reply);
  streamed.WriteRecords(reply);
  streamed.WriteQueryText(reply);
}

void WriteStreamedCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply,
                         LSRV_ObjectSession* session) {
  LSRV_RequireKernelLock();
  reply->put_BoolParam(bool(cursor));
  if (!cursor) return;
  // The closure shares ownership of the streamed state, because the records may be written after
  // this function has returned. Building it here, under the lock, puts the counts and field
  // descriptions into the reply ahead of the records.
  std::shared_ptr<StreamedCursor> streamed = std::make_shared<StreamedCursor>(cursor, reply);
  session->FinishReplyWithoutLocks([streamed](drel::I_PacketSnd* rest) {
    streamed->WriteRecords(rest);
    streamed->WriteQueryText(rest);
  });
}

// The null writeFormat makes the general form write false for the format flag.
void WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, drel::I_PacketSnd* reply) {
  WriteQueryResult(
      result, reply, [reply](const drel::smart_ptr<drel::lsql::I_Cursor>& cursor) { WriteCursor(cursor, reply); },
      nullptr);
}

// The order of the puts is the wire layout. Word indexing exists only for string fields, so other
// kinds send false there to keep the layout the same for every type.
void WriteFieldDescription(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Field>& field) {
  const luint32 type = field->get_Type();
  reply->put_StringParam(field->get_Name());
  reply->put_ULongParam(type);
  reply->put_BoolParam(field->get_Nullable());
  reply->put_ULongParam(field->get_MaxLength());
  reply->put_BoolParam(field->get_IsMethod());
  reply->put_BoolParam(field->get_Indexed());
  reply->put_BoolParam(field->get_Unique());
  reply->put_UShortParam(field->get_ID());
  reply->put_ULLongParam(field->get_Size());
  drel::smart_ptr<drel::I_FldString> text = drel::QueryInterfaceCast<drel::I_FldString>(field);
  reply->put_BoolParam(text ? text->get_IndexByWords() : false);
  drel::smart_ptr<drel::I_Value> defaultValue = field->get_DefaultValue();
  drel::PutValue(reply, defaultValue.get());
}

StreamedCursor::StreamedCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply)
    : mCursor(cursor) {
  LSRV_RequireKernelLock();
  // What must still fit after the records: the query text (at most two bytes a UTF-16 unit,
  // of which a single-byte text has no more than its bytes, and its length words) and the
  // reply's small tail.
  mQuery = cursor->get_Query();
  // A query text of 1000 units reserves 65536 + 2000 = 67536 bytes, so records may fill the packet
  // up to kMaxPacketSize - 67536. A reserve larger than the packet gives a bound of 0 instead of
  // wrapping around, and the first record is then refused.
  const luint64 reserve = kStreamedTailReserve + 2 * luint64(mQuery.length());
  mBound = luint64(drel::kMaxPacketSize) > reserve ? drel::kMaxPacketSize - reserve : 0;
  mFieldCount = cursor->get_FieldCount();
  mRecordCount = cursor->get_RecordCount();
  reply->put_UShortParam(mFieldCount);
  reply->put_ULongParam(mRecordCount);
  for (drel::luint16 i = 1; i <= mFieldCount; ++i) WriteFieldDescription(reply, cursor->get_Field(i));
  // With no records WriteRecords never enters its loop, so the value arrays and BLOB columns may
  // stay empty.
  if (mRecordCount == 0) return;
  // Fetched once for all records: WriteRecords reads these same value objects again after each
  // NextRecord, and so relies on them following the cursor's current record.
  mValues = drel::GetNotBLOBValues(cursor);
  mForms = drel::GetSerializables(mValues);
  // The BLOB columns' fields, looked up once for all records.
  mBlobs.resize(mFieldCount);
  for (drel::luint16 i = 1; i <= mFieldCount; ++i) {
    // This must stay the same test as the one in WriteRecords: a column without a value object
    // there takes its field from mBlobs, which is filled only here. Fields count from 1, the
    // arrays from 0.
    if (mValues && i <= mValues->get_Count() && mValues->get_ItemAt(i - 1)) continue;
    mBlobs[i - 1].field = cursor->get_Field(i);
    mBlobs[i - 1].blob = drel::QueryInterfaceCast<drel::I_FldBlob>(mBlobs[i - 1].field);
  }
}

// Writes record by record, column by column, with no separators; the reader depends on the field
// descriptions sent before. The size check comes after each whole record, so the record that
// crosses the bound is already in the reply when the exception is raised.
void StreamedCursor::WriteRecords(drel::I_PacketSnd* reply) {
  // Kept outside the loops so that its memory is reused from one BLOB to the next.
  std::vector<char> buffer;
  const drel::luint16 n = mFieldCount;
  for (luint32 record = 0; record < mRecordCount; ++record) {
    for (drel::luint16 i = 1; i <= n; ++i) {
      drel::I_Value* value = mValues && i <= mValues->get_Count() ? mValues->get_ItemAt(i - 1).get() : nullptr;
      if (value) {
        drel::PutValueData(reply, value, mForms && i <= mForms->get_Count() ? mForms->get_ItemAt(i - 1) : nullptr);
        continue;
      }
      // A BLOB kind: its null state, then its bytes read from the field.
      const BlobColumn& column = mBlobs[i - 1];
      const bool isNull = column.field->get_IsNull();
      reply->put_BoolParam(isNull);
      if (isNull) continue;
      drel::I_FldBlob* blob = column.blob.get();
      // A field without the BLOB interface that is not null is sent as length 0 with no bytes.
      const luint32 size = blob ? blob->get_DataSize() : 0;
      buffer.resize(size);
      // The length sent is what ReadData returned, not the size asked for, so that it matches the
      // bytes that follow.
      const luint32 got = size ? blob->ReadData(buffer.data(), size) : 0;
      reply->put_ULongParam(got);
      reply->put_Data(buffer.data(), got);
    }
    // Decided while the reply is still below the packet bound, not after it failed there.
    if (reply->get_PacketSize() > mBound)
      throw drel::xSqlError(drel::kErrSql,
                            drel::String("the result is too large to be sent whole: select it with a cursor kept on "
                                         "the server (a cursor location other than 1)"));
    // Reached only when the record is written and within the bound; a refusal leaves the cursor on
    // the record that was too much.
    mCursor->NextRecord();
  }
}

void StreamedCursor::WriteQueryText(drel::I_PacketSnd* reply) {
  if (reply->get_Version() >= kQueryTextVersion) reply->put_StringParam(mQuery);
}

// Unlike WriteCursor, writes neither the presence flag nor the query text, and the cursor must not
// be null.
void WriteCursorData(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply) {
  StreamedCursor streamed(cursor, reply);
  streamed.WriteRecords(reply);
}

// A null result counts as zero affected and zero selected, so only the time is logged.
void LogStatistics(LSRV_ObjectSession* session, const drel::lsql::QueryResult* result, const ACE_Time_Value& elapsed) {
  LSRV_RequireKernelLock();
  luint32 affected = 0, selected = 0;
  if (result) {
    affected = result->get_AsULong();
    drel::smart_ptr<drel::lsql::I_Cursor> cursor = result->get_AsCursor<drel::lsql::I_Cursor>();
    selected = cursor ? cursor->get_RecordCount() : 0;
  }
  LogTiming(session, affected, selected, elapsed);
}

void LogStatistics(LSRV_ObjectSession* session, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor,
                   const ACE_Time_Value& elapsed) {
  LSRV_RequireKernelLock();
  LogTiming(session, 0, cursor ? cursor->get_RecordCount() : 0, elapsed);
}

// Needs no kernel lock, since it reads no kernel object.
void LogStatistics(LSRV_ObjectSession* session, luint32 affected, const ACE_Time_Value& elapsed) {
  LogTiming(session, affected, 0, elapsed);
}

// Whether the timer is on is settled here and does not change with the log mask later. The timer
// starts after the notice line is written, so logging is not counted in the statement's time.
StatementTimer::StatementTimer(int uid, const char* format, const std::function<drel::String()>& name,
                               const drel::String& statement)
    : mOn(drel::wire::LogEnabled(LM_NOTICE)) {
  if (!mOn) return;
  drel::wire::LogLine(LM_NOTICE, uid, format, drel::wire::LogText(name()).c_str(), LoggableStatement(statement).c_str());
  mTimer.start();
}

// Call it only when On() is true; otherwise the timer was never started and there is nothing to
// measure.
ACE_Time_Value StatementTimer::Stop() {
  mTimer.stop();
  ACE_Time_Value elapsed;
  mTimer.elapsed_time(elapsed);
  return elapsed;
}

namespace {

// The session's way of letting the locks go, for the after-change rule.
LSRV_WithoutLocks WithoutLocksOf(LSRV_ObjectSession* session) {
  // Captures the bare session pointer, so the callback must not be kept beyond the session's life.
  return [session](const std::function<void()>& work) { session->RunWithoutGlobalLocks(work); };
}

}  // namespace

void AfterChangingStatement(LSRV_ObjectSession* session, bool flush) {
  drel::smart_ptr<drel::lsql::I_SqlConnection> local = drel::lsql::GetLocalConnection();
  const drel::smart_ptr<drel::lsql::I_SqlDatabase> active = local ? local->get_ActiveDatabase() : nullptr;
  // Without a local connection or an active database there is nothing to flush or compare, and the
  // scheduler is not woken.
  if (!active) return;
  LSRV_Server* server = session->get_Server();
  if (flush) {
    LSRV_AfterDataChange(*server, active->get_BaseDatabase(), WithoutLocksOf(session));
    return;
  }
  // A statement that changed nothing wakes the scheduler all the same: what it did may be
  // its schedule's (a statement on the system database).
  drel::smart_ptr<LSRV_Database_wrap> system = server->get_SystemDatabase();
  // The match is by identity of the SQL database object, not by name; a server without a system
  // database wakes nothing.
  if (system && active == system->get_SqlDatabase()) WakeScheduler();
}

void AfterDataChange(LSRV_ObjectSession* session, const drel::smart_ptr<drel::I_Database>& database) {
  LSRV_AfterDataChange(*session->get_Server(), database, WithoutLocksOf(session));
}

// Uses only the session's way of releasing its locks; unlike AfterDataChange it does not involve
// the server.
void FlushForSession(LSRV_ObjectSession* session, const drel::smart_ptr<drel::I_Database>& database) {
  LSRV_FlushWithoutLocks(database, WithoutLocksOf(session));
}
