/*
 * Turns a client's statement or an open cursor into the column names and text cells of a report. A
 * statement is run first and its cursor then takes the same path as one handed in: limits are
 * checked, names collected, and records copied in cursor order. Results are appended to the
 * content given, so it should arrive without columns or rows.
 */
#include "ReportData.h"

#include "LReport/LReport.h"
#include "LShared/Exceptions.h"
#include "lkernel/Field.h"

using drel::String;

namespace lreport {

namespace {

// Every statement that a client sends for a report reaches the kernel here and nowhere
// else: through the kernel's entry point for client statements, so that the same
// confinement applies to it as to every other statement of a client.
drel::smart_ptr<drel::lsql::I_Cursor> RunClientStatement(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database,
                                                         const String& statement, drel::lint16 cursorLocation,
                                                         drel::lint16 lockType, drel::lint16 direction,
                                                         const drel::smart_ptr<drel::ArrayOfValues>& values) {
  return database->SqlSelect(statement, cursorLocation, lockType, direction, values);
}

// Null gives an empty cell, which looks the same as an empty string. Byte values show a fixed
// marker instead of their data; a type without type info is still converted to text.
std::string ValueText(const drel::smart_ptr<drel::I_Field>& field) {
  if (field->get_IsNull()) return std::string();
  const drel::ValueTypeInfo* info = drel::FindValueType(field->get_Type());
  if (info && info->kind == drel::EValueKind::kBytes) return "(binary)";
  return CellText(field->get_Value()->get_String());
}

}  // namespace

std::string CellText(const String& text) {
  std::u16string units = text.ToUTF16();
  if (units.size() > drel::lsql::kMaxCellLength) {
    units.resize(drel::lsql::kMaxCellLength);
    // A cut between the two halves of a surrogate pair drops the lone half.
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  }
  // Blanks replace control characters one for one, so the length stays within the limit and a tab
  // or line break cannot disturb a cell drawn as one line.
  for (char16_t& u : units)
    if (u < 0x20 || u == 0x7F) u = u' ';
  return drel::UTF16ToUTF8(units);
}

void ReadStatement(ReportContent& content, const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database,
                   const String& statement, drel::lint16 cursorLocation, drel::lint16 lockType, drel::lint16 direction,
                   const drel::smart_ptr<drel::ArrayOfValues>& values) {
  // Content stays untouched here, so the report has no columns and its page shows only the title.
  if (!database || statement.isEmpty()) return;
  ReadCursor(content, RunClientStatement(database, statement, cursorLocation, lockType, direction, values));
}

void ReadCursor(ReportContent& content, const drel::smart_ptr<drel::lsql::I_Cursor>& cursor) {
  if (!cursor) return;
  const drel::luint16 columns = cursor->get_FieldCount();
  if (columns > drel::lsql::kMaxReportColumns) throw drel::xFeatureError(drel::kErrReportSetting, String("more than 64 columns"));
  // Both limits are tested before anything is added, so a refused cursor leaves content unchanged;
  // a count equal to its limit passes.
  const drel::luint32 rows = cursor->get_RecordCount();
  if (rows > drel::lsql::kMaxReportRows)
    throw drel::xFeatureError(drel::kErrReportRows, drel::toString(drel::lint64(drel::lsql::kMaxReportRows)));
  std::vector<drel::smart_ptr<drel::I_Field>> fields;
  // Fields are numbered from 1. Each is fetched once and read again after every move of the
  // cursor.
  for (drel::luint16 i = 1; i <= columns; ++i) {
    fields.push_back(cursor->get_Field(i));
    // A null field still takes its place with an empty name, keeping names and cells aligned.
    content.columns.push_back(fields.back() ? CellText(fields.back()->get_Name()) : std::string());
  }
  // The walk below moves the cursor, so its place is noted first.
  const drel::luint32 position = cursor->get_Position();
  content.rows.reserve(rows);
  for (bool more = cursor->FirstRecord(); more; more = cursor->NextRecord()) {
    std::vector<std::string> row;
    row.reserve(columns);
    for (const auto& field : fields) row.push_back(field ? ValueText(field) : std::string());
    content.rows.push_back(std::move(row));
  }
  // Position 0 is not put back; the cursor then stays where the walk ended.
  if (position != 0) cursor->put_Position(position);
}

}  // namespace lreport
