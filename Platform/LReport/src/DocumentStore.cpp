/*
 * Keeps documents as records of one kernel table and copies them between that table and Document
 * values. Create or Open binds the store by caching the table and its fields; reading and writing
 * use those pointers unchecked, so one of the two must have succeeded first. The methods share the
 * table's current record: a search or listing moves it, and field values belong to whichever
 * record is current.
 */
#include "DocumentStore.h"

#include "LShared/Exceptions.h"
#include "LShared/Value.h"
#include "lkernel/Field.h"
#include "lkernel/Kernel.h"
#include "lkernel/Table.h"

using drel::String;

namespace lreport {

namespace {

const char kTableName[] = "LReport_Documents";

// The table's fields in their order: name, kernel type, maximum length (0: none).
struct FieldRow {
  const char* name;
  drel::luint32 type;
  drel::luint32 maxLength;
};
// Create makes the fields from these rows and Open checks a table against them, so a row added
// here makes Open refuse tables that lack the field. Bind, Current and Write name the fields one
// by one and need the same change.
const FieldRow kFields[] = {
    {"Name", drel::kTypeString, DocumentStore::kMaxShortText},
    {"Type", drel::kTypeString, DocumentStore::kMaxShortText},
    {"Folder", drel::kTypeString, DocumentStore::kMaxShortText},
    {"Comment", drel::kTypeText, 0},
    {"Data", drel::kTypeText, 0},
    {"Restore", drel::kTypeBoolean, 0},
};

}  // namespace

void DocumentStore::Create(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database) {
  drel::smart_ptr<drel::I_Database> base = database->get_BaseDatabase();
  drel::smart_ptr<drel::I_Table> table = base->CreateTable(String(kTableName));
  for (const FieldRow& row : kFields) table->CreateField(String(row.name), row.type, drel::kFieldNullable, row.maxLength);
  // Binding comes first because Flush does nothing while mDatabase is null.
  Bind(database, table);
  Flush();
}

bool DocumentStore::Open(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database) {
  drel::smart_ptr<drel::I_Table> table = database->get_BaseDatabase()->get_Table(String(kTableName));
  if (!table) return false;
  // Name and type must match; the maximum length is not compared. Nothing is bound until all rows
  // pass, so a failed Open leaves the store as it was.
  for (const FieldRow& row : kFields) {
    drel::smart_ptr<drel::I_Field> field = table->get_Field(String(row.name));
    if (!field || field->get_Type() != row.type) return false;
  }
  Bind(database, table);
  return true;
}

void DocumentStore::Bind(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& database,
                         const drel::smart_ptr<drel::I_Table>& table) {
  mDatabase = database->get_BaseDatabase();
  mTable = table;
  mName = table->get_Field(String("Name"));
  mType = table->get_Field(String("Type"));
  mFolder = table->get_Field(String("Folder"));
  mComment = table->get_Field(String("Comment"));
  mData = table->get_Field(String("Data"));
  mRestore = table->get_Field(String("Restore"));
}

void DocumentStore::Close() { *this = DocumentStore(); }

void DocumentStore::Flush() {
  if (!mDatabase) return;
  // Committed here; synced where the kernel's syncs of the project's files are (its host may
  // let its locks go meanwhile).
  drel::FlushThroughSyncRunner(mDatabase);
}

Document DocumentStore::Current() {
  Document d;
  d.recID = mTable->get_RecID();
  d.name = mName->get_Value()->get_String();
  d.type = mType->get_Value()->get_String();
  d.folder = mFolder->get_Value()->get_String();
  d.comment = mComment->get_Value()->get_String();
  d.data = mData->get_Value()->get_String();
  d.restore = mRestore->get_Value()->get_Boolean();
  return d;
}

std::vector<Document> DocumentStore::List() {
  std::vector<Document> all;
  for (bool more = mTable->FirstRecord(); more; more = mTable->NextRecord()) all.push_back(Current());
  return all;
}

// Stops at the first match and leaves the table on that record. Without a match, found keeps its
// former content, which Project::CreateDocument relies on.
bool DocumentStore::Find(const String& name, Document& found) {
  for (bool more = mTable->FirstRecord(); more; more = mTable->NextRecord()) {
    if (!mName->get_Value()->get_String().EqualsNoCase(name)) continue;
    found = Current();
    return true;
  }
  return false;
}

// Only fills the fields; AddRecord or UpdateRecord must follow to store them.
void DocumentStore::Write(const Document& document) {
  mName->get_Value(drel::kForChange)->put_String(document.name);
  mType->get_Value(drel::kForChange)->put_String(document.type);
  mFolder->get_Value(drel::kForChange)->put_String(document.folder);
  mComment->get_Value(drel::kForChange)->put_String(document.comment);
  mData->get_Value(drel::kForChange)->put_String(document.data);
  mRestore->get_Value(drel::kForChange)->put_Boolean(document.restore);
}

drel::luint32 DocumentStore::Add(const Document& document) {
  mTable->SetBlank();
  Write(document);
  const drel::luint32 recID = mTable->AddRecord();
  Flush();
  return recID;
}

void DocumentStore::Update(const Document& document) {
  // Moves back to the record by its RecID, since a search made after the document was read may
  // have left the table elsewhere. When that fails, nothing is written.
  if (!mTable->put_RecID(document.recID)) return;
  Write(document);
  mTable->UpdateRecord(document.recID);
  Flush();
}

void DocumentStore::Remove(drel::luint32 recID) {
  mTable->DeleteRecord(recID);
  Flush();
}

}  // namespace lreport
