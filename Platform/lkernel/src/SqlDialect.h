// The kernel's own SQL forms, translated before a statement reaches SQLite.
//
// Every statement text passes through Recognize first. The kernel's own statements are
// listed in one table there (today: its trigger statement with DECLARE / SET / CASE / IF
// bodies; the statements that call back into the server are to be added to the same table);
// everything else is SQLite's SQL. Every kernel table has the column RecID (its INTEGER
// PRIMARY KEY, the rowid), which is not one of its fields: an INSERT without a column list
// gets the list of the fields, so that VALUES are matched to the fields by position.
// Values are never spliced into the text: the translation moves tokens only.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace drel {
namespace kernel {
namespace dialect {

enum class Kind {
  kSqlite,         // SQLite's own SQL: run after AddInsertColumns
  kKernelTrigger,  // CREATE [OR REPLACE] TRIGGER in the kernel's form: TranslateTrigger
};

// Which kind of statement the (UTF-8) text is.
Kind Recognize(const std::string& text);

// The text with "(field, ...)" put after the table name of every INSERT / REPLACE that has
// no column list; fieldsOf answers the quoted field list of a table name ("" for a table
// that is not the kernel's, which is then left alone).
std::string AddInsertColumns(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf);

// The column that numbers a kernel table's records: its rowid, kept in 1..0xFFFFFFFF (a
// row whose RecID would leave that range is refused by SQLite, also when SQLite picks it).
extern const char* const kRecIDColumn;

// The text with kRecIDColumn put first into the column list of every CREATE TABLE that
// does not name RecID itself, so that tables made by SQL have their records numbered as
// the kernel's own.
std::string AddRecIDColumn(const std::string& text);

// Whether the select list of the first SELECT of the text names RecID.
bool SelectListNamesRecID(const std::string& text);

// A kernel trigger as SQLite triggers: one SQLite trigger per run of statements under the
// same condition, each named name or name__<n>.
struct TriggerPlan {
  std::string name;                   // the kernel trigger's name
  bool replace = false;               // CREATE OR REPLACE
  std::vector<std::string> triggers;  // CREATE TRIGGER statements for SQLite, in creation order
  std::vector<std::string> names;     // their names
};

// Translates a statement that Recognize called kKernelTrigger (fieldsOf as for
// AddInsertColumns); raises xSqlError 0x51504 (with the reason) when it does not parse.
TriggerPlan TranslateTrigger(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf);

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
