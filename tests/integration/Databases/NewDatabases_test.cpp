// A new database is all or nothing across its registration and its file: after a failure
// (a load that fails late, a full disk) or a kill -9 of the host at any moment of a Create or
// a LoadDump of kind 2 and a restart, its name is either registered with a whole database or
// neither registered nor on disk. A copy is all or nothing too: a kill -9 during a CloneDB
// leaves its target database or file as it was or the whole copy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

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
#include "TempFolder.h"

namespace {

using dbclient::Client;
using dbclient::ErrorCode;
using lclient::Reply;
using lclient::Request;
using sessions::SessionServer;
using namespace methods;

const uint32_t kNotRegistered = 0x82504;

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
      Reply table = c.Named(db, Database::kGetTableByName, "t");
      EXPECT_TRUE(table.IsOK()) << name;
      const uint32_t t = table.IsOK() ? table.Proxy() : 0;
      Reply count = c.Call(t, Table::kGetRecordCount);
      EXPECT_TRUE(count.IsOK()) << name << ": " << Error(count);
      if (count.IsOK()) {
        EXPECT_EQ(count.U32(), withRows) << name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(Folder() + "/" + name + ".lrdb.new1")) << name;
    EXPECT_TRUE(c.Call(db, dbclient::kClose).IsOK());
    return true;
  }
  // The same for a report project: registered and it opens, or neither registered nor on
  // disk. Answers whether it is registered.
  bool ProjectWholeOrNothing(Client& c, const std::string& name) {
    const std::string projects = server.folder() + "/projects";
    const uint32_t project = c.Call(c.Id(), SessionCommands::kProjectFacility).objectId;
    EXPECT_TRUE(c.Named(project, LProject::kPutLocation, name).IsOK());
    Reply opened = c.Call(project, LProject::kOpen);
    if (opened.IsError()) {
      EXPECT_EQ(ErrorCode(opened), kNotRegistered) << name << ": " << Error(opened);
      EXPECT_EQ(FilesOf(projects, name), std::vector<std::string>()) << name;
      return false;
    }
    // No mark and no working file beside it.
    for (const std::string& file : FilesOf(projects, name)) EXPECT_EQ(file.find(".lrpj."), std::string::npos) << file;
    EXPECT_TRUE(c.Call(project, LProject::kClose).IsOK());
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

// A full disk (a small file system of its own under the databases folder and one under the
// projects folder, where this machine lets the test make them) refuses Create, CREATE
// DATABASE, a LoadDump of kind 2 and a project's Create with nothing left of any; with room
// again the same names are made.
TEST_F(NewDatabases, AFullDiskLeavesNeitherRegistrationNorFile) {
  ASSERT_EQ(server.Stop(), 0);
  struct Unmount {
    std::vector<std::string> folders;
    ~Unmount() {
      for (const std::string& folder : folders) ::umount2(folder.c_str(), MNT_DETACH);
    }
  } unmount;
  const std::string folders[] = {Folder(), server.folder() + "/projects"};
  for (const std::string& folder : folders) {
    const std::string kept = folder + ".kept";
    std::filesystem::rename(folder, kept);
    std::filesystem::create_directory(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0) {
      std::filesystem::remove(folder);
      std::filesystem::rename(kept, folder);
      server.Relaunch();
      GTEST_SKIP() << "no file system of its own can be made here";
    }
    unmount.folders.push_back(folder);
    for (const auto& entry : std::filesystem::directory_iterator(kept))
      std::filesystem::copy(entry.path(), folder + "/" + entry.path().filename().string());
  }
  server.Relaunch();
  {
    Client c(dbclient::OpenForFileData(server));
    const std::string dump = RowsDump(c, 50);
    ASSERT_FALSE(dump.empty());
    // Each disk filled but for a few pages.
    for (const std::string& folder : folders) {
      const std::string filler = folder + "/filler";
      std::ofstream out(filler, std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
      }
      out.close();
      std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - 3 * 4096);
    }
    const auto newProject = [](Client& client) {
      const uint32_t project = client.Call(client.Id(), SessionCommands::kProjectFacility).objectId;
      EXPECT_TRUE(client.Named(project, LProject::kPutLocation, "planned").IsOK());
      return client.Call(project, LProject::kCreate);
    };
    EXPECT_TRUE(newProject(c).IsError());
    const uint32_t full = c.NewDatabase("full");
    Reply created = c.Call(full, dbclient::kCreate);
    EXPECT_TRUE(created.IsError());
    const uint32_t fresh = c.Call(sessions::NewDatabaseRequest(c.Id())).objectId;
    Reply statement = c.Call(Request(fresh, SqlDatabase::kSqlQueryEx).Str16(lclient::Utf16("CREATE DATABASE stated")).U16(0).I16(1).I16(2).I16(1).U32(0));
    EXPECT_TRUE(statement.IsError());
    const auto load = [&](Client& client) {
      return client.Call(dbclient::LoadDumpRequest(client.Call(sessions::NewDatabaseRequest(client.Id())).objectId, dump,
                                                   "loaded", 2));
    };
    EXPECT_TRUE(load(c).IsError());
    for (const std::string& folder : folders) std::filesystem::remove(folder + "/filler");
    Client after(dbclient::OpenForFileData(server));
    for (const char* name : {"full", "stated"}) {
      EXPECT_FALSE(WholeOrNothing(after, name, 0));
      after.CreateDatabase(name);
      EXPECT_TRUE(WholeOrNothing(after, name, 0));
    }
    EXPECT_FALSE(WholeOrNothing(after, "loaded", 0));
    Reply loaded = load(after);
    EXPECT_TRUE(loaded.IsOK()) << Error(loaded);
    EXPECT_TRUE(WholeOrNothing(after, "loaded", 50));
    EXPECT_FALSE(ProjectWholeOrNothing(after, "planned"));
    Reply planned = newProject(after);
    EXPECT_TRUE(planned.IsOK()) << Error(planned);
    EXPECT_TRUE(ProjectWholeOrNothing(after, "planned"));
  }
  server.Stop();
}

// kill -9 at a random moment of each command of the table: a Create, a CREATE DATABASE, a
// project's Create, a LoadDump of kind 2 of 20,000 rows, a LoadDump of them over an open
// database, a CloneDB of them into another open database and a CloneDB of them to a file
// (the server's temporary folder on the databases' file system, then on another one, where
// the machine has one). After a restart a new name is whole or free, a database loaded over
// or cloned into is as it was or the whole copy, a file cloned to is as it was (the empty
// file made for it) or the whole copy, and no working file is left beside a database. The moments are
// drawn up to one and a half times the command's own time in this run.
TEST_F(NewDatabases, AKillAtAnyMomentLeavesEachTargetAsItWasOrWhole) {
  const uint32_t kRows = 20000, kTargetRows = 3;
  std::string dump;
  {
    Client c(dbclient::OpenForFileData(server));
    dump = RowsDump(c, kRows);
    ASSERT_FALSE(dump.empty());
  }
  // The server's temporary folders: one of the databases' file system, and one of another
  // (a memory file system) when this machine has one.
  const std::string sameTemp = server.folder() + "/temp";
  std::filesystem::create_directory(sameTemp);
  TempFolder shm("/dev/shm/lserver_kill");
  struct stat folderStat {}, shmStat {};
  const bool otherFileSystem = !shm.path().empty() && ::stat(Folder().c_str(), &folderStat) == 0 &&
                               ::stat(shm.path().c_str(), &shmStat) == 0 && folderStat.st_dev != shmStat.st_dev;
  const char* kCloneInto = "clone into", *kCloneToFile = "clone to a file", *kLoadOver = "load over";
  struct Command {
    const char* what;
    std::string temp;  // the server's temporary folder
  };
  const char* kNewProject = "project create";
  std::vector<Command> commands = {{"create", sameTemp},   {"CREATE DATABASE", sameTemp}, {kNewProject, sameTemp},
                                   {"load", sameTemp},     {kLoadOver, sameTemp},         {kCloneInto, sameTemp},
                                   {kCloneToFile, sameTemp}};
  if (otherFileSystem) commands.push_back({kCloneToFile, shm.path()});

  // The request of the command for the name, after what it needs is made.
  auto prepare = [&](Client& c, const Command& command, const std::string& name) -> Request {
    const std::string what = command.what;
    if (what == "create") return Request(c.NewDatabase(name), dbclient::kCreate);
    if (what == kNewProject) {
      const uint32_t project = c.Call(c.Id(), SessionCommands::kProjectFacility).objectId;
      EXPECT_TRUE(c.Named(project, LProject::kPutLocation, name).IsOK());
      return Request(project, LProject::kCreate);
    }
    if (what == "CREATE DATABASE")
      return Request(c.Call(sessions::NewDatabaseRequest(c.Id())).objectId, SqlDatabase::kSqlQueryEx)
          .Str16(lclient::Utf16("CREATE DATABASE " + name)).U16(0).I16(1).I16(2).I16(1).U32(0);
    if (what == "load") return dbclient::LoadDumpRequest(c.Call(sessions::NewDatabaseRequest(c.Id())).objectId, dump, name, 2);
    const auto openSource = [&c] {
      const uint32_t source = c.NewDatabase("rows");
      EXPECT_TRUE(c.Call(source, dbclient::kOpen).IsOK());
      return source;
    };
    if (what == kCloneToFile) return Request(openSource(), Database::kCloneDBByLocation).Bool(true);
    const uint32_t target = c.CreateDatabase(name);
    EXPECT_TRUE(c.Execute(target, "CREATE TABLE t(a INTEGER, b TEXT)").IsOK());
    EXPECT_TRUE(c.Execute(target, "INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, 'z')").IsOK());
    if (what == kLoadOver) return dbclient::LoadDumpRequest(target, dump, name, 1);
    return Request(openSource(), Database::kCloneDBByDatabase).Proxy(target).Bool(true);
  };
  // After the restart: whether the command's copy was made (else the target is as it was).
  auto made = [&](Client& c, const Command& command, const std::string& name) {
    const std::string what = command.what;
    for (const std::string& file : FilesOf(Folder(), "rows.lrdb")) ADD_FAILURE() << "left beside the source: " << file;
    if (what == "create" || what == "CREATE DATABASE") return WholeOrNothing(c, name, 0);
    if (what == kNewProject) return ProjectWholeOrNothing(c, name);
    if (what == "load") return WholeOrNothing(c, name, kRows);
    if (what == kCloneInto || what == kLoadOver) {
      EXPECT_TRUE(WholeOrNothing(c, name, 0));
      for (const std::string& file : FilesOf(Folder(), name + ".lrdb")) ADD_FAILURE() << "left beside the target: " << file;
      const uint32_t db = c.NewDatabase(name);
      EXPECT_TRUE(c.Call(db, dbclient::kOpen).IsOK());
      const std::vector<std::string> count = c.Texts(db, "SELECT CAST(count(*) AS TEXT) FROM t");
      EXPECT_TRUE(c.Call(db, dbclient::kClose).IsOK());
      EXPECT_TRUE(count == std::vector<std::string>{std::to_string(kTargetRows)} ||
                  count == std::vector<std::string>{std::to_string(kRows)})
          << (count.empty() ? "none" : count[0]);
      return count == std::vector<std::string>{std::to_string(kRows)};
    }
    // The files of the temporary folder: the empty one made for the copy, or the whole copy
    // (every row read); the working file of a copy from another file system may stay.
    bool whole = false;
    for (const auto& entry : std::filesystem::directory_iterator(command.temp)) {
      const std::string path = entry.path().string();
      if (std::filesystem::file_size(path) == 0 || path.find(".clone") != std::string::npos) continue;
      sqlite3* copy = nullptr;
      sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* s = nullptr;
      std::string rows = "none";
      if (sqlite3_prepare_v2(copy, "SELECT count(*), sum(length(b)) FROM t", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        rows = std::to_string(sqlite3_column_int64(s, 0)) + " rows, " + std::to_string(sqlite3_column_int64(s, 1)) + " bytes";
      sqlite3_finalize(s);
      sqlite3_close(copy);
      EXPECT_EQ(rows, std::to_string(kRows) + " rows, " + std::to_string(kRows * 100) + " bytes") << path;
      whole = true;
    }
    return whole;
  };

  std::mt19937 random(std::random_device{}());
  int n = 0;
  for (const Command& command : commands) {
    SCOPED_TRACE(std::string(command.what) + " (temporary folder " + command.temp + ")");
    ScopedTmpDir tmpDir(command.temp);
    server.Kill();
    server.Relaunch();
    int changed = 0, kept = 0;
    double seconds = 0;
    // The first run is not killed: it times the command.
    for (int attempt = -1; attempt < 8; ++attempt) {
      const std::string name = "target" + std::to_string(++n);
      SCOPED_TRACE(name);
      for (const auto& entry : std::filesystem::directory_iterator(command.temp)) std::filesystem::remove(entry.path());
      {
        Client c(dbclient::OpenForFileData(server));
        const Request request = prepare(c, command, name);
        if (attempt < 0) {
          const auto start = std::chrono::steady_clock::now();
          Reply timed = c.Call(request);
          ASSERT_TRUE(timed.IsOK()) << Error(timed);
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          continue;
        }
        const auto delay =
            std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1.5)(random) * seconds);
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
      (made(c, command, name) ? changed : kept) += 1;
    }
    // Both ends are reached over the attempts as a rule; which ones is the machine's.
    std::printf("%s: copied or made %d, as it was %d\n", command.what, changed, kept);
  }
}

}  // namespace
