// Writers of SQL results into replies: the query-result tail by protocol version, the
// streamed cursor body, the field description; the SQL notice line and the timing lines.
//
// Each writer takes the (recursive) kernel lock itself; kernel errors raised while writing
// pass to the request loop, which then sends an error reply instead.
#pragma once
#include <ace/Time_Value.h>

#include "LShared/Packet.h"
#include "LShared/QueryResult.h"
#include "lkernel/Kernel.h"

class LSRV_Client_Handler;

// The protocol versions from which the reply tails grow.
const drel::luint16 kFormatFlagVersion = 0x352;
const drel::luint16 kQueryTextVersion = 0x360;
const drel::luint16 kResultExtrasVersion = 0x361;
const drel::luint16 kLastRecIDVersion = 0x362;

// The options, the three string arrays the options announce and the last RecID.
void WriteQueryResultExtras(drel::I_PacketSnd* reply, const drel::lsql::QueryResult* result);
// u16 field count, u32 record count, the field descriptions, then every record from the
// cursor's current one on (the cursor ends after its last record). A result whose reply
// would pass the packet bound is refused while the reply is still below it: xSqlError
// 0x51505, which says to keep the cursor on the server instead.
void WriteCursorData(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::I_PacketSnd* reply);
void WriteFieldDescription(drel::I_PacketSnd* reply, const drel::smart_ptr<drel::I_Field>& field);

// The statement as it may be logged: its first 3000 characters, each quoted literal's
// content replaced by "***" so that no value (a password in an administrator's statement)
// reaches the log.
std::string LoggableStatement(const drel::String& statement);

// The timing lines (notice level) of a statement's result.
void LogStatistics(LSRV_Client_Handler* session, const drel::lsql::QueryResult* result, const ACE_Time_Value& elapsed);
void LogStatistics(LSRV_Client_Handler* session, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor,
                   const ACE_Time_Value& elapsed);
void LogStatistics(LSRV_Client_Handler* session, drel::luint32 affected, const ACE_Time_Value& elapsed);
