// The rules a field's settings put on its stored column, so that every write, the kernel's
// and SQL's alike, meets them: NOT NULL for a field that is not nullable, its DEFAULT, and a
// CHECK of its maximum length (named "_lk_max_length", so that the kernel finds its own among
// the checks an SQL statement declared).
#pragma once
#include <string>

#include "LShared/String.h"

namespace drel {
namespace kernel {

struct ColumnRules {
  bool notNull = false;
  // The column keeps the DEFAULT it has, if any; defaultSql is not used then.
  bool keepDefault = false;
  // The DEFAULT expression (an SQL literal); empty: none.
  std::string defaultSql;
  // The largest length(column) a write may store; 0: no check.
  luint32 maxLength = 0;
};

// The name of the kernel's length check, as a CREATE TABLE statement holds it after
// "CONSTRAINT " (quoted): a name of a constraint, which reaches no table.
std::string LengthCheckName();

// The column constraints of rules for the column named column, each with a leading blank
// (" NOT NULL DEFAULT 0 CONSTRAINT ..."), for a column definition. keepDefault adds nothing.
std::string ColumnRuleClauses(const String& column, const ColumnRules& rules);

// The CREATE TABLE statement createSql (as SQLite keeps it) made for the table newName, with
// the definition of the column named column (letter case ignored) under rules: its NOT NULL,
// NULL and DEFAULT constraints and the kernel's length check give way to those of rules;
// its name, type, collation, key, its other checks and references stay. Raises xFeatureError
// 0xA000 when the statement has no column of that name.
std::string WithColumnRules(const std::string& createSql, const std::string& newName, const String& column,
                            const ColumnRules& rules);

}  // namespace kernel
}  // namespace drel
