/*
 * Recognises the kernel's own administrative statements in raw text, parses them and carries them
 * out through the host server or the current client. FindStatement compares the leading words with
 * the rows of kStatements, and a text that fits none is left to the caller. For a match,
 * PastLeadingWords tokenises the whole text and steps over those words, and the row's function
 * reads the rest from the Parser, makes the call and, where the row gives one, fills the answer.
 * gRunningDatabase carries the database to the functions that need it, and is set only while a
 * statement runs.
 */
#include "ServerDialect.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "Internal.h"

namespace drel {
namespace kernel {
namespace dialect {

namespace {

// ---- Tokens ----

struct Token {
  // The default kind is kEnd, so a token that nothing filled in marks the end of the text.
  enum Kind { kEnd, kWord, kQuoted, kString, kNumber, kPunct } kind = kEnd;
  std::string text;  // a quoted name or string without its quotes, doubled quotes undone
};

bool IsWordStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// A dot or hyphen may continue a word but not begin one, so my-db.v2 is a single name token.
bool IsWordChar(unsigned char c) { return IsWordStart(c) || std::isdigit(c) || c == '.' || c == '-'; }

[[noreturn]] void Syntax(const std::string& why) { throw xSqlError(kErrSqlSyntax, String::FromUTF8(why)); }

// The result always ends with a kEnd token, which Parser::Peek relies on: the vector is never
// empty and its last element can stand for everything past the end.
std::vector<Token> Tokenize(const std::string& s) {
  std::vector<Token> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    Token t;
    if (i >= s.size()) {
      out.push_back(t);
      return out;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsWordStart(c)) {
      t.kind = Token::kWord;
      while (i < s.size() && IsWordChar(static_cast<unsigned char>(s[i]))) t.text += s[i++];
    } else if (std::isdigit(c)) {
      // Letters are taken along with the digits, so 0x1F stays one token. A malformed 12ab also
      // becomes one number token, and Number refuses it later.
      t.kind = Token::kNumber;
      while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) t.text += s[i++];
    } else if (c == '\'' || c == '"' || c == '[') {
      t.kind = c == '\'' ? Token::kString : Token::kQuoted;
      const char close = c == '[' ? ']' : char(c);
      // The index starts after the opening quote and is left just past the closing one. Text that
      // ends first is a syntax error, so an unclosed password or name cannot swallow the rest
      // unnoticed.
      for (++i;; ++i) {
        if (i >= s.size()) Syntax("unterminated quote");
        if (s[i] == close) {
          // A doubled quote stands for one quote character and does not close: 'it''s' gives it's.
          // Brackets have no such form, and the first ] ends the name.
          if (close != ']' && i + 1 < s.size() && s[i + 1] == close) {
            t.text += close;
            ++i;
            continue;
          }
          ++i;
          break;
        }
        t.text += s[i];
      }
    } else if (c == '=' || c == ',' || c == ';') {
      t.kind = Token::kPunct;
      t.text = std::string(1, char(c));
      ++i;
    } else {
      Syntax(std::string("unexpected character '") + char(c) + "'");
    }
    out.push_back(t);
  }
}

// ---- Parser over the tokens of one statement ----

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : mTokens(std::move(tokens)) {}

  bool IsWord(size_t ahead, const char* word) const {
    const Token& t = Peek(ahead);
    return t.kind == Token::kWord && strcasecmp(t.text.c_str(), word) == 0;
  }
  // The Accept methods move on only when they match, so a caller can try alternatives one after
  // another. The Expect methods turn a mismatch into a syntax error.
  bool AcceptWord(const char* word) {
    if (!IsWord(0, word)) return false;
    ++mAt;
    return true;
  }
  void ExpectWord(const char* word) {
    if (!AcceptWord(word)) Syntax(std::string("expected ") + word);
  }
  bool AcceptPunct(char c) {
    if (Peek(0).kind != Token::kPunct || Peek(0).text[0] != c) return false;
    ++mAt;
    return true;
  }
  void ExpectPunct(char c) {
    if (!AcceptPunct(c)) Syntax(std::string("expected '") + c + "'");
  }
  // A name: a word, a quoted name or a string.
  String Name() {
    // Key words are not reserved here, so DROP USER admin names a user called admin. Quotes are
    // already gone, which makes "x", [x] and x the same name.
    const Token& t = Peek(0);
    if (t.kind != Token::kWord && t.kind != Token::kQuoted && t.kind != Token::kString) Syntax("expected a name");
    ++mAt;
    return String::FromUTF8(t.text);
  }
  String StringLiteral() {
    const Token& t = Peek(0);
    if (t.kind != Token::kString) Syntax("expected a string");
    ++mAt;
    return String::FromUTF8(t.text);
  }
  // A string, or a number as it was written.
  String Literal() {
    // The token's text is passed on without conversion, so SET VARIABLE v = 0x10 hands over the
    // characters 0x10 and not 16.
    if (Peek(0).kind == Token::kNumber) return String::FromUTF8(mTokens[mAt++].text);
    return StringLiteral();
  }
  // An unsigned 32-bit number, decimal or 0x hexadecimal.
  luint32 Number() {
    const Token& t = Peek(0);
    if (t.kind != Token::kNumber) Syntax("expected a number");
    char* end = nullptr;
    // strtoull reports an overflow only through errno and does not clear it on success, so an
    // older error would otherwise be taken for one of this call.
    errno = 0;
    const unsigned long long v = std::strtoull(t.text.c_str(), &end, 0);
    // The three tests refuse different input: leftover letters as in 12ab, a value beyond 64 bits,
    // and one that fits 64 bits but not 32, such as 4294967296.
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) Syntax("bad number " + t.text);
    ++mAt;
    return luint32(v);
  }
  // An optional ';', then the end of the text.
  void End() {
    // The result is ignored because the semicolon is optional. A second one, or a second
    // statement, is then refused.
    AcceptPunct(';');
    if (Peek(0).kind != Token::kEnd) Syntax("unexpected text after the statement");
  }

 private:
  // Looking past the end yields the final kEnd token. No Accept or name method consumes that
  // token, so mAt stays inside the vector.
  const Token& Peek(size_t ahead) const {
    const size_t i = mAt + ahead;
    return i < mTokens.size() ? mTokens[i] : mTokens.back();
  }
  std::vector<Token> mTokens;
  size_t mAt = 0;
};

// ---- Answers ----

void Answer(ServerAnswer& answer, const char* column, luint32 type, const std::function<void(I_Value&)>& fill) {
  // The value is made and filled before the answer is touched, so a failure in fill leaves the
  // answer as it was.
  smart_ptr<I_Value> v = internal::CreateValue(type, 0);
  fill(*v);
  answer.column = column;
  answer.value = smart_ptr<ArrayOfValues>(new ArrayOfValues());
  answer.value->AddItem(v);
}

// Looked up for each call instead of being kept, and turned into an SQL error when no server is
// given, so the statement functions can use the reference without a test of their own.
lsql::I_Server& Server() {
  lsql::I_Server* server = lsql::GetServer();
  if (server == nullptr) throw xSqlError(kErrSql, String("this statement is for administrators only"));
  return *server;
}

// The database the statement being run runs on (RunServerStatement sets it for the run).
I_Database* gRunningDatabase = nullptr;

I_ClientHandler& Client() {
  if (gpCurrentClientHandler == nullptr) throw xSqlError(kErrSql, String("this statement needs a client"));
  return *gpCurrentClientHandler;
}

// GRANT / REVOKE: mask ON object TO|FROM user, ...
void RunPrivilege(Parser& p, bool grant) {
  // ALL is tried first because Number would refuse a word. Any other mask goes on as the number
  // written, with no check of its bits here.
  const luint32 mask = p.AcceptWord("ALL") ? kPrivAll : p.Number();
  p.ExpectWord("ON");
  luint32 objectType = kPrivilegeOnServer;
  String objectName;
  if (p.AcceptWord("SERVER")) {
    objectType = kPrivilegeOnServer;
  } else if (p.AcceptWord("DATABASE")) {
    objectType = kPrivilegeOnDatabase;
    objectName = p.Name();
  } else if (p.AcceptWord("PROJECT")) {
    objectType = kPrivilegeOnProject;
    objectName = p.Name();
  } else {
    Syntax("expected SERVER, DATABASE or PROJECT");
  }
  p.ExpectWord(grant ? "TO" : "FROM");
  // The loop reads a name before it looks for a comma, so the list has at least one user and a
  // trailing comma is an error.
  smart_ptr<ArrayOfClasses<String>> users(new ArrayOfClasses<String>());
  do users->AddItem(p.Name().AsSingleByte());
  while (p.AcceptPunct(','));
  // The whole statement has been parsed before the client is called, so a syntax error grants or
  // revokes nothing.
  p.End();
  if (grant)
    Client().GrantPrivilege(objectType, objectName, mask, users);
  else
    Client().RevokePrivilege(objectType, objectName, mask, users);
}

// REGISTER DATABASE|PROJECT name [PATH 'path']
void RunRegister(Parser& p, bool project) {
  const String name = p.Name();
  String path;
  if (p.AcceptWord("PATH")) path = p.StringLiteral();
  p.End();
  if (project)
    Server().RegisterProject(name, path);
  else
    Server().RegisterDatabase(name, path);
}

void RunUnregister(Parser& p, bool project, ServerAnswer& answer) {
  const String name = p.Name();
  p.End();
  const bool closed = project ? Server().UnregisterProject(name) : Server().UnregisterDatabase(name);
  Answer(answer, "closed", kTypeBoolean, [closed](I_Value& v) { v.put_Boolean(closed); });
}

void RunCount(Parser& p, bool project, ServerAnswer& answer) {
  p.End();
  const luint16 n = project ? Server().get_ProjectCount() : Server().get_DatabaseCount();
  Answer(answer, "count", kTypeLong, [n](I_Value& v) { v.put_LLong(n); });
}

// KILL CONNECTION's rest: the connection id.
luint32 KillId(Parser& p) {
  const luint32 id = p.Number();
  p.End();
  return id;
}

// A named function and not a lambda, because ParseKillConnection recognises the row by this
// address. IsCreateDatabase does the same with RunCreateDatabase.
void RunKill(Parser& p, ServerAnswer&) { Server().KillConnection(KillId(p)); }

void RunCreateDatabase(Parser& p, ServerAnswer&) {
  const String name = p.Name();
  p.End();
  Client().CreateKernelDatabase(smart_ptr<I_Database>(gRunningDatabase), name);
}

// One statement: its leading words (the rest of the array null), whether it gives a row,
// and what parses and runs the rest of it.
struct StatementRow {
  // FindStatement stops at the first null, so the words must fill the array from the front without
  // gaps.
  const char* words[3];
  bool givesRow;
  void (*run)(Parser& p, ServerAnswer& answer);
};

// The first row that fits wins, so no row's words may be the beginning of a later row's. Words
// must be upper case and letters only, as LeadingWords delivers them, and at most 16 letters long.
const StatementRow kStatements[] = {
    {{"CREATE", "USER", nullptr}, false,
     [](Parser& p, ServerAnswer&) {
       const String name = p.Name();
       p.ExpectWord("PASSWORD");
       const String password = p.StringLiteral();
       const bool admin = p.AcceptWord("ADMIN");
       p.End();
       Server().CreateUser(name, password, admin);
     }},
    {{"DROP", "USER", nullptr}, false,
     [](Parser& p, ServerAnswer&) {
       const String name = p.Name();
       p.End();
       Server().DropUser(name);
     }},
    {{"SET", "VARIABLE", nullptr}, false,
     [](Parser& p, ServerAnswer&) {
       const String name = p.Name();
       p.ExpectPunct('=');
       const String value = p.Literal();
       p.End();
       // The server's -1 means that it knows no such variable, and becomes an error so that a
       // misspelt name does not pass silently.
       if (Server().SetVariable(name, value) == -1)
         throw xSqlError(kErrSql, String("unknown variable ") + name);
     }},
    {{"SHOW", "VARIABLE", nullptr}, true,
     [](Parser& p, ServerAnswer& answer) {
       const String name = p.Name();
       p.End();
       const String value = Server().GetVariable(name);
       // Capturing by reference is sound because Answer calls the function before it returns.
       Answer(answer, "value", kTypeText, [&value](I_Value& v) { v.put_String(value); });
     }},
    {{"SHOW", "DATABASE", "COUNT"}, true, [](Parser& p, ServerAnswer& answer) { RunCount(p, false, answer); }},
    {{"SHOW", "PROJECT", "COUNT"}, true, [](Parser& p, ServerAnswer& answer) { RunCount(p, true, answer); }},
    {{"REGISTER", "DATABASE", nullptr}, false, [](Parser& p, ServerAnswer&) { RunRegister(p, false); }},
    {{"REGISTER", "PROJECT", nullptr}, false, [](Parser& p, ServerAnswer&) { RunRegister(p, true); }},
    {{"UNREGISTER", "DATABASE", nullptr}, true,
     [](Parser& p, ServerAnswer& answer) { RunUnregister(p, false, answer); }},
    {{"UNREGISTER", "PROJECT", nullptr}, true, [](Parser& p, ServerAnswer& answer) { RunUnregister(p, true, answer); }},
    {{"DISCONNECT", "DATABASE", nullptr}, false,
     [](Parser& p, ServerAnswer&) {
       const String name = p.Name();
       p.End();
       Server().DisconnectDatabaseClients(name);
     }},
    {{"KILL", "CONNECTION", nullptr}, false, RunKill},
    {{"OPEN", "DATABASE", nullptr}, false,
     [](Parser& p, ServerAnswer&) {
       const String name = p.Name();
       p.End();
       Client().OpenKernelDatabase(smart_ptr<I_Database>(gRunningDatabase), name);
     }},
    {{"CREATE", "DATABASE", nullptr}, false, RunCreateDatabase},
    {{"GRANT", nullptr, nullptr}, false, [](Parser& p, ServerAnswer&) { RunPrivilege(p, true); }},
    {{"REVOKE", nullptr, nullptr}, false, [](Parser& p, ServerAnswer&) { RunPrivilege(p, false); }},
};

// The leading words of the text, at most three, upper-cased, without an allocation (every
// client statement passes here); nothing else is looked at before a statement is known to be
// one of ours. A word is kept up to kKept letters: longer than any of ours, it is none of them.
struct LeadingWords {
  // A longer word is cut to 16 letters, which is still more than the 10 of UNREGISTER, so the cut
  // cannot produce a false match.
  static const size_t kKept = 16;
  char words[3][kKept + 1] = {};
  size_t count = 0;
  explicit LeadingWords(const std::string& text) {
    // Letters and spaces as the C locale has them (ASCII), without a call for each byte.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    size_t i = 0;
    while (count < 3) {
      while (i < text.size() && space(text[i])) ++i;
      // Anything but a letter ends the search, so a text that opens with a comment, a digit or a
      // quote has no leading words. GRANT 5 ON SERVER yields GRANT alone.
      if (i >= text.size() || !letter(text[i])) break;
      char* w = words[count++];
      // Letters past the limit are still consumed, or the rest of a long word would be read as the
      // next one. The array starts zeroed, so each kept word is terminated.
      for (size_t n = 0; i < text.size() && letter(text[i]); ++i)
        if (n < kKept) w[n++] = text[i] >= 'a' ? char(text[i] - 32) : text[i];
    }
  }
};

const StatementRow* FindStatement(const LeadingWords& leading) {
  for (const StatementRow& row : kStatements) {
    size_t n = 0;
    while (n < 3 && row.words[n] && n < leading.count && std::strcmp(leading.words[n], row.words[n]) == 0) ++n;
    // The row fits when its words ran out before a mismatch. SHOW DATABASE alone stops at n = 2,
    // where COUNT is still wanted, and is not taken.
    if (n == 3 || row.words[n] == nullptr) return &row;
  }
  return nullptr;
}

// The parser of the text of row, past the row's leading words.
Parser PastLeadingWords(const std::string& text, const StatementRow& row) {
  // The words are checked again as whole tokens. GRANT5 reaches this point, since LeadingWords
  // stops at the digit, and ExpectWord refuses it.
  Parser p(Tokenize(text));
  for (const char* word : row.words)
    if (word) p.ExpectWord(word);
  return p;
}

}  // namespace

bool ParseKillConnection(const std::string& text, luint32* connectionId) {
  const StatementRow* row = FindStatement(LeadingWords(text));
  // Most statements leave here, before anything is tokenised. The id is written only after the
  // rest has parsed, so on false the caller's variable is unchanged.
  if (row == nullptr || row->run != &RunKill) return false;
  try {
    Parser p = PastLeadingWords(text, *row);
    *connectionId = KillId(p);
    return true;
  } catch (const xException&) {
    return false;  // a syntax error, which the statement's own run reports
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IsCreateDatabase(const std::string& text) {
  const StatementRow* row = FindStatement(LeadingWords(text));
  return row != nullptr && row->run == &RunCreateDatabase;
}

bool IsServerStatement(const std::string& text) { return FindStatement(LeadingWords(text)) != nullptr; }

bool RunServerStatement(const std::string& text, bool rowsRequired, I_Database& database, ServerAnswer& answer) {
  const StatementRow* row = FindStatement(LeadingWords(text));
  if (row == nullptr) return false;
  // This test comes before parsing, so a caller wanting rows gets this error even when the rest of
  // the statement is malformed.
  if (rowsRequired && !row->givesRow) throw xSqlError(kErrSql, String("the statement gives no rows"));
  Parser p = PastLeadingWords(text, *row);
  // A call-back may run statements of the server's own, call-backs among them.
  struct Running {
    // The destructor puts the earlier database back on return and on a throw alike, so an outer
    // statement finds its own database again after a nested run.
    I_Database* previous;
    ~Running() { gRunningDatabase = previous; }
  } running{gRunningDatabase};
  gRunningDatabase = &database;
  row->run(p, answer);
  return true;
}

}  // namespace dialect
}  // namespace kernel
}  // namespace drel
