// Words of text: ICU's word boundaries split a text into words (SplitToWords), and the word
// index of a string field is an FTS5 table "_lk_words_<field id>" kept by triggers on the
// field's table, one row per record under its RecID, whose tokenizer "_lk_words" takes the
// same words, folded to lower case.
#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <memory>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct TextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

// Calls word(start, end) for each word of the text that ut holds, in native indexes of ut
// (UTF-16 units of a UChar text, bytes of a UTF-8 one). Answers false when ICU failed.
template <class F>
bool ForEachWord(UText* ut, F word) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UBreakIterator, BreakCloser> it(ubrk_open(UBRK_WORD, "", nullptr, 0, &status));
  if (U_FAILURE(status)) return false;
  ubrk_setUText(it.get(), ut, &status);
  if (U_FAILURE(status)) return false;
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get()))
    // Rule statuses from UBRK_WORD_NONE_LIMIT on are words (numbers, letters, kana,
    // ideographs); below are spaces and punctuation.
    if (ubrk_getRuleStatus(it.get()) >= UBRK_WORD_NONE_LIMIT && !word(start, end)) break;
  return true;
}

// ---- the FTS5 tokenizer, through SQLite's published extension interface (fts5.h, which
// the development package does not ship; these are its stable declarations).
struct Fts5Tokenizer;
struct fts5_tokenizer {
  int (*xCreate)(void*, const char** azArg, int nArg, Fts5Tokenizer** ppOut);
  void (*xDelete)(Fts5Tokenizer*);
  int (*xTokenize)(Fts5Tokenizer*, void* pCtx, int flags, const char* pText, int nText,
                   int (*xToken)(void* pCtx, int tflags, const char* pToken, int nToken, int iStart, int iEnd));
};
struct fts5_api {
  int iVersion;
  int (*xCreateTokenizer)(fts5_api* pApi, const char* zName, void* pContext, fts5_tokenizer* pTokenizer,
                          void (*xDestroy)(void*));
};

// The tokenizer keeps no state: every instance is this one address.
char gTokenizerInstance;

int CreateTokenizer(void*, const char**, int, Fts5Tokenizer** out) {
  *out = reinterpret_cast<Fts5Tokenizer*>(&gTokenizerInstance);
  return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer*) {}

int Tokenize(Fts5Tokenizer*, void* context, int, const char* text, int bytes,
             int (*token)(void*, int, const char*, int, int, int)) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> ut(utext_openUTF8(nullptr, text, bytes, &status));
  if (U_FAILURE(status)) return SQLITE_ERROR;
  int rc = SQLITE_OK;
  std::u16string units;
  std::string folded;
  bool ok = ForEachWord(ut.get(), [&](int32_t start, int32_t end) {
    // The word's text folded to lower case, as UTF-8.
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(nullptr, 0, &n, text + start, end - start, &st);
    units.assign(size_t(n), u'\0');
    st = U_ZERO_ERROR;
    u_strFromUTF8(&units[0], n, nullptr, text + start, end - start, &st);
    std::u16string lower(size_t(n) * 2 + 4, u'\0');
    st = U_ZERO_ERROR;
    int32_t m = u_strToLower(&lower[0], int32_t(lower.size()), units.data(), n, "", &st);
    if (U_FAILURE(st)) {
      rc = SQLITE_ERROR;
      return false;
    }
    int32_t bytesOut = 0;
    st = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &bytesOut, lower.data(), m, &st);
    folded.assign(size_t(bytesOut), '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8(&folded[0], bytesOut, nullptr, lower.data(), m, &st);
    rc = token(context, 0, folded.data(), int(folded.size()), start, end);
    return rc == SQLITE_OK;
  });
  return ok ? rc : SQLITE_ERROR;
}

fts5_tokenizer gWordTokenizer = {&CreateTokenizer, &DeleteTokenizer, &Tokenize};

std::string WordTable(lint64 fieldId) { return "_lk_words_" + std::to_string(fieldId); }

}  // namespace

bool RegisterWordTokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(s, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  if (!api || api->iVersion < 2) return false;
  return api->xCreateTokenizer(api, "_lk_words", nullptr, &gWordTokenizer, nullptr) == SQLITE_OK;
}

String Field_Imp::SplitToWords(const String& text) const {
  const std::u16string units = text.ToUTF16();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextCloser> ut(
      utext_openUChars(nullptr, reinterpret_cast<const UChar*>(units.data()), int64_t(units.size()), &status));
  if (U_FAILURE(status)) throw xFieldError(kErrFieldRefused, mDef.name, String("the text cannot be split"));
  std::u16string out;
  bool ok = ForEachWord(ut.get(), [&](int32_t start, int32_t end) {
    if (!out.empty()) out += u' ';
    out.append(units, size_t(start), size_t(end - start));
    return true;
  });
  if (!ok) throw xFieldError(kErrFieldRefused, mDef.name, String("the text cannot be split"));
  return String(out);
}

void Field_Imp::put_IndexByWords(bool v) {
  RequireRight(Db(), kPrivUpdate);
  WriteWordIndex(v);
}

void Field_Imp::WriteWordIndex(bool v) {
  Table_Imp* t = RequireTable();
  Database_Imp* db = t->RequireDb();
  if (v == get_IndexByWords()) return;
  StructureChange change(db);
  const std::string words = QuoteId(WordTable(mDef.id));
  for (const char* suffix : {"_i", "_d", "_u"}) db->Exec("DROP TRIGGER IF EXISTS " + QuoteId(WordTable(mDef.id) + suffix));
  db->Exec("DROP TABLE IF EXISTS " + words);
  if (v) {
    const std::string table = QuoteId(t->get_Name()), col = QuoteId(mDef.name), recID = t->RecIDColumn();
    const std::string add = "INSERT INTO " + words + "(rowid, w) VALUES(NEW." + recID + ", NEW." + col + ");";
    const std::string remove =
        "INSERT INTO " + words + "(" + words + ", rowid, w) VALUES('delete', OLD." + recID + ", OLD." + col + ");";
    db->Exec("CREATE VIRTUAL TABLE " + words + " USING fts5(w, content='', tokenize='_lk_words')");
    // Every record has its row (a NULL value one without words), as the triggers keep it.
    db->Exec("INSERT INTO " + words + "(rowid, w) SELECT " + recID + ", " + col + " FROM " + table);
    db->Exec("CREATE TRIGGER " + QuoteId(WordTable(mDef.id) + "_i") + " AFTER INSERT ON " + table + " BEGIN " + add +
             " END");
    db->Exec("CREATE TRIGGER " + QuoteId(WordTable(mDef.id) + "_d") + " AFTER DELETE ON " + table + " BEGIN " + remove +
             " END");
    db->Exec("CREATE TRIGGER " + QuoteId(WordTable(mDef.id) + "_u") + " AFTER UPDATE OF " + col + " ON " + table +
             " BEGIN " + remove + " " + add + " END");
  }
  PutSetting("index_by_words", v);
  t->ResetStatements();
  db->SchemaChanged();
  change.Done();
}

}  // namespace kernel
}  // namespace drel
