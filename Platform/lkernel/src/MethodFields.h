// Method fields: fields whose value SQLite computes from the other fields of the same
// record, as a virtual generated column.
//
// The method text is an SQLite expression over the record's own fields (and deterministic
// functions); SQLite refuses what reads anything else (subqueries, other tables, the "."
// operator, non-deterministic functions). Before the text becomes part of the column's
// definition it is checked to be one expression that cannot end the definition early: no
// ';', no comment, parentheses balanced outside its literals and quoted names.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "LShared/String.h"

namespace drel {
namespace kernel {

// "GENERATED ALWAYS AS (<text>) VIRTUAL" for ALTER TABLE ... ADD COLUMN. Raises xSqlError
// 0x51504 for a text that is empty or fails the check above.
std::string MethodColumnClause(const String& methodText);

// The CREATE TABLE statement createSql (as SQLite keeps it) made for the table newName, with
// the expression of the generated column named column (letter case ignored) replaced by
// methodText, checked as MethodColumnClause checks it. Raises xSqlError 0x51504 for such a
// text, and xFeatureError 0xA000 when the statement has no generated column of that name.
std::string WithMethodText(const std::string& createSql, const std::string& newName, const String& column,
                           const String& methodText);

// The tokens of an SQL text as [begin, end) offsets, in order and covering it: quoted
// literals and names ('...', "...", `...`, [...]), comments, words, and single characters.
std::vector<std::pair<size_t, size_t>> SqlTokens(const std::string& sql);
// Whether a token is blank: white space or a comment.
bool IsBlankToken(const std::string& token);
// A name token without its quotes ("a""b" is a"b).
std::string UnquotedToken(const std::string& token);

}  // namespace kernel
}  // namespace drel
