// Index styles: rows of _lk_index_styles, each an ICU collator registered with the database's
// SQLite connection as the collation "_lk_style_<id>", which the fields carrying the style
// name in their index and their comparisons (Field_Imp::CollateClause).
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstring>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// The ICU locale a style's name stands for: the name canonicalised ("de_DE@collation=
// phonebook"); a name ICU cannot read gives the root locale.
std::string LocaleOf(const String& name) {
  char out[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uloc_canonicalize(name.ToUTF8().c_str(), out, sizeof out, &status);
  // A name that exactly fills the buffer comes back from ICU with a mere warning, because only the
  // terminator is missing. U_FAILURE does not catch that, so the length is checked as well.
  if (U_FAILURE(status) || n <= 0 || n >= int32_t(sizeof out)) return std::string();
  return std::string(out, size_t(n));
}

// Opens a collator only to learn whether ICU can, and clears the locale when it cannot. The
// style's collation is thus registered either way; without it, statements naming it would fail.
void RegisterCollation(sqlite3* db, const IndexStyle_Imp& style, const std::string& locale) {
  CollationSpec spec;
  spec.icu = true;
  spec.locale = locale;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* probe = ucol_open(locale.c_str(), &status);
  if (U_FAILURE(status)) spec.locale.clear();
  else ucol_close(probe);
  kernel::RegisterCollation(db, style.CollationName(), spec);
}

// IF NOT EXISTS lets LoadIndexStyles run these at every open. The style's id is an INTEGER PRIMARY
// KEY and so the rowid, which CreateIndexStyle relies on when it reads the new id back.
const char* const kStyleCatalogue[] = {
    "CREATE TABLE IF NOT EXISTS _lk_field_settings(field_id INTEGER NOT NULL, key TEXT NOT NULL, "
    "value INTEGER NOT NULL, PRIMARY KEY(field_id, key)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS _lk_index_styles(id INTEGER PRIMARY KEY, name TEXT NOT NULL, locale TEXT NOT NULL)",
};

}  // namespace

// Registers the word tokenizer of the word indexes (FieldWords.cpp); false when SQLite has no
// FTS5, and then making a word index fails with SQLite's error.
bool RegisterWordTokenizer(sqlite3* db);

void* IndexStyle_Imp::QueryInterface(luint32 iid) {
  return iid == I_IndexStyle::kIID ? static_cast<I_IndexStyle*>(this) : nullptr;
}

// Renaming leaves mLocale and the collation as they are, so the fields carrying the style keep
// their order and no index is rebuilt.
void IndexStyle_Imp::put_Name(const String& name) {
  if (!mDb) ThrowNotOpen(mName);
  RequireRight(mDb, kPrivUpdate);
  smart_ptr<I_IndexStyle> other = mDb->get_IndexStyle(name);
  // The lookup ignores letter case and may find this very style, so changing only the case of its
  // name is allowed.
  if (name.isEmpty() || (other && other.get() != this))
    throw xFieldError(kErrFieldRefused, mName, String("another index style has the name ") + name);
  if (!mTemporary) {
    StructureChange change(mDb);
    Stmt s = mDb->Prepare("UPDATE _lk_index_styles SET name = ? WHERE id = ?");
    BindText(s.get(), 1, name);
    sqlite3_bind_int64(s.get(), 2, mId);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) ThrowSqlite(mDb->Handle(), rc);
    // Set before Done, so that a failing commit puts back the old name, which the StructureChange
    // saved when it began.
    mName = name;
    change.Done();
  }
  mName = name;
}

void Database_Imp::LoadIndexStyles() {
  for (const char* sql : kStyleCatalogue) Exec(sql);
  (void)RegisterWordTokenizer(mDb);
  mStyles.clear();
  // Temporary numbers start from the top, far from the ids that rows take counting up from 1.
  mNextTemporaryStyle = 0xFFFFFFFFu;
  Stmt s = Prepare("SELECT id, name, locale FROM _lk_index_styles ORDER BY id");
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const char* locale = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2));
    smart_ptr<IndexStyle_Imp> style(new IndexStyle_Imp(this, luint32(sqlite3_column_int64(s.get(), 0)),
                                                       TextOf(sqlite3_column_text(s.get(), 1), sqlite3_column_bytes(s.get(), 1)),
                                                       locale ? locale : "", false));
    // Collations belong to a connection and not to the file, so each open registers them anew
    // before an index or comparison can name them.
    RegisterCollation(mDb, *style, locale ? locale : "");
    mStyles.push_back(style);
  }
  // The loop ends on an error as well as after the last row; this tells the two apart.
  if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
}

// Gives a second connection the same collations, since it can neither read nor write an index
// ordered by one it lacks. The raw style pointer stays valid because the database's own list holds
// the object.
void RegisterStyleCollationsOn(Database_Imp* db, sqlite3* other) {
  for (luint32 i = 1; i <= db->get_IndexStyleCount(); ++i) {
    IndexStyle_Imp* style = static_cast<IndexStyle_Imp*>(db->get_IndexStyle_ByIndex(i).get());
    RegisterCollation(other, *style, style->get_Locale().ToUTF8());
  }
}

// A caller may still hold a style after the close; detached, it keeps its name and locale, but
// put_Name raises.
void Database_Imp::DetachIndexStyles() {
  for (auto& style : mStyles) style->Detach();
  mStyles.clear();
}

IndexStyle_Imp* Database_Imp::FindIndexStyle(luint32 id) const {
  for (auto& style : mStyles)
    if (style->get_ID() == id) return style.get();
  return nullptr;
}

smart_ptr<I_IndexStyle> Database_Imp::get_IndexStyle(const String& name) const {
  for (auto& style : mStyles)
    if (style->get_Name().EqualsNoCase(name)) return smart_ptr<I_IndexStyle>(style.get());
  return nullptr;
}

smart_ptr<I_IndexStyle> Database_Imp::get_IndexStyle(luint32 number) const {
  IndexStyle_Imp* style = FindIndexStyle(number);
  return style ? smart_ptr<I_IndexStyle>(style) : nullptr;
}

smart_ptr<I_IndexStyle> Database_Imp::get_IndexStyle_ByIndex(luint32 index) const {
  // Positions count from 1: with two styles, 1 and 2 answer a style, 0 and 3 answer null.
  if (index < 1 || index > mStyles.size()) return nullptr;
  return smart_ptr<I_IndexStyle>(mStyles[index - 1].get());
}

// Tells the next number without reserving it. Rows with ids 1, 2 and 5 give 6; an empty table
// gives 1. Once style 5 is dropped the answer is 3, so a number can come back for another style.
luint32 Database_Imp::GetNextIndStyleID(bool temporary) {
  if (temporary) return mNextTemporaryStyle;
  Stmt s = Prepare("SELECT coalesce(max(id), 0) + 1 FROM _lk_index_styles");
  return sqlite3_step(s.get()) == SQLITE_ROW ? luint32(sqlite3_column_int64(s.get(), 0)) : 1;
}

smart_ptr<I_IndexStyle> Database_Imp::CreateIndexStyle(const String& name, bool temporary) {
  Handle();
  RequireRight(this, kPrivUpdate);
  if (name.isEmpty() || get_IndexStyle(name))
    throw xFieldError(kErrFieldRefused, name, String("an index style needs a name no other style has"));
  const std::string locale = LocaleOf(name);
  StructureChange change(this);
  luint32 id;
  if (temporary) {
    // The first temporary style after an open gets 4294967295, the next one 4294967294. No row is
    // written, so it lasts only until the database closes.
    id = mNextTemporaryStyle--;
  } else {
    Stmt s = Prepare("INSERT INTO _lk_index_styles(name, locale) VALUES(?, ?)");
    BindText(s.get(), 1, name);
    sqlite3_bind_text(s.get(), 2, locale.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
    // Read straight after the INSERT, since any later insert on this connection would change the
    // answer.
    id = luint32(sqlite3_last_insert_rowid(mDb));
  }
  smart_ptr<IndexStyle_Imp> style(new IndexStyle_Imp(this, id, name, locale, temporary));
  RegisterCollation(mDb, *style, locale);
  mStyles.push_back(style);
  change.Done();
  return smart_ptr<I_IndexStyle>(style.get());
}

void Database_Imp::DropIndexStyle(smart_ptr<I_IndexStyle> style) {
  Handle();
  RequireRight(this, kPrivUpdate);
  IndexStyle_Imp* s = style ? dynamic_cast<IndexStyle_Imp*>(style.get()) : nullptr;
  auto isStyle = [&](const smart_ptr<IndexStyle_Imp>& x) { return x.get() == s; };
  // Compares by object and not by name, so a style of another database or one dropped already is
  // refused.
  if (!s || std::none_of(mStyles.begin(), mStyles.end(), isStyle))
    throw xFieldError(kErrFieldRefused, style ? style->get_Name() : String("(none)"), String("no index style of this database"));
  // Clearing the fields and deleting the row form one change. A field left with the old number
  // would silently take on a later style that is given the same number.
  StructureChange change(this);
  // The fields carrying it fall back to code point order, their indexes rebuilt.
  for (auto& t : mTables)
    for (auto& f : t->Fields())
      if (f->Setting("index_style", 0) == lint64(s->get_ID())) f->put_IndexStyle(nullptr);
  if (!s->get_IsTemporary()) {
    Stmt d = Prepare("DELETE FROM _lk_index_styles WHERE id = ?");
    sqlite3_bind_int64(d.get(), 1, s->get_ID());
    int rc = sqlite3_step(d.get());
    if (rc != SQLITE_DONE) ThrowSqlite(mDb, rc);
  }
  // The collation stays registered until the connection closes: nothing uses it any more.
  s->Detach();
  // The style parameter still holds the object, so taking it off the list does not destroy it
  // here.
  mStyles.erase(std::find_if(mStyles.begin(), mStyles.end(), isStyle));
  change.Done();
}

}  // namespace kernel
}  // namespace drel
