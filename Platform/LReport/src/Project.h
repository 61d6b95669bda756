// A report project: the bound database and its documents.
#pragma once
#include <string>

#include "DocumentStore.h"
#include "LReport/LReport.h"

namespace lreport {

class Project : public drel::Unknown_Imp<drel::lsql::I_LProject, drel::lsql::I_LProjectStorage> {
 public:
  // Keeps the description extension in effect now as its file's (get_FileExtension).
  Project();
  ~Project() override = default;

  // 1 (I_Unknown), 1653 (I_LProject), 1655 (I_LProjectStorage).
  void* QueryInterface(drel::luint32 iid) override;

  void put_SqlDatabase(drel::smart_ptr<drel::lsql::I_SqlDatabase> database) override;
  drel::String get_FileExtension() override { return mFileExtension; }

  void Create() override;
  void Open() override;
  void Close() override;
  void Flush() override;
  drel::String get_Name() override;
  drel::String get_Path() override;
  bool get_IsRemote() override { return false; }
  bool get_IsReadOnly() override;

  drel::luint32 GetDocumentCount() override;
  void GetDocument(drel::luint32 index, drel::String& name, drel::String& type, drel::String& folder,
                   drel::String& comment, drel::String& data, bool& locked) override;
  drel::String CreateDocument(const drel::String& name, const drel::String& type, const drel::String& folder) override;
  bool Rename(const drel::String& document, const drel::String& newName) override;
  bool Move(const drel::String& document, const drel::String& folder) override;
  bool Delete(const drel::String& document) override;
  bool put_Data(const drel::String& document, const drel::String& data) override;
  bool put_Comment(const drel::String& document, const drel::String& comment) override;
  bool put_IsRestore(const drel::String& document, bool restore) override;
  drel::String get_Data(const drel::String& document) override;
  drel::String get_Type(const drel::String& document) override;
  bool get_IsLocked(const drel::String& document) override;

  drel::luint32 get_ReportCount() override;
  drel::String ReportName(drel::luint32 index) override;
  drel::smart_ptr<drel::lsql::I_LReport> MakeNewReport(drel::luint32 index, drel::smart_ptr<drel::lsql::I_SqlDatabase> database,
                                                       const drel::String& statement, drel::lint16 cursorLocation,
                                                       drel::lint16 lockType, drel::lint16 direction,
                                                       drel::smart_ptr<drel::ArrayOfValues> values) override;
  drel::smart_ptr<drel::lsql::I_LReport> MakeNewReport(const drel::String& name,
                                                       drel::smart_ptr<drel::lsql::I_SqlDatabase> database,
                                                       const drel::String& statement, drel::lint16 cursorLocation,
                                                       drel::lint16 lockType, drel::lint16 direction,
                                                       drel::smart_ptr<drel::ArrayOfValues> values) override;
  drel::smart_ptr<drel::lsql::I_LReport> MakeNewReport(drel::luint32 index, const drel::String& dataSource,
                                                       const drel::String& statement) override;
  drel::smart_ptr<drel::lsql::I_LReport> MakeNewReport(const drel::String& name, const drel::String& dataSource,
                                                       const drel::String& statement) override;
  drel::smart_ptr<drel::lsql::I_LReport> MakeNewReport(const drel::String& name,
                                                       drel::smart_ptr<drel::lsql::I_Cursor> cursor) override;

 private:
  // Raises 0x59505 with the project's name unless Create or Open succeeded.
  void RequireOpen();
  std::vector<Document> Reports();
  // The report document at index / of that name; false when there is none.
  bool FindReport(drel::luint32 index, Document& found);
  bool FindReport(const drel::String& name, Document& found);
  // A report of document with the rows of statement.
  drel::smart_ptr<drel::lsql::I_LReport> ReportFromStatement(const Document& document,
                                                             const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database,
                                                             const drel::String& statement, drel::lint16 cursorLocation,
                                                             drel::lint16 lockType, drel::lint16 direction,
                                                             const drel::smart_ptr<drel::ArrayOfValues>& values);
  // Changes the unlocked document of that name with change; false when there is none or it
  // is locked.
  template <class F>
  bool Change(const drel::String& document, F change);
  // One text of the document of that name; empty when there is none.
  drel::String Field(const drel::String& document, drel::String Document::*field);

  const drel::String mFileExtension;
  drel::smart_ptr<drel::lsql::I_SqlDatabase> mDatabase;
  DocumentStore mStore;
};

}  // namespace lreport
