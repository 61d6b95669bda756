// Report projects and reports as a client reaches them: session code 17, the project's
// location, creation and opening, its documents, reports made from a statement with bound
// values or from a cursor, and their pages rendered into the reply, read back with
// poppler-utils.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "MethodCodes.h"
#include "RenderedFiles.h"
#include "SessionServer.h"
#include "TempFolder.h"

namespace {

using lclient::Reply;
using lclient::Request;
using sessions::ServerOptions;
using sessions::SessionServer;

using namespace methods;

uint32_t ErrorCode(Reply reply) { return reply.IsError() ? reply.Error().code : 0; }

// Every file below folder (the server's own folder and its temporary files), but its logs.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().parent_path().filename() != "logs") files.insert(entry.path().string());
  return files;
}

class Client {
 public:
  explicit Client(const SessionServer& server) : c(sessions::OpenLoggedIn(server.port())) {}
  explicit Client(std::unique_ptr<lclient::Connection> connection) : c(std::move(connection)) {}
  Client(const SessionServer& server, const std::string& user, const std::string& password)
      : c(sessions::Open(server.port())) {
    Reply r = c->Call(sessions::LoginRequest(c->ConnectionId(), password, lclient::kVersion, "utf-16", 1, user));
    EXPECT_TRUE(r.IsOK());
  }
  uint32_t Id() const { return c->ConnectionId(); }

  Reply Call(uint32_t object, uint32_t code) { return c->Call(Request(object, code)); }
  Reply Named(uint32_t object, uint32_t code, const std::string& text) {
    return c->Call(Request(object, code).Str16(lclient::Utf16(text)));
  }
  uint32_t NewDatabase() {
    Request r(Id(), SessionCommands::kNewSqlDatabase);
    r.BeginCompound().UChar(u'.').UChar(u':').I16(1).U16(0).U16(20).I32(32).U32(1900).U32(2000).EndCompound();
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK());
    return reply.objectId;
  }
  // A created database named name holding the table city (name, people).
  uint32_t CityDatabase(const std::string& name) {
    const uint32_t db = NewDatabase();
    EXPECT_TRUE(Named(db, Database::kPutLocation, name).IsOK());
    EXPECT_TRUE(Call(db, Database::kCreate).IsOK());
    Execute(db, "CREATE TABLE city (name TEXT, people INTEGER)");
    Execute(db, "INSERT INTO city VALUES ('Zürich', 400), ('Αθήνα', 600), ('Москва', 900), ('Oslo', 700)");
    return db;
  }
  void Execute(uint32_t db, const std::string& sql) {
    Reply r = c->Call(Request(db, SqlDatabase::kSqlExecute).Str16(lclient::Utf16(sql)).U32(0));
    EXPECT_TRUE(r.IsOK()) << sql << ": " << (r.IsError() ? r.Error().text : "");
  }
  // Code 17: the new project object's id.
  uint32_t NewProject() {
    Reply r = Call(Id(), SessionCommands::kProjectFacility);
    EXPECT_TRUE(r.IsOK()) << (r.IsNotice() || r.IsError() ? r.Error().text : "");
    EXPECT_NE(r.objectId, 0u);
    return r.objectId;
  }
  // A new project named name, created and opened, without documents; own: its own database
  // object (the session's current database once the project has its location).
  uint32_t EmptyProject(const std::string& name, uint32_t& own) {
    const uint32_t project = NewProject();
    EXPECT_TRUE(Named(project, LProject::kPutLocation, name).IsOK());
    own = Call(Id(), SessionCommands::kPing).objectId;
    EXPECT_TRUE(Call(project, LProject::kCreate).IsOK());
    EXPECT_TRUE(Call(project, LProject::kOpen).IsOK());
    return project;
  }
  // A new project named name, created and opened, with the report document "Cities".
  uint32_t OpenProject(const std::string& name) {
    const uint32_t project = NewProject();
    EXPECT_TRUE(Named(project, LProject::kPutLocation, name).IsOK());
    Reply created = Call(project, LProject::kCreate);
    EXPECT_TRUE(created.IsOK()) << (created.IsError() ? created.Error().text : "");
    Reply opened = Call(project, LProject::kOpen);
    EXPECT_TRUE(opened.IsOK()) << (opened.IsError() ? opened.Error().text : "");
    Reply doc = c->Call(Request(project, LProject::kCreateDocument)
                            .Str16(lclient::Utf16("Cities"))
                            .Str16(lclient::Utf16("report"))
                            .Str16(lclient::Utf16("/")));
    EXPECT_TRUE(doc.IsOK());
    EXPECT_TRUE(c->Call(Request(project, LProject::kPutData).Str16(lclient::Utf16("Cities")).Str16(lclient::Utf16("Große Städte")))
                    .IsOK());
    return project;
  }
  // MakeNewReport by name over database db, with one bound integer.
  Reply MakeReport(uint32_t project, uint32_t db, const std::string& sql, int32_t bound) {
    return c->Call(Request(project, LProject::kMakeNewReport_F31DD9EB)
                       .Str16(lclient::Utf16("Cities"))
                       .Proxy(db)
                       .Str16(lclient::Utf16(sql))
                       .I16(1)
                       .I16(2)
                       .I16(1)
                       .U32(1)
                       .BeginValue(8, 0, false, false)
                       .I32(bound)
                       .EndCompound());
  }
  uint32_t Report(uint32_t project, uint32_t db, int32_t over) {
    Reply r = MakeReport(project, db, "SELECT name, people FROM city WHERE people > ? ORDER BY people", over);
    EXPECT_TRUE(r.IsOK()) << (r.IsError() ? r.Error().text : "");
    return r.IsOK() ? r.Proxy() : 0;
  }
  // A rendering: the declared size must be exactly the bytes that follow.
  rendered::Bytes Render(uint32_t report, uint32_t code, int16_t format, uint32_t first, uint32_t second,
                         uint16_t* params = nullptr) {
    Request r(report, code);
    if (code == LReport::kPreviewPage)
      r.U32(first);
    else
      r.I16(format).U32(first).U32(second);
    Reply reply = c->Call(r);
    EXPECT_TRUE(reply.IsOK()) << (reply.IsError() ? reply.Error().text : "");
    if (!reply.IsOK()) return {};
    if (params) *params = reply.paramCount;
    const uint64_t size = reply.U64();
    EXPECT_EQ(reply.Left(), size);
    return reply.Data(size);
  }
  rendered::Bytes Pdf(uint32_t report) { return Render(report, LReport::kPrintToBuffer, 1, 0, 0); }
  Reply SetU32(uint32_t report, uint32_t code, uint32_t v) { return c->Call(Request(report, code).U32(v)); }

  std::unique_ptr<lclient::Connection> c;
};

TEST(Reports, ARowsReportPrintsItsSelectedRowsInOrder) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Sales");
  Reply count = client.Call(project, LProject::kGetReportCount);
  ASSERT_TRUE(count.IsOK());
  EXPECT_EQ(count.U32(), 1u);
  EXPECT_EQ(client.c->Call(Request(project, LProject::kReportName).U32(0)).Str(), "Cities");

  const uint32_t report = client.Report(project, db, 500);
  ASSERT_NE(report, 0u);
  const rendered::Bytes pdf = client.Pdf(report);
  ASSERT_TRUE(rendered::IsPdf(pdf));
  const std::string text = rendered::PdfText(pdf);
  const size_t title = text.find("Große Städte"), athens = text.find("Αθήνα"), oslo = text.find("Oslo"),
               moscow = text.find("Москва");
  ASSERT_NE(title, std::string::npos) << text;
  ASSERT_NE(athens, std::string::npos) << text;
  EXPECT_LT(title, athens);
  EXPECT_LT(athens, oslo);
  EXPECT_LT(oslo, moscow);
  // The bound value excluded it.
  EXPECT_EQ(text.find("Zürich"), std::string::npos) << text;

  Reply pages = client.Call(report, LReport::kGetPageCount);
  ASSERT_TRUE(pages.IsOK());
  EXPECT_EQ(rendered::PdfInfo(pdf, "Pages"), std::to_string(pages.I32()));
  // The same report gives the same bytes.
  EXPECT_EQ(client.Pdf(report), pdf);
  Reply logs = client.Call(report, LReport::kGetLogs);
  EXPECT_NE(logs.Str().find("3 rows"), std::string::npos);
}

TEST(Reports, PaperAndPreviewSettingsShapeWhatIsRendered) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Sales");
  // Enough rows for several pages.
  client.Execute(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200) "
                     "INSERT INTO city SELECT 'Town ' || x, 1000 + x FROM n");
  const uint32_t report = client.Report(project, db, 0);
  ASSERT_NE(report, 0u);
  auto PageCount = [&] { return client.Call(report, LReport::kGetPageCount).I32(); };
  const int32_t portrait = PageCount();
  EXPECT_EQ(portrait, (204 + 51) / 52);  // A4 with 10 mm margins holds 52 rows
  EXPECT_EQ(rendered::PdfInfo(client.Pdf(report), "Page size").substr(0, 17), "595.276 x 841.89 ");

  ASSERT_TRUE(client.c->Call(Request(report, LReport::kSetPaperOrientationLandscape).Bool(true)).IsOK());
  EXPECT_EQ(PageCount(), (204 + 33) / 34);
  rendered::Bytes pdf = client.Pdf(report);
  EXPECT_EQ(rendered::PdfInfo(pdf, "Page size").substr(0, 17), "841.89 x 595.276 ");
  EXPECT_EQ(rendered::PdfInfo(pdf, "Pages"), std::to_string(PageCount()));

  ASSERT_TRUE(client.c->Call(Request(report, LReport::kSetPaperSize).U32(148).U32(210)).IsOK());  // A5
  Reply paper = client.Call(report, LReport::kGetPaperSize);
  EXPECT_EQ(paper.U32(), 148u);
  EXPECT_EQ(paper.U32(), 210u);
  pdf = client.Pdf(report);
  EXPECT_EQ(rendered::PdfInfo(pdf, "Page size").substr(0, 17), "595.276 x 419.528");
  EXPECT_EQ(rendered::PdfInfo(pdf, "Pages"), std::to_string(PageCount()));
  // A page range.
  EXPECT_EQ(rendered::PdfInfo(client.Render(report, LReport::kPrintToBuffer, 1, 2, 3), "Pages"), "2");

  ASSERT_TRUE(client.SetU32(report, LReport::kSetPreviewWidth, 320).IsOK());
  ASSERT_TRUE(client.SetU32(report, LReport::kSetPreviewHeight, 240).IsOK());
  ASSERT_TRUE(client.SetU32(report, LReport::kSetPreviewZoom, 150).IsOK());
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(rendered::PngSize(client.Render(report, LReport::kPreviewPage, 0, 2, 0), w, h));
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 240u);

  // Out of their ranges: refused, and the session goes on.
  for (const auto& bad : {std::make_pair(LReport::kSetPreviewWidth, 4097u), std::make_pair(LReport::kSetPreviewHeight, 0u),
                          std::make_pair(LReport::kSetPreviewZoom, 100000u)})
    EXPECT_EQ(ErrorCode(client.SetU32(report, bad.first, bad.second)), 0x91501u) << std::hex << bad.first;
  EXPECT_EQ(ErrorCode(client.c->Call(Request(report, LReport::kSetPaperSize).U32(10).U32(10))), 0x91501u);
  EXPECT_EQ(ErrorCode(client.c->Call(Request(report, LReport::kSetPaperSize).U32(210).U32(5000))), 0x91501u);
  EXPECT_EQ(ErrorCode(client.c->Call(Request(report, LReport::kPrintToBuffer).I16(7).U32(1).U32(0))), 0xA000u);
  EXPECT_EQ(ErrorCode(client.Call(report, LReport::kCodeF6B0E92A)), 0xA000u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
  const std::string logs = server.Logs();
  for (const char* line : {"I_LProject ' ' put_Location.", "I_LProject ' ' MakeNewReport.", "I_LProject ' ' CreateDocument.",
                           "I_LReport ' ' get_PageCount.", "I_LReport ' ' get_PaperSize.", "I_LReport ' ' PrintToBuffer.",
                           "I_LReport ' ' PreviewPage."})
    EXPECT_NE(logs.find(line), std::string::npos) << line;
}

TEST(Reports, NothingToRenderGivesSizeZeroAndNothingTouchesTheServersDisk) {
  const std::string tmp = ::testing::TempDir() + "reports_tmp_" + std::to_string(getpid());
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  {
    const ScopedTmpDir tmpdir(tmp);
    SessionServer server;
    Client client(server);
    const uint32_t project = client.OpenProject("Sales");
    const uint32_t db = client.CityDatabase("Shop");
    const uint32_t report = client.Report(project, db, 0);
    ASSERT_NE(report, 0u);
    const std::set<std::string> before = FilesBelow(tmp);
    // project: the database made afterwards has the kernel's own.
    auto Has = [&](const std::string& tail) {
      for (const std::string& f : before)
        if (f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) return true;
      return false;
    };
    EXPECT_TRUE(Has("/projects/Sales.lrpj"));
    EXPECT_FALSE(Has("/projects/Sales.lrdb"));
    EXPECT_TRUE(Has("/databases/Shop.lrdb"));
    uint16_t params = 0;
    // PreviewPage and PrintToDisk: the size alone; PrintToBuffer: the size and empty data.
    EXPECT_TRUE(client.Render(report, LReport::kPreviewPage, 0, 9, 0, &params).empty());
    EXPECT_EQ(params, 1);
    EXPECT_TRUE(client.Render(report, LReport::kPrintToDisk, 1, 9, 0, &params).empty());
    EXPECT_EQ(params, 1);
    EXPECT_TRUE(client.Render(report, LReport::kPrintToBuffer, 1, 9, 0, &params).empty());
    EXPECT_EQ(params, 2);
    // A print to disk is the client's file: the bytes come in the reply.
    EXPECT_TRUE(rendered::IsPdf(client.Render(report, LReport::kPrintToDisk, 1, 0, 0, &params)));
    EXPECT_EQ(params, 2);
    EXPECT_EQ(FilesBelow(tmp), before);
  }
  std::filesystem::remove_all(tmp);
}

TEST(Reports, AProjectBeforeItsLocationOrOpenRefusesWhatNeedsThem) {
  SessionServer server;
  Client client(server);
  const uint32_t project = client.NewProject();
  Reply refused = client.Call(project, LProject::kGetReportCount);
  ASSERT_EQ(ErrorCode(refused), 0x59505u);
  EXPECT_EQ(client.Call(project, LProject::kGetIsOpen).Bool(), false);
  // No kernel project yet: the stub's commands and Create, Open, Close are refused.
  for (uint32_t code : {LProject::kGetDocumentCount, LProject::kCreate, LProject::kOpen, LProject::kClose})
    EXPECT_EQ(ErrorCode(client.Call(project, code)), 0x59505u) << std::hex << code;
  ASSERT_TRUE(client.Named(project, LProject::kPutLocation, "Fresh").IsOK());
  ASSERT_TRUE(client.Call(project, LProject::kCreate).IsOK());
  // Created but not open: the open-only commands stay refused until Open.
  EXPECT_EQ(ErrorCode(client.Call(project, LProject::kGetReportCount)), 0x59505u);
  EXPECT_EQ(ErrorCode(client.c->Call(Request(project, LProject::kMakeNewReport_B9C16521).U32(0).Proxy(0).Str16(u"").I16(1).I16(2).I16(1).U32(0))),
            0x59505u);
  ASSERT_TRUE(client.Call(project, LProject::kOpen).IsOK());
  EXPECT_EQ(client.Call(project, LProject::kGetIsOpen).Bool(), true);
  EXPECT_EQ(client.Call(project, LProject::kGetReportCount).U32(), 0u);
  // A second Create of the same name is refused by the registry.
  EXPECT_EQ(ErrorCode(client.Call(project, LProject::kCreate)), 0x82510u);
  ASSERT_TRUE(client.Call(project, LProject::kClose).IsOK());
  EXPECT_TRUE(client.Call(project, LProject::kClose).IsOK());
  EXPECT_EQ(client.Call(project, LProject::kGetIsOpen).Bool(), false);

  // The project's documents survive a Close and a new project object's Open.
  const uint32_t again = client.OpenProject("Second");
  ASSERT_TRUE(client.c->Call(Request(again, LProject::kRename).Str16(u"Cities").Str16(u"Towns")).Bool());
  ASSERT_TRUE(client.Call(again, Object::kRelease).IsOK());
  const uint32_t third = client.NewProject();
  ASSERT_TRUE(client.Named(third, LProject::kPutLocation, "second").IsOK());
  ASSERT_TRUE(client.Call(third, LProject::kOpen).IsOK());
  Reply doc = client.c->Call(Request(third, LProject::kGetDocument).U32(0));
  ASSERT_TRUE(doc.IsOK());
  EXPECT_EQ(doc.Str(), "Towns");
  EXPECT_EQ(doc.Str(), "report");
  EXPECT_EQ(doc.Str(), "/");
  EXPECT_EQ(doc.Str(), "");
  EXPECT_EQ(doc.Str(), "Große Städte");
  EXPECT_FALSE(doc.Bool());
  EXPECT_EQ(doc.Left(), 0u);
}

TEST(Reports, OnlyARegisteredProjectOpens) {
  SessionServer server;
  Client client(server);
  client.CityDatabase("Shop");
  struct Case {
    const char* location;
    uint32_t create, open;
  } cases[] = {
      {"master", 0x82510, 0x82504},       // the system database
      {"MASTER.lrdb", 0x82510, 0x82504},  // in any spelling
      {"Shop", 0x82510, 0x82504},         // an ordinary database
      {"../outside", 0x82520, 0x82504},   // no plain name
  };
  for (const Case& c : cases) {
    const uint32_t project = client.NewProject();
    ASSERT_TRUE(client.Named(project, LProject::kPutLocation, c.location).IsOK());
    EXPECT_EQ(ErrorCode(client.Call(project, LProject::kOpen)), c.open) << c.location;
    EXPECT_EQ(ErrorCode(client.Call(project, LProject::kCreate)), c.create) << c.location;
    EXPECT_EQ(client.Call(project, LProject::kGetIsOpen).Bool(), false);
  }
  // A name nothing is registered under.
  const uint32_t unknown = client.NewProject();
  ASSERT_TRUE(client.Named(unknown, LProject::kPutLocation, "Nowhere").IsOK());
  EXPECT_EQ(ErrorCode(client.Call(unknown, LProject::kOpen)), 0x82504u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

TEST(Reports, AProjectsFileKeepsTheProjectExtensionAcrossARestart) {
  SessionServer server;
  {
    Client client(server);
    client.OpenProject("Sales");
  }
  ASSERT_EQ(server.Stop(), 0);
  server.Relaunch();
  const std::filesystem::path projects = std::filesystem::path(server.folder()) / "projects";
  EXPECT_TRUE(std::filesystem::exists(projects / "Sales.lrpj"));
  EXPECT_FALSE(std::filesystem::exists(projects / "Sales.lrdb"));

  Client client(server);
  // it again is refused.
  EXPECT_EQ(ErrorCode(client.c->Call(Request(client.Id(), Admin::kRegisterProject).Str("Sales").Str(""))), 0x82510u);
  // It opens again with its documents, and a second object of the same session shares it.
  for (int i = 0; i < 2; ++i) {
    const uint32_t project = client.NewProject();
    ASSERT_TRUE(client.Named(project, LProject::kPutLocation, "Sales").IsOK());
    Reply opened = client.Call(project, LProject::kOpen);
    ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
    EXPECT_EQ(client.Call(project, LProject::kGetReportCount).U32(), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(projects / "Sales.lrdb"));
}

TEST(Reports, ThrowingOutAProjectsDatabaseTakesItsFile) {
  SessionServer server;
  Client client(server);
  uint32_t own = 0;
  const uint32_t project = client.EmptyProject("Sales", own);
  ASSERT_TRUE(client.Call(project, LProject::kClose).IsOK());
  const std::filesystem::path file = std::filesystem::path(server.folder()) / "projects" / "Sales.lrpj";
  ASSERT_TRUE(std::filesystem::exists(file));
  Reply thrown = client.Call(own, Database::kThrowOut);
  ASSERT_TRUE(thrown.IsOK()) << thrown.Error().text;
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(ErrorCode(client.Call(project, LProject::kOpen)), 0x82504u);
}

// A project's own database object answers for the project's file, as a database's does for
// its own: it is there, and as large as it is.
TEST(Reports, AProjectsDatabaseAnswersForTheProjectsFile) {
  SessionServer server;
  Client client(server);
  uint32_t own = 0;
  const uint32_t project = client.EmptyProject("Sales", own);
  Reply flushed = client.Call(own, Database::kFlush);
  ASSERT_TRUE(flushed.IsOK()) << flushed.Error().text;
  Reply exists = client.Call(own, Database::kGetExists);
  ASSERT_TRUE(exists.IsOK());
  EXPECT_TRUE(exists.Bool());
  Reply size = client.Call(own, Database::kGetSize);
  ASSERT_TRUE(size.IsOK());
  const uint64_t bytes = size.U64();
  const std::filesystem::path file = std::filesystem::path(server.folder()) / "projects" / "Sales.lrpj";
  EXPECT_EQ(bytes, std::filesystem::file_size(file));
  EXPECT_GT(bytes, 0u);
  ASSERT_TRUE(client.Call(project, LProject::kClose).IsOK());
}

// A database object opens databases, never a project, whatever the name's spelling: the
// same refusal as for a name nothing is registered under.
TEST(Reports, ADatabaseObjectDoesNotOpenAProject) {
  SessionServer server;
  Client client(server);
  client.OpenProject("Sales");
  for (const char* name : {"Sales", "sales.lrdb", "SALES"}) {
    const uint32_t db = client.NewDatabase();
    ASSERT_TRUE(client.Named(db, Database::kPutLocation, name).IsOK());
    EXPECT_EQ(ErrorCode(client.Call(db, Database::kOpen)), 0x82504u) << name;
    // The kernel's statement that opens a database for the object it runs on.
    Reply statement = client.c->Call(Request(client.NewDatabase(), SqlDatabase::kSqlQueryEx)
                                         .Str16(lclient::Utf16(std::string("OPEN DATABASE ") + name))
                                         .U16(0).I16(1).I16(2).I16(1).U32(0));
    EXPECT_EQ(ErrorCode(statement), 0x82504u) << name;
  }
  const uint32_t db = client.NewDatabase();
  ASSERT_TRUE(client.Named(db, Database::kPutLocation, "Nowhere").IsOK());
  EXPECT_EQ(ErrorCode(client.Call(db, Database::kOpen)), 0x82504u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

TEST(Reports, ReportParametersAreResolvedAndChecked) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Sales");
  // A database object that is not open.
  const uint32_t closed = client.NewDatabase();
  EXPECT_EQ(ErrorCode(client.MakeReport(project, closed, "SELECT 1", 0)), 0x82517u);
  // No database: a report without rows.
  Reply bare = client.MakeReport(project, 0, "SELECT name FROM city", 0);
  ASSERT_TRUE(bare.IsOK());
  const uint32_t bareReport = bare.Proxy();
  ASSERT_NE(bareReport, 0u);
  EXPECT_EQ(client.Call(bareReport, LReport::kGetPageCount).I32(), 1);
  // A report document that does not exist: no report, id 0.
  Reply none = client.c->Call(Request(project, LProject::kMakeNewReport_B9C16521).U32(5).Proxy(db).Str16(u"SELECT 1").I16(1).I16(2).I16(1).U32(0));
  ASSERT_TRUE(none.IsOK());
  EXPECT_EQ(none.Proxy(), 0u);
  // Data sources named by text are not opened.
  EXPECT_EQ(ErrorCode(client.c->Call(Request(project, LProject::kMakeNewReport_248BE73C)
                                         .Str16(u"Cities")
                                         .Str16(lclient::Utf16("sqlite:///etc/passwd"))
                                         .Str16(u"SELECT 1")
                                         .U32(0))),
            0xA000u);
  // A statement the kernel refuses passes its error on.
  EXPECT_NE(ErrorCode(client.MakeReport(project, db, "SELECT nothing FROM nowhere", 0)), 0u);
  // From a server-side cursor.
  Reply cursor = client.c->Call(
      Request(db, SqlDatabase::kSqlSelect).Str16(lclient::Utf16("SELECT name FROM city ORDER BY name")).I16(2).I16(2).I16(1).U32(0));
  ASSERT_TRUE(cursor.IsOK());
  ASSERT_TRUE(cursor.Bool());
  const uint32_t cursorId = cursor.Proxy();
  Reply fromCursor = client.c->Call(Request(project, LProject::kMakeNewReport_6F7369F1).Str16(u"Cities").Proxy(cursorId));
  ASSERT_TRUE(fromCursor.IsOK()) << fromCursor.Error().text;
  const std::string text = rendered::PdfText(client.Pdf(fromCursor.Proxy()));
  EXPECT_LT(text.find("Oslo"), text.find("Zürich")) << text;
  EXPECT_NE(text.find("Москва"), std::string::npos);
  // An id the session never issued ends nothing but the request.
  EXPECT_EQ(ErrorCode(client.c->Call(Request(project, LProject::kMakeNewReport_6F7369F1).Str16(u"Cities").Proxy(0x7777))), 0x82513u);
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

TEST(Reports, ReleasingAProjectEndsItsReports) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Sales");
  const uint32_t first = client.Report(project, db, 0);
  const uint32_t second = client.Report(project, db, 600);
  ASSERT_TRUE(client.Call(first, Object::kRelease).IsOK());
  EXPECT_TRUE(client.Call(second, LReport::kGetPageCount).IsOK());
  ASSERT_TRUE(client.Call(project, Object::kRelease).IsOK());
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
  // The report went with its project: its id now ends the session.
  Reply gone = client.Call(second, LReport::kGetPageCount);
  EXPECT_TRUE(gone.IsNotice());
  EXPECT_EQ(gone.Error().code, 0x82513u);
  EXPECT_TRUE(client.c->WaitForClose());
}

TEST(Reports, AProjectOutlivesItsDatabaseObjectReleasedByTheClient) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.NewProject();
  ASSERT_TRUE(client.Named(project, LProject::kPutLocation, "Held").IsOK());
  // The project's database object is the session's current database now: the ping shows it.
  const uint32_t own = client.Call(client.Id(), SessionCommands::kPing).objectId;
  ASSERT_NE(own, 0u);
  ASSERT_NE(own, db);
  ASSERT_TRUE(client.Call(project, LProject::kCreate).IsOK());
  ASSERT_TRUE(client.Call(project, LProject::kOpen).IsOK());
  ASSERT_TRUE(client.c->Call(Request(project, LProject::kCreateDocument).Str16(u"Cities").Str16(u"report").Str16(u"")).IsOK());
  const uint32_t report = client.Report(project, db, 0);
  ASSERT_TRUE(client.Call(own, Object::kRelease).IsOK());
  // The project no longer has its file; its report keeps its rows.
  EXPECT_EQ(ErrorCode(client.Call(project, LProject::kClose)), 0x59505u);
  EXPECT_TRUE(rendered::IsPdf(client.Pdf(report)));
  ASSERT_TRUE(client.Call(project, Object::kRelease).IsOK());
  EXPECT_TRUE(client.Call(client.Id(), SessionCommands::kPing).IsOK());
}

TEST(Reports, AUserWithoutAccessProjectIsRefused) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.NewDatabase();
  ASSERT_TRUE(admin.Named(db, Database::kPutLocation, "Shop").IsOK());
  ASSERT_TRUE(admin.Call(db, Database::kCreate).IsOK());
  admin.Execute(db, "CREATE USER bob PASSWORD 'bobs-pw'");
  // Rights on a database of the project's name are no rights on the project.
  admin.Execute(db, "GRANT 0xFFFFFFFF ON DATABASE Sales TO bob");
  // The administrator's rights cover every project.
  const uint32_t own = admin.NewProject();
  EXPECT_TRUE(admin.Named(own, LProject::kPutLocation, "Sales").IsOK());

  Client bob(server, "bob", "bobs-pw");
  const uint32_t project = bob.NewProject();
  Reply refused = bob.Named(project, LProject::kPutLocation, "Sales");
  ASSERT_EQ(ErrorCode(refused), 0x82519u);
  EXPECT_NE(refused.Error().text.find("ACCESS PROJECT"), std::string::npos);
  // The refused location made no kernel project.
  EXPECT_EQ(ErrorCode(bob.Call(project, LProject::kGetDocumentCount)), 0x59505u);
  EXPECT_TRUE(bob.Call(bob.Id(), SessionCommands::kPing).IsOK());
}

// With PrivilegesEnable on, the project's documents are reached with the project's right
// "ACCESS PROJECT" alone: the kernel's checks of every record read and change in the
// project's file ask the project's rights, not a database's of the same name (a user
// without the right is refused at put_Location, above).
TEST(Reports, AccessProjectAloneServesTheDocumentCommands) {
  ServerOptions options;
  options.privilegesEnable = true;
  SessionServer server(options);
  Client admin(server);
  const uint32_t db = admin.CityDatabase("Shop");
  admin.OpenProject("Sales");
  for (const char* statement :
       {"CREATE USER bob PASSWORD 'bobs-pw'", "GRANT 1 ON PROJECT Sales TO bob", "GRANT 1 ON DATABASE Shop TO bob"})
    admin.Execute(db, statement);

  Client bob(server, "bob", "bobs-pw");
  const uint32_t project = bob.NewProject();
  ASSERT_TRUE(bob.Named(project, LProject::kPutLocation, "Sales").IsOK());
  Reply opened = bob.Call(project, LProject::kOpen);
  ASSERT_TRUE(opened.IsOK()) << opened.Error().text;
  Reply count = bob.Call(project, LProject::kGetDocumentCount);
  ASSERT_TRUE(count.IsOK()) << count.Error().text;
  EXPECT_EQ(count.U32(), 1u);
  Reply made = bob.c->Call(Request(project, LProject::kCreateDocument).Str16(u"Notes").Str16(u"text").Str16(u"/"));
  ASSERT_TRUE(made.IsOK()) << made.Error().text;
  EXPECT_TRUE(bob.c->Call(Request(project, LProject::kPutData).Str16(u"Notes").Str16(u"first")).Bool());
  EXPECT_TRUE(bob.c->Call(Request(project, LProject::kRename).Str16(u"Notes").Str16(u"Memo")).Bool());
  Reply doc = bob.c->Call(Request(project, LProject::kGetDocument).U32(1));
  ASSERT_TRUE(doc.IsOK()) << doc.Error().text;
  EXPECT_EQ(doc.Str(), "Memo");
  EXPECT_EQ(bob.Call(project, LProject::kGetReportCount).U32(), 1u);
  EXPECT_TRUE(bob.c->Call(Request(project, LProject::kDelete).Str16(u"Memo")).Bool());
  // A report over the database bob may read.
  const uint32_t shop = bob.NewDatabase();
  ASSERT_TRUE(bob.Named(shop, Database::kPutLocation, "Shop").IsOK());
  ASSERT_TRUE(bob.Call(shop, Database::kOpen).IsOK());
  EXPECT_TRUE(rendered::IsPdf(bob.Pdf(bob.Report(project, shop, 500))));
  EXPECT_TRUE(bob.Call(bob.Id(), SessionCommands::kPing).IsOK());
}

TEST(Reports, WithoutTheReportLibraryCodeSeventeenEndsTheSession) {
  // The host and the libraries it links, without the report library beside them.
  TempFolder bin("reports_nolib");
  const std::filesystem::path built = std::filesystem::path(LSERVER_HOST).parent_path();
  for (const char* file : {"lserver", "libLorandelServer.so", "liblkernel.so", "libLShared.so"})
    std::filesystem::copy_file(built / file, bin / file);
  ServerOptions options;
  options.host = bin / "lserver";
  SessionServer server(options);
  Client client(server);
  Reply notice = client.Call(client.Id(), SessionCommands::kProjectFacility);
  ASSERT_TRUE(notice.IsNotice());
  const Reply::ErrorInfo info = notice.Error();
  EXPECT_EQ(info.code, 0xA000u);
  EXPECT_NE(info.text.find("LProject facilities"), std::string::npos) << info.text;
  EXPECT_TRUE(client.c->WaitForClose());
  EXPECT_NE(server.Logs().find("LProject facilities are unavailable"), std::string::npos);
}


// A large rendering runs with the server's global locks let go: while two sessions render
// (a 10,000-row PDF, then a 4096-pixel preview), a third one's ping and one-row SELECT are
// answered long before the first of those renderings ends, and each rendering gives the
// same bytes as when it ran alone.
TEST(Reports, OtherSessionsAreServedWhileALargeReportRenders) {
  using Clock = std::chrono::steady_clock;
  ServerOptions options;
  options.verboseLevel = 2;
  SessionServer server(options);
  // A session with a 10,000-row report of its own.
  struct Renderer {
    Client client;
    uint32_t report = 0;
    Renderer(const SessionServer& server, const std::string& suffix)
        : client(sessions::OpenLoggedInPatiently(server.port())) {
      const uint32_t db = client.CityDatabase("Shop" + suffix);
      const uint32_t project = client.OpenProject("Sales" + suffix);
      client.Execute(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 9996) "
                         "INSERT INTO city SELECT 'Town ' || x, 1000 + x FROM n");
      report = client.Report(project, db, 0);
    }
  };
  Renderer first(server, "1"), second(server, "2");
  ASSERT_NE(first.report, 0u);
  ASSERT_NE(second.report, 0u);
  ASSERT_EQ(first.client.Call(first.report, LReport::kGetPageCount).I32(), (10000 + 51) / 52);
  // The renderers and the other client wait for their replies as long as a loaded machine
  // may take: the other's wait is bounded by comparing it with the renderings'.
  Client other(sessions::OpenLoggedInPatiently(server.port()));
  const uint32_t otherDb = other.CityDatabase("Elsewhere");

  const struct {
    const char* what;
    uint32_t code;
    int16_t format;
  } cases[] = {{"PDF of every page", LReport::kPrintToBuffer, 1}, {"4096-pixel preview at zoom 1000", LReport::kPreviewPage, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code == LReport::kPreviewPage) {
      for (Renderer* r : {&first, &second})
        for (const auto& setting : {std::make_pair(LReport::kSetPreviewWidth, 4096u), std::make_pair(LReport::kSetPreviewHeight, 4096u),
                                    std::make_pair(LReport::kSetPreviewZoom, 1000u)})
          ASSERT_TRUE(r->client.SetU32(r->report, setting.first, setting.second).IsOK());
    }
    auto RenderOn = [&](Renderer& r) { return r.client.Render(r.report, c.code, c.format, 1, 0); };

    const Clock::time_point aloneStart = Clock::now();
    const rendered::Bytes alone = RenderOn(first);
    const Clock::duration aloneTime = Clock::now() - aloneStart;
    ASSERT_FALSE(alone.empty());

    // Both renderings start together; each answers when it has ended.
    const Clock::time_point start = Clock::now();
    auto Timed = [&](Renderer& r) {
      rendered::Bytes bytes = RenderOn(r);
      return std::make_pair(std::move(bytes), Clock::now());
    };
    auto firstRun = std::async(std::launch::async, Timed, std::ref(first));
    auto secondRun = std::async(std::launch::async, Timed, std::ref(second));
    // Well inside the renderings, as long as they take about what one took alone.
    std::this_thread::sleep_for(aloneTime / 10);
    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(other.Call(other.Id(), SessionCommands::kPing).IsOK());
    Reply select = other.c->Call(Request(otherDb, SqlDatabase::kSqlSelect)
                                     .Str16(lclient::Utf16("SELECT name FROM city WHERE people = 400"))
                                     .I16(2).I16(2).I16(1).U32(0));
    EXPECT_TRUE(select.IsOK()) << (select.IsError() ? select.Error().text : "");
    const Clock::time_point answered = Clock::now();
    const auto [firstBytes, firstEnd] = firstRun.get();
    const auto [secondBytes, secondEnd] = secondRun.get();
    auto Ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // Waiting for a rendering's locks would have taken about all of it.
    EXPECT_LT(Ms(answered - start), Ms(std::min(firstEnd, secondEnd) - start) * 3 / 4)
        << "asked after " << Ms(asked - start) << " ms";
    EXPECT_TRUE(firstBytes == alone);
    EXPECT_TRUE(secondBytes == alone);
  }
}

// One row per report command that no other test sends, each on a report of its own: the
// layout's defaults (LReport.h) and what each setter leaves, or its refusal that changes
// nothing.
TEST(Reports, EachLayoutCommandAnswersItsDefaultOrWhatWasSet) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Layout");
  struct Row {
    uint32_t set;  // 0: nothing set first
    uint32_t value;
    uint32_t error;
    uint32_t get;
    uint32_t answer;
  } const rows[] = {
      {0, 0, 0, LReport::kGetPaperOrientationLandscape, 0},       {LReport::kSetPaperOrientationLandscape, 1, 0, LReport::kGetPaperOrientationLandscape, 1},
      {0, 0, 0, LReport::kGetTopMargin, 10},            {LReport::kSetTopMargin, 25, 0, LReport::kGetTopMargin, 25},
      {0, 0, 0, LReport::kGetLeftMargin, 10},           {LReport::kSetLeftMargin, 30, 0, LReport::kGetLeftMargin, 30},
      {LReport::kSetLeftMargin, 195, 0x91501, LReport::kGetLeftMargin, 10},
      {0, 0, 0, LReport::kGetRightMargin, 10},          {LReport::kSetRightMargin, 40, 0, LReport::kGetRightMargin, 40},
      {0, 0, 0, LReport::kGetBottomMargin, 10},         {LReport::kSetBottomMargin, 12, 0, LReport::kGetBottomMargin, 12},
      {LReport::kSetBottomMargin, 280, 0x91501, LReport::kGetBottomMargin, 10},
      {0, 0, 0, LReport::kGetPreviewWidth, 595},  {0, 0, 0, LReport::kGetPreviewHeight, 842},
      {0, 0, 0, LReport::kGetPreviewZoom, 100},   {LReport::kSetPreviewZoom, 250, 0, LReport::kGetPreviewZoom, 250},
  };
  for (const Row& row : rows) {
    const uint32_t report = client.Report(project, db, 0);
    ASSERT_NE(report, 0u);
    if (row.set) {
      Request set(report, row.set);
      if (row.set == LReport::kSetPaperOrientationLandscape)
        set.Bool(row.value != 0);
      else
        set.U32(row.value);
      Reply r = client.c->Call(set);
      EXPECT_EQ(ErrorCode(r), row.error) << std::hex << row.set;
      if (r.IsOK()) { EXPECT_EQ(r.Left(), 0u) << std::hex << row.set; }
    }
    Reply r = client.Call(report, row.get);
    ASSERT_TRUE(r.IsOK()) << std::hex << row.get;
    EXPECT_EQ(row.get == LReport::kGetPaperOrientationLandscape ? uint32_t(r.Bool()) : r.U32(), row.answer) << std::hex << row.set << " " << row.get;
    EXPECT_EQ(r.Left(), 0u) << std::hex << row.get;
    ASSERT_TRUE(client.Call(report, Object::kRelease).IsOK());
  }
  // The top and bottom margins shape the pages: rows per page = floor((297 - top - bottom - 16) / 5).
  const uint32_t tall = client.Report(project, db, 0);
  ASSERT_TRUE(client.SetU32(tall, LReport::kSetTopMargin, 130).IsOK());
  ASSERT_TRUE(client.SetU32(tall, LReport::kSetBottomMargin, 136).IsOK());  // 15 mm: 3 rows a page, 4 rows
  Reply pages = client.Call(tall, LReport::kGetPageCount);
  ASSERT_TRUE(pages.IsOK());
  EXPECT_EQ(pages.I32(), 2);
}

// One row per project command that no other test sends, on a project with the report
// document "Cities" (type report, folder "/", data "Große Städte"); GetDocument reads back
// what a setter changed.
TEST(Reports, EachProjectCommandAnswersForItsDocuments) {
  SessionServer server;
  Client client(server);
  const uint32_t db = client.CityDatabase("Shop");
  const uint32_t project = client.OpenProject("Sales");
  auto firstDocument = [&] {
    Reply d = client.c->Call(Request(project, LProject::kGetDocument).U32(0));
    EXPECT_TRUE(d.IsOK());
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) texts.push_back(d.Str());
    return texts;  // name, type, folder, comment, data
  };
  struct Row {
    const char* what;
    Request request;
    std::string text;  // the String answer, or for a bool "1" / "0", or "" for a bare OK
    uint32_t error;
  };
  auto on = [&](uint32_t code) { return Request(project, code); };
  auto named = [&](uint32_t code, const char* document) { return Request(project, code).Str16(lclient::Utf16(document)); };
  const Row rows[] = {
      {"get_IsRemote", on(LProject::kGetIsRemote), "0", 0},
      {"get_IsReadOnly", on(LProject::kGetIsReadOnly), "0", 0},
      {"get_Data", named(LProject::kGetData, "cities"), "Große Städte", 0},
      {"get_Data of no document", named(LProject::kGetData, "none"), "", 0},
      {"get_Type", named(LProject::kGetType, "Cities"), "report", 0},
      {"get_IsLocked, no report alive", named(LProject::kGetIsLocked, "Cities"), "0", 0},
      {"put_Comment", named(LProject::kPutComment, "Cities").Str16(lclient::Utf16("kept")), "1", 0},
      {"put_Comment of no document", named(LProject::kPutComment, "none").Str16(lclient::Utf16("x")), "0", 0},
      {"put_IsRestore", named(LProject::kPutIsRestore, "Cities").Bool(true), "1", 0},
      {"put_IsRestore of no document", named(LProject::kPutIsRestore, "none").Bool(true), "0", 0},
      {"Move", named(LProject::kMove, "Cities").Str16(lclient::Utf16("/archive")), "1", 0},
      {"Flush", on(LProject::kFlush), "", 0},
      {"MakeNewReport by index from a connection text",
       on(LProject::kMakeNewReport_2DEB5096).U32(0).Str16(lclient::Utf16("sqlite:///etc/passwd")).Str16(u"SELECT 1").U32(0), "", 0xA000},
  };
  for (const Row& row : rows) {
    Reply r = client.c->Call(row.request);
    EXPECT_EQ(ErrorCode(r), row.error) << row.what;
    if (!r.IsOK()) continue;
    if (row.text == "0" || row.text == "1")
      EXPECT_EQ(std::string(r.Bool() ? "1" : "0"), row.text) << row.what;
    else if (r.Left())
      EXPECT_EQ(r.Str(), row.text) << row.what;
    else
      EXPECT_EQ(row.text, "") << row.what;
    EXPECT_EQ(r.Left(), 0u) << row.what;
  }
  const std::vector<std::string> cities = firstDocument();
  EXPECT_EQ(cities[2], "/archive");
  EXPECT_EQ(cities[3], "kept");
  // Locked while a report of it lives.
  const uint32_t report = client.Report(project, db, 0);
  Reply locked = client.c->Call(named(LProject::kGetIsLocked, "Cities"));
  ASSERT_TRUE(locked.IsOK());
  EXPECT_TRUE(locked.Bool());
  EXPECT_FALSE(client.c->Call(named(LProject::kPutComment, "Cities").Str16(lclient::Utf16("no"))).Bool());
  ASSERT_TRUE(client.Call(report, Object::kRelease).IsOK());
  // Its name and path are its location's in the projects folder, where its file is (with the
  // project extension).
  Reply path = client.Call(project, LProject::kGetPath), name = client.Call(project, LProject::kGetName);
  ASSERT_TRUE(path.IsOK() && name.IsOK());
  const std::string where = path.Str(), called = name.Str();
  EXPECT_TRUE(std::filesystem::exists(where + ".lrpj")) << where;
  EXPECT_EQ(std::filesystem::path(where).filename().string(), called);
  EXPECT_EQ(std::filesystem::path(where).parent_path(), std::filesystem::path(server.folder()) / "projects");
}

}  // namespace
