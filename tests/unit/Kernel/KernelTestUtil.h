// A temporary folder per test and a fresh kernel database in it.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lkernel/Kernel.h"

namespace kerneltest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lkernel_test_XXXXXX";
    mPath = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + mPath + "'").c_str()); }
  std::string File(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// The names of the schema objects of the database file at path whose name matches the GLOB
// pattern, read through a connection of the test's own (client SQL does not reach SQLite's
// tables).
inline std::vector<std::string> SchemaNames(const std::string& path, const std::string& glob) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE name GLOB ? ORDER BY name", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, glob.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) names.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return names;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { drel::LorandelInit_imp(9u << 20, nullptr, nullptr, nullptr); }
  void TearDown() override { drel::LorandelShutDown(); }

  // A new created database at name in the temp folder; its SQL face in mSql.
  drel::smart_ptr<drel::I_Database> NewDatabase(const std::string& name = "test.lrdb", drel::luint16 storage = 1) {
    mSql = drel::lsql::CreateSqlDatabase(storage);
    drel::smart_ptr<drel::I_Database> db = mSql->get_BaseDatabase();
    db->put_LocationPath(drel::String(mDir.File(name)));
    db->Create();
    return db;
  }
  drel::smart_ptr<drel::I_Database> Reopen(drel::smart_ptr<drel::I_Database>& db) {
    drel::String path = db->get_LocationPath();
    db->Close();
    db.reset();
    mSql = drel::lsql::CreateSqlDatabase(1);
    drel::smart_ptr<drel::I_Database> again = mSql->get_BaseDatabase();
    again->put_LocationPath(path);
    again->Open();
    return again;
  }

  TempDir mDir;
  drel::smart_ptr<drel::lsql::I_SqlDatabase> mSql;
};

inline drel::smart_ptr<drel::ArrayOfValues> Values() { return drel::smart_ptr<drel::ArrayOfValues>(new drel::ArrayOfValues()); }
inline drel::smart_ptr<drel::I_Value> Text(const drel::String& s) {
  auto v = drel::internal::CreateValue(drel::kTypeString, 0);
  v->put_String(s);
  return v;
}
inline drel::smart_ptr<drel::I_Value> Int(drel::lint64 i) {
  auto v = drel::internal::CreateValue(drel::kTypeLLong, 0);
  v->put_LLong(i);
  return v;
}

}  // namespace kerneltest
