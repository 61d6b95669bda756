// The report library (libLReport.so): report projects and the reports made from them.
//
// The library is loaded at run time (drel::LoadLProjectDll) and never linked: its two entry
// points below reach it through drel::GetLProjectSymbol, and everything else goes through
// the interfaces of the objects they make, so a process without the library still runs.
//
// A project is a kernel database (its file in the server's projects folder, named with the
// extension of get_FileExtension) that keeps its documents in a table of its own; the
// project object is bound to the database's SQL face through I_LProjectStorage (1655) and
// then created or opened. A document has a name
// (unique, letter case ignored, at most 255 characters), a type, a folder, a comment, its
// data text and a restore flag; it is locked while a report made from it lives. The
// documents of type "report" are the project's reports, counted and indexed from 0 in the
// order they were made; a report document's data is the report's title when its first
// line is not empty, else the document's name is.
//
// A report holds the rows it was made from (at most kMaxReportRows, each cell at most
// kMaxCellLength characters) and lays them out in mm:
//   page       the paper (portrait width x height; landscape swaps them), 50 to 1000 mm,
//              default 210 x 297 (A4), portrait
//   margins    top, left, right, bottom, default 10 each; what they leave must hold at
//              least 20 mm across and one row down
//   each page  a title block of 10 mm, a column header of 6 mm, then rows of 5 mm, so
//              rows per page = floor((height - top - bottom - 16) / 5) and the page count is
//              ceil(rows / rows per page), at least 1
//   columns    of equal width across the space between the left and right margins; a
//              cell's text is clipped to its column
// and renders with cairo in DejaVu Sans: format 1 a PDF of a page range (creation date
// fixed at kPdfCreationDate, so that the same report gives the same bytes), format 101 a
// PNG preview of one page, preview width x height pixels (at most 4096 each), the page
// scaled to fit the preview at zoom 100 (percent, 10 to 1000).
//
// Failures are drel::xException: xOSFileError 0x59505 (a project that is not created or
// opened, or a database that holds no project), xFeatureError 0x91501 (a setting out of
// its range), 0x91502 (more rows than kMaxReportRows), 0x91503 (a document name taken),
// xFeatureError 0xA000 (a format or data source the library does not offer), and the
// kernel's errors of the statements it runs.
//
// Threads: the objects are not thread safe; every call requires the kernel lock (they call
// the kernel, and the kernel lock orders them), and none waits on anything, except a
// report's PrintToBuffer: it reads only the report's own copy of its rows and settings,
// so it may run without the kernel lock while no other thread uses that report. Renders
// are serialised in the process by a lock of the library's own (held only while cairo
// draws; no other lock is taken under it).
#pragma once
#include "LShared/Exceptions.h"
#include "LShared/Startup.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"
#include "lkernel/Database.h"
#include "lkernel/Table.h"

namespace drel {
namespace lsql {

// Limits of a report.
const luint32 kMaxReportRows = 10000;
const luint32 kMaxReportColumns = 64;
const luint32 kMaxCellLength = 256;
// Render formats of PrintToBuffer.
const lint32 kFormatPdf = 1;
const lint32 kFormatPngPreview = 101;
// The creation date every PDF carries.
const char* const kPdfCreationDate = "2000-01-01T00:00:00Z";

// One report: its rows, its page layout and its rendering.
class I_LReport : public I_Unknown {
 public:
  static const luint32 kIID = 1654;

  // The number of pages of the current layout (at least 1).
  virtual lint32 get_PageCount() = 0;

  // Renders into a new buffer that the caller gives back through FreeBuffer; *buffer is
  // null and *size 0 when nothing renders. Format 1: a PDF of pages first to second (pages
  // count from 1; first 0 means 1, second 0 or above the page count means the last page;
  // nothing when first is above the page count or above second). Format 101: a PNG of
  // page first (nothing when it is not a page; second is not used). Any other format
  // raises xFeatureError 0xA000 and allocates nothing.
  virtual void PrintToBuffer(lint32 format, luint32 first, luint32 second, luint8** buffer, luint64* size) = 0;
  // Frees a buffer of PrintToBuffer (null: nothing).
  virtual void FreeBuffer(luint8* buffer) = 0;

  // Paper, in mm (portrait). A setting outside its range, or one that leaves too little
  // room between the margins, raises 0x91501 and changes nothing.
  virtual void get_PaperSize(luint32& width, luint32& height) = 0;
  virtual void set_PaperSize(luint32 width, luint32 height) = 0;
  virtual bool get_PaperOrientationLandscape() = 0;
  virtual void set_PaperOrientationLandscape(bool landscape) = 0;
  virtual luint32 get_TopMargin() = 0;
  virtual void set_TopMargin(luint32 margin) = 0;
  virtual luint32 get_LeftMargin() = 0;
  virtual void set_LeftMargin(luint32 margin) = 0;
  virtual luint32 get_RightMargin() = 0;
  virtual void set_RightMargin(luint32 margin) = 0;
  virtual luint32 get_BottomMargin() = 0;
  virtual void set_BottomMargin(luint32 margin) = 0;

  // Preview size in pixels (1 to 4096, default 595 x 842) and zoom in percent (10 to 1000,
  // default 100); 0x91501 outside.
  virtual luint32 get_PreviewWidth() = 0;
  virtual void set_PreviewWidth(luint32 width) = 0;
  virtual luint32 get_PreviewHeight() = 0;
  virtual void set_PreviewHeight(luint32 height) = 0;
  virtual luint32 get_PreviewZoom() = 0;
  virtual void set_PreviewZoom(luint32 zoom) = 0;

  // What the report did, one line each (how it was made, each rendering); the last 100
  // lines are kept.
  virtual String get_Logs() = 0;
};

// One report project.
class I_LProject : public I_Unknown {
 public:
  static const luint32 kIID = 1653;

  // Makes the documents table in the bound database (which must be new to the library and
  // open) / checks that the bound database holds one / lets go of the database. Create
  // and Open raise 0x59505 without a bound database.
  virtual void Create() = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  // Writes the bound database's changes to disk (every document change is flushed too).
  virtual void Flush() = 0;

  // The project's name (its database's name) and path (its database's location); empty
  // before a database is bound.
  virtual String get_Name() = 0;
  virtual String get_Path() = 0;
  virtual bool get_IsRemote() = 0;
  virtual bool get_IsReadOnly() = 0;

  // Every call below raises 0x59505 (the project's name) until Create or Open succeeded.
  // A name names a document, letter case ignored.

  // Documents, counted and indexed from 0 in the order they were made.
  virtual luint32 GetDocumentCount() = 0;
  // The document at index: its name, type, folder, comment, data, and whether it is
  // locked; all empty and false when there is none.
  virtual void GetDocument(luint32 index, String& name, String& type, String& folder, String& comment,
                           String& data, bool& locked) = 0;
  // A new document of that name, type and folder with no data, comment or restore flag;
  // answers its name ("Untitled", "Untitled 2", ... for an empty name). Raises 0x91503
  // for a name taken, 0x91501 for a name longer than 255 characters.
  virtual String CreateDocument(const String& name, const String& type, const String& folder) = 0;
  // The setters answer false (and change nothing) for a document that does not exist or
  // is locked; Rename also for a new name that is taken or empty.
  virtual bool Rename(const String& document, const String& newName) = 0;
  // Puts the document into folder.
  virtual bool Move(const String& document, const String& folder) = 0;
  virtual bool Delete(const String& document) = 0;
  virtual bool put_Data(const String& document, const String& data) = 0;
  virtual bool put_Comment(const String& document, const String& comment) = 0;
  virtual bool put_IsRestore(const String& document, bool restore) = 0;
  // Empty / false for a document that does not exist.
  virtual String get_Data(const String& document) = 0;
  virtual String get_Type(const String& document) = 0;
  virtual bool get_IsLocked(const String& document) = 0;

  // The report documents.
  virtual luint32 get_ReportCount() = 0;
  // Empty when there is no report at index.
  virtual String ReportName(luint32 index) = 0;

  // A new report of the report document at index / of that name (null when there is no
  // such report document), the caller holding it. Its rows are those of statement run on
  // database with the values bound to its "?" in order (SqlSelect with cursor location,
  // lock type and direction); no database, or an empty statement, gives a report
  // without rows. Raises 0x91502 for more than kMaxReportRows rows and the kernel's error
  // of the statement.
  virtual smart_ptr<I_LReport> MakeNewReport(luint32 index, smart_ptr<I_SqlDatabase> database,
                                             const String& statement, lint16 cursorLocation, lint16 lockType,
                                             lint16 direction, smart_ptr<ArrayOfValues> values) = 0;
  virtual smart_ptr<I_LReport> MakeNewReport(const String& name, smart_ptr<I_SqlDatabase> database,
                                             const String& statement, lint16 cursorLocation, lint16 lockType,
                                             lint16 direction, smart_ptr<ArrayOfValues> values) = 0;
  // By a data source's connection text and a statement: this library opens no data source
  // by its text (a client's text never names a file or a database here), so these raise
  // xFeatureError 0xA000 whatever they are given.
  virtual smart_ptr<I_LReport> MakeNewReport(luint32 index, const String& dataSource, const String& statement) = 0;
  virtual smart_ptr<I_LReport> MakeNewReport(const String& name, const String& dataSource,
                                             const String& statement) = 0;
  // The rows of a cursor (all of them, from the first; the cursor's position is kept);
  // a null cursor gives a report without rows.
  virtual smart_ptr<I_LReport> MakeNewReport(const String& name, smart_ptr<I_Cursor> cursor) = 0;
};

// Interface 1655 of a project: the database it keeps its documents in.
class I_LProjectStorage : public I_Unknown {
 public:
  static const luint32 kIID = 1655;
  // Binds the project to database (null: none); the project holds it until Close or the
  // next bind. Takes effect for the following Create or Open.
  virtual void put_SqlDatabase(smart_ptr<I_SqlDatabase> database) = 0;
  // The extension of the project's file: the foundation's description extension in effect
  // when the project was made (CreateLProject). The database is created and opened before
  // it is bound, by the caller, which does so with this extension in effect, so that the
  // kernel names the file with it.
  virtual String get_FileExtension() = 0;
};

// The library's exported entry points, by their C names.
extern "C" {
typedef void (*LReport_Init_Function)(const char*, const char*, const char*);
typedef I_LProject* (*CreateLProject_Function)();
}
const char* const kLReportInitSymbol = "LReport_Init";
const char* const kCreateLProjectSymbol = "CreateLProject";

// Readies the library (the three texts are reserved and may be null); cheap when it is
// ready already. Raises xFeatureError 0xA000 "LProject facilities" when the library is
// not loaded.
inline void LReport_Init(const char* reserved1, const char* reserved2, const char* reserved3) {
  auto init = reinterpret_cast<LReport_Init_Function>(GetLProjectSymbol(kLReportInitSymbol));
  if (!init) throw xFeatureError(kErrFeature, String("LProject facilities"));
  init(reserved1, reserved2, reserved3);
}

// A new project bound to no database; the caller holds it. Raises xFeatureError 0xA000
// "LProject facilities" when the library is not loaded.
inline smart_ptr<I_LProject> CreateLProject() {
  auto create = reinterpret_cast<CreateLProject_Function>(GetLProjectSymbol(kCreateLProjectSymbol));
  if (!create) throw xFeatureError(kErrFeature, String("LProject facilities"));
  return smart_ptr<I_LProject>(create());
}

}  // namespace lsql
}  // namespace drel
