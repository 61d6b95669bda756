// A table made anew in one structure change (Table_Imp::RebuildTable), and the column rules
// of a field's settings that a rebuild puts in place (Table_Imp::StoreColumnRules).
#include <strings.h>

#include <cstring>

#include "ColumnRules.h"
#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

// SQLite's legacy renaming for the life of the object: a rename that neither rewrites nor
// checks the views and triggers that name the table.
class LegacyRename : public noncopyable {
 public:
  explicit LegacyRename(sqlite3* db) : mDb(db) { sqlite3_db_config(mDb, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 1, nullptr); }
  ~LegacyRename() { sqlite3_db_config(mDb, SQLITE_DBCONFIG_LEGACY_ALTER_TABLE, 0, nullptr); }

 private:
  sqlite3* mDb;
};

}  // namespace

void Table_Imp::RebuildTable(const std::function<std::string(const std::string&, const std::string&)>& rewrite) {
  Database_Imp* db = RequireDb();
  sqlite3* handle = db->Handle();
  StructureChange change(db);
  ResetStatements();
  // The table's statement, and its indexes and triggers, as SQLite keeps them.
  std::string create;
  std::vector<std::string> dependents;
  {
    Stmt s = db->Prepare(
        "SELECT type, sql FROM sqlite_schema WHERE tbl_name = ?1 AND sql IS NOT NULL AND "
        "(type IN ('index', 'trigger') OR (type = 'table' AND name = ?1)) ORDER BY type = 'trigger'");
    BindText(s.get(), 1, mName);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
      if (strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), "table") == 0) create = sql;
      else dependents.push_back(sql);
    }
    if (rc != SQLITE_DONE) ThrowSqlite(handle, rc);
  }
  if (create.empty()) throw xTableError(kErrTableNotFound, mName);
  const std::string rebuilt = "_lk_rebuild_" + std::to_string(mId);
  db->Exec(rewrite(create, rebuilt));
  // The stored columns are copied (the generated ones SQLite computes anew), and with them
  // the record numbers: a table numbered by its rowid without a column for it copies that.
  std::string columns;
  bool rowidColumn = false;
  {
    Stmt c = db->Prepare("SELECT name, hidden, pk, type FROM pragma_table_xinfo(?1)");
    BindText(c.get(), 1, mName);
    int keys = 0;
    bool integerKey = false;
    while (sqlite3_step(c.get()) == SQLITE_ROW) {
      if (sqlite3_column_int(c.get(), 2) > 0) {
        ++keys;
        integerKey = strcasecmp(reinterpret_cast<const char*>(sqlite3_column_text(c.get(), 3)), "INTEGER") == 0;
      }
      if (sqlite3_column_int(c.get(), 1) != 0) continue;
      columns += (columns.empty() ? "" : ", ") + QuoteId(String::FromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(c.get(), 0))));
    }
    rowidColumn = keys == 1 && integerKey;
  }
  const std::string list = rowidColumn ? columns : mRecID + (columns.empty() ? "" : ", " + columns);
  // The counter of an AUTOINCREMENT table, which a new table would start at its largest RecID.
  lint64 sequence = -1;
  {
    Stmt q = db->Prepare("SELECT 1 FROM sqlite_schema WHERE name = 'sqlite_sequence'");
    if (sqlite3_step(q.get()) == SQLITE_ROW) {
      Stmt n = db->Prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1");
      BindText(n.get(), 1, mName);
      if (sqlite3_step(n.get()) == SQLITE_ROW) sequence = sqlite3_column_int64(n.get(), 0);
    }
  }
  db->Exec("INSERT INTO " + QuoteId(rebuilt) + " (" + list + ") SELECT " + list + " FROM " + QuoteId(mName));
  db->Exec("DROP TABLE " + QuoteId(mName));
  {
    LegacyRename legacy(handle);
    db->Exec("ALTER TABLE " + QuoteId(rebuilt) + " RENAME TO " + QuoteId(mName));
  }
  if (sequence >= 0) {
    Stmt u = db->Prepare("UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    BindText(u.get(), 1, mName);
    sqlite3_bind_int64(u.get(), 2, sequence);
    Step(handle, u.get());
  }
  for (const std::string& sql : dependents) db->Exec(sql);
  db->SchemaChanged();
  change.Done();
}

const char* ZeroDefault(const FieldDef& d) {
  if ((d.flags & kFieldNullable) || d.type == kTypeObjectPtr) return nullptr;
  const ValueTypeInfo* info = FindValueType(d.type);
  switch (info ? info->kind : EValueKind::kEmpty) {
    case EValueKind::kText: return "''";
    case EValueKind::kBytes:
    case EValueKind::kEmpty: return nullptr;
    default: return "0";
  }
}

ColumnRules Table_Imp::RulesOf(const Field_Imp* field, const FieldDef& d) const {
  ColumnRules rules;
  if (!d.method.isEmpty()) return rules;  // SQLite computes the value; no write reaches it
  const char* zero = ZeroDefault(d);
  rules.notNull = zero != nullptr;
  if ((d.type == kTypeString || d.type == kTypeVarChar) && d.maxLength) rules.maxLength = d.maxLength;
  // A default value of the field's own is the column's DEFAULT; a column of a table made by
  // SQL keeps the DEFAULT it was declared with until the field is given one.
  const lint64 own = field ? field->Setting(kDefaultValueSetting, -1) : -1;
  if (own == 1 || (own == -1 && mRecID != "\"RecID\"")) rules.keepDefault = true;
  else if (zero) rules.defaultSql = zero;
  return rules;
}

void Table_Imp::StoreColumnRules(Field_Imp* field, const FieldDef& d, const std::string* newDefault) {
  Database_Imp* db = RequireDb();
  ColumnRules rules = RulesOf(field, d);
  if (newDefault && d.method.isEmpty()) {
    const char* zero = ZeroDefault(d);
    rules.keepDefault = false;
    rules.defaultSql = !newDefault->empty() ? *newDefault : zero ? zero : "";
  }
  const ColumnRules was = RulesOf(field, field->Def());
  if (!newDefault && rules.notNull == was.notNull && rules.maxLength == was.maxLength &&
      rules.keepDefault == was.keepDefault && rules.defaultSql == was.defaultSql)
    return;
  // Records that the new rules would refuse: the setting is refused, naming the field.
  const std::string table = QuoteId(mName), column = QuoteId(field->get_Name());
  auto count = [&](const std::string& where) {
    Stmt s = db->Prepare("SELECT count(*) FROM " + table + " WHERE " + where);
    Step(db->Handle(), s.get());
    return sqlite3_column_int64(s.get(), 0);
  };
  if (rules.notNull)
    if (lint64 n = count(column + " IS NULL"))
      throw xFieldError(kErrFieldRefused, d.name,
                        String::FromUTF8(std::to_string(n) + " record(s) hold NULL in it, so it cannot be made not nullable"));
  if (rules.maxLength)
    if (lint64 n = count("length(" + column + ") > " + std::to_string(rules.maxLength)))
      throw xFieldError(kErrFieldRefused, d.name,
                        String::FromUTF8(std::to_string(n) + " record(s) hold a value longer than " +
                                         std::to_string(rules.maxLength) + " in it"));
  StructureChange change(db);
  RebuildTable([&](const std::string& create, const std::string& rebuilt) {
    return WithColumnRules(create, rebuilt, field->get_Name(), rules);
  });
  change.Done();
}

}  // namespace kernel
}  // namespace drel
