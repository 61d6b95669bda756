// Dump, LoadDump and Diagnose of databases and tables.
//
// The dump is this kernel's own text format, one item a line, fields separated by tabs,
// every name and text as hexadecimal UTF-8 so that no content can break the format:
//   LKDUMP 1
//   SETTING <key> <integer>
//   TABLE <name> [<id> <storage> <kind> <statement>]
//   FIELD <name> <type> <flags> <max length> <method> <target table> <on delete> <link name>
//         [<id>]
//   RECORD <RecID> <cell>...        (cells: N null, I<integer>, R<real>, T<hex text>, B<hex bytes>)
//   SQLTABLE <name> <statement>     (a table made by SQL that is no kernel table: WITHOUT
//                                   ROWID, or every name of its rowid taken by a column)
//   ROWS <table> <columns>          (the rows below are those of that table, by the columns
//                                   named, each hexadecimal, joined by commas: a SQLTABLE's,
//                                   or one of the kernel's catalogue tables kCarriedCatalogue)
//   ROW <cell>...
//   SEQUENCE <table> <integer>      (the AUTOINCREMENT counter of a table, sqlite_sequence)
//   SQL <type> <name> <statement>   (an index, view or trigger made by SQL)
//   TRIGGER <statement>             (the kernel trigger statement as it was given)
//   LINK <name> <kind> <table 1> <table 2> <keys 1> <keys 2> <left type> <right type>
//        <on delete> <on update> <owner> <storage>
//                                   (a link that is no object pointer; keys: the key fields'
//                                   names, each hexadecimal, joined by commas; storage 0
//                                   for a link whose storage was thrown out)
//   PAIR <RecID 1> <RecID 2>        (a pair of the link of records above)
//   END
// A database's dump is whole: its TABLE lines carry the table's catalogue id, storage, kind
// and its CREATE TABLE statement as SQLite keeps it (so every column keeps its type and
// constraints), its FIELD lines the field's id, and the SQL objects and counters follow; a
// load makes the tables from their statements, under the confinement of client text, with
// the catalogue rows of the dump, then the kernel's own indexes and triggers anew. A table's
// dump, and a database dump of the older form (TABLE and FIELD lines without the bracketed
// cells, none of the lines between them and TRIGGER), carry the kernel's structure only, which a
// load makes through the kernel's own calls.
// Loading reads and checks the whole file before it changes anything. Records keep their
// RecIDs when a whole database is loaded, so object pointers stay right.
#include <sys/mman.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "ColumnRules.h"
#include "Confinement.h"
#include "Internal.h"
#include "Localization.h"
#include "LShared/File.h"
#include "SqlDialect.h"

namespace drel {
namespace kernel {

namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2 + 1);
  out += '-';  // keeps an empty text a non-empty field
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& s) {
  if (s.empty() || s[0] != '-' || (s.size() - 1) % 2) throw xDBError(kErrFileNotOpened, String("dump: bad text"));
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw xDBError(kErrFileNotOpened, String("dump: bad text"));
  };
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); i += 2) out += char(v(s[i]) * 16 + v(s[i + 1]));
  return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t t = line.find('\t', at);
    out.push_back(line.substr(at, t == std::string::npos ? std::string::npos : t - at));
    if (t == std::string::npos) break;
    at = t + 1;
  }
  return out;
}

lint64 ToInt(const std::string& s) {
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end) throw xDBError(kErrFileNotOpened, String("dump: bad number"));
  return v;
}

// One value of a dumped record as SQLite gives it, with its own bytes.
struct DumpCell {
  int kind = SQLITE_NULL;
  lint64 i = 0;
  double d = 0;
  std::string s;  // UTF-8 text or BLOB bytes
};

// A value's dump form: its kind's letter and the value (text and BLOB bytes in hex).
std::string EncodeCell(int kind, lint64 i, double d, std::string_view bytes) {
  char buf[40];
  switch (kind) {
    case SQLITE_INTEGER: return "I" + std::to_string(i);
    case SQLITE_FLOAT: std::snprintf(buf, sizeof buf, "R%.17g", d); return buf;
    case SQLITE_TEXT: return "T" + Hex(bytes);
    case SQLITE_BLOB: return "B" + Hex(bytes);
    default: return "N";
  }
}
// A tab and the dump form of column col of the statement's row (EncodeCell's bytes), appended
// to line.
void AppendCell(std::string& line, sqlite3_stmt* stmt, int col) {
  static const char* const kDigits = "0123456789abcdef";
  const int kind = sqlite3_column_type(stmt, col);
  switch (kind) {
    case SQLITE_INTEGER: {
      char buf[24];
      const std::to_chars_result end = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(stmt, col));
      line += "\tI";
      line.append(buf, end.ptr);
      return;
    }
    case SQLITE_FLOAT: {
      char buf[40];
      const int length = std::snprintf(buf, sizeof buf, "\tR%.17g", sqlite3_column_double(stmt, col));
      line.append(buf, size_t(length));
      return;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const unsigned char* bytes = kind == SQLITE_TEXT ? sqlite3_column_text(stmt, col)
                                                       : static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      const size_t size = bytes ? size_t(sqlite3_column_bytes(stmt, col)) : 0;
      const size_t at = line.size();
      line.resize(at + 3 + 2 * size);
      char* to = &line[at];
      *to++ = '\t';
      *to++ = kind == SQLITE_TEXT ? 'T' : 'B';
      *to++ = '-';  // as Hex: an empty text is a non-empty field
      for (size_t i = 0; i < size; ++i) {
        *to++ = kDigits[bytes[i] >> 4];
        *to++ = kDigits[bytes[i] & 15];
      }
      return;
    }
    default:
      line += "\tN";
      return;
  }
}

void DecodeCell(const std::string& s, DumpCell& c) {
  c.s.clear();
  if (s == "N") c.kind = SQLITE_NULL;
  else if (!s.empty() && s[0] == 'I') c.kind = SQLITE_INTEGER, c.i = ToInt(s.substr(1));
  else if (!s.empty() && s[0] == 'R') c.kind = SQLITE_FLOAT, c.d = std::strtod(s.c_str() + 1, nullptr);
  else if (!s.empty() && s[0] == 'T') c.kind = SQLITE_TEXT, c.s = Unhex(s.substr(1));
  else if (!s.empty() && s[0] == 'B') c.kind = SQLITE_BLOB, c.s = Unhex(s.substr(1));
  else throw xDBError(kErrFileNotOpened, String("dump: bad value"));
}

void BindCell(sqlite3_stmt* s, int i, const DumpCell& c) {
  switch (c.kind) {
    case SQLITE_INTEGER: sqlite3_bind_int64(s, i, c.i); break;
    case SQLITE_FLOAT: sqlite3_bind_double(s, i, c.d); break;
    case SQLITE_TEXT: sqlite3_bind_text(s, i, c.s.data(), int(c.s.size()), SQLITE_TRANSIENT); break;
    case SQLITE_BLOB: sqlite3_bind_blob(s, i, c.s.data(), int(c.s.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_null(s, i); break;
  }
}

struct DumpField {
  FieldDef def;        // def.id: the field's id in the dumped database (whole dumps), else 0
  std::string target;  // target table name (UTF-8)
};
struct DumpTable {
  std::string name;
  std::vector<DumpField> fields;
  std::vector<std::vector<DumpCell>> records;  // cell 0: RecID
  // A whole dump's: the catalogue's id, storage and kind of the table, its CREATE statement.
  lint64 id = 0;
  lint64 storage = 0, kind = 0;
  std::string statement;
};
// The rows of a ROWS line: a table's, by the columns named.
struct DumpRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<DumpCell>> rows;
};
// A schema object made by SQL: a SQLTABLE line ("table") or a SQL line.
struct DumpObject {
  std::string type, name, statement;
};
struct DumpLink {
  std::vector<std::string> cells;  // the LINK line's, from the name on
  std::vector<std::pair<luint32, luint32>> pairs;
};
struct DumpData {
  bool whole = false;  // a database's dump of the whole form (the header's comment)
  std::vector<std::pair<std::string, lint64>> settings;
  std::vector<DumpTable> tables;
  std::vector<std::string> triggers;
  std::vector<DumpLink> links;
  std::vector<DumpObject> sqlTables, sqlObjects;
  std::vector<DumpRows> rows;
  std::vector<std::pair<std::string, lint64>> sequences;
};

// The kernel's catalogue tables whose rows a whole dump carries as they are (ROWS): index
// styles, field settings and localisation, all keyed by ids the load keeps. The others are
// the dump's own lines (settings, tables, fields, kernel triggers, links).
const char* const kCarriedCatalogue[] = {"_lk_index_styles", "_lk_field_settings", "_lk_locale"};
// The field setting that a load makes anew (the word index it stands for is built from the
// records), rather than copies.
const char* const kWordsSetting = "index_by_words";

bool StartsWithNoCase(const std::string& s, const char* prefix) { return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0; }
bool IsKernelOrSqliteName(const std::string& name) {
  return StartsWithNoCase(name, "_lk_") || StartsWithNoCase(name, "sqlite_");
}

std::string JoinHex(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + Hex(n);
  return out;
}

const size_t kLinkCells = 12;

std::string KeyNames(const std::vector<Field_Imp*>& keys) {
  std::vector<std::string> names;
  for (Field_Imp* f : keys) names.push_back(f->get_Name().ToUTF8());
  return JoinHex(names);
}

std::vector<std::string> SplitKeys(const std::string& cell) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < cell.size()) {
    size_t comma = cell.find(',', at);
    if (comma == std::string::npos) comma = cell.size();
    out.push_back(Unhex(cell.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// withPairs false leaves out the pairs of a link of records (they name records).
void WriteLink(std::ostream& out, CatalogLink_Imp* l, bool withPairs) {
  const LinkDef& d = l->Def();
  if (!l->Left() || !l->Right()) return;  // a link whose table is gone has nothing to load
  smart_ptr<I_LinkOnValues> keys = QueryInterfaceCast<I_LinkOnValues>(static_cast<I_Link*>(l));
  std::vector<Field_Imp*> k1, k2;
  for (luint16 i = 1; keys && i <= keys->get_FieldCount(); ++i) {
    Field_Imp* a = dynamic_cast<Field_Imp*>(keys->get_PrimaryKeyField(i).get());
    Field_Imp* b = dynamic_cast<Field_Imp*>(keys->get_SecondKeyField(i).get());
    if (!a || !b) return;
    k1.push_back(a);
    k2.push_back(b);
  }
  smart_ptr<I_Table> owner = l->get_Owner();
  out << "LINK\t" << Hex(d.name.ToUTF8()) << "\t" << d.kind << "\t" << Hex(l->Left()->get_Name().ToUTF8()) << "\t"
      << Hex(l->Right()->get_Name().ToUTF8()) << "\t" << KeyNames(k1) << "\t" << KeyNames(k2) << "\t" << d.leftType
      << "\t" << d.rightType << "\t" << d.onDelete << "\t" << d.onUpdate << "\t"
      << Hex(owner ? owner->get_Name().ToUTF8() : "") << "\t" << (l->get_Exists() ? 1 : 0) << "\n";
  if (withPairs && d.kind == I_Link::kBinary && l->get_Exists())
    for (const auto& p : l->AllPairs()) out << "PAIR\t" << p.first << "\t" << p.second << "\n";
}

// Makes a dumped link in db, with its pairs.
void LoadLink(Database_Imp* db, const DumpLink& dl) {
  const std::vector<std::string>& c = dl.cells;
  smart_ptr<PropertyContainer> props(new PropertyContainer());
  auto text = [&](const char* name, const std::string& value) {
    props->Add(smart_ptr<I_Property>(new StringProperty(String(name), String::FromUTF8(value))).get());
  };
  auto number = [&](const char* name, const std::string& value) {
    props->Add(smart_ptr<I_Property>(new ULongProperty(String(name), luint32(ToInt(value)))).get());
  };
  text("Table1", Unhex(c[2]));
  text("Table2", Unhex(c[3]));
  for (const std::string& k : SplitKeys(c[4])) text("Key1", k);
  for (const std::string& k : SplitKeys(c[5])) text("Key2", k);
  number("LeftType", c[6]);
  number("RightType", c[7]);
  number("OnDelete", c[8]);
  number("OnUpdate", c[9]);
  smart_ptr<I_Link> link = db->CreateLink(String::FromUTF8(Unhex(c[0])), lint16(ToInt(c[1])),
                                          smart_ptr<I_PropertyContainer>(props.get()), false, false);
  if (smart_ptr<I_Table> owner = db->get_Table(String::FromUTF8(Unhex(c[10])))) link->put_Owner(owner);
  for (const auto& p : dl.pairs) {
    const luint32 pair[2] = {p.first, p.second};
    link->LinkRecords(pair, 2);
  }
  if (ToInt(c[11]) == 0) link->ThrowOut();
}

// The fields a table's dump carries: a RecID INTEGER PRIMARY KEY that a client's statement
// declared is a field that holds the record number, which a table's dump carries as the
// record number only (a load makes the kernel's own RecID column). A database's whole dump
// carries every field (a load leaves such a field's column to the record number).
std::vector<Field_Imp*> DumpedFields(Database_Imp* db, Table_Imp* t, bool whole) {
  bool declaresRecID = false;
  if (!whole) db->RecIDColumnOf(t->get_Name().ToUTF8(), &declaresRecID);
  std::vector<Field_Imp*> fields;
  for (auto& f : t->Fields())
    if (!(declaresRecID && f->get_Name().EqualsNoCase(String("RecID")))) fields.push_back(f.get());
  return fields;
}

// The text of column 0 of a one-row statement with one bound text, "" for none.
std::string TextOf(Database_Imp* db, const char* sql, const std::string& bound) {
  Stmt s = db->Prepare(sql);
  sqlite3_bind_text(s.get(), 1, bound.c_str(), int(bound.size()), SQLITE_TRANSIENT);
  const unsigned char* text = sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_text(s.get(), 0) : nullptr;
  return text ? reinterpret_cast<const char*>(text) : std::string();
}

// The TABLE line and the FIELD lines of a table; whole adds the catalogue's cells (the
// header's comment).
void WriteTableHead(std::ostream& out, Database_Imp* db, Table_Imp* t, const std::vector<Field_Imp*>& fields,
                    bool whole) {
  const std::string name = t->get_Name().ToUTF8();
  out << "TABLE\t" << Hex(name);
  if (whole) {
    Stmt s = db->Prepare("SELECT storage, kind FROM _lk_tables WHERE id = ?");
    sqlite3_bind_int64(s.get(), 1, t->Id());
    const bool found = sqlite3_step(s.get()) == SQLITE_ROW;
    out << "\t" << t->Id() << "\t" << (found ? sqlite3_column_int64(s.get(), 0) : 0) << "\t"
        << (found ? sqlite3_column_int64(s.get(), 1) : 0) << "\t"
        << Hex(TextOf(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", name));
  }
  out << "\n";
  for (Field_Imp* f : fields) {
    const FieldDef& d = f->Def();
    Table_Imp* target = d.targetTableId ? db->FindTableById(d.targetTableId) : nullptr;
    out << "FIELD\t" << Hex(d.name.ToUTF8()) << "\t" << d.type << "\t" << d.flags << "\t" << d.maxLength << "\t"
        << Hex(d.method.ToUTF8()) << "\t" << Hex(target ? target->get_Name().ToUTF8() : "") << "\t" << d.onDelete
        << "\t" << Hex(d.linkName.ToUTF8());
    if (whole) out << "\t" << d.id;
    out << "\n";
  }
}

// The statement that reads a table's records for its dump: the record number, then each
// dumped field. A table made by SQL may hold rows outside the RecIDs, which the kernel's
// tables of a table's load cannot take; a whole dump carries them, its load making the table
// as it was.
std::string RecordsStatement(Table_Imp* t, const std::vector<Field_Imp*>& fields, bool whole) {
  std::string cols = t->RecIDColumn();
  for (Field_Imp* f : fields) cols += ", " + QuoteId(f->get_Name());
  return "SELECT " + cols + " FROM " + QuoteId(t->get_Name()) + (whole ? "" : " WHERE " + t->NumberedRecords()) +
         " ORDER BY " + t->RecIDColumn();
}

// The lines (RECORD or ROW, by prefix) of the rows stmt gives. The lines are put together
// in a buffer of their own, straight from SQLite's values (the bytes EncodeCell gives): a
// table's records are most of a dump.
void WriteRecords(std::ostream& out, sqlite3_stmt* stmt, const char* prefix = "RECORD") {
  const int n = sqlite3_column_count(stmt);
  std::string lines;
  const size_t kFlushAt = 1 << 16;
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    lines += prefix;
    for (int i = 0; i < n; ++i) AppendCell(lines, stmt, i);
    lines += '\n';
    if (lines.size() >= kFlushAt) {
      out.write(lines.data(), std::streamsize(lines.size()));
      lines.clear();
    }
  }
  out.write(lines.data(), std::streamsize(lines.size()));
  if (step != SQLITE_DONE) ThrowSqlite(sqlite3_db_handle(stmt), step);
}

// withRecords false writes the table's structure only.
void WriteTable(std::ostream& out, Database_Imp* db, Table_Imp* t, bool withRecords, bool whole) {
  const std::vector<Field_Imp*> fields = DumpedFields(db, t, whole);
  WriteTableHead(out, db, t, fields, whole);
  if (!withRecords) return;
  Stmt s = db->Prepare(RecordsStatement(t, fields, whole));
  WriteRecords(out, s.get());
}

// What a whole dump carries of the schema besides the kernel's tables, in the order SQLite
// keeps it: the tables made by SQL that are no kernel tables, and the indexes, views and
// triggers made by SQL. The kernel's own objects (named _lk_..., and the SQLite triggers of
// its kernel triggers, which TRIGGER lines make anew) and SQLite's are left out. A virtual
// table made by SQL is refused: its rows live in its module's shadow tables, which a load
// could only write around the confinement.
struct CarriedSchema {
  std::vector<DumpObject> tables, objects;
};
CarriedSchema SchemaToCarry(Database_Imp* db) {
  CarriedSchema carried;
  Stmt s = db->Prepare(
      "SELECT m.type, m.name, m.sql, coalesce((SELECT l.type FROM pragma_table_list AS l WHERE l.schema = 'main' "
      "AND l.name = m.name), '') FROM sqlite_master AS m WHERE m.sql IS NOT NULL AND NOT (m.type = 'trigger' AND "
      "EXISTS (SELECT 1 FROM _lk_triggers AS k WHERE m.name = k.name COLLATE NOCASE OR m.name GLOB k.name || "
      "'__[0-9]*')) ORDER BY m.rowid");
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), col))); };
    DumpObject o{text(0), text(1), text(2)};
    const std::string listed = text(3);
    if (IsKernelOrSqliteName(o.name) || listed == "shadow") continue;
    if (o.type == "table") {
      if (listed == "virtual")
        throw xFeatureError(kErrFeature, String::FromUTF8("a dump of the virtual table '" + o.name +
                                                          "' (CloneDB to a file copies it)"));
      if (!db->FindTable(String::FromUTF8(o.name))) carried.tables.push_back(o);
    } else if (o.type == "index" || o.type == "view" || o.type == "trigger") {
      carried.objects.push_back(o);
    }
  }
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  return carried;
}

// The columns a table's rows are dumped by: every column but the generated ones.
std::vector<std::string> StoredColumns(Database_Imp* db, const std::string& table) {
  std::vector<std::string> cols;
  Stmt s = db->Prepare("SELECT name FROM pragma_table_xinfo(?) WHERE hidden IN (0, 1)");
  sqlite3_bind_text(s.get(), 1, table.c_str(), int(table.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(s.get()) == SQLITE_ROW) cols.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return cols;
}

// The ROWS line of a table and the statement that reads its rows for the ROW lines.
std::string RowsHead(const std::vector<std::string>& cols, const std::string& table) {
  return "ROWS\t" + Hex(table) + "\t" + JoinHex(cols) + "\n";
}
std::string RowsStatement(const std::vector<std::string>& cols, const std::string& table) {
  std::string list;
  for (const std::string& c : cols) list += (list.empty() ? "" : ", ") + QuoteId(String::FromUTF8(c));
  return "SELECT " + list + " FROM " + QuoteId(String::FromUTF8(table));
}

// The SQLTABLE line of a table made by SQL, with its ROWS line when withRecords.
std::string SqlTableHead(Database_Imp* db, const DumpObject& t, bool withRecords, std::string* records) {
  std::string head = "SQLTABLE\t" + Hex(t.name) + "\t" + Hex(t.statement) + "\n";
  if (!withRecords) return head;
  const std::vector<std::string> cols = StoredColumns(db, t.name);
  *records = RowsStatement(cols, t.name);
  return head + RowsHead(cols, t.name);
}

void WriteFile(const String& path, const std::string& text) {
  std::ofstream f(path.ToUTF8(), std::ios::binary | std::ios::trunc);
  f << text;
  f.flush();
  if (!f) throw xOSFileError(kErrFileNotOpened, ExtractNameFromFullPath(path));
}

DumpData ReadDump(const String& path) {
  std::ifstream f(path.ToUTF8(), std::ios::binary);
  const String shown = ExtractNameFromFullPath(path);
  if (!f) throw xDBError(kErrFileMissing, shown);
  DumpData d;
  std::string line;
  if (!std::getline(f, line) || line != "LKDUMP\t1") throw xDBError(kErrFileNotOpened, shown, String("not a dump"));
  bool ended = false;
  DumpRows* rows = nullptr;  // the ROWS whose ROW lines follow
  while (std::getline(f, line)) {
    std::vector<std::string> p = SplitTabs(line);
    const std::string& k = p[0];
    if (k == "END") {
      ended = true;
      break;
    } else if (k == "SETTING" && p.size() == 3) {
      d.settings.push_back({p[1], ToInt(p[2])});
    } else if (k == "TABLE" && (p.size() == 2 || p.size() == 6)) {
      d.tables.emplace_back();
      d.tables.back().name = Unhex(p[1]);
      if (p.size() == 6) {
        DumpTable& t = d.tables.back();
        t.id = ToInt(p[2]);
        t.storage = ToInt(p[3]);
        t.kind = ToInt(p[4]);
        t.statement = Unhex(p[5]);
        if (t.id <= 0 || t.statement.empty()) throw xDBError(kErrFileNotOpened, shown, String("dump: table"));
        d.whole = true;
      }
      rows = nullptr;
    } else if (k == "FIELD" && (p.size() == 9 || p.size() == 10) && !d.tables.empty() &&
               (p.size() == 10) == !d.tables.back().statement.empty()) {
      DumpField df;
      df.def.name = String::FromUTF8(Unhex(p[1]));
      df.def.type = luint32(ToInt(p[2]));
      df.def.flags = luint16(ToInt(p[3]));
      df.def.maxLength = luint32(ToInt(p[4]));
      df.def.method = String::FromUTF8(Unhex(p[5]));
      df.target = Unhex(p[6]);
      df.def.onDelete = lint16(ToInt(p[7]));
      df.def.linkName = String::FromUTF8(Unhex(p[8]));
      if (p.size() == 10 && (df.def.id = ToInt(p[9])) <= 0) throw xDBError(kErrFileNotOpened, shown, String("dump: field"));
      if (!FindValueType(df.def.type)) throw xDBError(kErrFileNotOpened, shown, String("dump: field type"));
      d.tables.back().fields.push_back(df);
    } else if (k == "RECORD" && !d.tables.empty() && p.size() == d.tables.back().fields.size() + 2) {
      std::vector<DumpCell> cells(p.size() - 1);
      for (size_t i = 1; i < p.size(); ++i) DecodeCell(p[i], cells[i - 1]);
      if (cells[0].kind != SQLITE_INTEGER) throw xDBError(kErrFileNotOpened, shown, String("dump: RecID"));
      d.tables.back().records.push_back(std::move(cells));
    } else if (k == "LINK" && p.size() == kLinkCells + 1) {
      d.links.push_back(DumpLink{std::vector<std::string>(p.begin() + 1, p.end()), {}});
      for (size_t i : {2u, 3u, 10u}) Unhex(d.links.back().cells[i]);
      for (size_t i : {1u, 6u, 7u, 8u, 9u, 11u}) ToInt(d.links.back().cells[i]);
    } else if (k == "PAIR" && p.size() == 3 && !d.links.empty()) {
      d.links.back().pairs.push_back({luint32(ToInt(p[1])), luint32(ToInt(p[2]))});
    } else if (k == "SQLTABLE" && p.size() == 3) {
      d.sqlTables.push_back(DumpObject{"table", Unhex(p[1]), Unhex(p[2])});
      d.whole = true;
      rows = nullptr;
    } else if (k == "ROWS" && p.size() == 3) {
      d.rows.push_back(DumpRows{Unhex(p[1]), SplitKeys(p[2]), {}});
      if (d.rows.back().columns.empty()) throw xDBError(kErrFileNotOpened, shown, String("dump: rows"));
      rows = &d.rows.back();
      d.whole = true;
    } else if (k == "ROW" && rows && p.size() == rows->columns.size() + 1) {
      std::vector<DumpCell> cells(p.size() - 1);
      for (size_t i = 1; i < p.size(); ++i) DecodeCell(p[i], cells[i - 1]);
      rows->rows.push_back(std::move(cells));
    } else if (k == "SEQUENCE" && p.size() == 3) {
      d.sequences.push_back({Unhex(p[1]), ToInt(p[2])});
      d.whole = true;
    } else if (k == "SQL" && p.size() == 4 && (p[1] == "index" || p[1] == "view" || p[1] == "trigger")) {
      d.sqlObjects.push_back(DumpObject{p[1], Unhex(p[2]), Unhex(p[3])});
      d.whole = true;
    } else if (k == "TRIGGER" && p.size() == 2) {
      d.triggers.push_back(Unhex(p[1]));
      if (dialect::Recognize(d.triggers.back()) != dialect::Kind::kKernelTrigger)
        throw xDBError(kErrFileNotOpened, shown, String("dump: trigger"));
    } else {
      throw xDBError(kErrFileNotOpened, shown, String("dump: bad line"));
    }
  }
  if (!ended) throw xDBError(kErrFileNotOpened, shown, String("dump: cut short"));
  // A whole dump's tables all carry their statements.
  for (const DumpTable& t : d.tables)
    if (d.whole && t.statement.empty()) throw xDBError(kErrFileNotOpened, shown, String("dump: table"));
  return d;
}

// Inserts the records of a dumped table; keepRecIDs puts them under their old RecIDs.
void InsertRecords(Database_Imp* db, Table_Imp* t, const DumpTable& dt, bool keepRecIDs) {
  std::string cols, marks;
  std::vector<int> map;  // dump column of each insert parameter
  if (keepRecIDs) {
    cols = t->RecIDColumn();
    marks = "?";
    map.push_back(0);
  }
  // A RecID column of the table's own statement is its record number, never given twice.
  bool declaresRecID = false;
  db->RecIDColumnOf(t->get_Name().ToUTF8(), &declaresRecID);
  for (size_t i = 0; i < dt.fields.size(); ++i) {
    Field_Imp* f = t->FindField(dt.fields[i].def.name);
    if (declaresRecID && f && f->get_Name().EqualsNoCase(String("RecID"))) continue;
    if (!f || f->get_IsMethod()) continue;  // a method field's value is computed
    cols += (cols.empty() ? "" : ", ") + QuoteId(f->get_Name());
    marks += marks.empty() ? "?" : ", ?";
    map.push_back(int(i + 1));
  }
  db->BeginWrite();
  Stmt s = db->Prepare("INSERT INTO " + QuoteId(t->get_Name()) +
                       (cols.empty() ? std::string(" DEFAULT VALUES") : " (" + cols + ") VALUES (" + marks + ")"));
  for (const auto& r : dt.records) {
    sqlite3_reset(s.get());
    for (size_t i = 0; i < map.size(); ++i) BindCell(s.get(), int(i + 1), r[size_t(map[i])]);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  }
}

}  // namespace

void Database_Imp::WriteDumpHead(std::ostream& out) {
  out << "LKDUMP\t1\n";
  for (auto& kv : mSettings)
    if (kv.first != "format" && kv.first != "storage") out << "SETTING\t" << kv.first << "\t" << kv.second << "\n";
}

namespace {

// A whole dump's lines after its tables': the AUTOINCREMENT counters, the carried catalogue
// rows, the SQL objects, the kernel triggers, the links (their pairs withRecords), the end.
void WriteDumpTail(std::ostream& out, Database_Imp* db, bool withRecords, const CarriedSchema& carried) {
  if (!TextOf(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", "sqlite_sequence").empty()) {
    Stmt s = db->Prepare("SELECT name, seq FROM sqlite_sequence WHERE typeof(name) = 'text' ORDER BY rowid");
    while (sqlite3_step(s.get()) == SQLITE_ROW)
      out << "SEQUENCE\t" << Hex(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))) << "\t"
          << sqlite3_column_int64(s.get(), 1) << "\n";
  }
  for (const char* table : kCarriedCatalogue) {
    const std::vector<std::string> cols = StoredColumns(db, table);
    if (cols.empty()) continue;
    out << RowsHead(cols, table);
    Stmt s = db->Prepare(RowsStatement(cols, table));
    WriteRecords(out, s.get(), "ROW");
  }
  for (const DumpObject& o : carried.objects)
    out << "SQL\t" << o.type << "\t" << Hex(o.name) << "\t" << Hex(o.statement) << "\n";
  Stmt s = db->Prepare("SELECT statement FROM _lk_triggers ORDER BY rowid");
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    out << "TRIGGER\t" << Hex(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))) << "\n";
  for (auto& l : db->CatalogLinks()) WriteLink(out, l.get(), withRecords);
  out << "END\n";
}

}  // namespace

std::string Database_Imp::DumpText(bool withRecords) {
  Handle();
  RequireRight(this, kPrivRead);
  // What the dump cannot carry is refused before anything is written.
  const CarriedSchema carried = SchemaToCarry(this);
  std::ostringstream out;
  WriteDumpHead(out);
  for (auto& t : mTables) WriteTable(out, this, t.get(), withRecords, true);
  for (const DumpObject& t : carried.tables) {
    std::string records;
    out << SqlTableHead(this, t, withRecords, &records);
    if (!withRecords) continue;
    Stmt s = Prepare(records);
    WriteRecords(out, s.get(), "ROW");
  }
  WriteDumpTail(out, this, withRecords, carried);
  return out.str();
}

void Database_Imp::DumpToPath(const String& path, luint8, lint16, bool, lint16, const char*) {
  // A dump carries every record.
  WriteFile(path, DumpText(true));
}

namespace {

// The largest database whose pages a dump copies aside; a larger one is dumped with the
// kernel lock held, as Dump does.
const luint64 kDumpAsideBytes = luint64(64) << 20;

// A whole database's dump made ready under the kernel lock: its lines but the records', each
// table's records statement, and the database's pages copied into memory of its own, on a
// connection that nothing else knows (or, for a database that could not be copied so, the
// whole text).
class DumpAside_Imp final : public DumpAside {
 public:
  ~DumpAside_Imp() override {
    if (mCopy) sqlite3_close(mCopy);
  }
  void WriteFile(const String& path) override {
    if (!mCopy) {
      kernel::WriteFile(path, mWhole);
      return;
    }
    std::ofstream f(path.ToUTF8(), std::ios::binary | std::ios::trunc);
    f << mHead;
    for (const Table& t : mTables) {
      f << t.head;
      sqlite3_stmt* stmt = nullptr;
      const int rc = sqlite3_prepare_v2(mCopy, t.records.c_str(), -1, &stmt, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        ThrowSqlite(mCopy, rc);
      }
      try {
        WriteRecords(f, stmt, t.prefix);
      } catch (...) {
        sqlite3_finalize(stmt);
        throw;
      }
      sqlite3_finalize(stmt);
    }
    f << mTail;
    f.flush();
    if (!f) throw xOSFileError(kErrFileNotOpened, ExtractNameFromFullPath(path));
  }

  struct Table {
    std::string head, records;
    const char* prefix;  // of the lines of its records: RECORD, or ROW
  };
  std::string mHead, mTail, mWhole;
  std::vector<Table> mTables;
  sqlite3* mCopy = nullptr;
};

// The database's pages, copied into a new in-memory database; null when they cannot be (the
// reason is no fault of the dump, which is then made from the database itself).
sqlite3* CopyPages(sqlite3* source, luint64 bytes) {
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(copy);
    return nullptr;
  }
  // The copy's memory at its full size at once, not grown page by page.
  sqlite3_int64 hint = sqlite3_int64(bytes);
  sqlite3_file_control(copy, "main", SQLITE_FCNTL_SIZE_HINT, &hint);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  int rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
  if (backup) {
    const int finished = sqlite3_backup_finish(backup);
    rc = rc == SQLITE_DONE ? finished : rc;
  }
  if (rc != SQLITE_OK) {
    sqlite3_close(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace

std::unique_ptr<DumpAside> Database_Imp::SetDumpAside() {
  Handle();
  RequireRight(this, kPrivRead);
  const CarriedSchema carried = SchemaToCarry(this);
  std::unique_ptr<DumpAside_Imp> aside(new DumpAside_Imp);
  // A method field's values are computed by SQL the copy's connection does not know (the
  // kernel's functions and collations): such a database is dumped here, whole.
  bool computed = false;
  for (auto& t : mTables) computed = computed || t->HasMethodFields();
  luint64 bytes = 1;
  for (const char* pragma : {"PRAGMA page_count", "PRAGMA page_size"}) {
    Stmt s = Prepare(pragma);
    bytes *= sqlite3_step(s.get()) == SQLITE_ROW ? luint64(sqlite3_column_int64(s.get(), 0)) : 0;
  }
  if (!computed && bytes <= kDumpAsideBytes) {
    // The copy reads what is committed: what this connection still holds goes in first, as
    // the request's end would have put it.
    EndStatementsAndCommit();
    aside->mCopy = CopyPages(mDb, bytes);
  }
  if (!aside->mCopy) {
    aside->mWhole = DumpText(true);
    return aside;
  }
  std::ostringstream head;
  WriteDumpHead(head);
  aside->mHead = head.str();
  for (auto& t : mTables) {
    const std::vector<Field_Imp*> fields = DumpedFields(this, t.get(), true);
    std::ostringstream table;
    WriteTableHead(table, this, t.get(), fields, true);
    aside->mTables.push_back({table.str(), RecordsStatement(t.get(), fields, true), "RECORD"});
  }
  for (const DumpObject& t : carried.tables) {
    DumpAside_Imp::Table table{std::string(), std::string(), "ROW"};
    table.head = SqlTableHead(this, t, true, &table.records);
    aside->mTables.push_back(table);
  }
  std::ostringstream tail;
  WriteDumpTail(tail, this, true, carried);
  aside->mTail = tail.str();
  return aside;
}

void Database_Imp::CloneDB(smart_ptr<I_Database> other, bool withData) {
  Handle();
  Database_Imp* target = other ? dynamic_cast<Database_Imp*>(other.get()) : nullptr;
  if (!target) throw xDBError(kErrFileMissing, String("(no database)"));
  if (target == this) throw xDBError(kErrFileNotWritten, get_Name(), String("a database is not cloned into itself"));
  if (!target->mDb) throw xDBError(kErrFileNotRead, target->get_Name(), String("the database to clone into is not open"));
  if (!target->CanBeEncrypted())
    throw xDBError(kErrFileNotWritten, target->get_Name(), String("the system database takes no clone"));
  const std::string text = DumpText(withData);
  // The copy travels in memory, never through a file on the disk: a clone of an encrypted
  // database leaves nothing of it in clear. The target is loaded from it as from a dump of
  // an existing database (INSERT and DELETE rights, all or nothing, its own keys kept).
  const int fd = ::memfd_create("lkernel-clone", MFD_CLOEXEC);
  if (fd < 0) throw xOSFileError(kErrFileNotOpened, get_Name(), String("no memory file for the copy"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) throw xOSFileError(kErrFileNotOpened, get_Name(), String("the copy could not be written"));
    written += size_t(n);
  }
  target->LoadDumpFromPath(String::FromUTF8("/proc/self/fd/" + std::to_string(fd)), target->get_LocationPath(), 1,
                           nullptr);
}

namespace {

// Loads a read dump into a new, empty database.
void Fill(Database_Imp* db, const DumpData& d) {
  for (auto& st : d.settings)
    if (db->KnowsSetting(st.first) && st.first != "format" && st.first != "storage")
      db->PutSetting(st.first.c_str(), st.second);
  for (auto& dt : d.tables) db->CreateTable(String::FromUTF8(dt.name), 0, 0, 1);
  for (auto& dt : d.tables) {
    Table_Imp* t = db->FindTable(String::FromUTF8(dt.name));
    for (auto& df : dt.fields) {
      FieldDef def = df.def;
      if (def.type == kTypeObjectPtr) {
        Table_Imp* target = db->FindTable(String::FromUTF8(df.target));
        if (!target) throw xTableError(kErrTableNotFound, String::FromUTF8(df.target));
        def.targetTableId = target->Id();
      }
      t->MakeField(def);
    }
  }
  for (auto& dt : d.tables) InsertRecords(db, db->FindTable(String::FromUTF8(dt.name)), dt, true);
  for (auto& tr : d.triggers) db->RunKernelTrigger(String::FromUTF8(tr));
  for (auto& dl : d.links) LoadLink(db, dl);
}

[[noreturn]] void BadObject(const DumpObject& o, const char* why) {
  throw xDBError(kErrFileNotOpened, String("dump"),
                 String::FromUTF8("the " + o.type + " '" + o.name + "' of the dump " + why));
}

// Makes one schema object of a whole dump from its statement, as a client's statement is
// run: no name of the kernel's or SQLite's in it (RefuseReservedNames), prepared and stepped
// under the confinement (no other database or file, no pragma). It must be one CREATE
// statement that makes an object of the dump's type and name. collations: the ids of the
// fields whose collations a kernel table's statement names ("_lk_coll_<id>"); those and the
// fields' length checks ("_lk_max_length") are the only kernel names it may hold.
void RunCopiedStatement(Database_Imp* db, const DumpObject& o, const std::vector<lint64>& collations = {}) {
  const std::string& sql = o.statement;
  if (IsKernelOrSqliteName(o.name)) BadObject(o, "has a name of the kernel's or SQLite's");
  // The kernel's own names the statement may hold, each read as a plain name by the check:
  // its fields' collations and the length checks of their maximum lengths.
  std::vector<std::pair<std::string, std::string>> kernelNames;
  for (lint64 id : collations) kernelNames.emplace_back(QuoteId(String::FromUTF8(FieldCollationName(id))), "\"c\"");
  kernelNames.emplace_back("CONSTRAINT " + LengthCheckName(), "CONSTRAINT \"c\"");
  std::string checked = sql;
  for (const auto& [name, plain] : kernelNames)
    for (size_t at = checked.find(name); at != std::string::npos; at = checked.find(name, at + plain.size()))
      checked.replace(at, name.size(), plain);
  RefuseReservedNames(checked);
  const size_t at = sql.find_first_not_of(" \t\r\n");
  if (at == std::string::npos || strncasecmp(sql.c_str() + at, "CREATE", 6) != 0) BadObject(o, "is no CREATE statement");
  const char* tail = nullptr;
  Lease s = db->PrepareClientText(sql.data(), sql.data() + sql.size(), &tail);
  if (!s || std::string(tail, sql.data() + sql.size()).find_first_not_of(" \t\r\n;") != std::string::npos)
    BadObject(o, "is not one statement");
  const int rc = db->StepClientStatement(s, kPrivRecords);
  if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc);
  Stmt made = db->Prepare("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  sqlite3_bind_text(made.get(), 1, o.type.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(made.get(), 2, o.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(made.get()) != SQLITE_ROW) BadObject(o, "made no such object");
}

bool IsCarriedCatalogue(const std::string& table) {
  for (const char* t : kCarriedCatalogue)
    if (table == t) return true;
  return false;
}

// Inserts the rows of a ROWS line into its table, by the columns it names.
void InsertRows(Database_Imp* db, const DumpRows& r) {
  std::string cols, marks;
  for (const std::string& c : r.columns) {
    cols += (cols.empty() ? "" : ", ") + QuoteId(String::FromUTF8(c));
    marks += marks.empty() ? "?" : ", ?";
  }
  Stmt s = db->Prepare("INSERT INTO " + QuoteId(String::FromUTF8(r.table)) + " (" + cols + ") VALUES (" + marks + ")");
  for (const auto& row : r.rows) {
    sqlite3_reset(s.get());
    for (size_t i = 0; i < row.size(); ++i) BindCell(s.get(), int(i + 1), row[i]);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) ThrowSqlite(db->Handle(), rc, r.table);
  }
}

// The catalogue rows of a table and its fields, with the dump's ids.
void InsertCatalogueRows(Database_Imp* db, const DumpData& d, const DumpTable& dt) {
  Stmt t = db->Prepare("INSERT INTO _lk_tables(id, name, storage, kind) VALUES(?, ?, ?, ?)");
  sqlite3_bind_int64(t.get(), 1, dt.id);
  sqlite3_bind_text(t.get(), 2, dt.name.c_str(), int(dt.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(t.get(), 3, dt.storage);
  sqlite3_bind_int64(t.get(), 4, dt.kind);
  if (sqlite3_step(t.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()), dt.name);
  Stmt f = db->Prepare(
      "INSERT INTO _lk_fields(id, table_id, position, name, type, flags, max_length, method, target_id, on_delete, "
      "link_name) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < dt.fields.size(); ++i) {
    const DumpField& df = dt.fields[i];
    lint64 target = 0;
    for (const DumpTable& other : d.tables)
      if (!df.target.empty() && String::FromUTF8(other.name).EqualsNoCase(String::FromUTF8(df.target))) target = other.id;
    if (df.def.type == kTypeObjectPtr && !target) throw xTableError(kErrTableNotFound, String::FromUTF8(df.target));
    const std::string name = df.def.name.ToUTF8(), method = df.def.method.ToUTF8(), link = df.def.linkName.ToUTF8();
    sqlite3_reset(f.get());
    sqlite3_bind_int64(f.get(), 1, df.def.id);
    sqlite3_bind_int64(f.get(), 2, dt.id);
    sqlite3_bind_int64(f.get(), 3, lint64(i + 1));
    sqlite3_bind_text(f.get(), 4, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(f.get(), 5, df.def.type);
    sqlite3_bind_int64(f.get(), 6, df.def.flags);
    sqlite3_bind_int64(f.get(), 7, df.def.maxLength);
    sqlite3_bind_text(f.get(), 8, method.c_str(), int(method.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(f.get(), 9, target);
    sqlite3_bind_int64(f.get(), 10, df.def.onDelete);
    sqlite3_bind_text(f.get(), 11, link.c_str(), int(link.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(f.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()), name);
  }
}

// Loads a whole dump into a new, empty database (the header's comment). The structure and
// the catalogue first; then, the database open again on that catalogue (so that every
// collation is its field's), the records and counters, the kernel's own indexes and
// triggers made anew, and last the SQL objects (so that no trigger of the dump acts on the
// records it loads) and the kernel triggers and links.
void FillWhole(Database_Imp* db, const DumpData& d) {
  for (auto& st : d.settings)
    if (db->KnowsSetting(st.first) && st.first != "format" && st.first != "storage")
      db->PutSetting(st.first.c_str(), st.second);
  db->BeginWrite();
  std::vector<lint64> wordFields;  // the fields whose word index is made from the records
  for (const DumpRows& r : d.rows) {
    if (!IsCarriedCatalogue(r.table)) continue;
    db->Exec("DELETE FROM " + r.table);
    DumpRows kept{r.table, r.columns, {}};
    const auto column = [&r](const char* name) {
      return size_t(std::find(r.columns.begin(), r.columns.end(), name) - r.columns.begin());
    };
    const size_t id = column("field_id"), key = column("key"), value = column("value");
    for (const auto& row : r.rows) {
      if (r.table == "_lk_field_settings" && std::max({id, key, value}) < row.size() && row[key].s == kWordsSetting) {
        if (row[value].i) wordFields.push_back(row[id].i);
        continue;
      }
      kept.rows.push_back(row);
    }
    InsertRows(db, kept);
  }
  for (const DumpTable& dt : d.tables) {
    std::vector<lint64> collations;
    for (const DumpField& df : dt.fields)
      if (IsLocalizableType(df.def.type)) {
        RegisterFieldCollation(db, df.def.id, db->Locale().Collation());
        collations.push_back(df.def.id);
      }
    RunCopiedStatement(db, DumpObject{"table", dt.name, dt.statement}, collations);
    InsertCatalogueRows(db, d, dt);
  }
  for (const DumpObject& t : d.sqlTables) RunCopiedStatement(db, t);
  const Keys keys = db->CurrentKeys();
  db->Close();
  db->put_OpeningKeys(keys);
  db->OpenInWorkingFile();
  db->BeginWrite();
  for (const DumpTable& dt : d.tables) {
    Table_Imp* t = db->FindTable(String::FromUTF8(dt.name));
    if (!t) throw xTableError(kErrTableNotFound, String::FromUTF8(dt.name));
    InsertRecords(db, t, dt, true);
  }
  for (const DumpRows& r : d.rows) {
    if (IsCarriedCatalogue(r.table)) continue;
    bool ours = false;
    for (const DumpObject& t : d.sqlTables) ours = ours || t.name == r.table;
    if (!ours) BadObject(DumpObject{"table", r.table, ""}, "has rows but no SQLTABLE line");
    InsertRows(db, r);
  }
  for (const auto& seq : d.sequences) {
    Stmt gone = db->Prepare("DELETE FROM sqlite_sequence WHERE name = ?");
    sqlite3_bind_text(gone.get(), 1, seq.first.c_str(), int(seq.first.size()), SQLITE_TRANSIENT);
    sqlite3_step(gone.get());
    Stmt put = db->Prepare("INSERT INTO sqlite_sequence(name, seq) VALUES(?, ?)");
    sqlite3_bind_text(put.get(), 1, seq.first.c_str(), int(seq.first.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put.get(), 2, seq.second);
    if (sqlite3_step(put.get()) != SQLITE_DONE) ThrowSqlite(db->Handle(), sqlite3_errcode(db->Handle()), seq.first);
  }
  for (auto& t : db->Tables()) {
    t->ResetStatements();
    for (auto& f : t->Fields()) {
      const FieldDef& def = f->Def();
      if (def.flags & (kFieldIndexed | kFieldUnique)) t->WriteFieldIndex(def);
      if (def.type == kTypeObjectPtr) t->WritePointerTrigger(def);
      if (std::find(wordFields.begin(), wordFields.end(), def.id) != wordFields.end()) f->put_IndexByWords(true);
    }
    bool declaresRecID = false;
    db->RecIDColumnOf(t->get_Name().ToUTF8(), &declaresRecID);
    if (declaresRecID && t->RecIDColumn() != "\"RecID\"") db->GuardRecIDs(t.get());
  }
  db->SchemaChanged();
  for (const DumpObject& o : d.sqlObjects) RunCopiedStatement(db, o);
  db->SchemaChanged();
  for (auto& tr : d.triggers) db->RunKernelTrigger(String::FromUTF8(tr));
  for (auto& dl : d.links) LoadLink(db, dl);
}

}  // namespace

void Database_Imp::LoadDumpFromPath(const String& dumpPath, const String& dbPath, luint8 kind, const char*) {
  const DumpData d = ReadDump(dumpPath);
  // Kind 2 makes a new database at dbPath; any other kind replaces the open database, or
  // the one at dbPath.
  // Any kind but 2 replaces a database's records: it inserts and deletes records.
  if (kind != 2) {
    RequireRight(this, kPrivInsert);
    RequireRight(this, kPrivDelete);
  }
  const bool replacesOpen = kind != 2 && mDb;
  const String location = replacesOpen ? mPath : dbPath;
  const std::string target = KernelFilePath(location);
  if (target.empty()) throw xDBError(kErrFileMissing, String("(no location)"));
  // The new file takes the place of a kernel database only: never of another database's log
  // or journal, nor of a file that is no kernel database.
  if (kind == 2) {
    RequireNewDatabaseFile(location);
  } else if (!replacesOpen) {
    RefuseCompanionFile(location);
    if (!FileExists(target)) throw xDBError(kErrFileMissing, ExtractNameFromFullPath(location));
    GetDatabaseVersionAt(location);
  }
  // An encrypted database stays encrypted with its keys (those of the open database, else
  // those given for its next open); without them it is not replaced.
  const Keys keys = replacesOpen ? CurrentKeys() : mOpenKeys;
  if (kind != 2 && !keys && ReadCryptHeader(target, nullptr))
    throw xEncryptionError(kErrEncryptionKey, String("'") + get_Name() + String("' is encrypted: a load into it needs its key"));

  // Made aside in full, in a working file of its own, and put in place with one rename: a
  // load that fails leaves the database as it was and a new database's name free; a kill
  // leaves the working file, which the next open or start deletes.
  const std::string aside = NewWorkingFile(target, "load");
  try {
    smart_ptr<Database_Imp> built(new Database_Imp(mStorageType));
    built->put_OpeningKeys(keys);
    built->CreateInWorkingFile(aside);
    if (d.whole) FillWhole(built.get(), d);
    else Fill(built.get(), d);
    built->Close();  // committed, the log folded in
  } catch (...) {
    RemoveWorkingFile(aside);
    throw;
  }
  // The open database's log is folded in with the working file's sync (what the request
  // changed committed first), so that its close has nothing left to sync.
  try {
    if (replacesOpen) EndStatementsAndCommit();
  } catch (...) {
    RemoveWorkingFile(aside);
    throw;
  }
  SyncWorkingFile(aside, ExtractNameFromFullPath(location), [&] {
    if (replacesOpen) FoldLogBeforeClose();
  });
  if (mDb) Close();
  if (!TakePlaceOf(aside, target)) {
    RemoveWorkingFile(aside);
    mOpenKeys = keys;
    if (replacesOpen) Open();
    throw xOSFileError(kErrFileNotOpened, ExtractNameFromFullPath(location), String("the loaded file could not take its place"));
  }
  put_LocationPath(location);
  mOpenKeys = keys;
  Open();
  RunSync([&] { SyncFolderOf(target); });
}

bool Database_Imp::DiagnoseToPath(const String& path, lint32) {
  Handle();
  std::ostringstream out;
  bool ok = true;
  {
    Stmt s = Prepare("PRAGMA integrity_check");
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      std::string line = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      if (line != "ok") ok = false;
      out << "integrity: " << line << "\n";
    }
    // A page that cannot be read (an encrypted block that fails its authentication) ends the
    // check: the file is not sound.
    if (rc != SQLITE_DONE) {
      ok = false;
      out << "integrity: " << sqlite3_errmsg(mDb) << "\n";
    }
  }
  for (auto& t : mTables) {
    std::vector<std::string> columns;
    Stmt s = Prepare("SELECT name FROM pragma_table_info(?)");
    std::string n = t->get_Name().ToUTF8();
    sqlite3_bind_text(s.get(), 1, n.c_str(), int(n.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) columns.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    if (columns.empty()) {
      ok = false;
      out << "table " << n << ": missing\n";
      continue;
    }
    for (auto& f : t->Fields()) {
      std::string fn = f->get_Name().ToUTF8();
      bool found = false;
      for (auto& c : columns) found = found || strcasecmp(c.c_str(), fn.c_str()) == 0;
      if (!found) {
        ok = false;
        out << "table " << n << ": field " << fn << " missing\n";
      }
    }
    out << "table " << n << ": " << t->get_RecordCount() << " records\n";
  }
  out << (ok ? "result: ok\n" : "result: damaged\n");
  if (!path.isEmpty()) WriteFile(path, out.str());
  return ok;
}

void Table_Imp::DumpToPath(const String& path, luint8, lint16, bool, lint16, const char*) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivRead);
  std::ostringstream out;
  out << "LKDUMP\t1\n";
  WriteTable(out, db, this, true, false);
  out << "END\n";
  WriteFile(path, out.str());
}

void Table_Imp::LoadDumpFromPath(const String& path, luint8, const char*) {
  Database_Imp* db = RequireDb();
  RequireRight(db, kPrivInsert);
  DumpData d = ReadDump(path);
  // All records or none.
  StructureChange change(db);
  for (auto& dt : d.tables) InsertRecords(db, this, dt, false);
  ResetStatements();
  change.Done();
}

bool Table_Imp::DiagnoseToPath(const String& path, lint32) {
  Database_Imp* db = RequireDb();
  std::ostringstream out;
  bool ok = true;
  Stmt s = db->Prepare("SELECT count(*) FROM " + QuoteId(mName));
  if (sqlite3_step(s.get()) != SQLITE_ROW) ok = false;
  else out << "table " << mName.ToUTF8() << ": " << sqlite3_column_int64(s.get(), 0) << " records\n";
  out << (ok ? "result: ok\n" : "result: damaged\n");
  if (!path.isEmpty()) WriteFile(path, out.str());
  return ok;
}

void Cursor_Imp::DumpToPath(const String& path, luint8, lint16, bool, lint16, const char*) {
  std::ostringstream out;
  out << "LKDUMP\t1\nTABLE\t" << Hex(get_Name().ToUTF8()) << "\n";
  for (auto& c : mColumns)
    out << "FIELD\t" << Hex(c.def.name.ToUTF8()) << "\t" << c.def.type << "\t" << c.def.flags << "\t"
        << c.def.maxLength << "\t" << Hex("") << "\t" << Hex("") << "\t0\t" << Hex("") << "\n";
  for (luint32 pos = 1; pos <= mRecIDs.size(); ++pos) {
    out << "RECORD\tI" << pos;
    for (size_t i = 0; i < mColumns.size(); ++i) {
      const Cell& c = CellsOf(pos)[i];
      out << "\t"
          << EncodeCell(c.kind, c.kind == SQLITE_INTEGER ? c.i : 0, c.kind == SQLITE_FLOAT ? c.d : 0, mCells.Bytes(c));
    }
    out << "\n";
  }
  out << "END\n";
  WriteFile(path, out.str());
}

void Cursor_Imp::LoadDumpFromPath(const String&, luint8, const char*) {
  throw xFeatureError(kErrFeature, String("LoadDump into a cursor"));
}

bool Cursor_Imp::DiagnoseToPath(const String& path, lint32) {
  if (!path.isEmpty()) WriteFile(path, "cursor: " + std::to_string(mRecIDs.size()) + " records\nresult: ok\n");
  return true;
}

}  // namespace kernel

std::unique_ptr<DumpAside> SetDumpAside(const smart_ptr<I_Database>& db, luint8, lint16, bool, lint16, const char*) {
  // The settings change nothing of this kernel's dump, as in DumpToPath.
  kernel::Database_Imp* d = db ? dynamic_cast<kernel::Database_Imp*>(db.get()) : nullptr;
  return d ? d->SetDumpAside() : nullptr;
}

}  // namespace drel
