// The column constraints of a field's settings, and their place in a table's statement.
#include "ColumnRules.h"

#include <strings.h>

#include <cctype>
#include <vector>

#include "Internal.h"
#include "MethodFields.h"

namespace drel {
namespace kernel {

namespace {

// WithColumnRules finds the kernel's own check by this name and drops it before adding the new
// one, so applying rules again replaces the check. A changed name would leave the checks of
// existing tables in place beside the new ones.
const char* const kLengthCheck = "_lk_max_length";

// The kinds of a column constraint, by the word that begins it.
enum class Clause { kOther, kNotNull, kNull, kDefault, kCheck };

std::string Upper(const std::string& word) {
  std::string out;
  for (char c : word) out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Looks at the first character only. A quoted identifier fails, so a name written as "default" in
// quotes is not read as the keyword.
bool IsWord(const std::string& token) {
  return !token.empty() && (std::isalpha(static_cast<unsigned char>(token[0])) || token[0] == '_');
}

}  // namespace

std::string LengthCheckName() { return QuoteId(std::string(kLengthCheck)); }

std::string ColumnRuleClauses(const String& column, const ColumnRules& rules) {
  std::string out;
  if (rules.notNull) out += " NOT NULL";
  if (!rules.keepDefault && !rules.defaultSql.empty()) out += " DEFAULT " + rules.defaultSql;
  // length(NULL) is NULL, and SQLite lets a CHECK with a NULL result pass, so a nullable column
  // still takes NULL under this rule.
  if (rules.maxLength)
    out += " CONSTRAINT " + LengthCheckName() + " CHECK(length(" + QuoteId(column) +
           ") <= " + std::to_string(rules.maxLength) + ")";
  return out;
}

std::string WithColumnRules(const std::string& createSql, const std::string& newName, const String& column,
                            const ColumnRules& rules) {
  // Each pair is the start and end offset of a token in createSql, which lets the parts that stay
  // be copied exactly as written.
  const std::vector<std::pair<size_t, size_t>> tokens = SqlTokens(createSql);
  auto text = [&](size_t k) { return createSql.substr(tokens[k].first, tokens[k].second - tokens[k].first); };
  size_t open = 0;
  while (open < tokens.size() && text(open) != "(") ++open;
  const std::string name = column.ToUTF8();
  // The column definitions are the runs between the commas of the outermost parentheses;
  // the one of the column is [first, end): its tokens, blanks included.
  size_t first = 0, end = 0;
  {
    int depth = 0;
    size_t start = open + 1;
    // Starting on the opening parenthesis makes depth 1 the level of the column list. In t(a INT,
    // b DECIMAL(10,2)) the comma after INT ends a run, the one inside (10,2) is at depth 2 and
    // does not, and the last parenthesis brings depth to 0 and ends b. As end always lies past
    // open, 0 can mean "not found".
    for (size_t k = open; k < tokens.size() && !end; ++k) {
      const std::string t = text(k);
      if (t == "(") ++depth;
      if (t == ")") --depth;
      const bool ends = depth == 0 || (depth == 1 && t == ",");
      if (!ends) continue;
      size_t lead = start;
      while (lead < k && IsBlankToken(text(lead))) ++lead;
      if (lead < k && strcasecmp(UnquotedToken(text(lead)).c_str(), name.c_str()) == 0) {
        first = lead;
        end = k;
      }
      start = k + 1;
      if (depth == 0) break;
    }
  }
  if (!end) throw xFeatureError(kErrFeature, String("no column ") + column);
  // The definition's words outside its own parentheses (the name's first), and where each
  // constraint begins: CONSTRAINT name joins the constraint that follows it.
  std::vector<size_t> words;
  {
    int depth = 0;
    for (size_t k = first; k < end; ++k) {
      const std::string t = text(k);
      if (t == "(") ++depth;
      if (t == ")") --depth;
      // Words inside parentheses are left out, so a NOT NULL within a CHECK expression cannot pass
      // for a constraint of the column.
      if (depth == 0 && !IsBlankToken(t) && t != "(" && t != ")") words.push_back(k);
    }
  }
  struct Constraint {
    size_t from;
    Clause kind;
    std::string name;
  };
  std::vector<Constraint> constraints;
  bool named = false;  // a CONSTRAINT whose constraint has not begun yet
  std::string pendingName;
  // Begins at 1 because words[0] is the column's name, whatever it spells.
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string word = IsWord(text(words[w])) ? Upper(text(words[w])) : std::string();
    const std::string prev = IsWord(text(words[w - 1])) ? Upper(text(words[w - 1])) : std::string();
    const std::string next = w + 1 < words.size() && IsWord(text(words[w + 1])) ? Upper(text(words[w + 1])) : std::string();
    // The word after CONSTRAINT is taken as a name before any keyword test.
    if (named && pendingName.empty()) {
      pendingName = UnquotedToken(text(words[w]));
      continue;
    }
    Clause kind = Clause::kOther;
    bool begins = word == "PRIMARY" || word == "UNIQUE" || word == "COLLATE" || word == "REFERENCES" ||
                  word == "GENERATED" || word == "CONSTRAINT";
    if (word == "CHECK") begins = true, kind = Clause::kCheck;
    // ON DELETE SET DEFAULT is part of a REFERENCES clause and must stay with it; the SET test for
    // NULL below does the same for SET NULL.
    if (word == "DEFAULT" && prev != "SET") begins = true, kind = Clause::kDefault;
    if (word == "AS" && prev != "ALWAYS") begins = true;
    if (word == "NOT" && next == "NULL") begins = true, kind = Clause::kNotNull;
    if (word == "NULL" && prev != "NOT" && prev != "SET") begins = true, kind = Clause::kNull;
    if (!begins) continue;
    if (named) {
      // The constraint that CONSTRAINT name began.
      constraints.back().kind = kind;
      constraints.back().name = pendingName;
      named = false;
      continue;
    }
    constraints.push_back({words[w], kind, std::string()});
    if (word == "CONSTRAINT") {
      named = true;
      pendingName.clear();
    }
  }
  // The name and type, the constraints that stay, then those of rules.
  std::string def = createSql.substr(tokens[first].first,
                                     (constraints.empty() ? tokens[end].first : tokens[constraints[0].from].first) -
                                         tokens[first].first);
  while (!def.empty() && std::isspace(static_cast<unsigned char>(def.back()))) def.pop_back();
  std::string keptDefault;
  for (size_t c = 0; c < constraints.size(); ++c) {
    // A clause runs to the start of the next one, so trailing words such as ON DELETE CASCADE
    // travel with it.
    const size_t to = c + 1 < constraints.size() ? tokens[constraints[c + 1].from].first : tokens[end].first;
    std::string clause = createSql.substr(tokens[constraints[c].from].first, to - tokens[constraints[c].from].first);
    while (!clause.empty() && std::isspace(static_cast<unsigned char>(clause.back()))) clause.pop_back();
    switch (constraints[c].kind) {
      case Clause::kNotNull:
      case Clause::kNull: continue;
      case Clause::kDefault:
        keptDefault = " " + clause;
        continue;
      case Clause::kCheck:
        if (strcasecmp(constraints[c].name.c_str(), kLengthCheck) == 0) continue;
        break;
      default: break;
    }
    def += " " + clause;
  }
  def += ColumnRuleClauses(column, rules);
  if (rules.keepDefault) def += keptDefault;
  // With keepDefault and maxLength 5, b TEXT DEFAULT 'x' NOT NULL becomes b TEXT, the length
  // check, then DEFAULT 'x'. The other columns and whatever follows the list, such as WITHOUT
  // ROWID, are copied unchanged.
  return "CREATE TABLE " + QuoteId(newName) + " " +
         createSql.substr(tokens[open].first, tokens[first].first - tokens[open].first) + def +
         createSql.substr(tokens[end].first);
}

}  // namespace kernel
}  // namespace drel
