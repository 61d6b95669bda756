// Where a report's rows come from: a client's statement or a cursor.
#pragma once
#include "LShared/Value.h"
#include "Render.h"
#include "lkernel/Database.h"
#include "lkernel/Table.h"

namespace lreport {

// Report text: UTF-8 without control characters (each becomes a blank), at most
// drel::lsql::kMaxCellLength UTF-16 code units.
std::string CellText(const drel::String& text);

// The rows of statement run for a client on database (null, or an empty statement: no
// rows). Raises 0x91502 for more than kMaxReportRows rows, 0x91501 for more than
// kMaxReportColumns columns, and the kernel's error of the statement.
void ReadStatement(ReportContent& content, const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database,
                   const drel::String& statement, drel::lint16 cursorLocation, drel::lint16 lockType,
                   drel::lint16 direction, const drel::smart_ptr<drel::ArrayOfValues>& values);
// Every row of cursor (null: none); the cursor is back at its position afterwards. The
// same limits.
void ReadCursor(ReportContent& content, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor);

}  // namespace lreport
