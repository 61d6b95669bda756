// A new database is all or nothing across its registration and its file: after a failure
// (a load that fails late, a full disk) or a kill -9 of the host at any moment of a Create or
// a LoadDump of kind 2 and a restart, its name is either registered with a whole database or
// neither registered nor on disk.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseClient.h"
#include "MethodCodes.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;

const uint32_t kNotRegistered = 0x82504, kRecordCount = methods::Table::kGetRecordCount, kGetTableByName = methods::Database::kGetTableByName,
               kSqlQueryEx = methods::SqlDatabase::kSqlQueryEx;

std::string Error(Reply r) { return r.IsError() ? r.Error().text : std::string(); }

// The files of folder whose names start with name and a dot, in any letter case: the
// database file, its logs, its working files and its mark.
std::vector<std::string> FilesOf(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string file = entry.path().filename().string();
    std::string lower = file;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.rfind(name + ".", 0) == 0) out.push_back(file);
  }
  return out;
}

class NewDatabases : public ::testing::Test {
 protected:
  std::string Folder() const { return server.folder() + "/databases"; }
  // The name is registered with a whole database (withRows: its table "t" holds them all),
  // or neither registered nor on disk. Answers whether it is registered.
  bool WholeOrNothing(Client& c, const std::string& name, uint32_t withRows) {
    const uint32_t db = c.NewDatabase(name);
    Reply opened = c.Call(db, dbclient::kOpen);
    if (opened.IsError()) {
      EXPECT_EQ(ErrorCode(opened), kNotRegistered) << name << ": " << Error(opened);
      EXPECT_EQ(FilesOf(Folder(), name), std::vector<std::string>()) << name;
      return false;
    }
    if (withRows) {
      Reply table = c.Named(db, kGetTableByName, "t");
      EXPECT_TRUE(table.IsOK()) << name;
      const uint32_t t = table.IsOK() ? table.Proxy() : 0;
      Reply count = c.Call(t, kRecordCount);
      EXPECT_TRUE(count.IsOK()) << name << ": " << Error(count);
      if (count.IsOK()) EXPECT_EQ(count.U32(), withRows) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + name + ".lrdb.new1")) << name;
    EXPECT_TRUE(c.Call(db, dbclient::kClose).IsOK());
    return true;
  }
  SessionServer server;
};

// A dump of rows rows in table "t", made by the server.
std::string RowsDump(Client& c, uint32_t rows) {
  const uint32_t db = c.CreateDatabase("rows");
  EXPECT_TRUE(c.Execute(db, "CREATE TABLE t(a INTEGER, b TEXT)").IsOK());
  EXPECT_TRUE(c.Execute(db,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(rows) + ") INSERT INTO t SELECT i, printf('%0100d', i) FROM n")
                  .IsOK());
  Reply dumped = c.Call(dbclient::DumpRequest(db));
  EXPECT_TRUE(dumped.IsOK()) << Error(dumped);
  EXPECT_TRUE(c.Call(db, dbclient::kClose).IsOK());
  return dumped.IsOK() ? dbclient::FileDataOf(dumped) : std::string();
}

// A load that fails after its tables and records are in (an index of the dump on a column
// no table has) leaves neither a registration nor a file; the name is free for a Create.
TEST_F(NewDatabases, ALoadThatFailsLateLeavesNeitherRegistrationNorFile) {
  Client c(dbclient::OpenForFileData(server));
  std::string dump = RowsDump(c, 50);
  ASSERT_FALSE(dump.empty());
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out = "-";
    for (unsigned char ch : s) (out += d[ch >> 4]) += d[ch & 15];
    return out;
  };
  dump.insert(dump.rfind("END\n"), "SQL\tindex\t" + hex("broken_ix") + "\t" + hex("CREATE INDEX broken_ix ON t(nowhere)") + "\n");
  const uint32_t fresh = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
  Reply load = c.Call(dbclient::LoadDumpRequest(fresh, dump, "broken", 2));
  ASSERT_TRUE(load.IsError());
  EXPECT_NE(Error(load).find("nowhere"), std::string::npos) << Error(load);
  EXPECT_FALSE(WholeOrNothing(c, "broken", 0));
  c.CreateDatabase("broken");
  EXPECT_TRUE(WholeOrNothing(c, "broken", 0));
}

// A full disk (a small file system of its own under the databases folder, where this
// machine lets the test make one) refuses Create and CREATE DATABASE with nothing left of
// either; with room again the same names are made.
TEST_F(NewDatabases, AFullDiskLeavesNeitherRegistrationNorFile) {
  ASSERT_EQ(server.Stop(), 0);
  const std::string folder = Folder(), kept = folder + ".kept";
  std::filesystem::rename(folder, kept);
  std::filesystem::create_directory(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
    std::filesystem::remove(folder);
    std::filesystem::rename(kept, folder);
    server.Relaunch();
    GTEST_SKIP() << "no file system of its own can be made here";
  }
  struct Unmount {
    std::string folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{folder};
  for (const auto& entry : std::filesystem::directory_iterator(kept))
    std::filesystem::copy(entry.path(), folder + "/" + entry.path().filename().string());
  server.Relaunch();
  {
    Client c(server);
    // The disk filled but for a few pages.
    const std::string filler = folder + "/filler";
    {
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
      }
    }
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 3 * 4096);
    const uint32_t full = c.NewDatabase("full");
    Reply created = c.Call(full, dbclient::kCreate);
    EXPECT_TRUE(created.IsError());
    const uint32_t fresh = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
    Reply statement = c.Call(Request(fresh, kSqlQueryEx).Str16(lclient::Utf16("CREATE DATABASE stated")).U16(0).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(statement.IsError());
    std::filesystem::remove(filler);
    Client after(server);
    for (const char* name : {"full", "stated"}) {
      EXPECT_FALSE(WholeOrNothing(after, name, 0));
      after.CreateDatabase(name);
      EXPECT_TRUE(WholeOrNothing(after, name, 0));
    }
  }
  server.Stop();
}

// kill -9 at a random moment of each: a Create, a LoadDump of kind 2 of 20,000 rows. The
// moments are drawn up to one and a half times the command's own time in this run.
TEST_F(NewDatabases, AKillAtAnyMomentLeavesTheNameWholeOrFree) {
  std::string dump;
  double createSeconds = 0, loadSeconds = 0;
  const uint32_t kRows = 20000;
  {
    Client c(dbclient::OpenForFileData(server));
    dump = RowsDump(c, kRows);
    ASSERT_FALSE(dump.empty());
    auto start = std::chrono::steady_clock::now();
    c.CreateDatabase("timed");
    createSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const uint32_t fresh = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
    ASSERT_TRUE(c.Call(dbclient::LoadDumpRequest(fresh, dump, "timedload", 2)).IsOK());
    loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::mt19937 random(std::random_device{}());
  struct Command {
    const char* what;
    double seconds;
    uint32_t rows;
  } const commands[] = {{"create", createSeconds, 0}, {"load", loadSeconds, kRows}};
  int registered = 0, free = 0;
  for (const Command& command : commands) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::string name = std::string(command.what) + std::to_string(attempt);
      SCOPED_TRACE(name);
      {
        Client c(dbclient::OpenForFileData(server));
        const uint32_t db = command.rows ? c.Call(sessions::NewDatabaseRequest(c.Id())).objectId : c.NewDatabase(name);
        const Request request =
            command.rows ? dbclient::LoadDumpRequest(db, dump, name, 2) : Request(db, dbclient::kCreate);
        const auto delay = std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1.5)(random) *
                                                         command.seconds);
        std::thread killer([&] {
          std::this_thread::sleep_for(delay);
          server.Kill();
        });
        try {
          c.Call(request);
        } catch (const std::exception&) {
          // The kill ended the connection.
        }
        killer.join();
      }
      server.Relaunch();
      Client c(server);
      (WholeOrNothing(c, name, command.rows) ? registered : free) += 1;
    }
  }
  // Both ends are reached over the attempts as a rule; which ones is the machine's.
  std::printf("registered %d, free %d\n", registered, free);
}

}  // namespace
