// The report library as the server uses it: loaded at run time, projects kept in a kernel
// database, reports made from statements and cursors, laid out on pages and rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ExpectError.h"
#include "LReport/LReport.h"
#include "RenderedFiles.h"
#include "TempFolder.h"
#include "lkernel/Kernel.h"

namespace {

using drel::String;
using drel::smart_ptr;
using drel::lsql::I_LProject;
using drel::lsql::I_LReport;

// Expected after Close, for a project with no database bound, and for a database that holds no
// documents.
const drel::luint32 kNotOpen = 0x59505;
const drel::luint32 kOutOfRange = 0x91501;
const drel::luint32 kTooManyRows = 0x91502;
const drel::luint32 kNameTaken = 0x91503;
// Expected for an unknown output format and for a report asked for by connection string.
const drel::luint32 kFeature = 0xA000;

// Makes the values bound to the placeholders of a statement, one 64-bit integer for each number,
// in the given order.
smart_ptr<drel::ArrayOfValues> Values(std::initializer_list<drel::lint64> numbers) {
  smart_ptr<drel::ArrayOfValues> values(new drel::ArrayOfValues());
  for (drel::lint64 n : numbers) {
    auto v = drel::internal::CreateValue(drel::kTypeLLong, 0);
    v->put_LLong(n);
    values->AddItem(v);
  }
  return values;
}

// Copies the rendered output and then returns the buffer to the report that made it, so callers
// never own library memory. A page that does not exist gives size 0 and so an empty result. For
// PDF the tests pass 0, 0 for the whole report; for a preview, first is the page number.
rendered::Bytes Render(const smart_ptr<I_LReport>& report, drel::lint32 format, drel::luint32 first,
                       drel::luint32 second) {
  drel::luint8* buffer = nullptr;
  drel::luint64 size = 0;
  report->PrintToBuffer(format, first, second, &buffer, &size);
  rendered::Bytes bytes(buffer, buffer + size);
  report->FreeBuffer(buffer);
  return bytes;
}

// Gives each test a fresh kernel, a data database with four cities, and an open project in a
// second database with one report document, "Cities". Data and project are kept apart so that a
// test can bind the wrong one on purpose.
class LReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library has to be loaded before any project can be created; on failure SetUp stops here
    // and shows the loader's own message.
    ASSERT_TRUE(drel::LoadLProjectDll()) << drel::GetLProjectDllError().ToUTF8();
    drel::LorandelInit_imp(8u << 20, nullptr, nullptr, nullptr);
    drel::lsql::LReport_Init(nullptr, nullptr, nullptr);
    mData = NewDatabase("data");
    mData->SqlExecute(String("CREATE TABLE city (name TEXT, people INTEGER)"));
    // The names cover Latin letters with an umlaut, Greek and Cyrillic, to carry UTF-8 through
    // storage and rendering. No two counts are equal, so sorting by people has one possible order:
    // Zürich, Αθήνα, Oslo, Москва.
    mData->SqlExecute(String::FromUTF8("INSERT INTO city VALUES ('Zürich', 400), ('Αθήνα', 600), ('Москва', 900), "
                                       "('Oslo', 700)"));
    mProjectDb = NewDatabase("sales");
    mProject = drel::lsql::CreateLProject();
    // The project keeps its documents in the bound database, so binding comes before Create.
    Bind(mProjectDb);
    mProject->Create();
    mProject->CreateDocument(String("Cities"), String("report"), String("/"));
    // The first line of the data is printed as the title of the report; the second line is there
    // to show that it is not printed.
    mProject->put_Data(String("Cities"), String::FromUTF8("Große Städte\nsecond line"));
  }
  void TearDown() override {
    // The kernel objects are released while the kernel still runs; shutting it down comes last.
    mProject.reset();
    mData.reset();
    mProjectDb.reset();
    drel::LorandelShutDown();
  }

  // Creates a database at a path inside the temporary folder; the path must be set before Create.
  // The name given here is also what a project stored in the database reports as its own.
  smart_ptr<drel::lsql::I_SqlDatabase> NewDatabase(const std::string& name) {
    smart_ptr<drel::lsql::I_SqlDatabase> sql = drel::lsql::CreateSqlDatabase(1);
    sql->get_BaseDatabase()->put_LocationPath(String(mDir / name));
    sql->get_BaseDatabase()->Create();
    return sql;
  }
  // The database is set through the storage interface of the project, not through I_LProject
  // itself.
  void Bind(const smart_ptr<drel::lsql::I_SqlDatabase>& database) {
    drel::QueryInterfaceCast<drel::lsql::I_LProjectStorage>(mProject)->put_SqlDatabase(database);
  }
  // Makes a report of the cities with more than the given number of people, smallest first. The
  // document was created as "Cities" and is asked for as "cities", so each use also relies on
  // names being matched without regard to case. The result is null when the document no longer
  // exists.
  smart_ptr<I_LReport> CitiesOver(drel::lint64 people) {
    return mProject->MakeNewReport(String("cities"), mData,
                                   String("SELECT name, people FROM city WHERE people > ? ORDER BY people"), 1, 2, 1,
                                   Values({people}));
  }

  // Declared first, so the folder exists before the databases made in it and is destroyed after
  // the members that refer to them.
  TempFolder mDir{"lreport_test"};
  smart_ptr<drel::lsql::I_SqlDatabase> mData, mProjectDb;
  smart_ptr<I_LProject> mProject;
};

TEST_F(LReportTest, TheLoadedLibraryAnswersItsEntryPointsOnly) {
  EXPECT_NE(drel::GetLProjectSymbol(drel::lsql::kLReportInitSymbol), nullptr);
  EXPECT_NE(drel::GetLProjectSymbol(drel::lsql::kCreateLProjectSymbol), nullptr);
  // Nothing else of the library is exported.
  EXPECT_EQ(drel::GetLProjectSymbol("_ZN7lreport7ProjectD0Ev"), nullptr);
  // An unknown name and a null name are both answered with null rather than an error.
  EXPECT_EQ(drel::GetLProjectSymbol("no such symbol"), nullptr);
  EXPECT_EQ(drel::GetLProjectSymbol(nullptr), nullptr);
}

TEST_F(LReportTest, DocumentsKeepTheirFieldsAcrossACloseAndOpen) {
  EXPECT_EQ(mProject->CreateDocument(String("Notes"), String("text"), String("/drafts")).ToUTF8(), "Notes");
  // An empty name is replaced by "Untitled"; when that is taken, a number is added, starting at 2.
  EXPECT_EQ(mProject->CreateDocument(String(), String("text"), String()).ToUTF8(), "Untitled");
  EXPECT_EQ(mProject->CreateDocument(String(), String("text"), String()).ToUTF8(), "Untitled 2");
  // "NOTES" collides with "Notes" because names are compared without regard to case. Creating
  // under a taken name raises an error, while renaming to one merely returns false.
  EXPECT_EQ(ErrorOf([&] { mProject->CreateDocument(String("NOTES"), String(), String()); }), kNameTaken);
  EXPECT_EQ(ErrorOf([&] { mProject->CreateDocument(String(std::string(256, 'n')), String(), String()); }), kOutOfRange);
  EXPECT_TRUE(mProject->put_Comment(String("notes"), String("kept")));
  EXPECT_TRUE(mProject->put_Data(String("Notes"), String::FromUTF8("données")));
  EXPECT_TRUE(mProject->Move(String("Notes"), String("/final")));
  EXPECT_TRUE(mProject->put_IsRestore(String("Notes"), true));
  EXPECT_TRUE(mProject->Rename(String("Untitled 2"), String("Spare")));
  EXPECT_FALSE(mProject->Rename(String("Spare"), String("notes")));  // taken
  EXPECT_FALSE(mProject->Rename(String("missing"), String("x")));
  EXPECT_TRUE(mProject->Delete(String("Untitled")));
  EXPECT_FALSE(mProject->Delete(String("Untitled")));

  mProject->Close();
  EXPECT_EQ(ErrorOf([&] { mProject->GetDocumentCount(); }), kNotOpen);
  // The database is bound again before Open; the documents must come back from it and not from
  // memory.
  Bind(mProjectDb);
  mProject->Open();
  // Cities from SetUp, Notes, and Spare, which was "Untitled 2". "Untitled" itself was deleted.
  ASSERT_EQ(mProject->GetDocumentCount(), 3u);
  String name, type, folder, comment, data;
  // Starts as true so that the false expected below must have been written by GetDocument.
  bool locked = true;
  mProject->GetDocument(1, name, type, folder, comment, data, locked);
  EXPECT_EQ(name.ToUTF8() + "|" + type.ToUTF8() + "|" + folder.ToUTF8() + "|" + comment.ToUTF8() + "|" + data.ToUTF8(),
            "Notes|text|/final|kept|données");
  EXPECT_FALSE(locked);
  // Indexes start at 0, so with three documents 3 is just past the end; it gives an empty name
  // instead of an error.
  mProject->GetDocument(3, name, type, folder, comment, data, locked);
  EXPECT_TRUE(name.isEmpty());
  EXPECT_EQ(mProject->get_Type(String("spare")).ToUTF8(), "text");
  // Only Cities has the type "report"; the two text documents are not counted, and report indexes
  // skip them.
  EXPECT_EQ(mProject->get_ReportCount(), 1u);
  EXPECT_EQ(mProject->ReportName(0).ToUTF8(), "Cities");
  EXPECT_TRUE(mProject->ReportName(1).isEmpty());
  EXPECT_EQ(mProject->get_Name().ToUTF8(), "sales");
}

TEST_F(LReportTest, ADatabaseWithoutDocumentsIsNoProject) {
  smart_ptr<I_LProject> other = drel::lsql::CreateLProject();
  EXPECT_EQ(ErrorOf([&] { other->Open(); }), kNotOpen);  // nothing bound
  drel::QueryInterfaceCast<drel::lsql::I_LProjectStorage>(other)->put_SqlDatabase(mData);
  // The data database is open and has a table, but no documents, so it is refused with the same
  // code as a missing binding. The failed Open leaves the project closed, as the next two calls
  // show.
  EXPECT_EQ(ErrorOf([&] { other->Open(); }), kNotOpen);
  EXPECT_EQ(ErrorOf([&] { other->get_ReportCount(); }), kNotOpen);
  EXPECT_EQ(ErrorOf([&] { other->Flush(); }), kNotOpen);
}

TEST_F(LReportTest, AReportLocksItsDocumentWhileItLives) {
  // Held in a variable because the lock lasts exactly as long as the report object does.
  smart_ptr<I_LReport> report = CitiesOver(0);
  ASSERT_TRUE(report);
  EXPECT_TRUE(mProject->get_IsLocked(String("CITIES")));
  EXPECT_FALSE(mProject->Delete(String("Cities")));
  // A locked document refuses deletion and new data by returning false, not by raising an error.
  EXPECT_FALSE(mProject->put_Data(String("Cities"), String("x")));
  // Another project object over the same file sees the lock.
  smart_ptr<I_LProject> other = drel::lsql::CreateLProject();
  drel::QueryInterfaceCast<drel::lsql::I_LProjectStorage>(other)->put_SqlDatabase(mProjectDb);
  other->Open();
  EXPECT_TRUE(other->get_IsLocked(String("cities")));
  EXPECT_FALSE(other->Delete(String("Cities")));
  // Dropping the last reference to the report releases the lock, after which the same Delete
  // succeeds.
  report.reset();
  EXPECT_FALSE(mProject->get_IsLocked(String("Cities")));
  EXPECT_TRUE(mProject->Delete(String("Cities")));
  EXPECT_FALSE(CitiesOver(0));  // no such report any more
}

TEST_F(LReportTest, TheBoundValueSelectsTheRowsAndTheyPrintInOrder) {
  // With 500 bound, Αθήνα (600), Oslo (700) and Москва (900) pass the filter, and Zürich (400)
  // must be missing from the text.
  smart_ptr<I_LReport> report = CitiesOver(500);
  ASSERT_TRUE(report);
  const rendered::Bytes pdf = Render(report, drel::lsql::kFormatPdf, 0, 0);
  ASSERT_TRUE(rendered::IsPdf(pdf));
  const std::string text = rendered::PdfText(pdf);
  // Offsets in the extracted text stand for the printing order: title first, then the rows by
  // rising number of people.
  const size_t title = text.find("Große Städte"), athens = text.find("Αθήνα"), oslo = text.find("Oslo"),
               moscow = text.find("Москва");
  ASSERT_NE(title, std::string::npos) << text;
  // find gives npos, the largest size_t, for a missing text, so the comparison with the title
  // below would pass without this check.
  EXPECT_NE(athens, std::string::npos) << text;
  EXPECT_LT(title, athens);
  EXPECT_LT(athens, oslo);
  EXPECT_LT(oslo, moscow);
  EXPECT_EQ(text.find("Zürich"), std::string::npos) << text;
  EXPECT_EQ(text.find("second line"), std::string::npos);
  EXPECT_NE(report->get_Logs().ToUTF8().find("3 rows, 2 columns"), std::string::npos) << report->get_Logs().ToUTF8();
}

TEST_F(LReportTest, ThePageCountFollowsPaperOrientationAndMargins) {
  mData->SqlExecute(String("CREATE TABLE n (x INTEGER)"));
  // Fills the table with the numbers 1 to 120, so that the condition x <= ? selects exactly as
  // many rows as the bound number.
  mData->SqlExecute(String("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 120) "
                           "INSERT INTO n SELECT x FROM c"));
  // The type is written "Report" here and "report" in SetUp; both must be accepted for a report
  // document.
  mProject->CreateDocument(String("Numbers"), String("Report"), String());
  struct Case {
    drel::luint32 rows, width, height;
    bool landscape;
    drel::luint32 top, bottom;
  } cases[] = {
      {0, 210, 297, false, 10, 10},   {52, 210, 297, false, 10, 10},  {53, 210, 297, false, 10, 10},
      {120, 210, 297, false, 10, 10}, {120, 210, 297, true, 10, 10},  {120, 100, 100, false, 10, 10},
      {120, 100, 100, false, 0, 0},   {120, 297, 420, false, 30, 15}, {7, 50, 50, false, 0, 0},
  };
  for (const Case& c : cases) {
    smart_ptr<I_LReport> report =
        mProject->MakeNewReport(String("numbers"), mData, String("SELECT x FROM n WHERE x <= ?"), 1, 2, 1,
                                Values({drel::lint64(c.rows)}));
    ASSERT_TRUE(report);
    report->set_PaperSize(c.width, c.height);
    report->set_PaperOrientationLandscape(c.landscape);
    report->set_TopMargin(c.top);
    report->set_BottomMargin(c.bottom);
    // Rows per page as the header of the library states it.
    const double height = c.landscape ? c.width : c.height;
    // With A4 upright and margins of 10, (297 - 10 - 10 - 16) / 5 is 52.2, so 52 rows fit: 52 rows
    // take one page and 53 take two. In landscape the width counts as the height: (210 - 36) / 5
    // gives 34 rows, and 120 rows take 4 pages.
    const drel::luint32 perPage = drel::luint32(std::floor((height - c.top - c.bottom - 16) / 5));
    // Rounds up to whole pages; a report without rows still has one page for its title.
    const drel::lint32 expected = c.rows == 0 ? 1 : drel::lint32((c.rows + perPage - 1) / perPage);
    EXPECT_EQ(report->get_PageCount(), expected) << c.rows << " rows on " << c.width << "x" << c.height;
    const rendered::Bytes pdf = Render(report, drel::lsql::kFormatPdf, 0, 0);
    // The count must also hold in the finished PDF, not just in the getter, so the layout and the
    // rendering have to agree.
    EXPECT_EQ(rendered::PdfInfo(pdf, "Pages"), std::to_string(expected));
  }
}

TEST_F(LReportTest, SettingsOutsideTheirRangesAreRefusedAndChangeNothing) {
  smart_ptr<I_LReport> report = CitiesOver(0);
  ASSERT_TRUE(report);
  // Most sizes lie one step beyond a limit, such as 49 or 1001 for the paper and 9 or 1001 for the
  // zoom. The huge margin tests the arithmetic: in 32 bits 0xFFFFFFFF + 10 wraps round to 9, so a
  // plain sum of margins would look small enough.
  const struct {
    const char* what;
    std::function<void()> set;
  } cases[] = {
      {"paper too small", [&] { report->set_PaperSize(49, 297); }},
      {"paper too large", [&] { report->set_PaperSize(210, 1001); }},
      {"no room down", [&] { report->set_TopMargin(270); }},
      {"no room across", [&] { report->set_LeftMargin(195); }},
      {"huge margin", [&] { report->set_RightMargin(0xFFFFFFFF); }},
      {"preview width 0", [&] { report->set_PreviewWidth(0); }},
      {"preview width", [&] { report->set_PreviewWidth(4097); }},
      {"preview height", [&] { report->set_PreviewHeight(100000); }},
      {"zoom low", [&] { report->set_PreviewZoom(9); }},
      {"zoom high", [&] { report->set_PreviewZoom(1001); }},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.set), kOutOfRange) << c.what;
  // From here on the getters must still give the defaults: a refused setter may not store any part
  // of its arguments.
  drel::luint32 w = 0, h = 0;
  report->get_PaperSize(w, h);
  EXPECT_EQ(w, 210u);
  EXPECT_EQ(h, 297u);
  // One sum checks three margins; the refused values were so large that a single stored one would
  // change it.
  EXPECT_EQ(report->get_TopMargin() + report->get_LeftMargin() + report->get_RightMargin(), 30u);
  EXPECT_EQ(report->get_PreviewWidth(), 595u);
  EXPECT_EQ(report->get_PreviewHeight(), 842u);
  EXPECT_EQ(report->get_PreviewZoom(), 100u);
  // A tall narrow paper turned to landscape leaves no room for a row.
  report->set_PaperSize(50, 1000);
  report->set_TopMargin(15);
  report->set_BottomMargin(15);
  // Turned round, the height is 50, and 50 - 15 - 15 - 16 leaves 4, less than the 5 a row needs.
  // Upright, the same margins are fine because the height is 1000.
  EXPECT_EQ(ErrorOf([&] { report->set_PaperOrientationLandscape(true); }), kOutOfRange);
  EXPECT_FALSE(report->get_PaperOrientationLandscape());
}

TEST_F(LReportTest, PdfBytesAreTheSameForTheSameReport) {
  smart_ptr<I_LReport> report = CitiesOver(0);
  const rendered::Bytes first = Render(report, drel::lsql::kFormatPdf, 1, 1);
  // Rendered from a second report made anew, so the equality does not rest on anything the first
  // object may have kept.
  const rendered::Bytes second = Render(CitiesOver(0), drel::lsql::kFormatPdf, 1, 1);
  ASSERT_TRUE(rendered::IsPdf(first));
  EXPECT_EQ(first, second);
  // A creation time taken from the clock would make the bytes differ from run to run; the date in
  // the file must be a fixed one in 2000.
  EXPECT_NE(rendered::PdfInfo(first, "CreationDate").find("2000"), std::string::npos);
  report->set_PaperOrientationLandscape(true);
  // At 72 points to the inch, 297 mm is 841.89 points and 210 mm is 595.276, so the longer side
  // now comes first.
  EXPECT_NE(rendered::PdfInfo(Render(report, drel::lsql::kFormatPdf, 0, 0), "Page size").find("841.89 x 595.276"),
            std::string::npos);
}

// The server renders without the kernel lock: reports used on threads of their own, at
// the same time, give what each gives alone.
TEST_F(LReportTest, ReportsRenderAtTheSameTimeOnThreadsOfTheirOwn) {
  const int kThreads = 4;
  std::vector<smart_ptr<I_LReport>> reports;
  // The reports are made one after another on this thread; only the rendering runs in parallel.
  for (int i = 0; i < kThreads; ++i) reports.push_back(CitiesOver(0));
  // Sized before the threads start, so each thread writes to its own elements and no vector grows
  // while others use it.
  std::vector<rendered::Bytes> pdfs(kThreads), pngs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // The index is captured by value; a reference would follow the loop variable while the
      // threads run.
      pdfs[i] = Render(reports[i], drel::lsql::kFormatPdf, 0, 0);
      pngs[i] = Render(reports[i], drel::lsql::kFormatPngPreview, 1, 0);
    });
  for (std::thread& t : threads) t.join();
  // Rendered after all threads have ended, as the measure for what a report gives alone. All the
  // reports have the same content, so one reference serves for each of them.
  const rendered::Bytes pdf = Render(reports[0], drel::lsql::kFormatPdf, 0, 0);
  const rendered::Bytes png = Render(reports[0], drel::lsql::kFormatPngPreview, 1, 0);
  ASSERT_TRUE(rendered::IsPdf(pdf));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(pdfs[i], pdf) << i;
    EXPECT_EQ(pngs[i], png) << i;
  }
  EXPECT_NE(reports[1]->get_Logs().ToUTF8().find("Previewed page 1 as PNG"), std::string::npos);
}

TEST_F(LReportTest, ThePreviewIsAPngOfThePreviewSize) {
  smart_ptr<I_LReport> report = CitiesOver(0);
  report->set_PreviewWidth(300);
  report->set_PreviewHeight(200);
  // The zoom may change what is drawn but not the size of the image, which must stay 300 by 200.
  report->set_PreviewZoom(250);
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(rendered::PngSize(Render(report, drel::lsql::kFormatPngPreview, 1, 0), w, h));
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 200u);
  // Pages outside the report render nothing; unknown formats are refused.
  EXPECT_TRUE(Render(report, drel::lsql::kFormatPngPreview, 2, 0).empty());
  // Pages are numbered from 1, so a preview of page 0 is empty, although 0, 0 means the whole
  // report for PDF.
  EXPECT_TRUE(Render(report, drel::lsql::kFormatPngPreview, 0, 0).empty());
  EXPECT_TRUE(Render(report, drel::lsql::kFormatPdf, 2, 0).empty());
  EXPECT_TRUE(Render(report, drel::lsql::kFormatPdf, 1, 0).size() > 0);
  for (drel::lint32 format : {0, 2, 100, 102, -1}) {
    // Both start with values that a refused call must overwrite, so a caller that looks at them
    // after the error finds null and 0 and has nothing to free.
    drel::luint8* buffer = reinterpret_cast<drel::luint8*>(1);
    drel::luint64 size = 7;
    EXPECT_EQ(ErrorOf([&] { report->PrintToBuffer(format, 1, 0, &buffer, &size); }), kFeature) << format;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(LReportTest, RowsBeyondTheCapAreRefused) {
  // Generates one row more than the cap without needing a table. The statement has no placeholder,
  // so null is passed for the values.
  const std::string over = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                           std::to_string(drel::lsql::kMaxReportRows + 1) + ") SELECT x FROM c";
  EXPECT_EQ(ErrorOf([&] { mProject->MakeNewReport(String("Cities"), mData, String(over), 1, 2, 1, nullptr); }),
            kTooManyRows);
  const std::string at = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                         std::to_string(drel::lsql::kMaxReportRows) + ") SELECT x FROM c";
  // Exactly the cap is still accepted, which fixes the limit as inclusive.
  smart_ptr<I_LReport> full = mProject->MakeNewReport(String("Cities"), mData, String(at), 1, 2, 1, nullptr);
  ASSERT_TRUE(full);
  // The default paper and margins give 52 rows a page; adding 51 before the division rounds up.
  EXPECT_EQ(full->get_PageCount(), drel::lint32((drel::lsql::kMaxReportRows + 51) / 52));
}

TEST_F(LReportTest, ACursorGivesItsRowsAndKeepsItsPosition) {
  smart_ptr<drel::lsql::I_Cursor> cursor = mData->SqlSelect(String("SELECT name FROM city ORDER BY name"));
  // Moved away from the start on purpose: the report has to read from the first row and then put
  // the cursor back where it was.
  ASSERT_TRUE(cursor->put_Position(3));
  smart_ptr<I_LReport> report = mProject->MakeNewReport(String("Cities"), cursor);
  ASSERT_TRUE(report);
  EXPECT_EQ(cursor->get_Position(), 3u);
  const std::string text = rendered::PdfText(Render(report, drel::lsql::kFormatPdf, 0, 0));
  // Oslo sorts first, before the position set above. If its row had been skipped, find would give
  // npos and the comparison would fail.
  EXPECT_LT(text.find("Oslo"), text.find("Zürich")) << text;
  EXPECT_NE(text.find("Москва"), std::string::npos);
  // A null cursor still gives a report, not a null result or an error.
  EXPECT_TRUE(mProject->MakeNewReport(String("Cities"), smart_ptr<drel::lsql::I_Cursor>()));
  // No database or no statement: a report of the title alone.
  smart_ptr<I_LReport> bare = mProject->MakeNewReport(
      0, smart_ptr<drel::lsql::I_SqlDatabase>(), String("SELECT 1"), 1, 2, 1, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->get_PageCount(), 1);
  // The form that takes a connection string is refused outright, so a caller cannot have the
  // library open a database of its own.
  EXPECT_EQ(ErrorOf([&] { mProject->MakeNewReport(String("Cities"), String("sqlite:///etc/passwd"), String("x")); }),
            kFeature);
}

}  // namespace
