// LocaleFace: the localisation settings of databases, tables and string fields, the ICU
// collators they give the fields' columns and indexes, and ICU's case mapping for the
// system database's lower() and upper().
#include "Localization.h"

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// Holds one row for each setting an object has itself; inherited values are not stored. The
// primary key lets INSERT OR REPLACE in PutOwn overwrite a setting in place, and IF NOT EXISTS
// lets LoadLocales run this at every open.
const char* const kLocaleCatalogue =
    "CREATE TABLE IF NOT EXISTS _lk_locale(kind INTEGER NOT NULL, id INTEGER NOT NULL, key TEXT NOT NULL, "
    "value TEXT NOT NULL, PRIMARY KEY(kind, id, key)) WITHOUT ROWID";
const lint16 kAttributeCount = UCOL_ATTRIBUTE_COUNT;
const char* const kSystemEncoding = "UTF-8";

// These numbers are stored in the kind column and written as literals in the SQL of LoadLocales
// and ForgetLocales, so changing one would orphan the rows of existing databases.
enum Kind { kDatabaseKind = 0, kTableKind = 1, kFieldKind = 2 };

// The key holds the attribute's number in decimal, so attribute 3 is stored under "attr.3".
std::string AttributeKey(lint16 attribute) { return "attr." + std::to_string(attribute); }

// The number 1 has its non-zero byte first in memory only on a little-endian machine.
const char* NativeUtf16() {
  const luint16 probe = 1;
  return *reinterpret_cast<const luint8*>(&probe) == 1 ? "UTF-16LE" : "UTF-16BE";
}

// ---- collations

int CompareCodePoints(void*, int na, const void* a, int nb, const void* b) {
  // UTF-8 in byte order is code point order.
  const int c = std::memcmp(a, b, size_t(std::min(na, nb)));
  // When the shared prefix is equal the shorter text comes first: "ab" against "abc" gives 2 - 3 =
  // -1.
  return c ? c : na - nb;
}

// SQLite calls this with the collator given at registration and lengths in bytes, which is what
// ucol_strcollUTF8 expects. It may answer 0 for texts whose bytes differ, and a unique index then
// treats them as duplicates.
int CompareIcu(void* collator, int na, const void* a, int nb, const void* b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(static_cast<UCollator*>(collator), static_cast<const char*>(a), na,
                                              static_cast<const char*>(b), nb, &status);
  // Text that is not UTF-8 orders by its bytes, so that the order stays total.
  if (U_FAILURE(status)) return CompareCodePoints(nullptr, na, a, nb, b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

// SQLite runs this when the collation is replaced or its connection closes; from a successful
// registration on, the collator belongs to SQLite.
void CloseCollator(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }

// The collator of spec (ICU's), or null with status failed.
UCollator* OpenCollator(const CollationSpec& spec, UErrorCode& status) {
  // An empty locale opens ICU's root collator, which is how a spec without a locale but with
  // attributes works.
  UCollator* c = ucol_open(spec.locale.c_str(), &status);
  if (U_FAILURE(status)) return nullptr;
  for (const auto& a : spec.attributes) {
    // ICU reports an attribute or value it does not take through status, and
    // put_CollationAttribute relies on that to test a value.
    ucol_setAttribute(c, UColAttribute(a.first), UColAttributeValue(a.second), &status);
    if (U_FAILURE(status)) {
      // The caller owns a collator only on success, so a half-configured one is closed here.
      ucol_close(c);
      return nullptr;
    }
  }
  return c;
}

// ---- names ICU knows

bool InList(const char* const* list, const std::string& item) {
  for (; list && *list; ++list)
    if (item == *list) return true;
  return false;
}

// ICU's ISO country list has letter codes only; this lets numeric regions through KnownLocale,
// such as the 419 of "es_419".
bool IsDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The canonical form of a locale ICU knows, or "" for one it does not: its language (and
// region, when given) must be ISO ones ICU lists, and a collation keyword one of the
// collations ICU has for it.
std::string KnownLocale(const std::string& name) {
  // ICU's name of its root locale canonicalises to nothing.
  if (strcasecmp(name.c_str(), "root") == 0) return "root";
  char canonical[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_canonicalize(name.c_str(), canonical, sizeof canonical, &status);
  // A result that exactly fills the buffer has no terminating zero and ICU only warns about it, so
  // a length equal to the buffer's size is refused too.
  if (U_FAILURE(status) || n <= 0 || n >= int32_t(sizeof canonical)) return std::string();
  char part[ULOC_FULLNAME_CAPACITY];
  // ICU functions return at once when status already holds a failure, so each step starts from a
  // fresh one.
  status = U_ZERO_ERROR;
  uloc_getLanguage(canonical, part, sizeof part, &status);
  if (U_FAILURE(status) || !InList(uloc_getISOLanguages(), part)) return std::string();
  status = U_ZERO_ERROR;
  uloc_getCountry(canonical, part, sizeof part, &status);
  // The region is optional: an empty part passes, and any other must be listed or all digits.
  if (U_FAILURE(status) || (part[0] && !InList(uloc_getISOCountries(), part) && !IsDigits(part)))
    return std::string();
  status = U_ZERO_ERROR;
  // For "de@collation=phonebook" part becomes "phonebook"; without the keyword k is 0 and the
  // check below is skipped.
  const int32_t k = uloc_getKeywordValue(canonical, "collation", part, sizeof part, &status);
  if (U_FAILURE(status)) return std::string();
  if (k > 0) {
    status = U_ZERO_ERROR;
    // The false asks for every collation value of the locale, not just the commonly used ones.
    UEnumeration* values = ucol_getKeywordValuesForLocale("collation", canonical, false, &status);
    bool found = false;
    const char* v;
    while (U_SUCCESS(status) && (v = uenum_next(values, nullptr, &status)) != nullptr) found = found || std::strcmp(v, part) == 0;
    uenum_close(values);
    if (!found) return std::string();
  }
  status = U_ZERO_ERROR;
  // As a last test the locale must really open a collator, since RegisterCollation will later need
  // one.
  UCollator* c = ucol_open(canonical, &status);
  if (U_FAILURE(status)) return std::string();
  ucol_close(c);
  return canonical;
}

// ICU's canonical name of a converter it has, or "".
std::string ConverterName(const std::string& name) {
  // An empty name yields "", which the callers tell apart from an unknown converter by testing the
  // name itself: empty drops the setting, unknown is refused.
  if (name.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status)) return std::string();
  // The name's text belongs to the converter, so it is copied before the converter is closed.
  std::string canonical = ucnv_getName(c, &status);
  ucnv_close(c);
  return U_SUCCESS(status) ? canonical : std::string();
}

// The storage form of an encoding: UTF-8, UTF-16LE or UTF-16BE; "" for any other.
std::string StorageForm(const std::string& name) {
  const std::string c = ConverterName(name);
  if (c == "UTF-8" || c == "UTF-16LE" || c == "UTF-16BE") return c;
  // UTF-16 without a byte order becomes that of this machine, so on a little-endian one "UTF-16"
  // is kept as "UTF-16LE".
  if (c == "UTF-16") return NativeUtf16();
  return std::string();
}

// The text encoding of an open database's file.
std::string FileEncoding(Database_Imp* db) {
  Stmt s = db->Prepare("PRAGMA encoding");
  const char* e = sqlite3_step(s.get()) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)) : nullptr;
  // SQLite spells its encodings "UTF-16le" and "UTF-16be"; they are turned into the spelling of
  // StorageForm so that PutStorageEncoding can compare the two directly.
  if (!e || std::strcmp(e, "UTF-8") == 0) return "UTF-8";
  return std::strcmp(e, "UTF-16be") == 0 ? "UTF-16BE" : "UTF-16LE";
}

// ---- case mapping

void CaseMap(sqlite3_context* context, sqlite3_value* value, bool upper) {
  if (sqlite3_value_type(value) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The text is fetched before its size, because this call converts the value to UTF-16 and the
  // byte count below must be that of the converted form.
  const UChar* in = static_cast<const UChar*>(sqlite3_value_text16(value));
  const int32_t n = sqlite3_value_bytes16(value) / 2;
  // Case mapping can lengthen text, as "ß" becomes "SS"; the 8 spare units let short texts succeed
  // at the first attempt.
  std::u16string out(size_t(n) + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale selects ICU's root rules, so the result does not depend on the machine's
    // language, as a function registered as deterministic requires.
    const int32_t length = upper ? u_strToUpper(reinterpret_cast<UChar*>(&out[0]), int32_t(out.size()), in, n, "", &status)
                                 : u_strToLower(reinterpret_cast<UChar*>(&out[0]), int32_t(out.size()), in, n, "", &status);
    // On overflow ICU returns the length it needs. Twenty "ß" get 28 units but need 40, so the
    // second attempt runs with exactly 40; no terminator is needed because the length is passed on
    // explicitly.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(size_t(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    // The length is in bytes, and SQLITE_TRANSIENT makes SQLite copy the text before out is
    // destroyed.
    sqlite3_result_text16(context, out.data(), length * 2, SQLITE_TRANSIENT);
    return;
  }
  sqlite3_result_error(context, "case mapping failed", -1);
}

void Lower(sqlite3_context* c, int, sqlite3_value** v) { CaseMap(c, v[0], false); }
void Upper(sqlite3_context* c, int, sqlite3_value** v) { CaseMap(c, v[0], true); }

void RegisterCaseMapping(sqlite3* db) {
  // SQLITE_UTF16 asks SQLite for UTF-16 arguments, the form ICU maps, and SQLITE_DETERMINISTIC
  // lets the functions appear in index expressions.
  const int flags = SQLITE_UTF16 | SQLITE_DETERMINISTIC;
  // Registering under the built-in name with one argument replaces SQLite's own function, which
  // maps ASCII letters only.
  int rc = sqlite3_create_function_v2(db, "lower", 1, flags, nullptr, &Lower, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_function_v2(db, "upper", 1, flags, nullptr, &Upper, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) ThrowSqlite(db, rc);
}

}  // namespace

// ---- free functions

std::string FieldCollationName(lint64 fieldId) { return "_lk_coll_" + std::to_string(fieldId); }

bool IsLocalizableType(luint32 type) { return type == kTypeString || type == kTypeVarChar || type == kTypeText; }

void RegisterCollation(sqlite3* db, const std::string& name, const CollationSpec& spec) {
  int rc;
  if (!spec.icu) {
    rc = sqlite3_create_collation_v2(db, name.c_str(), SQLITE_UTF8, nullptr, &CompareCodePoints, nullptr);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = OpenCollator(spec, status);
    if (!collator) throw xFeatureError(kErrFeature, String::FromUTF8("no collator for the locale '" + spec.locale + "'"));
    rc = sqlite3_create_collation_v2(db, name.c_str(), SQLITE_UTF8, collator, &CompareIcu, &CloseCollator);
    // Unlike SQLite's other registration calls, this one does not run the destructor when it
    // fails, so the collator is closed here.
    if (rc != SQLITE_OK) ucol_close(collator);
  }
  if (rc != SQLITE_OK) ThrowSqlite(db, rc);
}

// The field is marked as registered only after RegisterCollation has returned, so a throw leaves
// it unmarked and EnsureFieldCollation will try again.
void RegisterFieldCollation(Database_Imp* db, lint64 fieldId, const CollationSpec& spec) {
  RegisterCollation(db->Handle(), FieldCollationName(fieldId), spec);
  db->Locale().mRegistered.insert(fieldId);
}

void EnsureFieldCollation(Database_Imp* db, const Field_Imp& field) {
  if (!db->Locale().mRegistered.count(field.Def().id))
    RegisterFieldCollation(db, field.Def().id, field.Locale().Collation());
}

void PrepareEncoding(Database_Imp* db) {
  std::string storage;
  if (!db->Locale().Own("storage", &storage) || storage == "UTF-8") return;
  db->Exec(storage == "UTF-16BE" ? "PRAGMA encoding = 'UTF-16be'" : "PRAGMA encoding = 'UTF-16le'");
}

// The order matters: the cache must be filled before the loop over the fields, because Collation()
// reads every setting from it.
void LoadLocales(Database_Imp* db, bool created) {
  db->Exec(kLocaleCatalogue);
  LocaleFace& face = db->Locale();
  if (created) {
    // A new database is made with what was set while it was closed: its own settings.
    LocaleFace::Rows mine;
    auto it = face.mRows.find({kDatabaseKind, 0});
    if (it != face.mRows.end()) mine[it->first] = it->second;
    // Swapping in a map with only the database's own entry drops rows cached for the tables and
    // fields of a database opened earlier through this object.
    face.mRows.swap(mine);
    Stmt s = db->Prepare("INSERT INTO _lk_locale(kind, id, key, value) VALUES(0, 0, ?, ?)");
    for (const auto& kv : face.mRows[{kDatabaseKind, 0}]) {
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      sqlite3_reset(s.get());
      sqlite3_bind_text(s.get(), 1, kv.first.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s.get(), 2, kv.second.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
    }
  } else {
    // For an existing database the file's rows win; whatever was set while it was closed is
    // discarded.
    face.mRows.clear();
    Stmt s = db->Prepare("SELECT kind, id, key, value FROM _lk_locale");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
      face.mRows[{sqlite3_column_int(s.get(), 0), sqlite3_column_int64(s.get(), 1)}]
                [reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 2))] =
          reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3));
    if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  }
  // Collations belong to a connection and this one is new, so none counts as registered yet.
  face.mRegistered.clear();
  for (const auto& t : db->Tables())
    for (const auto& f : t->Fields())
      if (IsLocalizableType(f->get_Type())) RegisterFieldCollation(db, f->Def().id, f->Locale().Collation());
  if (db->get_StorageType() == 0) RegisterCaseMapping(db->Handle());
}

// The index styles' part of RegisterCollationsOn (IndexStyle.cpp).
void RegisterStyleCollationsOn(Database_Imp* db, sqlite3* other);

// SQLite reports an error when it must use a collation its connection lacks. This calls
// RegisterCollation directly, because mRegistered describes db's own connection and must not
// change for another.
void RegisterCollationsOn(Database_Imp* db, sqlite3* other) {
  for (const auto& t : db->Tables())
    for (const auto& f : t->Fields())
      if (IsLocalizableType(f->get_Type())) RegisterCollation(other, FieldCollationName(f->Def().id), f->Locale().Collation());
  RegisterStyleCollationsOn(db, other);
}

// Call this while the object still exists: for a table, both the subquery on _lk_fields and
// FindTableById need its fields to be there, or their settings stay behind. The cache is touched
// only after the DELETE has succeeded.
void ForgetLocales(Database_Imp* db, int kind, lint64 id) {
  db->BeginWrite();
  Stmt s = db->Prepare(kind == kTableKind
                           ? "DELETE FROM _lk_locale WHERE (kind = 1 AND id = ?1) OR "
                             "(kind = 2 AND id IN (SELECT id FROM _lk_fields WHERE table_id = ?1))"
                           : "DELETE FROM _lk_locale WHERE kind = 2 AND id = ?1");
  sqlite3_bind_int64(s.get(), 1, id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  LocaleFace::Rows& rows = db->Locale().mRows;
  if (kind == kTableKind)
    if (Table_Imp* t = db->FindTableById(id))
      for (const auto& f : t->Fields()) rows.erase({kFieldKind, f->Def().id});
  rows.erase({kind, id});
}

// ---- LocaleFace

LocaleFace::LocaleFace(Database_Imp* database) : mOwner(static_cast<I_Database*>(database)), mDatabase(database) {}
LocaleFace::LocaleFace(Table_Imp* table) : mOwner(static_cast<I_Table*>(table)), mTable(table) {}
LocaleFace::LocaleFace(Field_Imp* field, bool ofTable)
    : mOwner(static_cast<I_Field*>(field)), mField(field), mOfTable(ofTable) {}

bool LocaleFace::IsLocalizable() const { return !mField || (mOfTable && IsLocalizableType(mField->get_Type())); }

// Gives null when the database is closed, and also for a field not attached to a table.
Database_Imp* LocaleFace::OpenDb() const {
  if (mDatabase) return mDatabase->get_IsOpen() ? mDatabase : nullptr;
  Database_Imp* db = mTable ? mTable->Db() : mField->IsAttached() ? mField->RequireTable()->Db() : nullptr;
  return db && db->get_IsOpen() ? db : nullptr;
}

Database_Imp* LocaleFace::RequireDb() const {
  if (Database_Imp* db = OpenDb()) return db;
  ThrowNotOpen(Name());
}

// The database's face may use its cache while closed; a table's or field's face throws unless its
// database is open.
Database_Imp* LocaleFace::CacheDb() const { return mDatabase ? mDatabase : RequireDb(); }

int LocaleFace::Kind() const { return mDatabase ? kDatabaseKind : mTable ? kTableKind : kFieldKind; }

// Together with Kind() this is the key of the object's settings, in the cache and in the
// catalogue; a database always uses 0.
lint64 LocaleFace::Id() const { return mDatabase ? 0 : mTable ? mTable->Id() : mField->Def().id; }

String LocaleFace::Name() const {
  return mDatabase ? mDatabase->get_Name() : mTable ? mTable->get_Name() : mField->get_Name();
}

void LocaleFace::Refuse(const std::string& why) const {
  throw xFieldError(kErrFieldRefused, Name(), String::FromUTF8(why));
}

// A field inherits from its table, a table from its database, and a database from nothing.
const LocaleFace* LocaleFace::StructuralParent() const {
  if (mDatabase) return nullptr;
  Database_Imp* db = RequireDb();
  return mTable ? &db->Locale() : &mField->RequireTable()->Locale();
}

// Without a "parent" setting the structural parent applies. "database" lets a field skip its
// table, and "system" ends the chain, so the walks in the getters stop there and fall back to the
// defaults.
const LocaleFace* LocaleFace::Parent() const {
  std::string choice;
  if (!Own("parent", &choice)) return StructuralParent();
  if (choice == "database") return &RequireDb()->Locale();
  return nullptr;  // "system"
}

// Looks only at the object itself, in the cache shared by all faces of the database, and runs no
// SQL. A null value just tests whether the setting exists.
bool LocaleFace::Own(const std::string& key, std::string* value) const {
  const Rows& rows = CacheDb()->Locale().mRows;
  auto object = rows.find({Kind(), Id()});
  if (object == rows.end()) return false;
  auto it = object->second.find(key);
  if (it == object->second.end()) return false;
  if (value) *value = it->second;
  return true;
}

// The catalogue is written first, so a failing statement leaves the cache as it was. For a closed
// database only the cache changes, and LoadLocales writes it out if a new file is made.
void LocaleFace::PutOwn(const std::string& key, const std::string* value) {
  Database_Imp* db = CacheDb();
  if (db->get_IsOpen()) {
    db->BeginWrite();
    Stmt s = db->Prepare(value ? "INSERT OR REPLACE INTO _lk_locale(kind, id, key, value) VALUES(?, ?, ?, ?)"
                               : "DELETE FROM _lk_locale WHERE kind = ? AND id = ? AND key = ?");
    sqlite3_bind_int(s.get(), 1, Kind());
    sqlite3_bind_int64(s.get(), 2, Id());
    sqlite3_bind_text(s.get(), 3, key.c_str(), -1, SQLITE_TRANSIENT);
    if (value) sqlite3_bind_text(s.get(), 4, value->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()));
  }
  auto& mine = db->Locale().mRows[{Kind(), Id()}];
  if (value)
    mine[key] = *value;
  else
    mine.erase(key);
}

// Compares the collation of every string field before and after edit, since a setting on a table
// or database reaches fields by inheritance. Only fields whose spec differs are registered anew
// and reindexed, so an edit that alters no effective collation costs no rebuild.
template <class Edit>
void LocaleFace::Change(Edit edit) {
  Database_Imp* db = OpenDb();
  if (!db) {
    // For a table or field this throws, as only a database can take settings while closed.
    if (!mDatabase) RequireDb();
    edit();  // a closed database: its own settings, for Create
    return;
  }
  RequireRight(db, kPrivUpdate);
  struct Before {
    Field_Imp* field;
    CollationSpec spec;
  };
  std::vector<Before> fields;
  for (const auto& t : db->Tables())
    for (const auto& f : t->Fields())
      if (IsLocalizableType(f->get_Type())) fields.push_back({f.get(), f->Locale().Collation()});
  // The whole cache is copied, because edit changes it directly and the savepoint covers the file
  // alone.
  const Rows saved = db->Locale().mRows;
  sqlite3* h = db->Handle();
  StructureChange change(db);
  std::vector<const Before*> changed;
  try {
    edit();
    // No statement of ours may step while a collation is replaced.
    db->SchemaChanged();
    for (const Before& b : fields) {
      const CollationSpec after = b.field->Locale().Collation();
      if (after == b.spec) continue;
      // Noted before registering, so that the handler below also restores the field whose
      // registration fails. The pointers stay valid because fields no longer grows.
      changed.push_back(&b);
      RegisterFieldCollation(db, b.field->Def().id, after);
    }
    // Entries sorted in the old order would make searches miss rows, so each index using the
    // collation is rebuilt. This waits until all collations are registered, since one index may
    // use several of them.
    for (const Before* b : changed) {
      const int rc = sqlite3_exec(h, ("REINDEX " + QuoteId(FieldCollationName(b->field->Def().id))).c_str(), nullptr,
                                  nullptr, nullptr);
      // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067,
      // and 2067 & 0xFF gives 19, SQLITE_CONSTRAINT.
      if ((rc & 0xFF) == SQLITE_CONSTRAINT)
        Refuse("in the new order two values of the unique index of the field '" + b->field->get_Name().ToUTF8() +
               "' are equal");
      if (rc != SQLITE_OK) ThrowSqlite(h, rc);
    }
    change.Done();
  } catch (...) {
    // The structure change rolls the catalogue and the indexes back as it ends; the cache
    // and the collators go back here.
    db->Locale().mRows = saved;
    // Putting a collation back is a replacement too, and SQLite refuses it while statements are
    // running.
    db->SchemaChanged();
    for (const Before* b : changed) {
      try {
        RegisterFieldCollation(db, b->field->Def().id, b->spec);
      } catch (const xException&) {
        // The collation was registered with this spec before; ICU opens it again.
      }
    }
    throw;
  }
}

// Walks up the parents and settles the locale and each attribute separately, the nearest setting
// winning. A field with one attribute of its own, under a table set to "de" in a database set to
// "fr", gets "de" with that attribute.
CollationSpec LocaleFace::Collation() const {
  CollationSpec spec;
  bool haveLocale = false;
  for (const LocaleFace* f = this; f; f = f->Parent()) {
    std::string v;
    if (!haveLocale && f->Own("locale", &v)) {
      spec.locale = v;
      haveLocale = true;
    }
    for (lint16 a = 0; a < kAttributeCount; ++a)
      if (!spec.attributes.count(a) && f->Own(AttributeKey(a), &v)) spec.attributes[a] = lint16(std::stoi(v));
  }
  // With no setting anywhere in the chain the field is ordered by code points; a single attribute
  // is enough to bring in ICU.
  spec.icu = haveLocale || !spec.attributes.empty();
  // "root" and "" open the same collator; one spelling keeps the comparison in Change from seeing
  // a difference where there is none.
  if (spec.locale == "root") spec.locale.clear();
  return spec;
}

smart_ptr<I_Localizable> LocaleFace::get_Parent() const {
  return smart_ptr<I_Localizable>(const_cast<LocaleFace*>(Parent()));
}

// A null parent means the system. The choice is stored as a "parent" setting, or as no setting
// when it is the structural parent.
void LocaleFace::put_Parent(smart_ptr<I_Localizable> parent, bool dropOwn) {
  const LocaleFace* target = parent ? dynamic_cast<const LocaleFace*>(parent.get()) : nullptr;
  const LocaleFace* structural = StructuralParent();
  std::string choice;  // "" the structural parent
  if (!parent) {
    if (structural) choice = "system";
  } else if (target == structural) {
  } else if (mField && target == &RequireDb()->Locale()) {
    choice = "database";
  } else {
    Refuse(mDatabase ? "a database takes its settings from the system only"
                     : "a parent is one of the object's ancestors: its table or its database");
  }
  Change([&] {
    if (dropOwn) {
      // The keys are collected first because PutOwn erases from the very map being walked.
      std::vector<std::string> keys;
      const Rows& rows = CacheDb()->Locale().mRows;
      auto mine = rows.find({Kind(), Id()});
      if (mine != rows.end())
        for (const auto& kv : mine->second) keys.push_back(kv.first);
      for (const std::string& k : keys) PutOwn(k, nullptr);
    }
    // Must follow the dropping above, which also removes an old "parent" setting and would take
    // the new one with it.
    PutOwn("parent", choice.empty() ? nullptr : &choice);
  });
}

// The returned pointer refers to mLocaleText and holds only until the next call on this face. The
// text is empty when no object in the chain sets a locale.
const char* LocaleFace::get_LocaleName() const {
  mLocaleText.clear();
  std::string v;
  for (const LocaleFace* f = this; f; f = f->Parent())
    if (f->Own("locale", &v)) {
      mLocaleText = v;
      break;
    }
  return mLocaleText.c_str();
}

void LocaleFace::PutLocale(const std::string& name) {
  // Called for its exception alone, so that a table or field of a closed database reports that
  // before the name is examined.
  CacheDb();
  std::string canonical;
  if (!name.empty()) {
    canonical = KnownLocale(name);
    if (canonical.empty()) Refuse("ICU knows no locale '" + name + "'");
  }
  // An empty name drops the object's own locale, and the inherited one applies again.
  Change([&] { PutOwn("locale", name.empty() ? nullptr : &canonical); });
}

lint16 LocaleFace::get_CollationAttribute(lint16 attribute) const {
  if (attribute < 0 || attribute >= kAttributeCount) Refuse("no collation attribute " + std::to_string(attribute));
  const CollationSpec spec = Collation();
  // Without ICU the order is by code points and attributes have no meaning, hence the default
  // marker.
  if (!spec.icu) return kCollDefault;
  auto it = spec.attributes.find(attribute);
  if (it != spec.attributes.end()) return it->second;
  // No object sets this attribute, so a temporary collator is asked for the value the locale
  // itself brings.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCollator, void (*)(UCollator*)> c(OpenCollator(spec, status), &ucol_close);
  if (!c) return kCollDefault;
  const UColAttributeValue v = ucol_getAttribute(c.get(), UColAttribute(attribute), &status);
  return U_SUCCESS(status) ? lint16(v) : lint16(kCollDefault);
}

void LocaleFace::put_CollationAttribute(lint16 attribute, lint16 value) {
  CacheDb();
  if (attribute < 0 || attribute >= kAttributeCount) Refuse("no collation attribute " + std::to_string(attribute));
  const std::string key = AttributeKey(attribute), text = std::to_string(value);
  if (value != kCollDefault) {
    // ICU decides which values an attribute takes.
    CollationSpec probe = Collation();
    // The value is tried on top of the effective collation by opening a collator with it, before
    // anything is stored.
    probe.attributes[attribute] = value;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = OpenCollator(probe, status);
    if (!c) Refuse("the collation attribute " + std::to_string(attribute) + " takes no value " + text);
    ucol_close(c);
  }
  Change([&] { PutOwn(key, value == kCollDefault ? nullptr : &text); });
}

String LocaleFace::get_IOEncoding() const {
  std::string v;
  for (const LocaleFace* f = this; f; f = f->Parent())
    if (f->Own("io", &v)) return String(v);
  return String(kSystemEncoding);
}

void LocaleFace::PutIOEncoding(const std::string& name) {
  CacheDb();
  const std::string canonical = ConverterName(name);
  if (!name.empty() && canonical.empty()) Refuse("ICU has no converter for '" + name + "'");
  Change([&] { PutOwn("io", name.empty() ? nullptr : &canonical); });
}

String LocaleFace::get_StorageEncoding() const {
  std::string v;
  for (const LocaleFace* f = this; f; f = f->Parent()) {
    if (f->Own("storage", &v)) return String(v);
    // An open database without a setting of its own answers with the encoding its file really has.
    // The default below is reached when the chain ends at a closed database or is cut off by
    // "system".
    if (f->mDatabase && f->mDatabase->get_IsOpen()) return String(FileEncoding(f->mDatabase));
  }
  return String(kSystemEncoding);
}

void LocaleFace::PutStorageEncoding(const std::string& name) {
  Database_Imp* db = CacheDb();
  const std::string form = StorageForm(name);
  if (!name.empty() && form.empty()) Refuse("a storage encoding is UTF-8 or UTF-16, not '" + name + "'");
  // SQLite cannot change the encoding of an existing file, so an open database accepts only the
  // one it has; a closed one may still choose.
  if (mDatabase && db->get_IsOpen() && !name.empty() && form != FileEncoding(db))
    Refuse("the file keeps its text in " + FileEncoding(db) + ", the encoding chosen when the database was made");
  Change([&] { PutOwn("storage", name.empty() ? nullptr : &form); });
}

bool LocaleFace::get_HasOwnSettings() const {
  const Rows& rows = CacheDb()->Locale().mRows;
  auto mine = rows.find({Kind(), Id()});
  if (mine == rows.end()) return false;
  // A "parent" entry only says where settings come from and does not count as one. The map may
  // also be present but empty, after PutOwn has erased its last key.
  for (const auto& kv : mine->second)
    if (kv.first != "parent") return true;
  return false;
}

bool LocaleFace::get_HasOwnCollationAttributes() const {
  for (lint16 a = 0; a < kAttributeCount; ++a)
    if (Own(AttributeKey(a), nullptr)) return true;
  return false;
}

// The number is not checked against a range: one ICU does not have finds no key and gives false,
// where get_CollationAttribute would throw.
bool LocaleFace::get_HasOwnCollationAttribute(lint16 attribute) const { return Own(AttributeKey(attribute), nullptr); }

bool LocaleFace::get_NeedSwap() const {
  const std::string storage = get_StorageEncoding().ToUTF8();
  // True only for UTF-16 in the other byte order: on a little-endian machine "UTF-16BE" needs
  // swapping, "UTF-16LE" and "UTF-8" do not.
  return storage.rfind("UTF-16", 0) == 0 && storage != NativeUtf16();
}

}  // namespace kernel
}  // namespace drel
