// The localisation settings of the kernel's databases, tables and string fields
// (drel::I_Localizable, lkernel/Localizable.h) and the collations they give the fields.
//
// Every database, table and table field holds a LocaleFace: the object's I_Localizable,
// answered by its QueryInterface (1004) and counted with it. The settings of all objects of
// a database are rows of its catalogue table _lk_locale (kind, id, key, value), cached by
// the database's face; a closed database keeps its own in that cache only.
//
// A string or text field of a table has the SQLite collation "_lk_coll_<field id>", its
// effective collation (CollationSpec), registered on the database's connection when the
// database opens and whenever a change alters it. Everything requires the kernel lock.
#pragma once
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "lkernel/Localizable.h"

namespace drel {
namespace kernel {

class Database_Imp;
class Table_Imp;
class Field_Imp;

// An effective collation: code points, or an ICU collator of a locale with attributes.
struct CollationSpec {
  bool icu = false;
  std::string locale;                   // canonical; "" the root locale
  std::map<lint16, lint16> attributes;  // ICU attribute -> value
  bool operator==(const CollationSpec& o) const {
    return icu == o.icu && locale == o.locale && attributes == o.attributes;
  }
  bool operator!=(const CollationSpec& o) const { return !(*this == o); }
};

class LocaleFace final : public I_Localizable {
 public:
  explicit LocaleFace(Database_Imp* database);
  explicit LocaleFace(Table_Imp* table);
  // ofTable: the field belongs to a table (a cursor's fields are not localizable).
  LocaleFace(Field_Imp* field, bool ofTable);

  // Counted and asked as the object it belongs to.
  luint32 AddRef() override { return mOwner->AddRef(); }
  luint32 Release() override { return mOwner->Release(); }
  void* QueryInterface(luint32 iid) override { return mOwner->QueryInterface(iid); }

  smart_ptr<I_Localizable> get_Parent() const override;
  void put_Parent(smart_ptr<I_Localizable> parent, bool dropOwn) override;
  const char* get_LocaleName() const override;
  void put_LocaleName(const String& name) override { PutLocale(name.ToUTF8()); }
  void put_LocaleName(const char* name) override { PutLocale(name ? name : ""); }
  lint16 get_CollationAttribute(lint16 attribute) const override;
  void put_CollationAttribute(lint16 attribute, lint16 value) override;
  String get_IOEncoding() const override;
  void put_IOEncoding(const String& name) override { PutIOEncoding(name.ToUTF8()); }
  void put_IOEncoding(const char* name) override { PutIOEncoding(name ? name : ""); }
  String get_StorageEncoding() const override;
  void put_StorageEncoding(const String& name) override { PutStorageEncoding(name.ToUTF8()); }
  void put_StorageEncoding(const char* name) override { PutStorageEncoding(name ? name : ""); }
  bool get_HasOwnSettings() const override;
  bool get_HasOwnLocale() const override { return Own("locale", nullptr); }
  bool get_HasOwnCollationAttributes() const override;
  bool get_HasOwnCollationAttribute(lint16 attribute) const override;
  bool get_HasOwnStorageConverter() const override { return Own("storage", nullptr); }
  bool get_HasOwnIOConverter() const override { return Own("io", nullptr); }
  bool get_NeedSwap() const override;

  // Kernel side.
  // Whether the object answers I_Localizable (a string or text field of a table, any table
  // or database).
  bool IsLocalizable() const;
  // The object's effective collation.
  CollationSpec Collation() const;

 private:
  using Rows = std::map<std::pair<int, lint64>, std::map<std::string, std::string>>;
  friend void PrepareEncoding(Database_Imp* db);
  friend void LoadLocales(Database_Imp* db, bool created);
  friend void ForgetLocales(Database_Imp* db, int kind, lint64 id);
  friend void RegisterFieldCollation(Database_Imp* db, lint64 fieldId, const CollationSpec& spec);
  friend void EnsureFieldCollation(Database_Imp* db, const Field_Imp& field);

  // The database the settings live in; Require raises 0x59506 when it is not open (a
  // closed database's own face answers from its cache).
  Database_Imp* OpenDb() const;
  Database_Imp* RequireDb() const;
  Database_Imp* CacheDb() const;
  int Kind() const;
  lint64 Id() const;
  String Name() const;
  // The face settings come from when the object has none (null: the system).
  const LocaleFace* Parent() const;
  const LocaleFace* StructuralParent() const;
  bool Own(const std::string& key, std::string* value) const;
  // Sets (value non-null) or drops the object's own setting, in the catalogue and cache.
  void PutOwn(const std::string& key, const std::string* value);
  // Runs edit as one change of the settings: the privilege checked, the collations of the
  // fields it alters registered anew and their indexes rebuilt, in one savepoint; a failure
  // leaves the catalogue, the cache and the collations as they were.
  template <class Edit>
  void Change(Edit edit);
  void PutLocale(const std::string& name);
  void PutIOEncoding(const std::string& name);
  void PutStorageEncoding(const std::string& name);
  [[noreturn]] void Refuse(const std::string& why) const;

  I_Unknown* mOwner;
  Database_Imp* mDatabase = nullptr;
  Table_Imp* mTable = nullptr;
  Field_Imp* mField = nullptr;
  bool mOfTable = true;
  Rows mRows;                       // the database's face: every object's own settings
  std::set<lint64> mRegistered;     // the database's face: fields whose collation is registered
  mutable std::string mLocaleText;  // get_LocaleName's text
};

// "_lk_coll_<field id>".
std::string FieldCollationName(lint64 fieldId);
// Registers spec under name on db (replacing what was there).
void RegisterCollation(sqlite3* db, const std::string& name, const CollationSpec& spec);
// Registers the field's collation (of spec, else its effective one) on its open database,
// or (Ensure) only when it has not been registered since the database opened.
void RegisterFieldCollation(Database_Imp* db, lint64 fieldId, const CollationSpec& spec);
void EnsureFieldCollation(Database_Imp* db, const Field_Imp& field);
// Whether a field of this type has the collation of its own.
bool IsLocalizableType(luint32 type);
// At open, after the catalogue: the settings table (made when missing), the cache read (or,
// for a new database, the settings given while it was closed written), every string field's
// collation registered, and on the system database lower() and upper() with ICU's case
// mapping. Before the catalogue of a new database (created): its file's text encoding.
void PrepareEncoding(Database_Imp* db);
void LoadLocales(Database_Imp* db, bool created);
// Registers on another connection (a copy of db's file) every collation db's schema names:
// its string fields' and its index styles'.
void RegisterCollationsOn(Database_Imp* db, sqlite3* other);
// The rows of an object that goes (kind 1 a table with its fields, 2 a field).
void ForgetLocales(Database_Imp* db, int kind, lint64 id);

}  // namespace kernel
}  // namespace drel
