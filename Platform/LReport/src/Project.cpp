/*
 * Implements a report project as a layer of rules over a DocumentStore bound to one database. The
 * database is set first, then Create or Open readies the store; RequireOpen keeps document access
 * from reaching an unbound one. Edits of a document's fields share one path that finds the
 * document, refuses it while it is locked, and writes it back. Report calls pick a document of the
 * report type, read rows from a statement or a cursor into a ReportContent, and hand that to a new
 * Report.
 */
#include "Project.h"

#include "DocumentLock.h"
#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "Report.h"
#include "ReportData.h"

using drel::String;
using drel::smart_ptr;

namespace lreport {

namespace {

const String kReportType("report");

bool IsReport(const Document& d) { return d.type.EqualsNoCase(kReportType); }

// Counts UTF-16 code units, so a character stored as a surrogate pair counts as two. A text of 255
// units passes, one of 256 does not.
bool TooLong(const String& text) { return text.ToUTF16().size() > DocumentStore::kMaxShortText; }

// The title of a report of document: the first line of its data, else its name.
std::string TitleOf(const Document& document) {
  std::u16string data = document.data.ToUTF16();
  // Either line-end character ends the title, so data of "Sales", CR, LF, "North" gives "Sales".
  // Data that is empty or starts with a line end falls back to the document's name.
  const size_t end = data.find_first_of(u"\r\n");
  if (end != std::u16string::npos) data.resize(end);
  return CellText(data.empty() ? document.name : String(data));
}

// Sets a field of a document; true, the change being made.
template <class T>
bool Assign(T& field, const T& value) {
  field = value;
  return true;
}

std::string Count(size_t n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

Project::Project() : mFileExtension(drel::gDescriptionExt) {}

void* Project::QueryInterface(drel::luint32 iid) {
  static const drel::InterfaceEntry kTable[] = {
      INTERFACE_ITEM(Project, drel::lsql::I_LProject, 1),
      INTERFACE_ITEM(Project, drel::lsql::I_LProject, drel::lsql::I_LProject::kIID),
      INTERFACE_ITEM(Project, drel::lsql::I_LProjectStorage, drel::lsql::I_LProjectStorage::kIID),
      INTERFACE_END};
  return drel::InterfaceTableQueryInterface(this, kTable, iid);
}

void Project::put_SqlDatabase(smart_ptr<drel::lsql::I_SqlDatabase> database) {
  // Setting the same database again keeps the store open. Another one, or null, closes it, so
  // Create or Open must run again before documents are used.
  if (database == mDatabase) return;
  mStore.Close();
  mDatabase = database;
}

void Project::Create() {
  // The null test must come first. get_Name answers an empty text without a database, so the error
  // can be raised in both cases.
  if (!mDatabase || !mDatabase->get_BaseDatabase()->get_IsOpen()) throw drel::xOSFileError(drel::kErrFileNotOpened, get_Name());
  mStore.Close();
  mStore.Create(mDatabase);
}

void Project::Open() {
  if (!mDatabase || !mDatabase->get_BaseDatabase()->get_IsOpen()) throw drel::xOSFileError(drel::kErrFileNotOpened, get_Name());
  // Closed before the attempt, so a table that does not fit leaves the project closed rather than
  // on its former table. mDatabase stays set, so Create or Open can still be called afterwards.
  mStore.Close();
  if (!mStore.Open(mDatabase)) throw drel::xOSFileError(drel::kErrFileNotOpened, get_Name());
}

void Project::Close() {
  mStore.Close();
  mDatabase.reset();
}

void Project::Flush() {
  RequireOpen();
  mStore.Flush();
}

String Project::get_Name() { return mDatabase ? mDatabase->get_BaseDatabase()->get_Name() : String(); }

String Project::get_Path() { return mDatabase ? mDatabase->get_BaseDatabase()->get_LocationPath() : String(); }

bool Project::get_IsReadOnly() { return mDatabase ? mDatabase->get_BaseDatabase()->get_IsReadOnly() : false; }

void Project::RequireOpen() {
  if (!mStore.IsOpen()) throw drel::xOSFileError(drel::kErrFileNotOpened, get_Name());
}

// ---- documents

drel::luint32 Project::GetDocumentCount() {
  RequireOpen();
  return drel::luint32(mStore.List().size());
}

void Project::GetDocument(drel::luint32 index, String& name, String& type, String& folder, String& comment,
                          String& data, bool& locked) {
  RequireOpen();
  const std::vector<Document> all = mStore.List();
  Document d;
  // An index past the end leaves d blank: the texts come back empty and locked is false, with no
  // error raised.
  if (index < all.size()) d = all[index];
  name = d.name;
  type = d.type;
  folder = d.folder;
  comment = d.comment;
  data = d.data;
  locked = index < all.size() && get_IsLocked(d.name);
}

String Project::CreateDocument(const String& name, const String& type, const String& folder) {
  RequireOpen();
  if (TooLong(name)) throw drel::xFeatureError(drel::kErrReportSetting, String("document name"));
  if (TooLong(type)) throw drel::xFeatureError(drel::kErrReportSetting, String("document type"));
  if (TooLong(folder)) throw drel::xFeatureError(drel::kErrReportSetting, String("document folder"));
  Document d;
  d.name = name;
  // An empty name asks for a generated one: "Untitled", then "Untitled 2", "Untitled 3" and so on
  // until Find has no match. The match goes to taken, so that the name being tried in d is not
  // overwritten.
  if (name.isEmpty()) {
    Document taken;
    d.name = String("Untitled");
    for (int n = 2; mStore.Find(d.name, taken); ++n) d.name = String("Untitled ") + drel::toString(n);
  } else if (mStore.Find(name, d)) {
    throw drel::xFeatureError(drel::kErrDocumentExists, name);
  }
  // A Find without a match left d alone, so it still holds the new name, and the comment, data and
  // restore flag keep their defaults.
  d.type = type;
  d.folder = folder;
  mStore.Add(d);
  return d.name;
}

// Works on a copy: change edits d and may refuse by answering false, in which case nothing is
// written. d carries its recID, so Update reaches the right record even when change has searched
// the store, as Rename does.
template <class F>
bool Project::Change(const String& document, F change) {
  RequireOpen();
  Document d;
  if (!mStore.Find(document, d) || get_IsLocked(d.name)) return false;
  if (!change(d)) return false;
  mStore.Update(d);
  return true;
}

bool Project::Rename(const String& document, const String& newName) {
  if (newName.isEmpty() || TooLong(newName)) return false;
  return Change(document, [&](Document& d) {
    Document other;
    // A match with the same recID is the document itself, so changing only the letter case, such
    // as "sales" to "Sales", is allowed.
    if (mStore.Find(newName, other) && other.recID != d.recID) return false;
    d.name = newName;
    return true;
  });
}

bool Project::Move(const String& document, const String& folder) {
  if (TooLong(folder)) return false;
  return Change(document, [&](Document& d) { return Assign(d.folder, folder); });
}

bool Project::Delete(const String& document) {
  // Makes the same checks as Change but cannot go through it, because Change ends by writing the
  // record back.
  RequireOpen();
  Document d;
  if (!mStore.Find(document, d) || get_IsLocked(d.name)) return false;
  mStore.Remove(d.recID);
  return true;
}

bool Project::put_Data(const String& document, const String& data) {
  return Change(document, [&](Document& d) { return Assign(d.data, data); });
}

bool Project::put_Comment(const String& document, const String& comment) {
  return Change(document, [&](Document& d) { return Assign(d.comment, comment); });
}

bool Project::put_IsRestore(const String& document, bool restore) {
  return Change(document, [&](Document& d) { return Assign(d.restore, restore); });
}

// The pointer to member lets one lookup serve any text of a document. A missing document and an
// empty text give the same answer, and a lock does not hinder reading.
String Project::Field(const String& document, String Document::*field) {
  RequireOpen();
  Document d;
  return mStore.Find(document, d) ? d.*field : String();
}

String Project::get_Data(const String& document) { return Field(document, &Document::data); }
String Project::get_Type(const String& document) { return Field(document, &Document::type); }

// The path is part of the key, so a lock taken through another project object over the same path
// counts here too. Change and Delete ask this before they touch a record.
bool Project::get_IsLocked(const String& document) { return DocumentLock::IsLocked(get_Path(), document); }

// ---- reports

std::vector<Document> Project::Reports() {
  RequireOpen();
  // Report indexes count report documents only, in the store's order. If the documents are a note,
  // a report and another report, report index 0 is document index 1. Adding or deleting documents
  // can shift them.
  std::vector<Document> reports;
  for (Document& d : mStore.List())
    if (IsReport(d)) reports.push_back(std::move(d));
  return reports;
}

bool Project::FindReport(drel::luint32 index, Document& found) {
  const std::vector<Document> reports = Reports();
  if (index >= reports.size()) return false;
  found = reports[index];
  return true;
}

bool Project::FindReport(const String& name, Document& found) {
  RequireOpen();
  // found is overwritten even when the document is of another type, so its content counts only
  // after true.
  return mStore.Find(name, found) && IsReport(found);
}

drel::luint32 Project::get_ReportCount() { return drel::luint32(Reports().size()); }

String Project::ReportName(drel::luint32 index) {
  Document d;
  return FindReport(index, d) ? d.name : String();
}

smart_ptr<drel::lsql::I_LReport> Project::ReportFromStatement(const Document& document,
                                                             const smart_ptr<drel::lsql::I_SqlDatabase>& database,
                                                             const String& statement, drel::lint16 cursorLocation,
                                                             drel::lint16 lockType, drel::lint16 direction,
                                                             const smart_ptr<drel::ArrayOfValues>& values) {
  ReportContent content;
  content.title = TitleOf(document);
  ReadStatement(content, database, statement, cursorLocation, lockType, direction, values);
  // Composed after the reading, because the counts come from content, and before content is moved
  // into the report, which would leave nothing dependable to count.
  std::string line = !database ? "Made without a database: no rows."
                     : statement.isEmpty() ? "Made without a statement: no rows."
                                           : "Made from a statement: " + Count(content.rows.size(), "rows") + ", " +
                                                 Count(content.columns.size(), "columns") + ".";
  return smart_ptr<drel::lsql::I_LReport>(new Report(get_Path(), document.name, std::move(content), line));
}

smart_ptr<drel::lsql::I_LReport> Project::MakeNewReport(drel::luint32 index, smart_ptr<drel::lsql::I_SqlDatabase> database,
                                                       const String& statement, drel::lint16 cursorLocation,
                                                       drel::lint16 lockType, drel::lint16 direction,
                                                       smart_ptr<drel::ArrayOfValues> values) {
  Document d;
  // A null answer means that no report has this index; a project that is not open raises an error
  // inside FindReport instead.
  if (!FindReport(index, d)) return nullptr;
  return ReportFromStatement(d, database, statement, cursorLocation, lockType, direction, values);
}

smart_ptr<drel::lsql::I_LReport> Project::MakeNewReport(const String& name, smart_ptr<drel::lsql::I_SqlDatabase> database,
                                                       const String& statement, drel::lint16 cursorLocation,
                                                       drel::lint16 lockType, drel::lint16 direction,
                                                       smart_ptr<drel::ArrayOfValues> values) {
  Document d;
  if (!FindReport(name, d)) return nullptr;
  return ReportFromStatement(d, database, statement, cursorLocation, lockType, direction, values);
}

// Neither form that names its source by text looks at its arguments. The open check comes first,
// so a closed project raises the file error and an open one the feature error.
smart_ptr<drel::lsql::I_LReport> Project::MakeNewReport(drel::luint32, const String&, const String&) {
  RequireOpen();
  throw drel::xFeatureError(drel::kErrFeature, String("reports from a data source named by text"));
}

smart_ptr<drel::lsql::I_LReport> Project::MakeNewReport(const String&, const String&, const String&) {
  RequireOpen();
  throw drel::xFeatureError(drel::kErrFeature, String("reports from a data source named by text"));
}

smart_ptr<drel::lsql::I_LReport> Project::MakeNewReport(const String& name, smart_ptr<drel::lsql::I_Cursor> cursor) {
  Document d;
  if (!FindReport(name, d)) return nullptr;
  ReportContent content;
  content.title = TitleOf(d);
  // Runs for a null cursor too; the line below then says that the report was made without one. The
  // report still gets its title from the document.
  ReadCursor(content, cursor);
  const std::string line = cursor ? "Made from a cursor: " + Count(content.rows.size(), "rows") + ", " +
                                        Count(content.columns.size(), "columns") + "."
                                  : "Made without a cursor: no rows.";
  return smart_ptr<drel::lsql::I_LReport>(new Report(get_Path(), d.name, std::move(content), line));
}

}  // namespace lreport
