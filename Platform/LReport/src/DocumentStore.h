// The documents of a project: one kernel table ("LReport_Documents") in the project's
// database, reached through the kernel's table interface only, so that no text of a
// document ever becomes part of a statement. Every change is flushed at once. Requires the
// kernel lock.
#pragma once
#include <vector>

#include "LShared/String.h"
#include "lkernel/Database.h"

namespace lreport {

struct Document {
  drel::luint32 recID = 0;
  drel::String name, type, folder, comment, data;
  bool restore = false;
};

class DocumentStore {
 public:
  // The longest name, type and folder, in UTF-16 code units.
  static const drel::luint32 kMaxShortText = 255;

  // Makes the documents table in database (open; raises the kernel's 0x70504 when the
  // table is there already) and uses it.
  void Create(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database);
  // Uses the documents table of database; false (nothing used) when it has none.
  bool Open(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database);
  void Close();
  bool IsOpen() const { return bool(mTable); }
  void Flush();

  // Every document, in the order they were made.
  std::vector<Document> List();
  // The document of that name (letter case ignored); false when there is none.
  bool Find(const drel::String& name, Document& found);

  // Adds a document (its recID is not used); answers its RecID.
  drel::luint32 Add(const Document& document);
  // Writes every text and the flag of document to its record.
  void Update(const Document& document);
  void Remove(drel::luint32 recID);

 private:
  void Bind(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database, const drel::smart_ptr<drel::I_Table>& table);
  Document Current();
  void Write(const Document& document);

  drel::smart_ptr<drel::I_Database> mDatabase;
  drel::smart_ptr<drel::I_Table> mTable;
  drel::smart_ptr<drel::I_Field> mName, mType, mFolder, mComment, mData, mRestore;
};

}  // namespace lreport
