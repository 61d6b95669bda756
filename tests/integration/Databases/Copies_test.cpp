// The three copies of a database against SQLite's own copy of its file: Dump then LoadDump
// of kind 2, CloneDB into another open database and CloneDB to a file, each of a table of
// source schemas made by SQL over the wire. Each copy's schema (sqlite_schema, blanks folded)
// and rows (every table, SQLite's sequence and the kernel's catalogue included) are those of
// the source file's backup made here with SQLite's backup API, each constraint refuses in
// the copy what it refuses in the source, and each copy's kernel objects (every field's
// property container and default value, a link's pairs, a kernel trigger) answer and act as
// the source's. A schema no dump can carry is refused before anything is written.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "DatabaseClient.h"
#include "TempFolder.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;

const uint32_t kCloneInto = 0x7992099B, kCloneToFile = 0x9DEE4E51;
const uint32_t kCreateIndexStyle = 0x10C2E297, kPutIndexStyle = 0x3CB06565;
const uint32_t kGetTableCount = 0xEA79B07C, kGetTableAt = 0x0B078C46, kTableGetName = 0xADD678BE,
               kGetFieldCount = 0xA788D503, kGetFieldAt = 0x0B8F300D, kGetProperties = 0x4F5366AA,
               kGetDefaultValue = 0x7B3AAFA7, kPutDefaultValue = 0x064A9A20;
const uint32_t kGetLocaleName = 0x69F3E0B1, kGetHasOwnLocale = 0x57BAD3F8, kPutLocaleName = 0xBB230CE4;
const uint32_t kGetLinkByName = 0x499EBFA6, kLinkRecords = 0xD2D8CF67, kIsLinked = 0x339A7B38;
// The links of the kernel table's schema, with the pairs linked through each and those it
// then holds among the first three records of each side: a link of records, an object
// pointer of the tags to the notes, and a link on the values of the notes' bodies and the
// tags' names (whose pairs are the records of equal values: the zebras).
typedef std::vector<std::pair<uint32_t, uint32_t>> Pairs;
struct KernelLink {
  const char* name;
  int16_t kind;
  std::vector<dbclient::Prop> properties;
  Pairs made, held;
};
const KernelLink kKernelLinks[] = {
    {"labels", 1, {{"Table1", "notes"}, {"Table2", "tags"}}, {{1, 1}, {2, 1}, {3, 2}}, {{1, 1}, {2, 1}, {3, 2}}},
    {"pointer", 0, {{"Table1", "tags"}, {"Table2", "notes"}, {"Field", "note"}}, {{1, 2}}, {{1, 2}}},
    {"same", 3, {{"Table1", "notes"}, {"Table2", "tags"}, {"Key1", "body"}, {"Key2", "name"}}, {}, {{3, 3}}},
};

std::string Error(Reply r) { return r.IsError() ? r.Error().text : std::string(); }

// A source schema: the statements that make it and its rows, and statements that each
// constraint of it refuses; withKernelTable: the kernel's calls make the table "notes" first
// (an indexed text field of a maximum length in an index style of its own, an indexed number
// with a default value, a unique number and a method field) and the table "tags", and link
// the records of the two by a link of records afterwards.
struct Schema {
  const char* name;
  std::vector<std::string> make;
  std::vector<std::string> refused;
  bool withKernelTable = false;
};

const Schema kSchemas[] = {
    {"unique and plain indexes, a view and a trigger",
     {"CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, age INT CHECK (age >= 0))",
      "CREATE UNIQUE INDEX people_email ON people(email)", "CREATE INDEX people_name ON people(name COLLATE NOCASE)",
      "CREATE VIEW adults AS SELECT name FROM people WHERE age >= 18", "CREATE TABLE audit(what TEXT)",
      "CREATE TRIGGER people_log AFTER INSERT ON people BEGIN INSERT INTO audit VALUES(NEW.name); END",
      "INSERT INTO people(name, email, age) VALUES('ada', 'a@x', 36), ('bob', 'b@x', 12)"},
     {"INSERT INTO people(name, email, age) VALUES('eve', 'a@x', 1)", "INSERT INTO people(name) VALUES(NULL)",
      "INSERT INTO people(name, age) VALUES('cy', -1)"}},
    {"WITHOUT ROWID and AUTOINCREMENT",
     {"CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID",
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT DEFAULT 'none' COLLATE NOCASE UNIQUE)",
      "INSERT INTO kv VALUES('a', x'00ff'), ('b', x'')", "INSERT INTO seq(note) VALUES('one'), ('two'), ('three')",
      "DELETE FROM seq WHERE note = 'three'"},
     {"INSERT INTO kv VALUES('a', x'01')", "INSERT INTO kv VALUES('c', NULL)", "INSERT INTO seq(note) VALUES('ONE')"}},
    {"generated columns, foreign keys, partial and expression indexes",
     {"CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'anon')",
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, qty INT NOT NULL DEFAULT 1, price REAL, "
      "total REAL GENERATED ALWAYS AS (qty * price) STORED, half REAL AS (price / 2), "
      "customer INT REFERENCES customers(id) ON DELETE CASCADE, UNIQUE (customer, qty))",
      "CREATE INDEX orders_big ON orders(total) WHERE total > 100",
      "CREATE INDEX orders_text ON orders(lower(CAST(price AS TEXT)))",
      "CREATE VIEW spend AS SELECT c.name, sum(o.total) AS spent FROM customers AS c JOIN orders AS o "
      "ON o.customer = c.id GROUP BY c.name",
      "INSERT INTO customers(name) VALUES('ada'), ('bob')",
      "INSERT INTO orders(qty, price, customer) VALUES(2, 75.5, 1), (1, 9.25, 2), (3, 40, 1)"},
     {"INSERT INTO orders(qty, price, customer) VALUES(2, 1, 1)", "INSERT INTO orders(qty) VALUES(NULL)",
      "INSERT INTO customers(name) VALUES(NULL)"}},
    {"rows outside the record numbers and a table whose rowid names are columns",
     {"CREATE TABLE far(x TEXT)", "INSERT INTO far(rowid, x) VALUES(5000000000, 'far'), (1, 'near'), (-3, 'below')",
      "CREATE TABLE named(rowid TEXT, _rowid_ TEXT, oid TEXT CHECK (oid <> 'no'))",
      "INSERT INTO named VALUES('a', 'b', 'c'), ('d', NULL, 'f')"},
     {"INSERT INTO named VALUES('x', 'y', 'no')"}},
    {"a kernel table with SQL's own index, view and trigger on it",
     {"INSERT INTO notes(body, n, u) VALUES('first', 1, 10), ('second', 2, 20), ('zebra', 5, 50), "
      "('\xC3\xA4rger', 6, 60), ('apfel', 7, 70)",
      "CREATE INDEX notes_body ON notes(body, n)", "CREATE VIEW numbered AS SELECT n FROM notes",
      "CREATE TABLE log(n INT)", "CREATE TRIGGER notes_log AFTER UPDATE ON notes BEGIN INSERT INTO log VALUES(NEW.n); END",
      "UPDATE notes SET n = 3 WHERE n = 2", "INSERT INTO tags(name) VALUES('red'), ('blue'), ('zebra')",
      "CREATE OR REPLACE TRIGGER notes_added AFTER INSERT ON notes FOR EACH ROW BEGIN INSERT INTO log VALUES(NEW.n + 100); END"},
     {"INSERT INTO notes(body, n, u) VALUES('dup', 4, 10)", "INSERT INTO notes(body, n, u) VALUES('none', NULL, 11)",
      "INSERT INTO notes(body, n, u) VALUES('" + std::string(41, 'x') + "', 8, 12)"},
     true},
};

// The text with every run of blanks made one space.
std::string Folded(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Cell(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: return "N";
    case SQLITE_INTEGER: return "I" + std::to_string(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT: return "R" + std::to_string(sqlite3_column_double(s, col));
    case SQLITE_TEXT: return "T" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)));
    default: {
      static const char* digits = "0123456789abcdef";
      const unsigned char* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, col));
      std::string out = "B";
      for (int i = 0; i < sqlite3_column_bytes(s, col); ++i) (out += digits[b[i] >> 4]) += digits[b[i] & 15];
      return out;
    }
  }
}

// Every row of the statement, each its cells joined, sorted; "error" when it does not run.
std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return {"error: " + std::string(sqlite3_errmsg(db))};
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) row += (i ? "|" : "") + Cell(s, i);
    out.push_back(row);
  }
  sqlite3_finalize(s);
  std::sort(out.begin(), out.end());
  return out;
}

// What a copy is compared by: its schema but the kernel's own objects (named _lk_..., whose
// numbers are the kernel's business), and the rows of each of its tables, with their rowids
// where they have them (the kernel's catalogue tables included).
std::map<std::string, std::vector<std::string>> Contents(sqlite3* db) {
  std::map<std::string, std::vector<std::string>> out;
  out["schema"] = Rows(db,
                       "SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE '\\_lk\\_%' ESCAPE '\\' "
                       "OR name IN ('_lk_tables', '_lk_fields', '_lk_triggers', '_lk_locale', '_lk_field_settings', "
                       "'_lk_index_styles')");
  for (std::string& row : out["schema"]) row = Folded(row);
  for (const std::string& row : Rows(db, "SELECT name FROM sqlite_schema WHERE type = 'table'")) {
    const std::string name = row.substr(1);
    if (name.rfind("_lk_", 0) == 0 &&
        (name == "_lk_settings" || name.rfind("_lk_pairs_", 0) == 0 || name.rfind("_lk_words_", 0) == 0))
      continue;
    const std::string table = "\"" + name + "\"";
    std::vector<std::string> rows = Rows(db, "SELECT _rowid_, * FROM " + table);
    bool rowidIsColumn = false;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT 1 FROM pragma_table_info('" + name + "') WHERE name = '_rowid_'").c_str(), -1,
                           &s, nullptr) == SQLITE_OK)
      rowidIsColumn = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (rowidIsColumn || (!rows.empty() && rows[0].rfind("error", 0) == 0)) rows = Rows(db, "SELECT * FROM " + table);
    out["rows of " + name] = rows;
  }
  return out;
}

// A property container's reply read as "name=value" lines (a text as its UTF-8, whichever of
// the string forms carries it).
std::string Properties(Reply r) {
  if (r.IsError()) return "error " + Error(r);
  std::string out;
  for (uint32_t n = r.U32(); n > 0; --n) {
    out += r.Str() + "=";
    switch (const uint32_t type = r.U32()) {
      case 1: out += r.Bool() ? "true" : "false"; break;
      case 3: out += std::to_string(r.U32()); break;
      case 4: out += r.Str(); break;
      default: return out + "a property of type " + std::to_string(type);
    }
    out += "\n";
  }
  return out;
}

// The locale of a database, table or field object (its own or its parent's), or the error
// code of an object that has none.
std::string Locale(Client& c, uint32_t object) {
  Reply own = c.Call(object, kGetHasOwnLocale);
  if (own.IsError()) return "error " + std::to_string(ErrorCode(own));
  const bool mine = own.Bool();
  return (mine ? "own " : "inherited ") + c.Call(object, kGetLocaleName).Str();
}

// The kernel's objects of the open database as a client reads them: its locale, each table's
// with its fields in their order, each with the reply of its property container, its default
// value and its locale.
std::map<std::string, std::string> KernelObjects(Client& c, uint32_t db) {
  std::map<std::string, std::string> out;
  out["locale"] = Locale(c, db);
  auto bytes = [](const Reply& r) {
    static const char* digits = "0123456789abcdef";
    std::string hex = r.IsOK() ? "" : "error ";
    for (uint8_t b : r.Params()) (hex += digits[b >> 4]) += digits[b & 15];
    return hex;
  };
  Reply tables = c.Call(db, kGetTableCount);
  EXPECT_TRUE(tables.IsOK()) << Error(tables);
  const uint32_t tableCount = tables.IsOK() ? tables.U32() : 0;
  for (uint32_t i = 1; i <= tableCount; ++i) {
    const uint32_t table = c.Call(Request(db, kGetTableAt).U32(i)).Proxy();
    const std::string name = c.Call(table, kTableGetName).Str();
    const uint16_t fields = c.Call(table, kGetFieldCount).U16();
    out[name] = std::to_string(fields) + " fields, locale " + Locale(c, table);
    for (uint16_t j = 1; j <= fields; ++j) {
      const uint32_t field = c.Call(Request(table, kGetFieldAt).U16(j)).Proxy();
      const std::string key = name + " field " + std::to_string(j);
      out[key + " properties"] = Properties(c.Call(field, kGetProperties));
      out[key + " default"] = bytes(c.Call(field, kGetDefaultValue));
      out[key + " locale"] = Locale(c, field);
    }
  }
  return out;
}

// SQLite's own copy of the database file at path (its backup API, into memory).
sqlite3* BackupOf(const std::string& path) {
  sqlite3 *from = nullptr, *to = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &from, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  sqlite3_busy_timeout(from, 10000);
  sqlite3_open(":memory:", &to);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  EXPECT_NE(b, nullptr);
  if (b) {
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE) << path;
    sqlite3_backup_finish(b);
  }
  sqlite3_close(from);
  return to;
}

std::map<std::string, std::vector<std::string>> ContentsOfFile(const std::string& path) {
  sqlite3* copy = BackupOf(path);
  auto out = Contents(copy);
  sqlite3_close(copy);
  return out;
}

// SQLite's result code of a statement on the connection, undone afterwards.
int Refusal(sqlite3* db, const std::string& sql) {
  sqlite3_exec(db, "SAVEPOINT probe", nullptr, nullptr, nullptr);
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ROLLBACK TO probe; RELEASE probe", nullptr, nullptr, nullptr);
  return rc;
}

class Copies : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return server.folder() + "/databases/" + name + ".lrdb"; }
  SessionServer server;
};

TEST_F(Copies, EachCopyHoldsTheWholeSchemaAndEveryRowAsSqlitesOwnCopyDoes) {
  Client c(dbclient::OpenForFileData(server));
  TempFolder scratch;
  const uint32_t master = c.NewDatabase("master");
  ASSERT_TRUE(c.Call(master, dbclient::kOpen).IsOK());
  int n = 0;
  for (const Schema& schema : kSchemas) {
    SCOPED_TRACE(schema.name);
    const std::string id = std::to_string(++n);
    const uint32_t source = c.CreateDatabase("source" + id);
    if (schema.withKernelTable) {
      const uint32_t notes = c.CreateTable(source, "notes");
      const uint32_t body = c.CreateField(notes, "body", 19, 1 | 2, 40);
      const uint32_t number = c.CreateField(notes, "n", 8, 2);
      c.CreateField(notes, "u", 8, 4);
      // The number's default value, and a method field that doubles it.
      Request dflt(number, kPutDefaultValue);
      ASSERT_TRUE(c.Call(dbclient::LongValue(dflt, 42)).IsOK());
      Request method(notes, dbclient::kCreateField);
      method.Str16(lclient::Utf16("twice")).U32(8).U16(1).BeginCompound().U32(1).Str("Method").U32(4).Str("n * 2").EndCompound();
      Reply twice = c.Call(method);
      ASSERT_TRUE(twice.IsOK()) << Error(twice);
      // The body ordered by a German index style (the catalogue's rows of styles and field
      // settings are compared below).
      Reply style = c.Call(Request(source, kCreateIndexStyle).Str16(lclient::Utf16("de")).Bool(false));
      ASSERT_TRUE(style.IsOK()) << Error(style);
      ASSERT_TRUE(c.Call(Request(body, kPutIndexStyle).Proxy(style.Proxy())).IsOK());
      // The tags' names in a Swedish locale of their own.
      const uint32_t tag = c.CreateField(c.CreateTable(source, "tags"), "name", 19, 1, 20);
      ASSERT_TRUE(c.Call(Request(tag, kPutLocaleName).Str16(lclient::Utf16("sv"))).IsOK());
    }
    for (const std::string& sql : schema.make) ASSERT_TRUE(c.Execute(source, sql).IsOK()) << sql << ": " << Error(c.Execute(source, sql));
    if (schema.withKernelTable) {
      for (const KernelLink& l : kKernelLinks) {
        Reply link = c.Call(dbclient::CreateLinkRequest(source, l.name, l.kind, l.properties));
        ASSERT_TRUE(link.IsOK()) << l.name << ": " << Error(link);
        const uint32_t made = link.Proxy();
        for (const auto& [first, second] : l.made)
          ASSERT_TRUE(c.Call(Request(made, kLinkRecords).U32(first).U32(second)).IsOK()) << l.name;
      }
    }
    ASSERT_TRUE(c.Call(source, 0xFAB1E55E).IsOK());  // Flush: the file is whole for the backup below
    sqlite3* truth = BackupOf(File("source" + id));
    const auto expected = Contents(truth);

    // Dump, then LoadDump of kind 2 under a new name.
    Reply dumped = c.Call(dbclient::DumpRequest(source));
    ASSERT_TRUE(dumped.IsOK()) << std::hex << ErrorCode(dumped) << " " << Error(dumped);
    const std::string dump = dbclient::FileDataOf(dumped);
    const uint32_t loaded = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
    Reply load = c.Call(dbclient::LoadDumpRequest(loaded, dump, "loaded" + id, 2));
    ASSERT_TRUE(load.IsOK()) << Error(load);
    ASSERT_TRUE(c.Call(loaded, dbclient::kOpen).IsOK());
    // CloneDB into another open database, which had other tables before.
    const uint32_t into = c.CreateDatabase("into" + id);
    ASSERT_TRUE(c.Execute(into, "CREATE TABLE before(x)").IsOK());
    Reply cloned = c.Call(Request(source, kCloneInto).Proxy(into).Bool(true));
    ASSERT_TRUE(cloned.IsOK()) << Error(cloned);
    // CloneDB to a file, which comes to the client.
    Reply file = c.Call(Request(source, kCloneToFile).Bool(true));
    ASSERT_TRUE(file.IsOK()) << Error(file);
    const uint64_t size = file.U64();
    const lclient::Bytes bytes = file.Data(size_t(size));
    const std::string copyPath = scratch / ("file" + id + ".lrdb");
    std::ofstream(copyPath, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    for (uint32_t db : {loaded, into}) {
      Reply flushed = c.Call(db, 0xFAB1E55E);
      ASSERT_TRUE(flushed.IsOK()) << std::hex << db << " " << ErrorCode(flushed) << " " << Error(flushed);
    }

    // Every kernel object of each copy answers as the source's does; the file copy is read
    // once registered as a database of its own.
    const std::string registered = "file" + id;
    std::filesystem::copy_file(copyPath, File(registered));
    ASSERT_TRUE(c.Execute(master, "REGISTER DATABASE " + registered).IsOK());
    const uint32_t fileDb = c.NewDatabase(registered);
    ASSERT_TRUE(c.Call(fileDb, dbclient::kOpen).IsOK());
    const auto kernelObjects = KernelObjects(c, source);
    if (schema.withKernelTable) {
      EXPECT_NE(kernelObjects.at("notes field 1 properties").find("IndexStyle=de\n"), std::string::npos);
      EXPECT_NE(kernelObjects.at("notes field 4 properties").find("MethodText=n * 2\n"), std::string::npos);
      EXPECT_NE(kernelObjects.at("notes field 2 default"), kernelObjects.at("notes field 3 default"));
      EXPECT_EQ(kernelObjects.at("tags field 1 locale"), "own sv");
    }
    for (const auto& [what, db] : std::vector<std::pair<const char*, uint32_t>>{
             {"Dump and LoadDump", loaded}, {"CloneDB into a database", into}, {"CloneDB to a file", fileDb}}) {
      SCOPED_TRACE(what);
      const auto got = KernelObjects(c, db);
      for (const auto& [key, value] : kernelObjects) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << key;
        EXPECT_EQ(it->second, value) << key;
      }
      for (const auto& part : got) EXPECT_TRUE(kernelObjects.count(part.first)) << part.first;
    }

    const std::pair<const char*, std::string> copies[] = {
        {"Dump and LoadDump", File("loaded" + id)}, {"CloneDB into a database", File("into" + id)}, {"CloneDB to a file", copyPath}};
    for (const auto& copy : copies) {
      SCOPED_TRACE(copy.first);
      const auto got = ContentsOfFile(copy.second);
      for (const auto& part : expected) {
        auto it = got.find(part.first);
        ASSERT_NE(it, got.end()) << part.first;
        EXPECT_EQ(it->second, part.second) << part.first;
      }
      for (const auto& part : got) EXPECT_TRUE(expected.count(part.first)) << part.first;
    }

    // Each constraint refuses in every copy what it refuses in the source, over the wire and
    // in SQLite's copies of the files.
    sqlite3* fileCopy = BackupOf(copyPath);
    for (const std::string& sql : schema.refused) {
      SCOPED_TRACE(sql);
      const uint32_t code = ErrorCode(c.Execute(source, sql));
      ASSERT_NE(code, 0u);
      EXPECT_EQ(ErrorCode(c.Execute(loaded, sql)), code);
      EXPECT_EQ(ErrorCode(c.Execute(into, sql)), code);
      if (schema.withKernelTable) continue;  // the kernel's collations are the server's alone
      const int rc = Refusal(truth, sql);
      EXPECT_EQ(rc & 0xff, SQLITE_CONSTRAINT);
      EXPECT_EQ(Refusal(fileCopy, sql), rc);
    }
    sqlite3_close(fileCopy);
    sqlite3_close(truth);
    // The copies order the body (its column's collation, its field's index) as the source does.
    if (schema.withKernelTable) {
      const std::vector<std::string> order = c.Texts(source, "SELECT body FROM notes ORDER BY body");
      for (uint32_t db : {loaded, into}) EXPECT_EQ(c.Texts(db, "SELECT body FROM notes ORDER BY body"), order);
      // Each copy's links hold the source's pairs and no other; its kernel trigger acts on
      // a new note as the source's does.
      for (uint32_t db : {source, loaded, into, fileDb}) {
        SCOPED_TRACE(db);
        for (const KernelLink& l : kKernelLinks) {
          SCOPED_TRACE(l.name);
          Reply link = c.Named(db, kGetLinkByName, l.name);
          ASSERT_TRUE(link.IsOK()) << Error(link);
          const uint32_t held = link.Proxy();
          Pairs linked;
          for (uint32_t first = 1; first <= 3; ++first)
            for (uint32_t second = 1; second <= 3; ++second) {
              Reply is = c.Call(Request(held, kIsLinked).U32(first).U32(second));
              ASSERT_TRUE(is.IsOK()) << Error(is);
              if (is.Bool()) linked.emplace_back(first, second);
            }
          EXPECT_EQ(linked, l.held);
        }
        ASSERT_TRUE(c.Execute(db, "INSERT INTO notes(body, n, u) VALUES('late', 9, 90)").IsOK());
        EXPECT_EQ(c.Texts(db, "SELECT group_concat(n) FROM (SELECT n FROM log ORDER BY n)"), std::vector<std::string>{"3,109"});
      }
    }
    ASSERT_TRUE(c.Call(fileDb, dbclient::kClose).IsOK());
  }
}

// A dump is the client's own file: each statement it carries is run as the client's own
// statement would be, and must make just the object the line names. A line that would reach
// the kernel's tables, run anything but one CREATE, or put rows anywhere but a table of the
// dump's own is refused, and nothing of the new database stays.
TEST_F(Copies, AHostileDumpMakesNothingButWhatItsLinesName) {
  Client c(dbclient::OpenForFileData(server));
  const uint32_t source = c.CreateDatabase("source");
  ASSERT_TRUE(c.Execute(source, "CREATE TABLE t(a INTEGER)").IsOK());
  ASSERT_TRUE(c.Execute(source, "INSERT INTO t VALUES(1)").IsOK());
  Reply dumped = c.Call(dbclient::DumpRequest(source));
  ASSERT_TRUE(dumped.IsOK()) << Error(dumped);
  const std::string dump = dbclient::FileDataOf(dumped);
  auto hex = [](const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out = "-";
    for (unsigned char ch : text) (out += digits[ch >> 4]) += digits[ch & 15];
    return out;
  };
  const std::string table = "TABLE\t" + hex("t") + "\t";
  const size_t tableAt = dump.find(table);
  ASSERT_NE(tableAt, std::string::npos);
  const size_t statementAt = dump.find('\t', dump.find('\t', dump.find('\t', tableAt + table.size()) + 1) + 1) + 1;
  const size_t statementEnd = dump.find('\n', statementAt);
  // The dump with its table's statement replaced / with a line added before END.
  auto withTable = [&](const std::string& statement) {
    return dump.substr(0, statementAt) + hex(statement) + dump.substr(statementEnd);
  };
  auto withLine = [&](const std::string& line) { return dump.substr(0, dump.rfind("END\n")) + line + "\nEND\n"; };
  const std::string cases[] = {
      withTable("CREATE TABLE t AS SELECT * FROM _lk_settings"),
      withTable("CREATE TABLE t(a INTEGER); DROP TABLE _lk_fields"),
      withTable("CREATE TABLE t(a INTEGER); CREATE TABLE u(b)"),
      withTable("CREATE TABLE other(a INTEGER)"),
      withLine("SQL\tview\t" + hex("v") + "\t" + hex("CREATE VIEW v AS SELECT * FROM _lk_fields")),
      withLine("SQL\ttrigger\t" + hex("tr") + "\t" +
               hex("CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM _lk_tables; END")),
      withLine("SQL\tindex\t" + hex("ix") + "\t" + hex("ATTACH DATABASE 'elsewhere' AS e")),
      withLine("SQL\tindex\t" + hex("ix") + "\t" + hex("CREATE VIEW ix AS SELECT 1")),
      withLine("ROWS\t" + hex("_lk_fields") + "\t" + hex("name") + "\nROW\tT" + hex("x")),
      withLine("SEQUENCE\t" + hex("t") + "\t5"),
  };
  int n = 0;
  for (const std::string& bad : cases) {
    const std::string name = "hostile" + std::to_string(++n);
    SCOPED_TRACE(name);
    const uint32_t fresh = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
    Reply load = c.Call(dbclient::LoadDumpRequest(fresh, bad, name, 2));
    EXPECT_TRUE(load.IsError());
    EXPECT_EQ(ErrorCode(c.Call(c.NewDatabase(name), dbclient::kOpen)), 0x82504u);
    EXPECT_FALSE(std::filesystem::exists(File(name))) << name;
    EXPECT_TRUE(c.Call(c.Id(), 3).IsOK());
  }
  Reply sound = c.Call(dbclient::LoadDumpRequest(c.Call(sessions::NewDatabaseRequest(c.Id())).objectId, dump, "sound", 2));
  EXPECT_TRUE(sound.IsOK()) << Error(sound);
}

// A virtual table made by SQL lives in its module's shadow tables, which a load could write
// only around the client's confinement: Dump and CloneDB into a database refuse it with a
// text that names it, before anything is written; the file form copies it.
TEST_F(Copies, ASchemaNoDumpCanCarryIsRefusedBeforeAnythingIsWritten) {
  Client c(dbclient::OpenForFileData(server));
  const uint32_t source = c.CreateDatabase("words");
  for (const char* sql : {"CREATE TABLE plain(x)", "INSERT INTO plain VALUES(1)",
                          "CREATE VIRTUAL TABLE docs USING fts5(body)", "INSERT INTO docs VALUES('some words')"})
    ASSERT_TRUE(c.Execute(source, sql).IsOK()) << sql;
  Reply dumped = c.Call(dbclient::DumpRequest(source));
  ASSERT_TRUE(dumped.IsError());
  EXPECT_NE(Error(dumped).find("'docs'"), std::string::npos) << Error(dumped);
  const uint32_t into = c.CreateDatabase("into");
  ASSERT_TRUE(c.Execute(into, "CREATE TABLE kept(y)").IsOK());
  Reply cloned = c.Call(Request(source, kCloneInto).Proxy(into).Bool(true));
  ASSERT_TRUE(cloned.IsError());
  EXPECT_NE(Error(cloned).find("'docs'"), std::string::npos) << Error(cloned);
  EXPECT_TRUE(c.Execute(into, "INSERT INTO kept VALUES(1)").IsOK());
  EXPECT_TRUE(c.Execute(into, "SELECT * FROM plain").IsError());
  Reply file = c.Call(Request(source, kCloneToFile).Bool(true));
  EXPECT_TRUE(file.IsOK()) << Error(file);
}

// CloneDB into a database: the target's table, field and link objects of the names the copy
// has follow its new kernel objects; each of the others answers every request with the
// error that names what is gone (the table's 0x70503, the field's 0x8050B, the link's
// 0x81502), the session and the other objects going on; a later copy that brings the name
// back brings the object back.
TEST_F(Copies, TheTargetsObjectsFollowACopyOrAnswerWhatIsGone) {
  Client c(server);
  const uint32_t kRecordCount = 0x1043CC09, kFieldGetName = 0x5430B911;
  const uint32_t source = c.CreateDatabase("source");
  c.CreateField(c.CreateTable(source, "people"), "name", 19, 1, 40);
  ASSERT_TRUE(c.Execute(source, "INSERT INTO people(name) VALUES('ada')").IsOK());
  const uint32_t target = c.CreateDatabase("target");
  const uint32_t people = c.CreateTable(target, "people");
  const uint32_t name = c.CreateField(people, "name", 19, 1, 40);
  const uint32_t extra = c.CreateField(people, "extra", 8, 1);
  const uint32_t gone = c.CreateTable(target, "gone");
  const uint32_t goneField = c.CreateField(gone, "g", 8, 1);
  Reply link = c.Call(dbclient::CreateLinkRequest(target, "gl", 1, {{"Table1", "people"}, {"Table2", "gone"}}));
  ASSERT_TRUE(link.IsOK()) << Error(link);
  const uint32_t goneLink = link.Proxy();

  ASSERT_TRUE(c.Call(Request(source, kCloneInto).Proxy(target).Bool(true)).IsOK());
  Reply count = c.Call(people, kRecordCount);
  ASSERT_TRUE(count.IsOK()) << Error(count);
  EXPECT_EQ(count.U32(), 1u);
  EXPECT_TRUE(c.Call(name, kFieldGetName).IsOK());
  struct Gone {
    uint32_t object, code;
    const char* named;
  } const gones[] = {{extra, 0x8050B, "'extra'"},
                     {gone, 0x70503, "'gone'"},
                     {goneField, 0x70503, "'gone'"},
                     {goneLink, 0x81502, "'gl'"}};
  for (const Gone& g : gones) {
    for (uint32_t code : {kRecordCount, kFieldGetName}) {
      Reply r = c.Call(g.object, code);
      ASSERT_TRUE(r.IsError()) << g.named;
      EXPECT_EQ(ErrorCode(r), g.code) << g.named;
      EXPECT_NE(Error(r).find(g.named), std::string::npos) << Error(r);
    }
  }
  EXPECT_TRUE(c.Call(c.Id(), 3).IsOK());  // the session goes on

  // A copy of a database that has the table again brings its object back.
  const uint32_t other = c.CreateDatabase("other");
  c.CreateTable(other, "gone");
  ASSERT_TRUE(c.Call(Request(other, kCloneInto).Proxy(target).Bool(true)).IsOK());
  Reply back = c.Call(gone, kRecordCount);
  EXPECT_TRUE(back.IsOK()) << Error(back);
  EXPECT_EQ(ErrorCode(c.Call(people, kRecordCount)), 0x70503u);
}

}  // namespace
