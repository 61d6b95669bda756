// Method fields: the check of a method text and the generated-column clause.
#include "MethodFields.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

[[noreturn]] void Refuse(const char* why) {
  throw xSqlError(kErrSqlSyntax, String("method text: ") + String(why));
}

// Refuses a text that could leave the parentheses it is put in: a ';', a comment, a
// parenthesis closed that was not opened here, or one left open; quoted literals and names
// ('...', "...", `...`, [...]) are skipped whole and must end.
void CheckExpression(const std::string& text) {
  // Depth counts the parentheses open outside quotes. It may neither fall below zero nor end above
  // it: "a) + (b" balances overall, yet its first ')' takes the count to -1 and is refused.
  int depth = 0;
  bool any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) Refuse("a quote that does not end");
        if (text[j] == close) {
          // A doubled quote stands for one inside the literal.
          if (close != ']' && j + 1 < text.size() && text[j + 1] == close) {
            // In 'it''s' the quote after t is followed by another, so both are stepped over and
            // the literal ends at the last quote. Brackets have no such doubling: the first ] ends
            // the name.
            ++j;
            continue;
          }
          break;
        }
      }
      // j is at the closing quote and the loop's own ++i steps past it, so nothing inside the
      // quotes reaches the tests below.
      i = j;
      any = true;
      continue;
    }
    if (c == ';') Refuse("';' is not allowed");
    // Two adjacent minus signs begin a comment in SQL even where arithmetic is meant: a--b is
    // refused, a - -b passes.
    if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') || (c == '/' && i + 1 < text.size() && text[i + 1] == '*'))
      Refuse("comments are not allowed");
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) Refuse("')' without '('");
    if (!std::isspace(static_cast<unsigned char>(c))) any = true;
  }
  if (depth != 0) Refuse("'(' without ')'");
  if (!any) Refuse("empty");
}

}  // namespace

std::string MethodColumnClause(const String& methodText) {
  const std::string text = methodText.ToUTF8();
  CheckExpression(text);
  // Since the text's own parentheses balance, the one added here is what closes the expression.
  return "GENERATED ALWAYS AS (" + text + ") VIRTUAL";
}

namespace {

// Where the token of sql that begins at i ends: a quoted literal or name ('...', "...", `...`,
// [...]), a comment, a word, or one character.
size_t TokenEnd(const std::string& sql, size_t i) {
  const char c = sql[i];
  const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
  if (c == '\'' || c == '"' || c == '`' || c == '[') {
    const char close = c == '[' ? ']' : c;
    for (size_t j = i + 1; j < sql.size(); ++j)
      if (sql[j] == close) {
        if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
          ++j;
          continue;
        }
        return j + 1;
      }
    return sql.size();
  }
  if (c == '-' && next == '-') {
    const size_t end = sql.find('\n', i);
    return end == std::string::npos ? sql.size() : end + 1;
  }
  if (c == '/' && next == '*') {
    const size_t end = sql.find("*/", i + 2);
    return end == std::string::npos ? sql.size() : end + 2;
  }
  // Bytes with the high bit set count as letters, so a UTF-8 name outside ASCII stays one token.
  auto wordy = [](char x) { return std::isalnum(static_cast<unsigned char>(x)) || x == '_' || (x & 0x80); };
  if (wordy(c)) {
    size_t j = i + 1;
    while (j < sql.size() && wordy(sql[j])) ++j;
    return j;
  }
  // White space lands here too, one token per character. Every branch returns an offset past i,
  // which is what makes the loop in SqlTokens end.
  return i + 1;
}

}  // namespace

bool IsBlankToken(const std::string& token) {
  return token.empty() || std::isspace(static_cast<unsigned char>(token[0])) || token.compare(0, 2, "--") == 0 ||
         token.compare(0, 2, "/*") == 0;
}

std::string UnquotedToken(const std::string& token) {
  if (token.size() < 2 || (token[0] != '"' && token[0] != '`' && token[0] != '[' && token[0] != '\'')) return token;
  const char close = token[0] == '[' ? ']' : token[0];
  std::string out;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    out += token[i];
    if (token[i] == close && close != ']' && token[i + 1] == close) ++i;
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> SqlTokens(const std::string& sql) {
  std::vector<std::pair<size_t, size_t>> tokens;
  for (size_t i = 0; i < sql.size();) {
    const size_t end = TokenEnd(sql, i);
    tokens.push_back({i, end});
    i = end;
  }
  return tokens;
}

std::string WithMethodText(const std::string& createSql, const std::string& newName, const String& column,
                           const String& methodText) {
  MethodColumnClause(methodText);  // the text's own check
  const std::vector<std::pair<size_t, size_t>> tokens = SqlTokens(createSql);
  auto text = [&](size_t k) { return createSql.substr(tokens[k].first, tokens[k].second - tokens[k].first); };
  auto is = [&](size_t k, const char* word) { return strcasecmp(text(k).c_str(), word) == 0; };
  // The column definitions are the runs between the commas of the outermost parentheses.
  size_t open = 0;
  while (open < tokens.size() && text(open) != "(") ++open;
  const std::string name = column.ToUTF8();
  int depth = 0;
  bool atStart = true, named = false;
  // The depth is updated before it is tested, so the opening parenthesis is itself seen at depth 1
  // and has to be skipped by k == open. Its partner brings the depth to 0 and ends the search
  // before any table options.
  for (size_t k = open; k < tokens.size(); ++k) {
    const std::string t = text(k);
    if (t == "(") ++depth;
    if (t == ")") --depth;
    if (depth == 0) break;
    // Only commas at depth 1 part the definitions; the one in DECIMAL(10,2) is at depth 2.
    if (depth == 1 && t == ",") {
      atStart = true;
      named = false;
      continue;
    }
    if (depth != 1 || IsBlankToken(t) || k == open) continue;
    if (atStart) {
      named = strcasecmp(UnquotedToken(t).c_str(), name.c_str()) == 0;
      atStart = false;
      continue;
    }
    // An AS inside parentheses, as in CAST(a AS TEXT), lies deeper than 1 and was passed over
    // above.
    if (!named || !is(k, "AS")) continue;
    // AS ( expression ): the expression is what lies between the parentheses.
    size_t from = k + 1;
    while (from < tokens.size() && IsBlankToken(text(from))) ++from;
    if (from >= tokens.size() || text(from) != "(") continue;
    int inner = 0;
    for (size_t e = from; e < tokens.size(); ++e) {
      if (text(e) == "(") ++inner;
      // The parenthesis that returns inner to 0 closes the expression. For column b, text a*2 and
      // CREATE TABLE t(a, b AS (a+1) VIRTUAL), the pieces kept are "(a, b AS (" and ") VIRTUAL)",
      // joined around a*2 after the new name.
      if (text(e) == ")" && --inner == 0)
        return "CREATE TABLE " + QuoteId(newName) + " " +
               createSql.substr(tokens[open].first, tokens[from].second - tokens[open].first) + methodText.ToUTF8() +
               createSql.substr(tokens[e].first);
    }
    break;
  }
  throw xFeatureError(kErrFeature, String("no generated column ") + column);
}

// Replaces the field's expression by rebuilding the table from its edited CREATE TABLE statement,
// then brings the stored field row and the definition in memory into line. A refused text raises
// from WithMethodText, before the row is updated; Done is reached only after the other steps went
// through.
void Table_Imp::ChangeMethod(Field_Imp* field, const String& methodText) {
  Database_Imp* db = RequireDb();
  StructureChange change(db);
  RebuildTable([&](const std::string& create, const std::string& rebuilt) {
    return WithMethodText(create, rebuilt, field->get_Name(), methodText);
  });
  Stmt m = db->Prepare("UPDATE _lk_fields SET method = ? WHERE id = ?");
  BindText(m.get(), 1, methodText);
  sqlite3_bind_int64(m.get(), 2, field->Def().id);
  Step(db->Handle(), m.get());
  field->MutableDef().method = methodText;
  db->SchemaChanged();
  change.Done();
  // The current record is loaded again because its computed value may differ under the new
  // expression.
  if (mCurrent) Load(mCurrent);
}

bool Table_Imp::HasMethodFields() const {
  for (auto& f : mFields)
    if (f->get_IsMethod()) return true;
  return false;
}

}  // namespace kernel
}  // namespace drel
