/*
 * Works on SQL text as tokens, both to translate the kernel's trigger language into plain SQLite
 * triggers and to make small rewrites and queries for other statements. Each public function
 * tokenises its input afresh and keeps no state between calls. Rewrites splice new pieces into the
 * original text by the tokens' byte offsets, so everything around them stays as written. The
 * trigger translation instead rebuilds the text from tokens: TriggerParser flattens IF and CASE
 * into actions with conditions, then groups them into one or more CREATE TRIGGER statements.
 * Recognize tells whether a text needs that translation.
 */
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

// The text is kept as written, quotes included, so it can be put out again unchanged. Unquote
// gives the bare name when one is needed.
struct Token {
  Tok kind;
  std::string text;
  size_t begin, end;  // byte offsets in the source
};

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token.
bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool IsWordChar(char c) { return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

// Compares without regard to letter case and over the whole length: the loop ends at the shorter
// text, and the last test refuses a mere prefix such as IN against INTO.
bool Eq(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return i == a.size() && !b[i];
}

[[noreturn]] void Fail(const std::string& why) {
  throw xSqlError(kErrSqlSyntax, String(why));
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
          // Two closing quotes in a row are content, so both are stepped over and both stay in the
          // token's text. Brackets have no doubled form.
          if (close != ']' && j + 1 < n && s[j + 1] == close) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // An unclosed quote makes a token that runs to the end of the text. Nothing is raised here,
      // so functions such as Recognize can be given malformed SQL.
      size_t e = j < n ? j + 1 : n;
      out.push_back({c == '\'' ? Tok::kString : Tok::kQuotedId, s.substr(i, e - i), i, e});
      i = e;
    } else if (IsWordStart(c)) {
      size_t j = i;
      while (j < n && IsWordChar(s[j])) ++j;
      out.push_back({Tok::kWord, s.substr(i, j - i), i, j});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Letters and dots belong to the token, so 1.5 and 0x1F each stay whole.
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Tok::kNumber, s.substr(i, j - i), i, j});
      i = j;
    } else if (c == '?' || c == ':' || c == '@' || c == '$') {
      // The marker may stand alone, as ? does, or carry a number or name, as in ?1 and :id.
      size_t j = i + 1;
      while (j < n && IsWordChar(s[j])) ++j;
      out.push_back({Tok::kParam, s.substr(i, j - i), i, j});
      i = j;
    } else {
      size_t len = 1;
      if (i + 1 < n) {
        // These operators must stay one token because Expression puts spaces between tokens, and a
        // < = b would not parse.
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

// Removes the quotes of a quoted identifier and turns doubled quotes back into single ones: "a""b"
// gives a"b. Other tokens come back as they are, a string literal still with its quotes.
std::string Unquote(const Token& t) {
  if (t.kind == Tok::kQuotedId && t.text.size() >= 2) {
    char q = t.text[0];
    std::string body = t.text.substr(1, t.text.size() - 2);
    // Nothing is doubled inside brackets, so the body is already the name.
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
  // Five characters are the shortest form, '0x1' with its quotes.
  if (t.kind != Tok::kString || t.text.size() < 5) return false;
  std::string body = t.text.substr(1, t.text.size() - 2);
  // At most 18 characters, 0x and 16 digits, so the value fits 64 bits and the conversion below
  // cannot overflow.
  if (body.size() < 3 || body[0] != '0' || (body[1] != 'x' && body[1] != 'X') || body.size() > 18) return false;
  for (size_t i = 2; i < body.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
  // '0x1F' becomes 31, written without quotes, so SQLite sees a number and not a text.
  decimal = std::to_string(std::strtoull(body.c_str() + 2, nullptr, 16));
  return true;
}

// The kernel's own statements: how each is recognised from its first tokens. The server's
// call-back statements will be added here.
struct KernelForm {
  Kind kind;
  // Gets the tokens of the whole text, which may be empty, so each test has to check the size
  // before it looks at one.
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
  // SQLite has no CREATE OR REPLACE TRIGGER, so that form is the kernel's whatever its body holds.
  if (replace) return true;
  // A plain CREATE TRIGGER is the kernel's only when a statement of its body is one of the
  // kernel's procedural statements, which no SQLite trigger body can hold (SQLite's begin
  // with INSERT, REPLACE, UPDATE, DELETE, SELECT, WITH or VALUES).
  size_t body = i;
  while (body < t.size() && !(t[body].kind == Tok::kWord && Eq(t[body].text, "BEGIN"))) ++body;
  // True right after BEGIN and after each semicolon outside parentheses. Only a word in that place
  // is tested, so the SET of UPDATE t SET a = 1 or a CASE inside an expression does not count.
  bool statementStart = true;
  int depth = 0;
  for (size_t j = body + 1; j < t.size(); ++j) {
    if (t[j].kind == Tok::kPunct && t[j].text == "(") ++depth;
    if (t[j].kind == Tok::kPunct && t[j].text == ")") --depth;
    if (statementStart && t[j].kind == Tok::kWord)
      for (const char* w : {"DECLARE", "SET", "IF", "CASE"})
        if (Eq(t[j].text, w)) return true;
    // Set for the next token, and false again after any other one, so only the first word of a
    // statement is examined.
    statementStart = depth == 0 && t[j].kind == Tok::kPunct && t[j].text == ";";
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

// Bounds of one translation, past which the statement is refused (0x51504). Each IF / CASE
// level repeats the conditions around it, each action carries its whole condition and a
// variable is put in wherever it is named, so a short statement could otherwise take memory
// without end. SQLite's parser already refuses the condition of about a hundred nested
// levels; a million bytes is far beyond any trigger written by hand.
const int kMaxNesting = 100;
// Applied both to single pieces, through Bound, and to the running total of the actions, through
// Count.
const size_t kMaxTranslatedBytes = 1000000;

// Recursive descent over the tokens of one CREATE TRIGGER. SQLite trigger bodies have no variables
// or branches, so variables are replaced by the text of their expressions, and each statement
// carries the conditions of all the branches around it. The token vector and both functions are
// held by reference and must outlive the parser. An object is good for one Parse, since position
// and variables are not reset.
class TriggerParser {
 public:
  TriggerParser(const std::vector<Token>& t, const std::function<std::string(const std::string&)>& fieldsOf,
                const std::function<std::string(const std::string&)>& recIdOf)
      : mT(t), mFieldsOf(fieldsOf), mRecIdOf(recIdOf) {}

  // Reads the header, collects the body as a flat list of actions through Block, then writes the
  // SQLite statements. plan.triggers and plan.names run in parallel, and the triggers must be
  // executed in the order given.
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
    const std::string tableName = Name();
    std::string table = QuoteName(tableName);
    // With no function given the name stays empty, and Expression then leaves NEW.RecID and
    // OLD.RecID as written.
    mRowRecID = mRecIdOf ? mRecIdOf(tableName) : std::string();
    if (Accept("FOR")) {
      Expect("EACH");
      Expect("ROW");
    }
    std::string when;
    if (Accept("WHEN")) when = Expression({"BEGIN"});
    Expect("BEGIN");
    std::vector<Action> actions;
    // The trigger's own WHEN is the outermost condition, so it is joined to each branch condition
    // and needs no separate place in the output. The empty stop list marks the trigger body for
    // AtEndOfBlock.
    Block(when, {}, actions);
    Expect("END");
    AcceptPunct(";");
    if (mPos != mT.size()) Fail("text after the trigger's END");

    // One SQLite trigger per run of actions under the same condition, created in reverse
    // order so that SQLite, which fires the newest first, runs them as written.
    std::vector<std::pair<std::string, std::string>> groups;  // condition, body
    // Only neighbours with the same condition text share a trigger, which keeps the written order.
    // IF c THEN a; b; END IF; d; gives two groups: a and b under c, then d.
    for (const Action& a : actions) {
      if (groups.empty() || groups.back().first != a.condition) groups.push_back({a.condition, std::string()});
      groups.back().second += a.statement + "; ";
    }
    // A body of declarations and SETs alone produces no action, and SQLite does not accept a
    // trigger without a statement.
    if (groups.empty()) Fail("empty trigger body");
    // The index counts down with an unsigned type, so the test comes before the decrement. Three
    // groups of trigger t are created as t__3, t__2 and t__1, while a single group keeps the plain
    // name.
    for (size_t g = groups.size(); g-- > 0;) {
      std::string n = groups.size() == 1 ? plan.name : plan.name + "__" + std::to_string(g + 1);
      std::string sql = "CREATE TRIGGER " + QuoteName(n) + " " + timing + " " + event + " ON " + table +
                        " FOR EACH ROW";
      if (!groups[g].first.empty()) sql += " WHEN " + groups[g].first;
      sql += " BEGIN " + groups[g].second + "END";
      // Runs on the finished text, after variables were put in, so inserts in the body get their
      // column lists too.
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
        // A variable holds SQL text and not a value. Until its first SET it reads as NULL, and
        // declaring it again resets it.
        mVars[Lower(var)] = "NULL";
        while (mPos < mT.size() && !IsPunct(";")) ++mPos;  // the type
        AcceptPunct(";");
      } else if (Accept("SET")) {
        std::string var = Name();
        if (!AcceptPunct("=")) Fail("'=' expected after SET " + var);
        // The old text is put in before the new one is stored, so a variable can refer to itself:
        // with n at (5), SET n = n + 1 stores ((5) + 1). The outer parentheses keep the expression
        // whole where it is used, for example in n * 2.
        mVars[Lower(var)] = "(" + Expression({}) + ")";
        AcceptPunct(";");
      } else if (Accept("CASE")) {
        // The guard lives until the statement's last token has been read, so levels are counted by
        // depth and not by how many IF and CASE statements follow one another.
        Nested level(*this);
        CaseStatement(cond, out);
      } else if (Accept("IF")) {
        Nested level(*this);
        IfStatement(cond, out);
      } else if (IsPunct(";")) {
        ++mPos;
      } else {
        // Anything else is passed on as SQLite's own statement, with no check beyond the token
        // replacements. SQLite judges it when the trigger is created.
        out.push_back({cond, Expression({})});
        // The condition is counted for each action, since short statements deep inside branches
        // can add up to far more text than was written.
        Count(cond.size() + out.back().statement.size());
        AcceptPunct(";");
      }
    }
    // The tokens ran out before a stop word was found.
    Fail("END expected");
  }

  void CaseStatement(const std::string& cond, std::vector<Action>& out) {
    std::string subject;
    // With a subject, each WHEN is an equality test against it. Without one, each WHEN is a
    // condition of its own.
    if (!Is("WHEN")) subject = "(" + Expression({"WHEN"}) + ")";
    std::string none;  // no earlier branch was taken
    while (Accept("WHEN")) {
      std::string test = Expression({"THEN"});
      Expect("THEN");
      std::string branch = subject.empty() ? "(" + test + ")" : "(" + subject + " = (" + test + "))";
      // A comparison with NULL gives NULL, and NOT NULL is NULL again, so neither the branch nor
      // those after it would run. With coalesce the test is 0 and its negation 1: for a NULL x,
      // CASE x WHEN 1 falls through to ELSE.
      Block(And(cond, And(none, "coalesce(" + branch + ", 0)")), {"WHEN", "ELSE", "END"}, out);
      // Grows by one negated test per branch, so a later branch runs only when all the earlier
      // ones failed, as in a chain of ELSEIFs.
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
      // A NULL condition counts as false, and its negation as true, so ELSE runs for it as it does
      // for CASE.
      std::string test = "coalesce((" + Expression({"THEN"}) + "), 0)";
      Expect("THEN");
      Block(And(cond, And(none, test)), {"ELSEIF", "ELSE", "END"}, out);
      none = And(none, "NOT " + test);
      // Each ELSEIF goes round the loop with the tests before it already negated in none. It is a
      // single word here and does not open a new nesting level.
      if (!Accept("ELSEIF")) break;
    }
    if (Accept("ELSE")) Block(And(cond, none), {"END"}, out);
    Expect("END");
    Expect("IF");
    AcceptPunct(";");
  }

  // An empty condition means always, so it drops out instead of leaving an empty pair of
  // parentheses. Both sides are bracketed because either may hold an OR.
  std::string And(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    Bound(a.size() + b.size());
    return "(" + a + ") AND (" + b + ")";
  }

  // One IF or CASE level, for as long as its statement is parsed.
  struct Nested {
    explicit Nested(TriggerParser& p) : parser(p) {
      // The count goes up before any nested text is read, so the limit also bounds the recursion
      // between Block, IfStatement and CaseStatement.
      if (++parser.mNesting > kMaxNesting) Fail("IF and CASE statements nest too deeply");
    }
    ~Nested() { --parser.mNesting; }
    TriggerParser& parser;
  };
  // Refuses a piece of the translation of that many bytes when it passes the bound.
  void Bound(size_t bytes) {
    // And calls this before it joins its two parts, Expression after each token, so a piece is
    // refused soon after it passes the limit and not once it is complete.
    if (bytes > kMaxTranslatedBytes) Fail("the trigger's translation is too long");
  }
  // Adds what the translation keeps (an action and its condition) to its total, which the
  // bound holds as well.
  void Count(size_t bytes) {
    mTranslatedBytes += bytes;
    Bound(mTranslatedBytes);
  }

  bool AtEndOfBlock(const std::vector<const char*>& stops) const {
    // In the trigger body only a bare END closes the block. END CASE and END IF belong to inner
    // statements and are told apart by the word that follows.
    if (stops.empty()) return Is("END") && !(mPos + 1 < mT.size() && (Eq(mT[mPos + 1].text, "CASE") || Eq(mT[mPos + 1].text, "IF")));
    for (const char* s : stops)
      if (Is(s)) return true;
    return false;
  }

  // Tokens up to ';' or a stop word at depth 0 (parentheses and CASE expressions nest),
  // with the variables, '0x..' text numbers and NULL-safe pieces put in.
  std::string Expression(const std::vector<const char*> stops) {
    // Builds the text from tokens, and is used for whole statements as well as conditions. The
    // stop word or semicolon is left for the caller to consume.
    std::string out;
    int depth = 0, caseDepth = 0;
    size_t start = mPos;
    while (mPos < mT.size()) {
      const Token& t = mT[mPos];
      // Stop words count only outside parentheses and CASE expressions, so the WHEN, ELSE and END
      // of CASE WHEN a THEN 1 ELSE 2 END inside a condition do not cut it short.
      if (depth == 0 && caseDepth == 0) {
        if (t.kind == Tok::kPunct && t.text == ";") break;
        bool stop = false;
        for (const char* s : stops)
          if (t.kind == Tok::kWord && Eq(t.text, s)) stop = true;
        if (stop) break;
        // An empty stop list means a statement or a SET value. These words end it as well, so the
        // last statement of a branch may go without its semicolon.
        if (t.kind == Tok::kWord && (Eq(t.text, "WHEN") || Eq(t.text, "ELSE") || Eq(t.text, "ELSEIF")) && stops.empty()) break;
        if (t.kind == Tok::kWord && Eq(t.text, "END") && stops.empty()) break;
      }
      if (t.kind == Tok::kPunct && t.text == "(") ++depth;
      if (t.kind == Tok::kPunct && t.text == ")") --depth;
      if (t.kind == Tok::kWord && Eq(t.text, "CASE")) ++caseDepth;
      if (t.kind == Tok::kWord && Eq(t.text, "END") && caseDepth > 0) --caseDepth;
      std::string piece = t.text;
      std::string dec;
      // A word after a dot is a column, so with a variable named total, NEW.total is left alone
      // while a plain total is replaced.
      bool afterDot = mPos > 0 && mT[mPos - 1].kind == Tok::kPunct && mT[mPos - 1].text == ".";
      if (t.kind == Tok::kWord && !afterDot) {
        auto v = mVars.find(Lower(t.text));
        if (v != mVars.end()) piece = v->second;
      } else if (afterDot && !mRowRecID.empty() && IsRecIDToken(t) && mPos >= 2 &&
                 (Eq(mT[mPos - 2].text, "NEW") || Eq(mT[mPos - 2].text, "OLD"))) {
        piece = mRowRecID;  // NEW.RecID / OLD.RecID: the trigger table's record number
      } else if (HexLiteral(t, dec)) {
        piece = dec;
      }
      // Tokens are parted by one space, except around a dot, before a comma or closing
      // parenthesis, and after an opening one. NEW . a thus comes out as NEW.a.
      if (!out.empty() && !(t.kind == Tok::kPunct && (t.text == "." || t.text == "," || t.text == ")")) &&
          !(out.back() == '.' || out.back() == '('))
        out += ' ';
      out += piece;
      // Checked at each token because a variable's text may hold earlier variables: SET a = a || a
      // more than doubles it each time.
      Bound(out.size());
      ++mPos;
    }
    // Also guarantees progress: Block would otherwise loop for ever on a stray word such as WHEN,
    // at which this method stops without moving.
    if (mPos == start) Fail("statement expected");
    return out;
  }

  std::string Name() {
    // A 'string' is not taken as a name here, unlike a quoted or bracketed identifier.
    if (mPos >= mT.size() || (mT[mPos].kind != Tok::kWord && mT[mPos].kind != Tok::kQuotedId)) Fail("name expected");
    // A quoted name loses its quotes and its doubled quotes, as SQLite reads it; QuoteName
    // puts them back.
    return Unquote(mT[mPos++]);
  }
  // Doubles each quote inside, so a"b becomes "a""b" and cannot end the identifier early.
  static std::string QuoteName(const std::string& n) {
    std::string q = "\"";
    for (char c : n) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  }
  // Makes the keys of mVars, so a variable is found in whatever letter case it is written.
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
  const std::function<std::string(const std::string&)>& mRecIdOf;
  std::string mRowRecID;  // the record number's column of the trigger's table
  // Index of the next token to read. It moves only forward, as the parser does not go back.
  size_t mPos = 0;
  // From the lower-case name to the SQL text that replaces it, as of the last SET read so far.
  std::map<std::string, std::string> mVars;
  int mNesting = 0;             // IF and CASE levels around the current statement
  size_t mTranslatedBytes = 0;  // of the actions and their conditions so far
};

}  // namespace

// The first form that fits decides. Text that fits none, an empty one included, is taken as
// SQLite's own.
Kind Recognize(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  for (const KernelForm& f : kKernelForms)
    if (f.matches(t)) return f.kind;
  return Kind::kSqlite;
}

// Gives an insert without a column list the list that fieldsOf returns for its table: with a, b
// for t, INSERT INTO t VALUES (1, 2) becomes INSERT INTO t (a, b) VALUES (1, 2).
std::string AddInsertColumns(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf) {
  std::vector<Token> t = Tokenize(text);
  std::string out;
  // Offset in the source up to which the text has been copied to out.
  size_t at = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::kWord || !(Eq(t[i].text, "INSERT") || Eq(t[i].text, "REPLACE"))) continue;
    size_t j = i + 1;
    if (j + 1 < t.size() && Eq(t[j].text, "OR")) j += 2;
    if (j >= t.size() || !Eq(t[j].text, "INTO")) continue;
    ++j;
    if (j >= t.size() || (t[j].kind != Tok::kWord && t[j].kind != Tok::kQuotedId)) continue;
    // For schema.table the lookup uses the last name, and the list goes after it.
    size_t nameTok = j;
    // schema.table
    if (j + 2 < t.size() && t[j + 1].kind == Tok::kPunct && t[j + 1].text == ".") nameTok = j = j + 2;
    size_t after = j + 1;
    if (after + 1 < t.size() && Eq(t[after].text, "AS")) after += 2;
    if (after >= t.size()) continue;
    const Token& next = t[after];
    // An opening parenthesis here means that the statement has its own list, which is kept.
    // DEFAULT VALUES takes no list and is passed over too.
    if (!(next.kind == Tok::kWord && (Eq(next.text, "VALUES") || Eq(next.text, "SELECT") || Eq(next.text, "WITH"))))
      continue;
    std::string fields = fieldsOf(Unquote(t[nameTok]));
    // An empty answer from fieldsOf leaves the statement as written.
    if (fields.empty()) continue;
    out.append(text, at, t[nameTok].end - at);
    out += " (" + fields + ")";
    at = t[nameTok].end;
  }
  // A table name cannot end at offset 0, so 0 means that nothing was changed.
  if (at == 0) return text;
  out.append(text, at, std::string::npos);
  return out;
}

// The range is that of a non-zero unsigned 32-bit number. INTEGER PRIMARY KEY makes the column
// SQLite's own rowid, so record number and rowid are one value.
const char* const kRecIDColumn = "\"RecID\" INTEGER PRIMARY KEY CHECK (\"RecID\" BETWEEN 1 AND 4294967295)";

// Looks from the first SELECT to its FROM. A RecID inside parentheses there counts too, as in
// abs(RecID), but a FROM inside them does not end the list. Without a SELECT the answer is false.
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

namespace {
// Words after which a FROM clause's list of tables has ended.
bool EndsTableList(const std::string& w) {
  for (const char* k : {"WHERE", "GROUP", "ORDER", "HAVING", "LIMIT", "WINDOW", "UNION", "EXCEPT", "INTERSECT",
                        "SELECT", "VALUES", "SET", "ON", "USING", "RETURNING"})
    if (Eq(w, k)) return true;
  return false;
}
}  // namespace

// Returns the length up to and including the first semicolon that ends a statement, or the whole
// length when there is none. Semicolons in strings and comments do not count, because the
// tokenizer has already absorbed them.
size_t FirstStatementLength(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  // A trigger's body holds ';' up to its END (CASE ... END nests inside it).
  size_t i = 0;
  bool trigger = false;
  if (i < t.size() && Eq(t[i].text, "CREATE")) {
    ++i;
    if (i < t.size() && (Eq(t[i].text, "TEMP") || Eq(t[i].text, "TEMPORARY"))) ++i;
    trigger = i < t.size() && Eq(t[i].text, "TRIGGER");
  }
  bool inBody = false;
  // CASE expressions open inside the body. Each END closes one of these first, and only an END
  // with none open closes the body.
  int cases = 0;
  for (i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Tok::kWord) {
      if (trigger && !inBody && Eq(k.text, "BEGIN")) inBody = true;
      else if (inBody && Eq(k.text, "CASE")) ++cases;
      else if (inBody && Eq(k.text, "END")) {
        if (cases > 0) --cases;
        else inBody = false;
      }
    } else if (k.kind == Tok::kPunct && k.text == ";" && !inBody) {
      return k.end;
    }
  }
  return text.size();
}

// Replaces the name RecID by rowid: SELECT RecID FROM t WHERE RecID = 5 becomes SELECT rowid AS
// "RecID" FROM t WHERE rowid = 5. The alias keeps the result column's name for whoever reads the
// rows.
std::string RecIDAsRowid(const std::string& statement) {
  std::vector<Token> t = Tokenize(statement);
  auto isRecID = [&](size_t i) {
    return IsRecIDToken(t[i]) || (t[i].kind == Tok::kQuotedId && Eq(Unquote(t[i]), "RecID"));
  };
  // The items of the first select list that are a RecID alone keep RecID as their name.
  size_t listFrom = 0, listTo = 0;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].kind == Tok::kWord && Eq(t[i].text, "SELECT")) {
      listFrom = i + 1;
      int depth = 0;
      for (listTo = listFrom; listTo < t.size(); ++listTo) {
        if (t[listTo].kind == Tok::kPunct && t[listTo].text == "(") ++depth;
        // A closing parenthesis below depth 0 belongs to text around the SELECT, as in a WITH
        // clause, and ends the list.
        if (t[listTo].kind == Tok::kPunct && t[listTo].text == ")" && --depth < 0) break;
        if (depth == 0 && t[listTo].kind == Tok::kWord && Eq(t[listTo].text, "FROM")) break;
      }
      break;
    }
  std::string out;
  size_t at = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!isRecID(i)) continue;
    // In a AS RecID the name is the caller's label and not a column, so it is left.
    if (i > 0 && t[i - 1].kind == Tok::kWord && Eq(t[i - 1].text, "AS")) continue;  // an alias
    out.append(statement, at, t[i].begin - at);
    out += "rowid";
    at = t[i].end;
    if (i >= listFrom && i < listTo) {
      // An item starts at the list's beginning or after a comma, either directly or with a table
      // name and a dot in front, as in t.RecID.
      const bool itemStart = i == listFrom || (t[i - 1].kind == Tok::kPunct && t[i - 1].text == ",") ||
                             (i >= 2 && t[i - 1].kind == Tok::kPunct && t[i - 1].text == "." &&
                              (i - 2 == listFrom || (t[i - 3].kind == Tok::kPunct && t[i - 3].text == ",")));
      const bool itemEnd = i + 1 == listTo || (t[i + 1].kind == Tok::kPunct && t[i + 1].text == ",");
      // Only an item that is the name and nothing more gets the alias, spelt as the statement
      // spelt it. RecID + 1 becomes rowid + 1 without one.
      if (itemStart && itemEnd) out += " AS \"" + Unquote(t[i]) + "\"";
    }
  }
  if (at == 0) return statement;
  out.append(statement, at, std::string::npos);
  return out;
}

// Adds the record number as an extra last column when each result row stands for one record, and
// otherwise returns an empty string. With recID rowid, SELECT a FROM t becomes SELECT a , rowid AS
// "__lk_recid" FROM t.
std::string WithRecIDColumn(const std::string& statement, const std::string& recID) {
  std::vector<Token> t = Tokenize(statement);
  if (t.empty() || !(t[0].kind == Tok::kWord && Eq(t[0].text, "SELECT"))) return std::string();
  // With DISTINCT the added column would make every row differ, so the result itself would change.
  if (t.size() > 1 && (Eq(t[1].text, "DISTINCT") || Eq(t[1].text, "ALL"))) return std::string();
  int depth = 0;
  size_t from = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Tok::kPunct && k.text == "(") ++depth;
    if (k.kind == Tok::kPunct && k.text == ")") --depth;
    if (k.kind != Tok::kWord) continue;
    // Tested before the depth, so OVER refuses the statement even inside parentheses.
    if (Eq(k.text, "OVER")) return std::string();  // a window function
    if (depth != 0) continue;
    if (Eq(k.text, "FROM") && from == 0) from = i;
    // One row per record only: no groups, aggregates or compounds.
    for (const char* w : {"GROUP", "HAVING", "UNION", "INTERSECT", "EXCEPT", "WINDOW", "VALUES"})
      if (Eq(k.text, w)) return std::string();
    // A name counts as an aggregate only with a parenthesis after it, so a column called count is
    // accepted. The scalar min(a, b) is refused as well, which costs the extra column but gives no
    // wrong one.
    if (i + 1 < t.size() && t[i + 1].kind == Tok::kPunct && t[i + 1].text == "(")
      for (const char* f : {"count", "sum", "total", "avg", "min", "max", "group_concat", "string_agg"})
        if (Eq(k.text, f)) return std::string();
  }
  if (from == 0) return std::string();
  return statement.substr(0, t[from].begin) + ", " + recID + " AS \"__lk_recid\" " + statement.substr(t[from].begin);
}

// Collects what may be names in the text, key words and duplicates included, so the result is a
// superset to test known names against and not a list of tables.
std::vector<std::string> IdentifiersIn(const std::string& text) {
  std::vector<Token> t = Tokenize(text);
  std::vector<std::string> names;
  // Per parenthesis depth: between FROM and the end of its list of tables.
  std::vector<bool> tableList(1, false);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::kWord || t[i].kind == Tok::kQuotedId) {
      names.push_back(Unquote(t[i]));
      if (t[i].kind == Tok::kWord && Eq(t[i].text, "FROM")) tableList.back() = true;
      else if (t[i].kind == Tok::kWord && EndsTableList(t[i].text)) tableList.back() = false;
    } else if (t[i].kind == Tok::kPunct && t[i].text == "(") {
      tableList.push_back(false);
    } else if (t[i].kind == Tok::kPunct && t[i].text == ")") {
      // The bottom entry stays even when parentheses do not balance, so back() always has an
      // element.
      if (tableList.size() > 1) tableList.pop_back();
    } else if (t[i].kind == Tok::kPunct && t[i].text == ";") {
      tableList.assign(1, false);
    } else if (t[i].kind == Tok::kString) {
      // A string at the very start has no token before it and stands in for one. Being a string,
      // it passes none of the tests below.
      const Token& before = i > 0 ? t[i - 1] : t[i];
      // SQLite accepts a string literal where a table name is wanted, so in FROM 'a', 'b' both are
      // names. The comma counts only inside a table list, not between values.
      bool tablePlace =
          before.kind == Tok::kPunct && (before.text == "." || (before.text == "," && tableList.back()));
      for (const char* w : {"FROM", "JOIN", "INTO", "UPDATE", "TABLE", "ON"})
        tablePlace = tablePlace || (before.kind == Tok::kWord && Eq(before.text, w));
      // A string that is a name alone (a module's argument, say) counts wherever it is.
      bool nameAlone = t[i].text.size() > 2;
      // Skips the quotes at both ends. 'orders' passes anywhere, while 'my orders' has a space and
      // counts only in a table's place.
      for (size_t k = 1; nameAlone && k + 1 < t[i].text.size(); ++k) nameAlone = IsWordChar(t[i].text[k]);
      if ((tablePlace || nameAlone) && t[i].text.size() >= 2) {
        std::string body = t[i].text.substr(1, t[i].text.size() - 2);
        std::string out;
        // Undoubles the quotes by hand, since Unquote leaves string tokens alone.
        for (size_t k = 0; k < body.size(); ++k) {
          out += body[k];
          if (body[k] == '\'' && k + 1 < body.size() && body[k + 1] == '\'') ++k;
        }
        names.push_back(out);
      }
    }
  }
  return names;
}

// Errs towards true: the word REPLACE counts wherever it stands, as in INSERT OR REPLACE or
// REPLACE INTO, unless a parenthesis follows, which makes it the text function replace(). Quoted
// names and strings do not count.
bool MayReplace(const std::string& text) {
  const std::vector<Token> t = Tokenize(text);
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].kind == Tok::kWord && Eq(t[i].text, "REPLACE") &&
        !(i + 1 < t.size() && t[i + 1].kind == Tok::kPunct && t[i + 1].text == "("))
      return true;
  return false;
}

TriggerPlan TranslateTrigger(const std::string& text,
                             const std::function<std::string(const std::string&)>& fieldsOf,
                             const std::function<std::string(const std::string&)>& recIdOf) {
  // A named variable and not a temporary, because TriggerParser keeps only a reference to the
  // tokens.
  std::vector<Token> t = Tokenize(text);
  return TriggerParser(t, fieldsOf, recIdOf).Parse();
}

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
