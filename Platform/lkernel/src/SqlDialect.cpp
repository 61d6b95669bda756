#include "SqlDialect.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>

#include "LShared/Exceptions.h"

namespace drel {
namespace kernel {
namespace dialect {

namespace {

enum class Tok { kWord, kString, kQuotedId, kNumber, kPunct, kParam };

struct Token {
  Tok kind;
  std::string text;
  size_t begin, end;  // byte offsets in the source
};

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool IsWordChar(char c) { return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

bool Eq(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && !b[i];
}

[[noreturn]] void Fail(const std::string& why) {
  throw xSqlError(0x51504, String(why));
}

// Splits SQL text into tokens; comments and blanks are dropped.
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
    } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t j = i + 1;
      while (j < n) {
        if (s[j] == close) {
          if (close != ']' && j + 1 < n && s[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      size_t e = j < n ? j + 1 : n;
      out.push_back({c == '\'' ? Tok::kString : Tok::kQuotedId, s.substr(i, e - i), i, e});
      i = e;
    } else if (IsWordStart(c)) {
      size_t j = i;
      while (j < n && IsWordChar(s[j])) ++j;
      out.push_back({Tok::kWord, s.substr(i, j - i), i, j});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Tok::kNumber, s.substr(i, j - i), i, j});
      i = j;
    } else if (c == '?' || c == ':' || c == '@' || c == '$') {
      size_t j = i + 1;
      while (j < n && IsWordChar(s[j])) ++j;
      out.push_back({Tok::kParam, s.substr(i, j - i), i, j});
      i = j;
    } else {
      size_t len = 1;
      if (i + 1 < n) {
        std::string two = s.substr(i, 2);
        if (two == "<=" || two == ">=" || two == "<>" || two == "!=" || two == "==" || two == "||")
          len = 2;
      }
      out.push_back({Tok::kPunct, s.substr(i, len), i, i + len});
      i += len;
    }
  }
  return out;
}

bool IsRecIDToken(const Token& t) { return t.kind == Tok::kWord && Eq(t.text, "RecID"); }

std::string Unquote(const Token& t) {
  if (t.kind == Tok::kQuotedId && t.text.size() >= 2) {
    char q = t.text[0];
    std::string body = t.text.substr(1, t.text.size() - 2);
    if (q == '[') return body;
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
      out += body[i];
      if (body[i] == q && i + 1 < body.size() && body[i + 1] == q) ++i;
    }
    return out;
  }
  return t.text;
}

// '0x...' as a string literal: the kernel dialect's text numbers.
bool HexLiteral(const Token& t, std::string& decimal) {
  if (t.kind != Tok::kString || t.text.size() < 5) return false;
  std::string body = t.text.substr(1, t.text.size() - 2);
  if (body.size() < 3 || body[0] != '0' || (body[1] != 'x' && body[1] != 'X') || body.size() > 18) return false;
  for (size_t i = 2; i < body.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
  decimal = std::to_string(std::strtoull(body.c_str() + 2, nullptr, 16));
  return true;
}

// The kernel's own statements: how each is recognised from its first tokens. The server's
// call-back statements will be added here.
struct KernelForm {
  Kind kind;
  bool (*matches)(const std::vector<Token>& t);
};

bool IsKernelTrigger(const std::vector<Token>& t) {
  size_t i = 0;
  if (t.size() < 3 || !Eq(t[i].text, "CREATE")) return false;
  ++i;
  bool replace = false;
  if (i + 1 < t.size() && Eq(t[i].text, "OR") && Eq(t[i + 1].text, "REPLACE")) {
    replace = true;
    i += 2;
  }
  if (i >= t.size() || !Eq(t[i].text, "TRIGGER")) return false;
  if (replace) return true;
  // A plain CREATE TRIGGER is the kernel's when its body uses the procedural words.
  for (const Token& k : t)
    if (k.kind == Tok::kWord && (Eq(k.text, "DECLARE") || Eq(k.text, "IF") || Eq(k.text, "SET")))
      return true;
  bool inBody = false;
  for (size_t j = 0; j + 1 < t.size(); ++j) {
    if (Eq(t[j].text, "BEGIN")) inBody = true;
    if (inBody && Eq(t[j].text, "END") && Eq(t[j + 1].text, "CASE")) return true;
  }
  return false;
}

const KernelForm kKernelForms[] = {
    {Kind::kKernelTrigger, IsKernelTrigger},
};

// ---- the trigger translation ----

struct Action {
  std::string condition;  // SQL expression, empty: always
  std::string statement;
};

class TriggerParser {
 public:
  TriggerParser(const std::vector<Token>& t, const std::function<std::string(const std::string&)>& fieldsOf)
      : mT(t), mFieldsOf(fieldsOf) {}

  TriggerPlan Parse() {
    TriggerPlan plan;
    Expect("CREATE");
    if (Accept("OR")) {
      Expect("REPLACE");
      plan.replace = true;
    }
    Expect("TRIGGER");
    if (Accept("IF")) {
      Expect("NOT");
      Expect("EXISTS");
    }
    plan.name = Name();
    std::string timing;
    if (Accept("BEFORE")) timing = "BEFORE";
    else if (Accept("AFTER")) timing = "AFTER";
    else if (Accept("INSTEAD")) {
      Expect("OF");
      timing = "INSTEAD OF";
    } else Fail("trigger timing expected");
    std::string event;
    if (Accept("INSERT")) event = "INSERT";
    else if (Accept("DELETE")) event = "DELETE";
    else if (Accept("UPDATE")) {
      event = "UPDATE";
      if (Accept("OF")) {
        event += " OF ";
        event += QuoteName(Name());
        while (AcceptPunct(",")) event += ", " + QuoteName(Name());
      }
    } else Fail("trigger event expected");
    Expect("ON");
    std::string table = QuoteName(Name());
    if (Accept("FOR")) {
      Expect("EACH");
      Expect("ROW");
    }
    std::string when;
    if (Accept("WHEN")) when = Expression({"BEGIN"});
    Expect("BEGIN");
    std::vector<Action> actions;
    Block(when, {}, actions);
    Expect("END");
    AcceptPunct(";");
    if (mPos != mT.size()) Fail("text after the trigger's END");

    // One SQLite trigger per run of actions under the same condition, created in reverse
    // order so that SQLite, which fires the newest first, runs them as written.
    std::vector<std::pair<std::string, std::string>> groups;  // condition, body
    for (const Action& a : actions) {
      if (groups.empty() || groups.back().first != a.condition) groups.push_back({a.condition, std::string()});
      groups.back().second += a.statement + "; ";
    }
    if (groups.empty()) Fail("empty trigger body");
    for (size_t g = groups.size(); g-- > 0;) {
      std::string n = groups.size() == 1 ? plan.name : plan.name + "__" + std::to_string(g + 1);
      std::string sql = "CREATE TRIGGER " + QuoteName(n) + " " + timing + " " + event + " ON " + table +
                        " FOR EACH ROW";
      if (!groups[g].first.empty()) sql += " WHEN " + groups[g].first;
      sql += " BEGIN " + groups[g].second + "END";
      plan.triggers.push_back(AddInsertColumns(sql, mFieldsOf));
      plan.names.push_back(n);
    }
    return plan;
  }

 private:
  // Statements up to one of the stop words (not consumed), under condition cond.
  void Block(const std::string& cond, const std::vector<const char*>& stops, std::vector<Action>& out) {
    while (mPos < mT.size()) {
      if (AtEndOfBlock(stops)) return;
      if (Accept("DECLARE")) {
        std::string var = Name();
        mVars[Lower(var)] = "NULL";
        while (mPos < mT.size() && !IsPunct(";")) ++mPos;  // the type
        AcceptPunct(";");
      } else if (Accept("SET")) {
        std::string var = Name();
        if (!AcceptPunct("=")) Fail("'=' expected after SET " + var);
        mVars[Lower(var)] = "(" + Expression({}) + ")";
        AcceptPunct(";");
      } else if (Accept("CASE")) {
        CaseStatement(cond, out);
      } else if (Accept("IF")) {
        IfStatement(cond, out);
      } else if (IsPunct(";")) {
        ++mPos;
      } else {
        out.push_back({cond, Expression({})});
        AcceptPunct(";");
      }
    }
    Fail("END expected");
  }

  void CaseStatement(const std::string& cond, std::vector<Action>& out) {
    std::string subject;
    if (!Is("WHEN")) subject = "(" + Expression({"WHEN"}) + ")";
    std::string none;  // no earlier branch was taken
    while (Accept("WHEN")) {
      std::string test = Expression({"THEN"});
      Expect("THEN");
      std::string branch = subject.empty() ? "(" + test + ")" : "(" + subject + " = (" + test + "))";
      Block(And(cond, And(none, "coalesce(" + branch + ", 0)")), {"WHEN", "ELSE", "END"}, out);
      none = And(none, "NOT coalesce(" + branch + ", 0)");
    }
    if (Accept("ELSE")) Block(And(cond, none), {"END"}, out);
    Expect("END");
    Expect("CASE");
    AcceptPunct(";");
  }

  void IfStatement(const std::string& cond, std::vector<Action>& out) {
    std::string none;
    for (;;) {
      std::string test = "coalesce((" + Expression({"THEN"}) + "), 0)";
      Expect("THEN");
      Block(And(cond, And(none, test)), {"ELSEIF", "ELSE", "END"}, out);
      none = And(none, "NOT " + test);
      if (!Accept("ELSEIF")) break;
    }
    if (Accept("ELSE")) Block(And(cond, none), {"END"}, out);
    Expect("END");
    Expect("IF");
    AcceptPunct(";");
  }

  static std::string And(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return "(" + a + ") AND (" + b + ")";
  }

  bool AtEndOfBlock(const std::vector<const char*>& stops) const {
    if (stops.empty()) return Is("END") && !(mPos + 1 < mT.size() && (Eq(mT[mPos + 1].text, "CASE") || Eq(mT[mPos + 1].text, "IF")));
    for (const char* s : stops)
      if (Is(s)) return true;
    return false;
  }

  // Tokens up to ';' or a stop word at depth 0 (parentheses and CASE expressions nest),
  // with the variables, '0x..' text numbers and NULL-safe pieces put in.
  std::string Expression(const std::vector<const char*> stops) {
    std::string out;
    int depth = 0, caseDepth = 0;
    size_t start = mPos;
    while (mPos < mT.size()) {
      const Token& t = mT[mPos];
      if (depth == 0 && caseDepth == 0) {
        if (t.kind == Tok::kPunct && t.text == ";") break;
        bool stop = false;
        for (const char* s : stops)
          if (t.kind == Tok::kWord && Eq(t.text, s)) stop = true;
        if (stop) break;
        if (t.kind == Tok::kWord && (Eq(t.text, "WHEN") || Eq(t.text, "ELSE") || Eq(t.text, "ELSEIF")) && stops.empty()) break;
        if (t.kind == Tok::kWord && Eq(t.text, "END") && stops.empty()) break;
      }
      if (t.kind == Tok::kPunct && t.text == "(") ++depth;
      if (t.kind == Tok::kPunct && t.text == ")") --depth;
      if (t.kind == Tok::kWord && Eq(t.text, "CASE")) ++caseDepth;
      if (t.kind == Tok::kWord && Eq(t.text, "END") && caseDepth > 0) --caseDepth;
      std::string piece = t.text;
      std::string dec;
      bool afterDot = mPos > 0 && mT[mPos - 1].kind == Tok::kPunct && mT[mPos - 1].text == ".";
      if (t.kind == Tok::kWord && !afterDot) {
        auto v = mVars.find(Lower(t.text));
        if (v != mVars.end()) piece = v->second;
      } else if (HexLiteral(t, dec)) {
        piece = dec;
      }
      if (!out.empty() && !(t.kind == Tok::kPunct && (t.text == "." || t.text == "," || t.text == ")")) &&
          !(out.back() == '.' || out.back() == '('))
        out += ' ';
      out += piece;
      ++mPos;
    }
    if (mPos == start) Fail("statement expected");
    return out;
  }

  std::string Name() {
    if (mPos >= mT.size() || (mT[mPos].kind != Tok::kWord && mT[mPos].kind != Tok::kQuotedId)) Fail("name expected");
    // A quoted name loses its quotes and its doubled quotes, as SQLite reads it; QuoteName
    // puts them back.
    return Unquote(mT[mPos++]);
  }
  static std::string QuoteName(const std::string& n) {
    std::string q = "\"";
    for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool Is(const char* w) const { return mPos < mT.size() && mT[mPos].kind == Tok::kWord && Eq(mT[mPos].text, w); }
  bool IsPunct(const char* p) const { return mPos < mT.size() && mT[mPos].kind == Tok::kPunct && mT[mPos].text == p; }
  bool Accept(const char* w) {
    if (!Is(w)) return false;
    ++mPos;
    return true;
  }
  bool AcceptPunct(const char* p) {
    if (!IsPunct(p)) return false;
    ++mPos;
    return true;
  }
  void Expect(const char* w) {
    if (!Accept(w)) Fail(std::string(w) + " expected");
  }

  const std::vector<Token>& mT;
  const std::function<std::string(const std::string&)>& mFieldsOf;
  size_t mPos = 0;
  std::map<std::string, std::string> mVars;
};

}  // namespace

Kind Recognize(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  for (const KernelForm& f : kKernelForms)
    if (f.matches(t)) return f.kind;
  return Kind::kSqlite;
}

std::string AddInsertColumns(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf) {
  std::vector<Token> t = Tokenize(text);
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::kWord || !(Eq(t[i].text, "INSERT") || Eq(t[i].text, "REPLACE"))) continue;
    size_t j = i + 1;
    if (j + 1 < t.size() && Eq(t[j].text, "OR")) j += 2;
    if (j >= t.size() || !Eq(t[j].text, "INTO")) continue;
    ++j;
    if (j >= t.size() || (t[j].kind != Tok::kWord && t[j].kind != Tok::kQuotedId)) continue;
    size_t nameTok = j;
    // schema.table
    if (j + 2 < t.size() && t[j + 1].kind == Tok::kPunct && t[j + 1].text == ".") nameTok = j = j + 2;
    size_t after = j + 1;
    if (after + 1 < t.size() && Eq(t[after].text, "AS")) after += 2;
    if (after >= t.size()) continue;
    const Token& next = t[after];
    if (!(next.kind == Tok::kWord && (Eq(next.text, "VALUES") || Eq(next.text, "SELECT") || Eq(next.text, "WITH"))))
      continue;
    std::string fields = fieldsOf(Unquote(t[nameTok]));
    if (fields.empty()) continue;
    out.append(text, at, t[nameTok].end - at);
    out += " (" + fields + ")";
    at = t[nameTok].end;
  }
  if (at == 0) return text;
  out.append(text, at, std::string::npos);
  return out;
}

const char* const kRecIDColumn = "\"RecID\" INTEGER PRIMARY KEY CHECK (\"RecID\" BETWEEN 1 AND 4294967295)";

std::string AddRecIDColumn(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    if (!(t[i].kind == Tok::kWord && Eq(t[i].text, "CREATE"))) continue;
    size_t j = i + 1;
    if (Eq(t[j].text, "TEMP") || Eq(t[j].text, "TEMPORARY")) ++j;
    if (j >= t.size() || !Eq(t[j].text, "TABLE")) continue;
    ++j;
    if (j + 2 < t.size() && Eq(t[j].text, "IF")) j += 3;  // IF NOT EXISTS
    if (j + 2 < t.size() && t[j + 1].kind == Tok::kPunct && t[j + 1].text == ".") j += 2;  // schema.table
    if (j + 1 >= t.size() || !(t[j + 1].kind == Tok::kPunct && t[j + 1].text == "(")) continue;
    size_t open = j + 1;
    bool named = false;
    int depth = 0;
    for (size_t k = open; k < t.size(); ++k) {
      if (t[k].kind == Tok::kPunct && t[k].text == "(") ++depth;
      if (t[k].kind == Tok::kPunct && t[k].text == ")" && --depth == 0) break;
      if (IsRecIDToken(t[k]) || (t[k].kind == Tok::kQuotedId && Eq(Unquote(t[k]), "RecID"))) named = true;
    }
    if (named) continue;
    out.append(text, at, t[open].end - at);
    out += std::string(kRecIDColumn) + ", ";
    at = t[open].end;
  }
  if (at == 0) return text;
  out.append(text, at, std::string::npos);
  return out;
}

bool SelectListNamesRecID(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  size_t i = 0;
  while (i < t.size() && !(t[i].kind == Tok::kWord && Eq(t[i].text, "SELECT"))) ++i;
  int depth = 0;
  for (++i; i < t.size(); ++i) {
    if (t[i].kind == Tok::kPunct && t[i].text == "(") ++depth;
    if (t[i].kind == Tok::kPunct && t[i].text == ")") --depth;
    if (depth == 0 && t[i].kind == Tok::kWord && Eq(t[i].text, "FROM")) break;
    if (IsRecIDToken(t[i]) || (t[i].kind == Tok::kQuotedId && Eq(Unquote(t[i]), "RecID"))) return true;
  }
  return false;
}

TriggerPlan TranslateTrigger(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf) {
  std::vector<Token> t = Tokenize(text);
  return TriggerParser(t, fieldsOf).Parse();
}

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
