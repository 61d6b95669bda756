// The kernel's own SQL forms, translated before a statement reaches SQLite.
//
// Every statement text passes through Recognize first. The kernel's own statements are
// listed in one table there (today: its trigger statement with DECLARE / SET / CASE / IF
// bodies; the statements that call back into the server are to be added to the same table);
// everything else is SQLite's SQL and reaches SQLite as the client wrote it, with two
// exceptions where the kernel's form differs: a table the kernel made has the column RecID
// (its INTEGER PRIMARY KEY, the rowid), which is not one of its fields, so an INSERT without
// a column list into such a table gets the list of the fields; and RecID, where it is no
// column (tables made by SQL), is their rowid (RecIDAsRowid, used when SQLite finds no such
// column). Values are never spliced into the text: the translation moves tokens only.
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

// The column that numbers the records of a table the kernel makes: its rowid, kept in
// 1..0xFFFFFFFF (a row whose RecID would leave that range is refused by SQLite, also when
// SQLite picks it). Tables made by SQL get no such column (RecIDAsRowid).
extern const char* const kRecIDColumn;

// Whether the select list of the first SELECT of the text names RecID.
bool SelectListNamesRecID(const std::string& text);

// The bytes of the first statement of the text, its ';' included (a trigger's body runs to
// its END); the whole text when it holds one statement.
size_t FirstStatementLength(const std::string& text);

// One statement with RecID (a word or "RecID", not an alias) as rowid, for tables made by
// SQL, which have no RecID column: their record numbers are their rowids. An item of the
// first select list that is a RecID alone keeps the name RecID (rowid AS "RecID").
std::string RecIDAsRowid(const std::string& statement);

// A plain one-table SELECT with recID (a column or rowid) added as the last column
// ("__lk_recid"), so that its rows carry their record numbers and the client's columns keep
// their positions; "" for a statement that does not give one row per record (DISTINCT,
// groups, aggregates, window functions, compounds, VALUES) or is no SELECT.
std::string WithRecIDColumn(const std::string& statement, const std::string& recID);

// The names the text uses, unquoted, in order: every word and quoted identifier, every
// string that stands where SQLite also takes a string as a table name (after FROM, JOIN,
// INTO, UPDATE, TABLE, ON, ',' or '.'), and every string that is one word alone.
std::vector<std::string> IdentifiersIn(const std::string& text);

// Whether the text (a statement, or the definition of a table or trigger) may make SQLite
// replace records where an insert or update meets a uniqueness conflict: it holds the word
// REPLACE other than as a function's name (a word before "("), as INSERT OR REPLACE,
// REPLACE INTO or ON CONFLICT REPLACE do. Errs toward yes (a name "replace" counts).
bool MayReplace(const std::string& text);

// A kernel trigger as SQLite triggers: one SQLite trigger per run of statements under the
// same condition, each named name or name__<n>.
struct TriggerPlan {
  std::string name;                   // the kernel trigger's name
  bool replace = false;               // CREATE OR REPLACE
  std::vector<std::string> triggers;  // CREATE TRIGGER statements for SQLite, in creation order
  std::vector<std::string> names;     // their names
};

// Translates a statement that Recognize called kKernelTrigger (fieldsOf as for
// AddInsertColumns; recIdOf answers a table's record number column, which NEW.RecID and
// OLD.RecID become, "" to leave them as written); raises xSqlError 0x51504 (with the
// reason) when it does not parse, or when its IF / CASE statements nest more than 100 deep
// or its translation would pass a million bytes.
TriggerPlan TranslateTrigger(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf,
                             const std::function<std::string(const std::string&)>& recIdOf = nullptr);

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
