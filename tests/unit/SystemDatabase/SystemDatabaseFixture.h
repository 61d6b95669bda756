// A started kernel, a private folder with a databases and a projects catalog, and the
// system database's components over them, as the server wires them.
#pragma once
#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ExpectError.h"
#include "LShared/Exceptions.h"
#include "LShared/MD5.h"
#include "ServerObjects/LSRV_DatabaseRegistry.h"
#include "ServerObjects/LSRV_SystemDatabase.h"
#include "ServerObjects/LSRV_UserRegistry.h"
#include "LogCapture.h"
#include "TempFolder.h"
#include "lkernel/Kernel.h"

class SystemDatabaseTest : public ::testing::Test {
 protected:
  static constexpr const char* kAdminName = "root";
  static constexpr const char* kAdminPassword = "s3cret-pw";

  void SetUp() override {
    // Held for the whole test, as a request's locked part holds them for every statement on
    // the system database (which requires the kernel lock) and every login, privilege look-up
    // and registration (which require the server lock too).
    mServerLock.acquire();
    mKernelLock.acquire();
    ASSERT_FALSE(mTemp.path().empty());
    mFolder = mTemp.path();
    std::filesystem::create_directory(Databases());
    std::filesystem::create_directory(Projects());
    drel::LorandelInit_imp(0, nullptr, nullptr, nullptr);
    drel::LorandelInit2(0);
    LSRV_SystemSettings settings;
    settings.databasesCatalog = drel::CreateDiskLocation(drel::String(Databases()));
    settings.projectsCatalog = drel::CreateDiskLocation(drel::String(Projects()));
    settings.defaultAdminName = drel::String(kAdminName);
    settings.defaultAdminPassword = drel::String(kAdminPassword);
    mSystem.put_Settings(settings);
  }

  void TearDown() override {
    Close();
    drel::LorandelShutDown();
    mKernelLock.release();
    mServerLock.release();
  }

  // What the server's start does: open, create, upgrade, register "master".
  void Open() {
    mSystem.OpenSystemDatabase();
    mRegistry.AddDatabaseEntry(mSystem.get_Holder().get(), drel::String(), true, false);
  }
  // What the server's stop does.
  void Close() {
    mSystem.CloseSystemDatabase();
    mRegistry.CloseDatabases();
  }

  std::string Databases() const { return mFolder + "/databases"; }
  std::string Projects() const { return mFolder + "/projects"; }
  std::string MasterPath() const { return Databases() + "/master.lrdb"; }

  drel::smart_ptr<drel::I_Database> Base() { return mSystem.get_BaseDatabase(); }
  drel::smart_ptr<drel::I_Table> Table(const char* name) { return Base()->get_Table(drel::String(name)); }

  // Every row of a statement on the system database, each field as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Query(const char* statement,
                                             const LSRV_SqlValues& values = LSRV_SqlValues()) {
    std::vector<std::vector<std::string>> rows;
    drel::smart_ptr<drel::lsql::I_Cursor> cursor = mSystem.Select(statement, values);
    if (!cursor) return rows;
    for (bool more = cursor->FirstRecord(); more; more = cursor->NextRecord()) {
      std::vector<std::string> row;
      for (drel::luint16 i = 1; i <= cursor->get_FieldCount(); ++i) {
        drel::smart_ptr<drel::I_Value> v = cursor->get_Field(i)->get_Value();
        row.push_back(v->get_IsNull() ? std::string("NULL") : v->get_String().ToUTF8());
      }
      rows.push_back(row);
    }
    return rows;
  }

  // A new, empty kernel database file at path.
  static void MakeDatabase(const std::string& path) {
    drel::smart_ptr<drel::lsql::I_SqlDatabase> sql = drel::lsql::CreateSqlDatabase(1);
    drel::smart_ptr<drel::I_Database> db = sql->get_BaseDatabase();
    db->put_LocationPath(drel::String(path));
    db->Create();
    db->Close();
  }

  static std::string Digest(const char* text) { return drel::GetMD5(drel::String(text)).ToUTF8(); }

  TempFolder mTemp{"sysdb_test"};
  std::string mFolder;
  LSRV_Lock mServerLock;
  LSRV_Lock mKernelLock;
  LSRV_SystemDatabase mSystem{mKernelLock};
  LSRV_DatabaseRegistry mRegistry{mSystem, mServerLock};
  LSRV_UserRegistry mUsers{mSystem, mServerLock};
};
