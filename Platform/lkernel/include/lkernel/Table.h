// Kernel tables and cursors: drel::I_Table (2001), drel::I_TableEx (the record navigator)
// and drel::lsql::I_Cursor (303); the links between tables are in lkernel/Link.h.
//
// A table has a record buffer: the values of its fields (drel::I_Field::get_Value). The
// navigation calls load a record into the buffer and make it current; SetBlank empties the
// buffer for a new record; AddRecord stores the buffer as a new record; UpdateRecord
// stores the changed fields of the buffer into a record. Records are numbered by RecID,
// the SQLite rowid, ascending in the order of insertion; RecID 0 is no record.
//
// Indexes (of fields, links and tables in their database) count from 1. Every operation
// requires the kernel lock. Calls that need the database raise xDBError 0x59506 when it is
// closed; get_Name and get_ID keep answering.
#pragma once
#include "LShared/Location.h"
#include "LShared/Property.h"
#include "LShared/QueryResult.h"
#include "LShared/Set.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"
#include "lkernel/Field.h"

namespace drel {

class I_Database;
class I_Link;

class I_Table : public I_Unknown {
 public:
  static const luint32 kIID = 2001;

  virtual String get_Name() const = 0;
  // Renames the table; raises xTableError for a taken name.
  virtual void put_Name(const String& name) = 0;
  virtual lint32 get_ID() const = 0;
  // The table's database (null after the database was destroyed); the caller holds it.
  virtual smart_ptr<I_Database> get_Database() const = 0;
  virtual bool get_IsTemporary() const = 0;
  virtual bool get_IsSystem() const = 0;

  // Fields. get_Field answers the same object on every call; null when there is none.
  virtual luint16 get_FieldCount() const = 0;
  virtual smart_ptr<I_Field> get_Field(luint16 index) const = 0;
  virtual smart_ptr<I_Field> get_Field(const String& name) const = 0;
  // Adds a field of the kernel type code with the flags (drel::EFieldFlags). maxLength is
  // the maximum length of string kinds (0: none) and methodText makes a method field
  // (computed by SQLite from the record's other fields; a text that reads anything else, or
  // does not parse, raises xSqlError 0x51504 / 0x51505). Existing records get NULL
  // (nullable) or the zero value. Raises
  // xFieldError 0x8050C for a taken or reserved name ("RecID", "OID") and xFeatureError
  // 0xA000 for an unknown type; xConnectionError 0x82519 "DELETE" when the acting client may
  // not delete (a new field alters its table). Object pointers are made with
  // drel::CreateObjectPtr.
  virtual smart_ptr<I_Field> CreateField(const String& name, luint32 type, luint16 flags,
                                         luint32 maxLength = 0,
                                         const String& methodText = String()) = 0;
  // The same with the maximum length in a property container (drel::Prop_MaxLen, "MaxLen";
  // none or a null container: 0).
  smart_ptr<I_Field> CreateField(const String& name, luint32 type, luint16 flags,
                                 const smart_ptr<I_PropertyContainer>& properties) {
    return CreateField(name, type, flags, MaxLengthOf(properties));
  }
  // Removes the field and its data (0x82519 "DELETE" without that right).
  virtual void DropField(smart_ptr<I_Field> field) = 0;
  // Changes the field's type and flags in place, converting the data as SQLite does.
  virtual smart_ptr<I_Field> ConvertField(smart_ptr<I_Field> field, luint32 type, luint16 flags,
                                          luint32 maxLength = 0) = 0;
  smart_ptr<I_Field> ConvertField(smart_ptr<I_Field> field, luint32 type, luint16 flags,
                                  const smart_ptr<I_PropertyContainer>& properties) {
    return ConvertField(field, type, flags, MaxLengthOf(properties));
  }
  // The "MaxLen" property of a container (0 when there is none).
  static luint32 MaxLengthOf(const smart_ptr<I_PropertyContainer>& properties) {
    I_Property* p = properties ? properties->get_Property(String(Prop_MaxLen::kName)) : nullptr;
    auto* u = dynamic_cast<ULongProperty*>(p);
    return u ? u->get_Value() : 0;
  }

  // Links of this table (object pointers of this table and those pointing at it).
  virtual luint16 get_LinkCount() const = 0;
  virtual smart_ptr<I_Link> get_Link(luint16 index) const = 0;
  virtual smart_ptr<I_Link> get_Link(const String& name) const = 0;

  // Records.
  virtual luint32 get_RecordCount() = 0;
  virtual luint32 get_PhysicalRecordCount() = 0;
  // A hint kept for the interface, which this kernel ignores: it bounds no table's records
  // (get_MaxRecordCount answers what put_MaxRecordCount last put, 0 at first, for the life of
  // the table object; a cursor answers 0).
  virtual luint32 get_MaxRecordCount() const = 0;
  virtual void put_MaxRecordCount(luint32 count) = 0;
  virtual bool get_RecordExists(luint32 recID) = 0;
  // The current record (0 when none).
  virtual luint32 get_RecID() const = 0;
  // Loads record recID; false (and no current record) when there is none.
  virtual bool put_RecID(luint32 recID) = 0;
  virtual lint64 get_OID() const = 0;
  virtual bool put_OID(lint64 oid) = 0;
  virtual bool FirstRecord() = 0;
  virtual bool LastRecord() = 0;
  // Next / previous record after the current one; false (the current record stays) at the end.
  virtual bool NextRecord() = 0;
  virtual bool PrevRecord() = 0;
  // Whether the current record is past the last / before the first (true for no record).
  virtual bool get_EOF() = 0;
  virtual bool get_BOF() = 0;
  // Empties the record buffer for a new record (each field blank, mode as drel::EValueMode).
  virtual void SetBlank(lint16 mode = kForChange) = 0;
  // Stores the buffer as a new record; returns its RecID, which becomes current.
  virtual luint32 AddRecord() = 0;
  // Stores the changed fields of the buffer into record recID (0: the current record).
  virtual void UpdateRecord(luint32 recID = 0) = 0;
  // Stores the changed fields of the buffer into every record of records (null: all).
  virtual void UpdateAllRecords(smart_ptr<Set> records) = 0;
  virtual void DeleteRecord(luint32 recID = 0) = 0;
  // Deletes the records of the set (null: all records).
  virtual void DeleteAllRecords(smart_ptr<Set> records) = 0;

  // Selections, all as new sets for the caller.
  virtual smart_ptr<Set> SelectAllRecords() = 0;
  virtual smart_ptr<Set> SelectNoneRecords() = 0;
  virtual smart_ptr<Set> InvertSelection(smart_ptr<BitSet> selection) = 0;
  // Sorts the records of the set (null: all) by the sort order (null: RecID).
  virtual smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<SortOrder> order) = 0;
  virtual smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<I_Field> field, bool ascending) = 0;

  // Settings kept for the interface (no effect on SQLite).
  virtual bool get_IndexChanges() const = 0;
  virtual void put_IndexChanges(bool v) = 0;
  virtual bool get_ForceRead() const = 0;
  virtual void put_ForceRead(bool v) = 0;
  virtual luint32 get_RecordBufferSize() const = 0;
  virtual void put_RecordBufferSize(luint32 size) = 0;
  // Bytes the table takes.
  virtual luint64 get_Size() = 0;

  // Flushes the table's database. The maintenance calls rebuild the indexes (Reindex,
  // Repair) or do nothing (Compact, Defragment on a table).
  virtual void Flush() = 0;
  virtual void Compact() = 0;
  virtual void Defragment() = 0;
  virtual void Reindex() = 0;
  virtual void Repair() = 0;
  virtual void OnDatabaseDestroy() = 0;

  // Dump of the table's structure and records into the file at path (this kernel's own
  // text format; the four values and the text are accepted and not used). LoadDump adds the
  // records of such a dump, all of them or (when one is refused) none. Diagnose checks the table and, when path is not empty, writes a
  // report there; it answers whether the table is sound.
  virtual void DumpToPath(const String& path, luint8 kind, lint16 a, bool b, lint16 c,
                          const char* text) = 0;
  virtual void LoadDumpFromPath(const String& path, luint8 kind, const char* text) = 0;
  virtual bool DiagnoseToPath(const String& path, lint32 level) = 0;

  // The same with foundation locations (a null location: no file).
  void Dump(const smart_ptr<I_Location>& location, luint8 kind, lint16 a, bool b, lint16 c, const char* text) {
    DumpToPath(location ? location->get_Path() : String(), kind, a, b, c, text);
  }
  void LoadDump(const smart_ptr<I_Location>& location, luint8 kind, const char* text) {
    LoadDumpFromPath(location ? location->get_Path() : String(), kind, text);
  }
  bool Diagnose(const smart_ptr<I_Location>& location, lint32 level) {
    return DiagnoseToPath(location ? location->get_Path() : String(), level);
  }

  // Export writes the records (of a table in RecID order, of a cursor in its order) into a
  // new file at location in the delimited text below; it answers the number of records
  // written. Import adds the records of such a file to a table (a cursor refuses it with
  // xFeatureError 0xA000), at most limit of them (0: all); a file that does not read
  // (an unknown field in the header, a value its field cannot take) adds nothing and raises
  // xFieldError 0x8050B or xDBError 0x59506 with the line. Values are always bound, never
  // put into SQL text. kind: bit 0 (kDelimitedHeader) a first line that names the fields.
  luint32 Export(luint32 kind, const smart_ptr<I_Location>& location,
                 const smart_ptr<I_PropertyContainer>& properties);
  void Import(luint32 kind, const smart_ptr<I_Location>& location,
              const smart_ptr<I_PropertyContainer>& properties, luint32 limit);
};

// The delimited text of Export and Import (UTF-8):
//   - one record a line, each line ending in "\n" ("\r\n" reads as "\n"); an empty line
//     at the end of the file is no record;
//   - the values separated by the delimiter: a tab, or the first character of the string
//     property "Delimiter" (one that is no ASCII character, a backslash, "\r" or "\n" is
//     refused, xFeatureError 0xA000);
//   - with kDelimitedHeader the first line holds field names (separated and escaped as the
//     values): Export writes fields 1..n, Import takes its columns in the order the line
//     names them; without it the columns are the fields 1..n. Method fields are written
//     and never read (their values are computed);
//   - a value: "\N" alone is NULL (a field that is not nullable takes its zero value);
//     numbers in decimal ("." before a fraction; dates, times and date-times as the
//     kernel's encoded numbers), booleans 0 or 1, strings as they are, the binary kinds as
//     lower-case hexadecimal digits; an empty value of a kind that is no string is NULL;
//   - a backslash starts an escape: "\\" a backslash, "\t" a tab, "\n" a line feed,
//     "\r" a carriage return, and a backslash before any other character that character
//     (Export writes the delimiter so when it is not a tab).
enum EDelimitedKind : luint32 { kDelimitedHeader = 1 };

// The record navigator: RecIDs in ascending order, without moving the table's current
// record. Each answers a RecID, 0 for none. The interface of every table and cursor.
class I_TableEx : public I_Unknown {
 public:
  static const luint32 kIID = 2002;
  // The number the positions of the table's fields (I_FieldEx::get_Position) count from: a
  // field's place among the fields is its position minus this base (0 here: positions are
  // the places 1..n).
  virtual luint16 get_FieldBase() const = 0;
  virtual luint32 NavFirst() = 0;
  virtual luint32 NavLast() = 0;
  virtual luint32 NavNext(luint32 recID) = 0;
  virtual luint32 NavPrev(luint32 recID) = 0;
  // recID itself when it exists, else 0.
  virtual luint32 NavGoTo(luint32 recID) = 0;
  virtual bool NavExists(luint32 recID) = 0;
  // Walks that each take one query, however far they go:
  // the number of records with from <= RecID <= to, counting no further than limit;
  virtual luint32 NavCount(luint32 from, luint32 to, luint32 limit) = 0;
  // the record steps records after (forward) or before recID, recID itself not counted
  // (steps 0: recID when it exists);
  virtual luint32 NavStep(luint32 recID, luint32 steps, bool forward) = 0;
  // the steps-th record counted from the last (fromLast) or from the first one (1 is the
  // last or the first record; steps 0: none).
  virtual luint32 NavFromEnd(luint32 steps, bool fromLast) = 0;
};

// Interface 2051: whether record transfers carry the "RecID" and "OID" fields (0: no).
// A table made with the kind kTableKindSystemFields (bit 0 of CreateTable's kind) answers 1,
// every other table and every cursor 0. The fields themselves, "RecID" (type 28, the
// record's RecID) and "OID" (type 29, the table's id in the upper and the RecID in the lower
// 32 bits), are reached by name (get_Field) on every table and cursor, whatever the answer;
// they are not among the fields 1..n, follow the current record, and ignore writes.
class I_TableSystemFields : public I_Unknown {
 public:
  static const luint32 kIID = 2051;
  virtual luint16 get_SystemFields() const = 0;
};
enum ETableKind : lint16 { kTableKindSystemFields = 1 };

namespace lsql {

// A cursor: the rows of one SELECT, kept in memory when it is made, so that later changes
// of the database do not change them. A cursor is also a table (drel::I_Table, 2001) over
// its rows: its records are numbered by position, from 1, and get_RecID / put_RecID /
// UpdateRecord / DeleteRecord take positions. The records of the base table are reached
// through a selected "RecID" column. A changeable cursor (made with lock type 3) writes
// UpdateRecord, DeleteRecord and AddRecord through to its base table; a read-only cursor
// raises xSqlError 0x51505 for them.
class I_Cursor : public I_Table {
 public:
  static const luint32 kIID = 303;

  // The current position (1..record count; 0 when the cursor has no record).
  virtual luint32 get_Position() const = 0;
  // Moves to position; false (position unchanged) when it is outside 1..record count.
  virtual bool put_Position(luint32 position) = 0;
  // The statement the cursor was made from.
  virtual String get_Query() const = 0;
  // The cursor's base table when all its columns come from one table, else null.
  virtual smart_ptr<I_Table> get_Table() const = 0;
  virtual bool get_IsReadOnly() const = 0;
  virtual bool CanInsert() const = 0;
  virtual bool CanUpdate() const = 0;
  virtual bool CanDelete() const = 0;
  virtual bool FirstRecord_ODBC() = 0;
  virtual bool LastRecord_ODBC() = 0;
  virtual bool NextRecord_ODBC() = 0;
  virtual bool PrevRecord_ODBC() = 0;
  // The base-table RecIDs of the rows (empty when the base table is unknown).
  virtual smart_ptr<ArraySet> ToArraySet() = 0;
  // Removes the current row from the cursor (not from the base table).
  virtual void DropRecord() = 0;

  // Prepare checks that text is one SELECT (a statement that begins with SELECT, WITH or
  // VALUES, gives rows, changes nothing and has no parameters) and keeps it for Execute;
  // it answers 0 and raises xSqlError 0x51504 / 0x51505 for any other text (the cursor is
  // unchanged). Execute runs the kept statement (the cursor's own query when none was
  // prepared) as a client's select, and the cursor takes its rows and fields, at position
  // 1; it answers the new record count. A changeable cursor keeps its base table: a
  // statement over another one is refused (0x51505) and the cursor stays as it was.
  virtual lint32 Prepare(const String& text) = 0;
  virtual lint32 Execute() = 0;
  // Keeps the rows at positions first..second only (both counted; first 0 is 1, second
  // past the end is the last row); the cursor then stands on its first row.
  virtual void ReduceSelection(luint32 first, luint32 second) = 0;
  // The table whose records the rows are (what get_Table answers): a table of the
  // cursor's database, or null. A changeable cursor's base table is not swapped: another
  // table raises xSqlError 0x51505; so does a cursor given as the table, or a table of
  // another database.
  virtual void put_Table(smart_ptr<I_Table> table) = 0;
  // The cursor holds a counted reference on the table (a table or a cursor's table face) or
  // on the cursor until it ends or is given another (null: none). Owning never ends an
  // object another holder still uses: the owned object goes only with its last reference.
  // A cursor that would own itself, directly or through what it owns, is refused
  // (xSqlError 0x51505).
  virtual void put_OwnsTable(smart_ptr<I_Table> table) = 0;
  virtual void put_OwnsCursor(smart_ptr<I_Cursor> cursor) = 0;
};

}  // namespace lsql
}  // namespace drel

// The links, which name tables.
#include "lkernel/Link.h"
