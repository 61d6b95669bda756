// Private classes of the kernel stand-in. Only the kernel's sources include this header.
//
// Ownership: a database holds its tables, a table its fields and links, a cursor its
// fields, each through smart_ptr; a child holds a raw pointer to its parent, which the
// parent clears (Detach) when it closes, drops the child or is destroyed. A detached child
// keeps its name and type and raises xDBError 0x59506 for anything that needs the file.
// Everything runs under the kernel lock, so nothing here locks.
#pragma once
#include <sqlite3.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Confinement.h"
#include "LShared/Exceptions.h"
#include "CryptVfs.h"
#include "DatabaseCrypt.h"
#include "Localization.h"
#include "PlainVfs.h"
#include "StatementCache.h"
#include "lkernel/Kernel.h"
#include "lkernel/Privileges.h"

namespace drel {
namespace kernel {

// The file of a database location: a name without an extension stands for the file with the
// kernel's extension when the extension is required (the registry stores names as given).
std::string KernelFilePath(const String& location);
// Whether there is a file (or folder) at path.
bool FileExists(const std::string& path);
// Deletes a database file with its log files and the working files beside it.
void RemoveDatabaseFiles(const std::string& file);

// The working files of a database file F (WorkingFiles.cpp): "F.<kind><n>" (kinds "rekey",
// "load", "clone"), in which a rewrite, a load or a clone makes its new file in full before
// it takes its place (or, for a clone, goes to its caller). One lives only while its
// operation runs under the kernel lock, but for the sync of the finished file, which the host
// may make with its locks let go (drel::SetSyncRunner: the file is made exclusively, nobody
// else's); one that a killed process left is deleted at the next open of F
// (RemoveWorkingFilesOf) or start of the server (drel::RemoveWorkingFiles).
//
// Whether the file name is one SQLite or the kernel keeps beside a database file (its "-wal",
// "-shm", "-journal", "-mj<hex>", or a working file), letter case ignored.
bool IsCompanionFileName(const std::string& fileName);
// A new, empty working file of kind beside file, made exclusively with mode 0600; a stale log
// or journal of its name is deleted first. Raises xOSFileError 0x59503 when none can be made.
std::string NewWorkingFile(const std::string& file, const char* kind);
// Deletes the working file at path with SQLite's files beside it (nothing for an empty path).
void RemoveWorkingFile(const std::string& path);
// Deletes every working file of file, with SQLite's files beside them.
void RemoveWorkingFilesOf(const std::string& file);
// The finished working file aside takes file's place: file's log, index and journal are
// deleted (none of the old file's may be read into the new one) and aside is renamed onto
// file, in a FileReplacement. False when the rename failed (aside is left).
bool TakePlaceOf(const std::string& aside, const std::string& file);
// The same for a file whose connection closed without folding its log in (nothing of the
// old file was written or synced): the log stays beside the old file until the rename, so
// that a kill before it leaves every commit, and goes after it. A kill between leaves it
// beside the new file, whose keys it is not of (the new file's connection begins it afresh)
// or, the keys kept, whose pages it holds as they were copied.
bool TakePlaceOfUnfolded(const std::string& aside, const std::string& file);
// Runs sync through the host's sync runner (drel::SetSyncRunner), or at once without one.
void RunSync(const std::function<void()>& sync);
// Syncs the file at path (its data and size); false when it cannot be opened or synced.
bool SyncFileAt(const std::string& path);
// Syncs the finished file at path through the host's runner, after before (run there too:
// work that needs none of the host's locks), so that a rename may give it its name. Raises
// what before raises, or xOSFileError 0x59507 naming name when the sync fails.
void SyncBeforeRename(const std::string& path, const String& name, const std::function<void()>& before = nullptr);
// The same for a working file, which is removed when it raises.
void SyncWorkingFile(const std::string& aside, const String& name, const std::function<void()>& before = nullptr);


class Database_Imp;
class Table_Imp;
class Field_Imp;
class Link_Imp;
class Cursor_Imp;
class StructureChange;
class IndexStyle_Imp;
class LinkBase;
class CatalogLink_Imp;
struct ColumnRules;

// The one place where the kernel asks the acting client (gpCurrentClientHandler) whether it
// may do what any bit of mask (kPriv bits) stands for on db: raises xConnectionError 0x82519
// with the word of the mask's last right (PrivilegeWord: "READ", "INSERT", "UPDATE" or
// "DELETE") when it may not. Nothing is asked for mask 0, for no database, without an acting client
// (the server's own work: its start, the scheduler) or while that client is answering such
// a question (its own lookups in the system database). Every read and change of records the
// kernel makes for a client asks first (the SQL statements by what the authorizer reports
// of them, RequireStatementRights; the record operations of tables), and so do the changes
// of fields and index styles (Rights.cpp).
void RequireRight(Database_Imp* db, luint32 mask);
// Asks for every right of rights (kPriv bits), one question each, READ first; raises
// 0x82519 naming the first one refused. Answers the rights the statement may use while it
// steps: those asked, or all when nobody is asked.
luint32 RequireStatementRights(Database_Imp* db, luint32 rights);
// Whether RequireRight would ask anyone now.
bool AsksClient(Database_Imp* db);

// An owned prepared statement.
class Stmt : public noncopyable {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : mStmt(s) {}
  Stmt(Stmt&& o) noexcept : mStmt(o.mStmt) { o.mStmt = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      reset();
      mStmt = o.mStmt;
      o.mStmt = nullptr;
    }
    return *this;
  }
  ~Stmt() { reset(); }
  void reset() {
    if (mStmt) sqlite3_finalize(mStmt);
    mStmt = nullptr;
  }
  sqlite3_stmt* get() const { return mStmt; }
  explicit operator bool() const { return mStmt != nullptr; }

 private:
  sqlite3_stmt* mStmt = nullptr;
};

// A statement leased from a statement cache (StatementCache.h).
using Lease = StatementCache::Lease;

// The statement that runs on a connection: when it started (steady clock ticks), which it
// is (for the warning about a long statement) and whether that warning was written.
struct StatementClock {
  lint64 started = 0;
  sqlite3_stmt* statement = nullptr;
  bool warned = false;
};
// Puts a connection's statements under the statement limits (drel::SetStatementTimeLimit,
// drel::InterruptStatements) and gives it the kernel's own LIKE, GLOB, instr, replace and
// trim functions, which look at the limits while they run (BoundedFunctions.cpp); the clock
// belongs to the connection's database.
void InstallStatementLimits(sqlite3* db, StatementClock* clock);
// Whether the statement of clock must end now: an interrupt came or its time limit passed
// (the reason is kept for TakeInterruptReason). Writes the long-statement warning once the
// statement has run kLongStatementSeconds. Cheap enough for every few thousand steps of
// work; SQLite's progress call and the kernel's functions ask it.
bool StatementMustEnd(StatementClock* clock);
// Registers the bounded functions on a connection (called by InstallStatementLimits).
void InstallBoundedFunctions(sqlite3* db, StatementClock* clock);
// The kernel's count of SQLite's memory (KernelHeap.cpp). InstallKernelHeap, before SQLite
// first initialises, puts it in place (false when SQLite was initialised before: nothing is
// bounded then). AllowPageCache adds (or, negative, takes back) what one connection's page
// cache and its statements' fixed parts may take on top of drel::kStatementHeapBytes.
// TakeHeapRefusal: whether an allocation was refused at the bound since the last call.
bool InstallKernelHeap();
void AllowPageCache(lint64 bytes);
bool TakeHeapRefusal();
luint64 HeapBound();
// How long a kernel connection waits for a file another connection (the checkpointer's, say)
// holds for a moment, before it answers busy.
constexpr int kFileBusyMillis = 5000;
// The checkpointer (Checkpointer.cpp): CheckpointInBackground queues a database file
// in WAL mode for a checkpoint on the checkpointer's own connection, with no lock of the
// kernel's held (a file queued already is not queued twice); StopCheckpointer ends it at the
// shutdown; DrainCheckpointer waits until nothing is queued or running. Thread safe.
void CheckpointInBackground(const std::string& path);
// Queues path as CheckpointInBackground does and waits until its checkpoint has run. Thread
// safe; never with a lock of the kernel's held.
void CheckpointAndWait(const std::string& path);
void StopCheckpointer();
void DrainCheckpointer();
// The scope in which the kernel removes or replaces a database file and its companions: it
// waits for a checkpoint that runs (bounded by that checkpoint's busy wait and its writes) and
// no other begins until it ends, since a checkpointer's connection must never be open on a
// file whose place another takes. Thread safe.
class FileReplacement {
 public:
  FileReplacement();
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
};
// The entry probe (EntryProbe.cpp), a test-only hook set by LKERNEL_ENTRY_PROBE in the
// environment: InstallEntryProbe, before SQLite first initialises, puts SQLite's mutexes
// behind counting ones (true when it did); ConnectionMutexFlag is the open flag of the
// kernel's connections (SQLITE_OPEN_NOMUTEX unless probing); ReportEntryProbe appends the
// counts to the probe's file.
bool InstallEntryProbe();
int ConnectionMutexFlag();
void ReportEntryProbe();
// The longest pattern of a pattern search, in UTF-16 units (lkernel/Field.h).
constexpr luint32 kSearchPatternLimit = 4096;
// The kernel starts: no interrupt and no time limit.
void ResetStatementLimits();
// The reason of an interrupt that ends the acting client's work (a stop, or the cancel of its
// connection), null when none came. Requires the kernel lock.
const char* PendingInterrupt();
// The same for the cancel of the acting client's connection alone (which ends every later
// statement of the client, where a stop ends those that run long enough).
const char* PendingCancel();
// The scope of the client text that db prepares and steps (the outermost ClientText scope,
// Confinement.h): an interrupt of the acting client, or of a stop, that comes meanwhile is
// delivered to db at once with sqlite3_interrupt, which reaches SQLite's parser too (at its
// next blank, and at the text's end), besides the progress call; so is the end of the
// statement time limit, counted from the scope's start (a watchdog thread's). Requires the
// kernel lock; db stays open until EndClientWork.
void BeginClientWork(sqlite3* db);
void EndClientWork();
// The scope of one search of the Find family (one at a time): kSearchTimeLimitMs from its
// start, its statements end as at their time limit (StatementMustEnd), and Passed tells that
// the time is up. Requires the kernel lock.
class SearchTime {
 public:
  SearchTime();
  ~SearchTime();
  SearchTime(const SearchTime&) = delete;
  SearchTime& operator=(const SearchTime&) = delete;
  bool Passed() const;

 private:
  lint64 mEnd;
};
// The text of the last statement's interrupt (null when it was not ended by the limits);
// each interrupt's text is answered once.
const char* TakeInterruptReason();
// The scope of one request that runs its statements one after another under one statement
// time limit (SqlExecute with rows of values): each statement's time counts from the
// scope's start, the watchdog's too, and the long-statement warning is written once for
// the whole scope. Between two statements, where none runs to see an interrupt, Check
// raises what an interrupted statement raises (xSqlError 0x51505 with the reason) when the
// time is up or an interrupt of a stop or of the acting client's connection came. A scope
// within another keeps the outer one's start. Requires the kernel lock.
class RequestTime {
 public:
  RequestTime();
  ~RequestTime();
  RequestTime(const RequestTime&) = delete;
  RequestTime& operator=(const RequestTime&) = delete;
  void Check() const;

 private:
  bool mOuter;
};

// A rowid as a RecID: 0 (no record) when it is outside 1..0xFFFFFFFF, never cut to 32 bits.
inline luint32 RecIDOf(lint64 rowid) { return rowid >= 1 && rowid <= 0xFFFFFFFFll ? luint32(rowid) : 0; }

// The error of a call that needs its database open, on an object whose database is not: one
// never opened, closed by Close, or closed by a restart of the server under a session that
// lived through it. xDBError 0x59506 naming what (a database, table, field, link, index
// style or cursor; "(none)" for a database without a file yet), with what opens it again.
[[noreturn]] void ThrowNotOpen(const String& what);
// Raises xSqlError 0x51505 (0x51504 for syntax errors) with SQLite's message.
[[noreturn]] void ThrowSqlite(sqlite3* db, int rc, const std::string& context = std::string());
// Steps s once; raises as ThrowSqlite unless it gave a row or finished.
void Step(sqlite3* db, sqlite3_stmt* s);
// "name" with embedded quotes doubled: an identifier for SQL text.
std::string QuoteId(const String& name);
std::string QuoteId(const std::string& utf8);
// The SQLite column type of a kernel field type.
const char* SqlTypeOf(luint32 type);
// Binds value (NULL for null or absent) to parameter index of stmt.
void BindValue(sqlite3_stmt* stmt, int index, const I_Value* value);
// Text from SQLite's UTF-8: single-byte when it is ASCII, UTF-16 otherwise.
String TextOf(const unsigned char* utf8, int n);
// Binds a copy of text to parameter index.
void BindText(sqlite3_stmt* stmt, int index, const String& text);
// Loads column col of the current row of stmt into value, converted to the value's type
// (text in a numeric field, e.g. '0xffffffff', is parsed).
void ReadColumn(sqlite3_stmt* stmt, int col, I_Value* value);

// One cell of a cursor row, as SQLite gave it. A text or BLOB keeps its bytes (UTF-8 text or
// the BLOB's bytes) in the byte store of the CursorCells that holds the cell; every other
// kind has size 0. Trivially copyable, so that rows move as plain bytes.
struct Cell {
  union {
    lint64 i = 0;  // SQLITE_INTEGER
    double d;      // SQLITE_FLOAT
    luint64 at;    // SQLITE_TEXT, SQLITE_BLOB: where its bytes begin in the store
  };
  luint32 size = 0;  // SQLITE_TEXT, SQLITE_BLOB: its bytes
  int kind = SQLITE_NULL;
};

// The cells of a cursor's records: row after row of `width` cells in one array, and the bytes
// of their texts and BLOBs in one store beside it. A cell changed to a longer text or BLOB
// takes new bytes at the store's end; the store is compacted when the bytes no cell uses
// outgrow the used ones. Not thread safe; the kernel lock covers it with its cursor.
class CursorCells {
 public:
  // Forgets every row and takes rows of width cells from now on.
  void Reset(size_t width);
  // Appends one cell to the row being filled (width of them make a row) from a column value
  // of a stepped statement; the returned cell is valid until the next change.
  const Cell& Append(sqlite3_value* value);
  // Appends a row of NULL cells.
  void AppendRow() { mCells.resize(mCells.size() + mWidth); }
  Cell* Row(size_t index) { return mCells.data() + index * mWidth; }
  const Cell* Row(size_t index) const { return mCells.data() + index * mWidth; }
  // The bytes of a text or BLOB cell (empty for other kinds).
  std::string_view Bytes(const Cell& cell) const {
    return std::string_view(mBytes.data() + (cell.size ? cell.at : 0), cell.size);
  }
  // The bytes the store holds, those of changed or erased cells included.
  luint64 StoredBytes() const { return mBytes.size(); }
  // The bytes of the texts and BLOBs of all cells.
  luint64 CellBytes() const { return mBytes.size() - mUnused; }
  size_t CellCount() const { return mCells.size(); }
  // Takes rows first..first+count-1 (from 0) out.
  void EraseRows(size_t first, size_t count);
  // Forgets every row and gives their memory back.
  void Release();
  // Loads cell into value: valueKind is the kind of the value's type (kEmpty when it has
  // none); text in a numeric field reads as SQLite gave it.
  void Load(const Cell& cell, EValueKind valueKind, I_Value* value) const;
  // Stores value into cell, one of these cells (NULL for null or absent).
  void Store(const I_Value* value, Cell& cell);

 private:
  // Gives cell the bytes data..data+n, in place of its own where they fit.
  void PutBytes(Cell& cell, int kind, const char* data, size_t n);
  // Lets go of the bytes of cell (now unused) and compacts the store when enough are.
  void Drop(const Cell& cell) { mUnused += cell.size; }
  void CompactWhenWasteful();
  size_t mWidth = 0;
  std::vector<Cell> mCells;
  std::string mBytes;
  size_t mUnused = 0;  // bytes of the store that no cell uses
};

// The key of _lk_field_settings that says whose the DEFAULT of the field's column is: 1 the
// field's default value, 0 none (the zero value of a field that is not nullable), missing:
// the kernel's zero value, or what SQL declared for a table SQL made.
constexpr const char* kDefaultValueSetting = "default_value";

// The definition of one field as the catalogue keeps it.
struct FieldDef {
  lint64 id = 0;
  String name;
  luint32 type = 0;
  luint16 flags = 0;
  luint32 maxLength = 0;
  String method;
  lint64 targetTableId = 0;  // object pointers
  lint16 onDelete = kNoAction;
  String linkName;
};

// The DEFAULT a column of a field that is not nullable takes when the field has no default
// value ("0", "''"); null for a nullable field, an object pointer, a BLOB kind.
const char* ZeroDefault(const FieldDef& d);

// What the field's parent is: a table (schema operations possible) or a cursor.
class FieldOwner {
 public:
  virtual ~FieldOwner() = default;
  virtual I_Table* OwnerTable() = 0;
  virtual Table_Imp* OwnerTableImp() { return nullptr; }
  virtual Cursor_Imp* OwnerCursorImp() { return nullptr; }
  virtual luint32 OwnerRecID() const = 0;
  // The system field's value (which: 0 "RecID", 1 "OID") of record recID (a cursor: its
  // position; 0: the current record); 0 when there is none.
  virtual lint64 OwnerSystemValue(int which, luint32 recID) { return 0; }
  // The acting client is about to change a value of the record buffer (before it does).
  virtual void ClaimRecordBuffer() {}
};

// Not final: the system fields "RecID" and "OID" (SystemFields.h) are fields of their own kind.
class Field_Imp : public Unknown_Imp<I_Field, I_FldBlob, I_FldString, I_FldObjectPtr, I_FieldEx,
                                     I_FldApproximate, I_FldPicture> {
 public:
  Field_Imp(FieldOwner* owner, const FieldDef& def, luint16 position);
  ~Field_Imp() override;
  void* QueryInterface(luint32 iid) override;

  // I_Field
  String get_Name() const override { return mDef.name; }
  void put_Name(const String& name) override;
  luint32 get_Type() const override { return mDef.type; }
  String get_TypeString(const char*) const override;
  bool get_Nullable() const override { return (mDef.flags & kFieldNullable) != 0; }
  void put_Nullable(bool v) override { ChangeFlag(kFieldNullable, v); }
  bool get_Indexed() const override { return (mDef.flags & kFieldIndexed) != 0; }
  void put_Indexed(bool v) override { ChangeFlag(kFieldIndexed, v); }
  bool get_Unique() const override { return (mDef.flags & kFieldUnique) != 0; }
  void put_Unique(bool v) override { ChangeFlag(kFieldUnique, v); }
  luint32 get_MaxLength() const override { return mDef.maxLength; }
  bool put_MaxLength(luint32 v) override;
  bool get_IsMethod() const override { return !mDef.method.isEmpty(); }
  String get_MethodText() const override { return mDef.method; }
  void put_MethodText(const String& text) override;
  luint16 get_ID() const override { return mPosition; }
  void put_ID(luint16 id) override { mPosition = id; }
  luint64 get_Size() override;
  bool get_Identity() const override { return false; }
  bool get_IsTemporary() const override { return false; }
  luint16 get_FlagsAlwaysON() const override { return 0; }
  luint16 get_FlagsAlwaysOFF() const override { return 0; }
  smart_ptr<I_Value> get_DefaultValue() const override;
  void put_DefaultValue(smart_ptr<I_Value> value) override;
  smart_ptr<I_Value> get_Value(lint16 mode) override;
  void put_Value(smart_ptr<I_Value> value) override;
  bool get_IsNull() const override { return mValue->get_IsNull(); }
  void put_IsNull(bool isNull, lint16 mode) override;
  bool get_IsDirty() const override { return mDirty; }
  void put_IsDirty(bool dirty) override { mDirty = dirty; }
  void SetBlank(lint16 mode) override;
  void AssignDefault() override;
  luint32 get_RecID() const override { return mOwner ? mOwner->OwnerRecID() : 0; }
  smart_ptr<I_Table> get_Table() const override;
  void Compact() override {}
  void Defragment() override {}
  void Reindex() override;
  void Repair() override { Reindex(); }
  void OnDatabaseDestroy() override {}

  // I_FldBlob
  luint32 get_DataSize() const override;
  luint32 ReadData(void* buffer, luint32 size) const override;
  void WriteData(const void* buffer, luint32 size) override;
  void DeleteData() override;
  luint32 get_SegmentSize() const override;
  void put_SegmentSize(luint32 size) override;
  bool get_Compressed() const override;
  void put_Compressed(bool v) override;
  luint32 get_FirstSegment() const override;
  void put_DataSize(luint32 size) override;
  bool Compact(luint32) override { return true; }
  void ToFile(smart_ptr<I_Location> file) override;
  void FromFile(smart_ptr<I_Location> file) override;

  // I_FldString
  bool get_IndexByWords() const override;
  void put_IndexByWords(bool v) override;
  bool get_IsSingleByte() const override { return false; }
  smart_ptr<Set> FindStartsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindEndsWith(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindContains(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  String SplitToWords(const String& text) const override;

  // I_FldApproximate
  luint16 get_Precision() const override;
  void put_Precision(luint16 precision) override;
  luint16 get_Scale() const override;
  void put_Scale(luint16 scale) override;

  // I_FldPicture
  luint16 get_DefQuality() const override;
  void put_DefQuality(luint16 quality) override;
  lint16 get_PictureType() const override;

  // I_Field: searches (FieldFind.cpp) and definition (FieldSettings.cpp).
  smart_ptr<Set> FindValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<ArraySet> FindValueAsArraySet(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, luint32 maxCount,
                                          lint16) override;
  smart_ptr<Set> FindNotValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindValues(smart_ptr<ArrayOfValues> values, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindRange(smart_ptr<Range> range, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<ArraySet> FindRangeAsArraySet(smart_ptr<Range> range, smart_ptr<BitSet> selection, luint32 maxCount,
                                          lint16) override;
  smart_ptr<Set> FindRanges(smart_ptr<ArrayOfRanges> ranges, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindValuesAndRanges(smart_ptr<ArrayOfValues> values, smart_ptr<ArrayOfRanges> ranges,
                                     smart_ptr<BitSet> selection, lint16) override;
  luint32 FindSingleValue(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindNulls(smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindNotNulls(smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindDistinct(smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindLike(smart_ptr<I_Value> pattern, UChar escape, smart_ptr<BitSet> selection, lint16) override;
  smart_ptr<Set> FindRegEx(smart_ptr<I_Value> pattern, smart_ptr<BitSet> selection, lint16) override;
  bool ValueExists(smart_ptr<I_Value> value, smart_ptr<BitSet> selection, luint32* count, lint16) override;
  smart_ptr<Set> InvertSelection(smart_ptr<BitSet> selection) override;
  smart_ptr<PropertyContainer> get_Properties() const override;
  void InitCloned(smart_ptr<I_Field> source, smart_ptr<I_Table> table) override;
  void FinishCreate(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                    smart_ptr<PropertyContainer> properties) override;
  void FinishConvert(smart_ptr<I_Table> table, luint32 type, luint16 flags,
                     smart_ptr<PropertyContainer> properties) override;
  smart_ptr<I_IndexStyle> get_IndexStyle() const override;
  void put_IndexStyle(smart_ptr<I_IndexStyle> style) override;
  bool DiagnoseToPath(const String& path, lint32 level) override;

  // I_FldObjectPtr
  smart_ptr<I_Table> get_Target() const override;
  void put_Target(smart_ptr<I_Table> table) override;
  lint16 get_OnDelete() const override { return mDef.onDelete; }
  void put_OnDelete(lint16 mode) override;
  luint32 get_TargetValue() const override { return mValue->get_ULong(); }
  void put_TargetValue(luint32 recID) override;
  void RegisterAsLink(bool) override {}
  void ConvertFromRDB(smart_ptr<I_Field> key, smart_ptr<I_Field> targetKey) override;

  // I_FieldEx
  smart_ptr<I_Value> LoadValue(luint32 recID) override;
  luint16 get_Position() const override { return mPosition; }

  // Kernel side.
  const FieldDef& Def() const { return mDef; }
  FieldDef& MutableDef() { return mDef; }
  I_Value* Value() const { return mValue.get(); }
  // The link goes with the table that holds it: a detached field answers no link.
  void Detach() {
    mOwner = nullptr;
    mLink = nullptr;
  }
  bool IsAttached() const { return mOwner != nullptr; }
  // A cursor's field handed to another cursor (Execute).
  void put_Owner(FieldOwner* owner) { mOwner = owner; }
  FieldOwner* get_Owner() const { return mOwner; }
  Table_Imp* RequireTable() const;
  void put_Link(Link_Imp* link) { mLink = link; }
  Link_Imp* get_LinkImp() const { return mLink; }
  // The field's settings beyond its catalogue row (precision, segment size, index style,
  // word index, ...), kept in _lk_field_settings by field id (FieldSettings.cpp). Reading a
  // setting of a field without a database answers fallback; writing one requires it.
  lint64 Setting(const char* key, lint64 fallback) const;
  void PutSetting(const char* key, lint64 value);
  // " COLLATE \"<style's collation>\"" when the field carries an index style, else "": what
  // the field's index and its comparisons of text follow.
  std::string CollateClause() const;
  // Removes what the field has outside its column and catalogue row (word index, settings);
  // called before the field or its table is dropped.
  void DropExtras();
  // The database of the field's table; null for a field of no table (the acting client is
  // asked nothing about it).
  Database_Imp* Db() const;
  // The field's localisation settings (its I_Localizable when IsLocalizable).
  LocaleFace& Locale() { return mLocale; }
  const LocaleFace& Locale() const { return mLocale; }

 private:
  friend class StructureChange;  // saves and puts back the members of the structure
  void ChangeFlag(luint16 flag, bool on);
  // The default value as the column keeps it (null when none), held in mDefault.
  const I_Value* CurrentDefault() const;
  // The value of a search, converted to the field's type (kErrFieldRefused for none).
  smart_ptr<I_Value> SearchValue(const smart_ptr<I_Value>& value) const;
  // Makes (on) or drops the word index, without asking for the client's privilege.
  void WriteWordIndex(bool on);
  // Before the value changes: the record buffer becomes the acting client's.
  void WillChange() {
    if (mOwner) mOwner->ClaimRecordBuffer();
  }

  FieldOwner* mOwner;
  FieldDef mDef;
  luint16 mPosition;
  smart_ptr<I_Value> mValue;
  // The default value: a table's field keeps it in its column's DEFAULT (with the setting
  // kDefaultValueSetting), read again when the schema stamp of its database moves on (a
  // change undone, SQL's own); a cursor's field only here.
  mutable smart_ptr<I_Value> mDefault;
  mutable luint64 mDefaultStamp = 0;
  bool mDirty = false;
  Link_Imp* mLink = nullptr;  // the link of an object pointer, held by the table
  LocaleFace mLocale;
  EncryptFace mCrypt;
};

// What every link does with records, written once over the pairs its kind keeps (the
// hooks below): finds and counts both ways, linking and unlinking, walks, copies,
// deletions, the kind-free storage calls and the key-field calls (no key fields but for
// key-field links). Pairs are (RecID of table 1, RecID of table 2): the columns l and r of
// PairsSql. See lkernel/Link.h for what the calls do.
class LinkBase : public Unknown_Imp<I_Link, I_Link2, I_LinkOnValues> {
 public:
  enum Side { kLeft = 0, kRight = 1 };

  // 1001, 1902 (the same object as 1001) and 1002; 1008 for a link with key fields.
  void* QueryInterface(luint32 iid) override;

  // I_Storage, what is the same for every kind.
  bool get_IsOpen() const override;
  bool get_IsReadOnly() const override { return false; }
  void Open() override;
  void Close() override {}
  void Flush() override;

  // I_Link
  luint16 get_BranchCount() const override { return 2; }
  smart_ptr<I_Table> get_Table(luint32 index) const override;
  smart_ptr<I_Database> get_Database() const override;
  bool get_IsTemporary() const override { return false; }
  bool get_IsSystem() const override { return false; }
  bool get_IsStatic() const override { return false; }
  bool get_IsBetween(smart_ptr<I_Table> first, smart_ptr<I_Table> second) const override;
  luint32 get_Count() override;
  bool get_IsLinked(const luint32* records, luint32 count) override;
  void LinkRecords(const luint32* records, luint32 count) override;
  void UnlinkRecords(const luint32* records, luint32 count) override;
  void UnlinkRecords(luint32 recID, smart_ptr<I_Table> table, lint16) override;
  smart_ptr<Set> FindLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                            lint16 reserved = 0) override;
  luint32 CountLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable, lint16) override;
  smart_ptr<Set> FindExclusivelyLinked(luint32 recID, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                       lint16) override;
  smart_ptr<Set> FindAllLinked(smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable, lint16) override;
  smart_ptr<Set> FindLinkedAsBitSet(smart_ptr<Set> records, smart_ptr<I_Table> fromTable, smart_ptr<I_Table> toTable,
                                    lint16) override;
  smart_ptr<Set> FindDescendants(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                 bool lastLevelOnly) override;
  smart_ptr<Set> FindDescendants(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                                 bool lastLevelOnly) override;
  smart_ptr<Set> FindAncestors(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                               bool lastLevelOnly) override;
  smart_ptr<Set> FindAncestors(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                               bool lastLevelOnly) override;
  smart_ptr<Set> FindBrothers(luint32 recID, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                              bool lastLevelOnly) override;
  smart_ptr<Set> FindBrothers(smart_ptr<Set> records, smart_ptr<I_Table> table, luint32 levels, bool withStart,
                              bool lastLevelOnly) override;
  void DeleteLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool exclusiveOnly, lint16) override;
  void DeleteAllLinkedRecords(smart_ptr<I_Table> table, bool exclusiveOnly, lint16) override;
  void UpdateLinkedRecords(luint32 recID, smart_ptr<I_Table> table, bool, lint16) override;
  bool IsDeletionAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16) override;
  bool IsUpdateAllowedFor(smart_ptr<I_Table> table, luint32 recID, lint16) override;
  void FlushLink(bool) override { Flush(); }
  void Compact() override {}
  void Defragment() override {}
  bool DiagnoseToPath(const String& path, lint32 level) override;

  // I_Link2
  luint16 get_LeftType() const override { return SideType(kLeft); }
  luint16 get_RightType() const override { return SideType(kRight); }
  smart_ptr<I_Table> get_OppositeTable(smart_ptr<I_Table> table) const override;
  void LinkRecords(luint32 left, luint32 right) override;
  void UnlinkRecords(luint32 left, luint32 right) override;
  luint32 CountLinkedParents(luint32 child) override;
  luint32 CountLinkedChildren(luint32 parent) override;
  luint32 CountLinkedFromManyTo1(luint32 recID) override;
  luint32 CountLinkedFrom1ToMany(luint32 recID) override;
  smart_ptr<Set> FindLinkedParents(luint32 child) override;
  smart_ptr<Set> FindLinkedChildren(luint32 parent) override;
  smart_ptr<Set> FindLinkedFromManyTo1(luint32 recID) override;
  smart_ptr<Set> FindLinkedFrom1ToMany(luint32 recID) override;
  smart_ptr<Set> FindAllLinkedIn1Table() override;
  smart_ptr<Set> FindAllLinkedInManyTable() override;
  smart_ptr<Set> FindAllLinkedParents() override;
  smart_ptr<Set> FindAllLinkedChildren() override;
  smart_ptr<Set> FindDescendants(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) override;
  smart_ptr<Set> FindDescendants(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) override;
  smart_ptr<Set> FindAncestors(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) override;
  smart_ptr<Set> FindAncestors(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) override;
  smart_ptr<Set> FindBrothers(luint32 recID, luint32 levels, bool withStart, bool lastLevelOnly) override;
  smart_ptr<Set> FindBrothers(smart_ptr<Set> records, luint32 levels, bool withStart, bool lastLevelOnly) override;
  void CopyLinksFrom(smart_ptr<I_Link2> link) override;
  void CopyLinksFrom(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) override;
  void CopyLinksTo(smart_ptr<I_Link2> first, smart_ptr<I_Link2> second) override;

  // I_LinkOnValues
  luint16 get_FieldCount() const override { return luint16(KeyFields(kLeft).size()); }
  smart_ptr<I_Field> get_PrimaryKeyField(luint16 index) const override;
  smart_ptr<I_Field> get_SecondKeyField(luint16 index) const override;

  // Kernel side.
  // The link's tables (null when gone): table 1 is the left side, table 2 the right.
  virtual Table_Imp* Left() const = 0;
  virtual Table_Imp* Right() const = 0;
  Table_Imp* TableOf(Side side) const { return side == kLeft ? Left() : Right(); }
  // The parent side: the side of type one when only one side is, else the left.
  Side Parent() const;
  Side Child() const { return Parent() == kLeft ? kRight : kLeft; }
  // The open database with both tables there: raises xLinkError 0x81502 with the name when
  // the link or one of its tables is gone, xDBError 0x59506 when the database is closed.
  Database_Imp* RequireDb() const;
  // All pairs, in (l, r) order.
  std::vector<std::pair<luint32, luint32>> AllPairs();
  // Raises kErrLinkRefused with the link's name and why.
  [[noreturn]] void Refuse(const std::string& why) const;

 protected:
  // ---- what each kind says
  // The link's database (null when it is gone), whatever the state of the tables.
  virtual Database_Imp* Db() const = 0;
  virtual luint16 SideType(Side side) const = 0;
  // A SELECT of the pairs as the columns l and r; raises when they cannot be read (a link
  // of records without storage).
  virtual std::string PairsSql() const = 0;
  // Adds / removes one pair of existing records (a side of type one: the pair replaces the
  // record's earlier one).
  virtual void AddPair(luint32 left, luint32 right) = 0;
  virtual void RemovePair(luint32 left, luint32 right) = 0;
  // The privilege bits of a change of pairs (pairs kept apart: INSERT to link, DELETE to
  // unlink; pairs kept in fields: UPDATE).
  virtual luint32 PairChangeMask(bool linking) const;
  // The key fields of a side (key-field links only).
  virtual std::vector<Field_Imp*> KeyFields(Side) const { return {}; }
  // The report lines of the kind (storage, fields); false when something is wrong.
  virtual bool DiagnoseKind(std::string& report);

 private:
  // The side of table: the parent side for a link of a table with itself; kErrLinkRefused
  // for a table that is not the link's.
  Side SideOf(const smart_ptr<I_Table>& table) const;
  // fromTable's side, checking that toTable is the other one.
  Side FromSide(const smart_ptr<I_Table>& fromTable, const smart_ptr<I_Table>& toTable) const;
  void RequirePairChange(bool linking) const;
  // Every find, count and walk of pairs reads records: the acting client's READ.
  void RequireRead() const;
  // Raises kErrLinkRefused when the side's table has no record recID.
  void RequireRecord(Side side, luint32 recID) const;
  void ChangePair(luint32 left, luint32 right, bool linking);
  // The records of the side opposite to from linked to any of records, ascending.
  std::vector<luint32> Across(Side from, const std::vector<luint32>& records);
  std::vector<luint32> Exclusive(Side from, luint32 recID);
  // The records of side that have a pair (exactlyOne: exactly one).
  std::vector<luint32> Having(Side side, bool exactlyOne);
  luint32 CountAcross(Side from, luint32 recID);
  bool HasPair(luint32 left, luint32 right);
  // The records first reached at each level going down (parents to children) or up from
  // start, each record once; at most levels levels (0: until none are left).
  std::vector<std::vector<luint32>> Levels(const std::vector<luint32>& start, bool down, luint32 levels);
  enum Walk { kDown, kUp, kBrothers };
  smart_ptr<Set> RunWalk(Walk walk, std::vector<luint32> start, luint32 levels, bool withStart, bool lastOnly);
  // The I_Link form: the walk from records of table (empty when table is on the side the
  // walk cannot start from).
  smart_ptr<Set> WalkFrom(Walk walk, std::vector<luint32> start, const smart_ptr<I_Table>& table, luint32 levels,
                          bool withStart, bool lastOnly);
  void DeleteRecords(Side side, const std::vector<luint32>& records);
  // Copies the pairs of from into to (turned round when to joins the tables the other way).
  static void CopyPairs(LinkBase* from, LinkBase* to);
  static LinkBase* Of(const smart_ptr<I_Link2>& link);
  // Whether a parent record recID has children and rule forbids losing them.
  bool Restricted(smart_ptr<I_Table> table, luint32 recID, lint16 rule);
};

// The link of an object pointer (kind 0): the pointer field of table 1 (its owner) holds
// RecIDs of table 2 (its target). Its interfaces 601, 604 and the field's others are the
// pointer field's.
class Link_Imp final : public LinkBase {
 public:
  Link_Imp(Table_Imp* owner, Field_Imp* field);
  void* QueryInterface(luint32 iid) override;
  String get_LinkName() const override;
  void put_LinkName(const String& name) override;
  lint16 get_Kind() const override { return kObjectPtr; }
  lint32 get_ID() const override { return lint32(mId); }
  lint16 get_OnDelete() const override;
  void put_OnDelete(lint16 mode) override;
  // A RecID never changes: no update rule but kNoAction.
  lint16 get_OnUpdate() const override { return kNoAction; }
  void put_OnUpdate(lint16 mode) override;
  smart_ptr<I_Table> get_Owner() const override;
  void put_Owner(smart_ptr<I_Table> table) override;
  void Repair() override;
  // I_Storage: the pointer field.
  bool get_Exists() const override { return mField != nullptr; }
  void Create() override;
  void ThrowOut() override;
  luint64 get_Size() override;

  Field_Imp* Field() const { return mField; }
  void Detach() {
    mField = nullptr;
    mOwner = nullptr;
  }

  Table_Imp* Left() const override { return mField ? mOwner : nullptr; }
  Table_Imp* Right() const override;

 protected:
  Database_Imp* Db() const override;
  luint16 SideType(Side side) const override { return side == kLeft ? kManySide : kOneSide; }
  std::string PairsSql() const override;
  void AddPair(luint32 left, luint32 right) override;
  void RemovePair(luint32 left, luint32 right) override;
  luint32 PairChangeMask(bool linking) const override;
  bool DiagnoseKind(std::string& report) override;

 private:
  friend class StructureChange;  // saves and puts back the members of the structure
  Field_Imp* RequireField() const;
  Table_Imp* mOwner;
  Field_Imp* mField;
  lint64 mId;
  String mName;  // kept for a detached link
};

class Table_Imp final : public Unknown_Imp<I_Table, I_TableEx, I_TableSystemFields>, public FieldOwner {
 public:
  // recID: the SQL of the record number in the table's statements (see RecIDColumn).
  Table_Imp(Database_Imp* db, lint64 id, const String& name, const std::string& recID);
  ~Table_Imp() override;
  void* QueryInterface(luint32 iid) override;

  // I_Table
  String get_Name() const override { return mName; }
  void put_Name(const String& name) override;
  lint32 get_ID() const override { return lint32(mId); }
  smart_ptr<I_Database> get_Database() const override;
  bool get_IsTemporary() const override { return false; }
  bool get_IsSystem() const override { return false; }
  luint16 get_FieldCount() const override { return luint16(mFields.size()); }
  smart_ptr<I_Field> get_Field(luint16 index) const override;
  smart_ptr<I_Field> get_Field(const String& name) const override;
  smart_ptr<I_Field> CreateField(const String& name, luint32 type, luint16 flags, luint32 maxLength,
                                 const String& methodText) override;
  void DropField(smart_ptr<I_Field> field) override;
  smart_ptr<I_Field> ConvertField(smart_ptr<I_Field> field, luint32 type, luint16 flags,
                                  luint32 maxLength) override;
  luint16 get_LinkCount() const override;
  smart_ptr<I_Link> get_Link(luint16 index) const override;
  smart_ptr<I_Link> get_Link(const String& name) const override;
  luint32 get_RecordCount() override;
  luint32 get_PhysicalRecordCount() override { return get_RecordCount(); }
  luint32 get_MaxRecordCount() const override { return mMaxRecordCount; }
  void put_MaxRecordCount(luint32 count) override { mMaxRecordCount = count; }
  bool get_RecordExists(luint32 recID) override { return NavExists(recID); }
  luint32 get_RecID() const override { return mCurrent; }
  bool put_RecID(luint32 recID) override;
  lint64 get_OID() const override { return mCurrent ? (lint64(mId) << 32) | mCurrent : 0; }
  bool put_OID(lint64 oid) override;
  bool FirstRecord() override;
  bool LastRecord() override;
  bool NextRecord() override;
  bool PrevRecord() override;
  bool get_EOF() override;
  bool get_BOF() override;
  void SetBlank(lint16 mode) override;
  luint32 AddRecord() override;
  void UpdateRecord(luint32 recID) override;
  void UpdateAllRecords(smart_ptr<Set> records) override;
  void DeleteRecord(luint32 recID) override;
  void DeleteAllRecords(smart_ptr<Set> records) override;
  smart_ptr<Set> SelectAllRecords() override;
  smart_ptr<Set> SelectNoneRecords() override;
  smart_ptr<Set> InvertSelection(smart_ptr<BitSet> selection) override;
  smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<SortOrder> order) override;
  smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<I_Field> field, bool ascending) override;
  bool get_IndexChanges() const override { return mIndexChanges; }
  void put_IndexChanges(bool v) override { mIndexChanges = v; }
  bool get_ForceRead() const override { return mForceRead; }
  void put_ForceRead(bool v) override { mForceRead = v; }
  luint32 get_RecordBufferSize() const override { return mRecordBufferSize; }
  void put_RecordBufferSize(luint32 size) override { mRecordBufferSize = size; }
  luint64 get_Size() override;
  void Flush() override;
  void Compact() override {}
  void Defragment() override {}
  void Reindex() override;
  void Repair() override { Reindex(); }
  void OnDatabaseDestroy() override {}
  void DumpToPath(const String& path, luint8 kind, lint16 a, bool b, lint16 c, const char* text) override;
  void LoadDumpFromPath(const String& path, luint8 kind, const char* text) override;
  bool DiagnoseToPath(const String& path, lint32 level) override;

  // I_TableEx
  luint16 get_FieldBase() const override { return 0; }
  luint32 NavFirst() override;
  luint32 NavLast() override;
  luint32 NavNext(luint32 recID) override;
  luint32 NavPrev(luint32 recID) override;
  luint32 NavGoTo(luint32 recID) override { return NavExists(recID) ? recID : 0; }
  bool NavExists(luint32 recID) override;
  luint32 NavCount(luint32 from, luint32 to, luint32 limit) override;
  luint32 NavStep(luint32 recID, luint32 steps, bool forward) override;
  luint32 NavFromEnd(luint32 steps, bool fromLast) override;

  // I_TableSystemFields (SystemFields.cpp)
  luint16 get_SystemFields() const override;

  // FieldOwner
  I_Table* OwnerTable() override { return this; }
  Table_Imp* OwnerTableImp() override { return this; }
  luint32 OwnerRecID() const override { return mCurrent; }
  lint64 OwnerSystemValue(int which, luint32 recID) override;
  // The record buffer (the fields' values and their changed marks) is one per table for
  // every session of the database: it holds the changes of one acting client only. A client
  // that changes it, or writes a record from it, while it holds another client's changes
  // not written yet, finds it back at the current record as stored (or blank) first. A load
  // of a record or a blank record makes it the loading client's.
  void ClaimRecordBuffer() override;

  // Kernel side.
  lint64 Id() const { return mId; }
  // The record number's column as SQL: "RecID" (quoted) for the tables the kernel made,
  // where it is the INTEGER PRIMARY KEY; rowid (or _rowid_ / oid where a column takes that
  // name) for a table made by SQL, whose own columns are all fields.
  const std::string& RecIDColumn() const { return mRecID; }
  // The condition on a row that it is a record of the table: numbered 1 to 0xFFFFFFFF (the
  // kernel's RecID column keeps all rows so, "1"; a table numbered by its rowid may hold
  // other rows, which only SQL reaches, never cut to 32 bits). With a bound of '>' ('<')
  // the records after (before) the RecID bound to its one parameter: the condition keeps
  // one bound on each side of the record number, because SQLite seeks on only one of two
  // lower (upper) bounds, and on the constant one it walks from the table's start (end)
  // to the RecID asked for.
  std::string NumberedRecords(char bound = 0) const {
    const bool kernel = mRecID == "\"RecID\"";
    switch (bound) {
      case '>': return mRecID + " > ?" + (kernel ? "" : " AND " + mRecID + " <= 4294967295");
      case '<': return mRecID + " < ?" + (kernel ? "" : " AND " + mRecID + " >= 1");
      default: return kernel ? std::string("1") : mRecID + " BETWEEN 1 AND 4294967295";
    }
  }
  Database_Imp* RequireDb() const;
  Database_Imp* Db() const { return mDb; }
  const std::vector<smart_ptr<Field_Imp>>& Fields() const { return mFields; }
  const std::vector<smart_ptr<Link_Imp>>& Links() const { return mLinks; }
  // Adds a field object for a catalogue row (Open) or a new field (CreateField).
  Field_Imp* AttachField(const FieldDef& def);
  Field_Imp* FindField(const String& name) const;
  Link_Imp* AddLink(Field_Imp* field);
  void RemoveLink(Link_Imp* link);
  // Makes a new field in the file and the catalogue.
  Field_Imp* MakeField(const FieldDef& def);
  // The catalogue row of a field (sets def.id) / its removal with the field object's.
  void InsertFieldRow(FieldDef& def);
  void RemoveFieldRow(Field_Imp* field);
  // Field changes through I_Field. ApplyFieldDef writes def in the catalogue and puts its
  // column rules in place (StoreColumnRules); raises what StoreColumnRules raises.
  void RenameField(Field_Imp* field, const String& name);
  void ApplyFieldDef(Field_Imp* field, const FieldDef& def);
  // The rules (NOT NULL, DEFAULT, length check) that def of field puts on its column; field
  // may be null for a field not made yet.
  ColumnRules RulesOf(const Field_Imp* field, const FieldDef& def) const;
  // Puts the column rules of def (and, when newDefault is given, that DEFAULT expression, ""
  // for none) on the column of field, rebuilding the table when they differ from those of
  // its present definition. Raises xFieldError kErrFieldRefused naming the field when records
  // hold what the new rules refuse (a NULL, a longer text); nothing has changed then.
  void StoreColumnRules(Field_Imp* field, const FieldDef& def, const std::string* newDefault);
  // Makes the table anew in one structure change, since SQLite alters no column in place: a
  // new table from rewrite(its CREATE TABLE statement, the new table's name), its stored
  // columns and record numbers (and AUTOINCREMENT counter) copied, the old one dropped, the
  // new one renamed, its indexes and triggers made again. A write the new statement refuses
  // raises as the copy fails; nothing has changed then.
  void RebuildTable(const std::function<std::string(const std::string& create, const std::string& newName)>& rewrite);
  void SetOnDelete(Field_Imp* field, lint16 mode);
  void WriteFieldIndex(const FieldDef& def);
  void WritePointerTrigger(const FieldDef& def);
  // Loads record recID of stmt column col.. into the fields.
  void LoadFromStmt(sqlite3_stmt* stmt, int firstCol);
  smart_ptr<I_Value> LoadFieldValue(Field_Imp* field, luint32 recID);
  void Detach();
  // Forgets prepared statements (schema changed, commit, close).
  void ResetStatements();
  // Stamps: the database's change counter when a cache was made.
  void Renamed(const String& name) { mName = name; }
  // The table's localisation settings (its I_Localizable).
  LocaleFace& Locale() { return mLocale; }
  // The system field "RecID" or "OID" of that name (any letter case), made on first use;
  // null for any other name (SystemFields.cpp).
  Field_Imp* SystemField(const String& name) const;
  // Whether a field is a method field, computed by SQLite (MethodFields.cpp).
  bool HasMethodFields() const;
  // Gives the method field another expression: the table is made anew in one structure
  // change (a new table with the new generated column, its stored columns and record numbers
  // copied, the old one dropped, the new one renamed, its indexes and triggers made again),
  // since SQLite cannot alter a generated column in place. Raises xSqlError 0x51504 / 0x51505
  // for a text SQLite does not take as the column's expression; nothing has changed then.
  void ChangeMethod(Field_Imp* field, const String& methodText);

 private:
  friend class StructureChange;  // saves and puts back the members of the structure
  bool Load(luint32 recID);
  // Load without asking for the right to read.
  bool LoadRecord(luint32 recID);
  void ClearCurrent();
  std::string ColumnList() const;
  // The statement in slot, prepared from sql() when the slot is empty or the schema changed.
  Stmt& Cached(Stmt& slot, std::string (Table_Imp::*sql)() const);
  std::string SelectOneSql() const;
  std::string ScanSql() const;
  std::string InsertSql() const;
  void WriteFields(luint32 recID, const std::vector<Field_Imp*>& fields);
  std::vector<Field_Imp*> ChangedFields(luint32 recID);
  // The first record number of the records (NumberedRecords(bound)) followed by sqlTail.
  luint32 NavQuery(char bound, const char* sqlTail, luint32 arg, bool withArg);

  Database_Imp* mDb;
  lint64 mId;
  String mName;
  std::string mRecID;
  std::vector<smart_ptr<Field_Imp>> mFields;
  std::vector<smart_ptr<Link_Imp>> mLinks;
  luint32 mBufferClient = 0;  // the acting client whose the record buffer is
  luint32 mCurrent = 0;
  bool mPastEnd = false, mBeforeStart = false;
  luint32 mMaxRecordCount = 0, mRecordBufferSize = 0;
  bool mIndexChanges = true, mForceRead = false;
  // Statement caches (valid for mSchemaStamp).
  luint64 mSchemaStamp = 0;
  Stmt mSelectOne, mInsert, mScan;
  luint32 mScanAt = 0;          // RecID the scan statement last gave
  luint64 mScanStamp = ~0ull;   // change stamp the scan is valid for
  luint64 mCountStamp = ~0ull;
  luint32 mCount = 0;
  LocaleFace mLocale{this};
  EncryptFace mCrypt{this};
  // The system fields, made on first use; the table's kind, read on first use (-1 before).
  mutable smart_ptr<Field_Imp> mSystemFields[2];
  mutable lint32 mKind = -1;
};

class Cursor_Imp final : public Unknown_Imp<lsql::I_Cursor, I_TableEx, I_TableSystemFields>, public FieldOwner {
 public:
  struct Column {
    FieldDef def;
    int baseField = -1;  // index of the base table's field, -1 when computed
    // The table field the column shows (ids of the table and of the field's catalogue row),
    // 0 when computed: its searches and sorts compare as that field's do.
    lint64 originTable = 0, originField = 0;
    EValueKind valueKind = EValueKind::kEmpty;  // the kind of def.type, once the type is known
  };
  Cursor_Imp(Database_Imp* db, const String& query, bool changeable);
  ~Cursor_Imp() override;
  void* QueryInterface(luint32 iid) override;

  // Fills the cursor from a prepared and bound statement. rowidCol: the column holding the
  // base RecID (-1: none); baseTable: the table all columns come from (null: none).
  void Fill(sqlite3_stmt* stmt, int rowidCol, Table_Imp* baseTable);

  // I_Table
  String get_Name() const override;
  void put_Name(const String&) override;
  lint32 get_ID() const override { return 0; }
  smart_ptr<I_Database> get_Database() const override;
  bool get_IsTemporary() const override { return true; }
  bool get_IsSystem() const override { return false; }
  luint16 get_FieldCount() const override { return luint16(mFields.size()); }
  smart_ptr<I_Field> get_Field(luint16 index) const override;
  smart_ptr<I_Field> get_Field(const String& name) const override;
  smart_ptr<I_Field> CreateField(const String&, luint32, luint16, luint32, const String&) override;
  void DropField(smart_ptr<I_Field>) override;
  smart_ptr<I_Field> ConvertField(smart_ptr<I_Field>, luint32, luint16, luint32) override;
  luint16 get_LinkCount() const override { return 0; }
  smart_ptr<I_Link> get_Link(luint16) const override { return nullptr; }
  smart_ptr<I_Link> get_Link(const String&) const override { return nullptr; }
  luint32 get_RecordCount() override { return luint32(mRecIDs.size()); }
  luint32 get_PhysicalRecordCount() override { return luint32(mRecIDs.size()); }
  luint32 get_MaxRecordCount() const override { return 0; }
  void put_MaxRecordCount(luint32) override {}
  bool get_RecordExists(luint32 pos) override { return pos >= 1 && pos <= mRecIDs.size(); }
  luint32 get_RecID() const override { return mPos; }
  bool put_RecID(luint32 pos) override { return put_Position(pos); }
  lint64 get_OID() const override { return 0; }
  bool put_OID(lint64) override { return false; }
  bool FirstRecord() override { return put_Position(1); }
  bool LastRecord() override { return put_Position(luint32(mRecIDs.size())); }
  bool NextRecord() override { return put_Position(mPos + 1); }
  bool PrevRecord() override { return mPos > 1 && put_Position(mPos - 1); }
  bool get_EOF() override { return mRecIDs.empty() || mPos > mRecIDs.size(); }
  bool get_BOF() override { return mRecIDs.empty() || mPos == 0; }
  void SetBlank(lint16 mode) override;
  luint32 AddRecord() override;
  void UpdateRecord(luint32 pos) override;
  void UpdateAllRecords(smart_ptr<Set> records) override;
  void DeleteRecord(luint32 pos) override;
  void DeleteAllRecords(smart_ptr<Set> records) override;
  smart_ptr<Set> SelectAllRecords() override;
  smart_ptr<Set> SelectNoneRecords() override { return smart_ptr<Set>(new BitSet(luint32(mRecIDs.size()))); }
  smart_ptr<Set> InvertSelection(smart_ptr<BitSet> selection) override;
  smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<SortOrder> order) override;
  smart_ptr<Set> Sort(smart_ptr<Set> records, smart_ptr<I_Field> field, bool ascending) override;
  bool get_IndexChanges() const override { return false; }
  void put_IndexChanges(bool) override {}
  bool get_ForceRead() const override { return false; }
  void put_ForceRead(bool) override {}
  luint32 get_RecordBufferSize() const override { return 0; }
  void put_RecordBufferSize(luint32) override {}
  luint64 get_Size() override;
  void Flush() override;
  void Compact() override {}
  void Defragment() override {}
  void Reindex() override {}
  void Repair() override {}
  void OnDatabaseDestroy() override {}
  void DumpToPath(const String& path, luint8 kind, lint16 a, bool b, lint16 c, const char* text) override;
  void LoadDumpFromPath(const String& path, luint8 kind, const char* text) override;
  bool DiagnoseToPath(const String& path, lint32 level) override;

  // I_Cursor
  luint32 get_Position() const override { return mPos; }
  bool put_Position(luint32 position) override;
  String get_Query() const override { return mQuery; }
  smart_ptr<I_Table> get_Table() const override;
  bool get_IsReadOnly() const override { return !mChangeable || !mBase; }
  bool CanInsert() const override { return !get_IsReadOnly(); }
  bool CanUpdate() const override { return !get_IsReadOnly(); }
  bool CanDelete() const override { return !get_IsReadOnly(); }
  bool FirstRecord_ODBC() override { return FirstRecord(); }
  bool LastRecord_ODBC() override { return LastRecord(); }
  bool NextRecord_ODBC() override { return NextRecord(); }
  bool PrevRecord_ODBC() override { return PrevRecord(); }
  smart_ptr<ArraySet> ToArraySet() override;
  void DropRecord() override;

  // I_TableEx (positions)
  luint16 get_FieldBase() const override { return 0; }
  luint32 NavFirst() override { return mRecIDs.empty() ? 0 : 1; }
  luint32 NavLast() override { return luint32(mRecIDs.size()); }
  luint32 NavNext(luint32 p) override { return p < mRecIDs.size() ? p + 1 : 0; }
  luint32 NavPrev(luint32 p) override { return (p > 1 && p - 1 <= mRecIDs.size()) ? p - 1 : 0; }
  luint32 NavGoTo(luint32 p) override { return get_RecordExists(p) ? p : 0; }
  bool NavExists(luint32 p) override { return get_RecordExists(p); }
  luint32 NavCount(luint32 from, luint32 to, luint32 limit) override;
  luint32 NavStep(luint32 p, luint32 steps, bool forward) override;
  luint32 NavFromEnd(luint32 steps, bool fromLast) override;

  luint16 get_SystemFields() const override { return 0; }

  // I_Cursor, the calls of CursorCalls.cpp
  lint32 Prepare(const String& text) override;
  lint32 Execute() override;
  void ReduceSelection(luint32 first, luint32 second) override;
  void put_Table(smart_ptr<I_Table> table) override;
  void put_OwnsTable(smart_ptr<I_Table> table) override;
  void put_OwnsCursor(smart_ptr<lsql::I_Cursor> cursor) override;

  // FieldOwner
  I_Table* OwnerTable() override { return this; }
  Cursor_Imp* OwnerCursorImp() override { return this; }
  luint32 OwnerRecID() const override { return mPos; }
  lint64 OwnerSystemValue(int which, luint32 pos) override;

  // The rows as the kernel's SQL reads them (CursorRows.h): the number of rows and of
  // columns (one a field), and the cell of a row (position 1..RowCount) and column.
  luint32 RowCount() const { return luint32(mRecIDs.size()); }
  size_t ColumnCount() const { return mColumns.size(); }
  const Cell& CellAt(luint32 position, size_t column) const { return CellsOf(position)[column]; }
  // The row's record in the base table (what its system field "RecID" answers), 0 for none.
  luint32 RecIDAt(luint32 position) const { return mRecIDs[position - 1] > 0 ? luint32(mRecIDs[position - 1]) : 0; }
  std::string_view CellBytes(const Cell& cell) const { return mCells.Bytes(cell); }
  // The database whose connection reads the rows: raises xDBError 0x59506 when it is closed.
  Database_Imp* RequireDb() const;
  // The column of one of this cursor's fields (its index among the fields); -1 for a field
  // that is not one of them (the system fields included).
  int ColumnOf(const I_Field* field) const;
  // " COLLATE ..." of the table field column shows (Field_Imp::CollateClause), "" for a
  // computed column or a field that is gone: the comparisons of its searches and sorts.
  std::string ColumnCollateClause(size_t column) const;

  void Detach();
  // The base table is going (dropped, or its database closed): the cursor becomes read-only.
  void ForgetBase(const Table_Imp* table) {
    if (!table || table == mBase) mBase = nullptr;
  }

 private:
  void RequireChangeable() const;
  // The positions of records, or all positions for null.
  std::vector<luint32> Positions(const smart_ptr<Set>& records) const;
  // The cells of the record at position (1 to the record count): its row of mCells.
  Cell* CellsOf(luint32 position) { return mCells.Row(position - 1); }
  const Cell* CellsOf(luint32 position) const { return mCells.Row(position - 1); }
  // The fields' values from / into the record at position.
  void LoadRow();
  void StoreRow(luint32 position);
  // Takes the record at position out of the cursor (not out of the base table).
  void EraseRow(luint32 position);
  // Counts bytes as what the cursor keeps, for the bounds of its client and of all clients.
  void Charge(luint64 bytes);
  Database_Imp* mDb;
  String mQuery;
  bool mChangeable;
  luint32 mClient = 0;    // the acting client of the statement that filled the cursor
  luint64 mCharged = 0;   // the bytes counted for the cursor
  Table_Imp* mBase = nullptr;  // raw; valid while mDb is attached (tables live with it)
  std::vector<Column> mColumns;
  std::vector<smart_ptr<Field_Imp>> mFields;
  // The records: their cells (mColumns.size() a row), and each record's RecID in the base
  // table (0 without one).
  CursorCells mCells;
  std::vector<lint64> mRecIDs;
  luint32 mPos = 0;
  // The statement Prepare kept for Execute (empty: none); what the cursor owns
  // (put_OwnsTable, put_OwnsCursor); its system fields, made on first use.
  String mPrepared;
  smart_ptr<I_Table> mOwnedTable;
  smart_ptr<lsql::I_Cursor> mOwnedCursor;
  mutable smart_ptr<Field_Imp> mSystemFields[2];
  // Whether this cursor reaches target through what it owns (itself included).
  bool Reaches(const I_Unknown* target) const;
  Field_Imp* SystemField(const String& name) const;
};

class Database_Imp final
    : public Unknown_Imp<I_Database, lsql::I_SqlDatabase, I_Encryptable, I_DatabaseStorage> {
 public:
  explicit Database_Imp(luint16 storageType);
  ~Database_Imp() override;
  void* QueryInterface(luint32 iid) override;

  // I_Database
  void put_LocationPath(const String& path) override;
  String get_LocationPath() const override { return mPath; }
  String get_Name() const override;
  lint16 get_Mode() const override { return lint16(Setting("mode")); }
  void put_Mode(lint16 mode) override { PutSetting("mode", mode); }
  luint32 get_SegmentSize() const override { return luint32(Setting("segment_size")); }
  void put_SegmentSize(luint32 size) override { PutSetting("segment_size", size); }
  bool get_BigEndian() const override { return Setting("big_endian") != 0; }
  void put_BigEndian(bool v) override { PutSetting("big_endian", v); }
  // Kept in the catalogue as they are ("mac_type_1" to "mac_type_4"); the kernel reads them
  // nowhere else.
  void SetMacTypes(luint32 a, luint32 b, luint32 c, luint32 d) override {
    PutSetting("mac_type_1", a);
    PutSetting("mac_type_2", b);
    PutSetting("mac_type_3", c);
    PutSetting("mac_type_4", d);
  }
  void Create() override;
  void Open() override;
  void Close() override;
  void Flush() override;
  bool get_IsOpen() const override { return mDb != nullptr; }
  bool get_Exists() const override;
  bool get_IsReadOnly() const override { return false; }
  bool get_IsRemote() const override { return false; }
  void ThrowOut() override;
  luint64 get_Size() override;
  luint16 get_SchemaVersion() const override { return luint16(Setting("schema_version")); }
  void put_SchemaVersion(luint16 version) override {
    Handle();
    PutSetting("schema_version", version);
  }
  DTFormat& get_DTFormat() override { return mFormat; }
  lint16 get_DateFormat() const override { return lint16(mFormat.mDateFormat); }
  void put_DateFormat(lint16 v) override {
    PutSetting("date_format", v);
    mFormat.mDateFormat = v;
    FormatChanged();
  }
  UChar get_DateSep() const override { return mFormat.mDateSep; }
  void put_DateSep(UChar v) override {
    PutSetting("date_sep", v);
    mFormat.mDateSep = v;
    FormatChanged();
  }
  UChar get_TimeSep() const override { return mFormat.mTimeSep; }
  void put_TimeSep(UChar v) override {
    PutSetting("time_sep", v);
    mFormat.mTimeSep = v;
    FormatChanged();
  }
  luint16 get_CenturyBound() const override { return mFormat.mCenturyBound; }
  void put_CenturyBound(luint16 v) override {
    PutSetting("century_bound", v);
    mFormat.mCenturyBound = v;
    FormatChanged();
  }
  luint32 get_Century1() const override { return mFormat.mCentury1; }
  void put_Century1(luint32 v) override {
    PutSetting("century1", v);
    mFormat.mCentury1 = v;
    FormatChanged();
  }
  luint32 get_Century2() const override { return mFormat.mCentury2; }
  void put_Century2(luint32 v) override {
    PutSetting("century2", v);
    mFormat.mCentury2 = v;
    FormatChanged();
  }
  luint32 get_TableCount() const override { return luint32(mTables.size()); }
  smart_ptr<I_Table> get_Table(luint32 index) const override;
  smart_ptr<I_Table> get_Table(const String& name) const override;
  smart_ptr<I_Table> GetTableByID(lint32 id) const override;
  smart_ptr<I_Table> CreateTable(const String& name, lint16 storage, lint16 kind, luint32 reserved) override;
  void DropTable(smart_ptr<I_Table> table) override;
  luint32 get_LinkCount() const override;
  smart_ptr<I_Link> get_Link(luint32 index) const override;
  smart_ptr<I_Link> get_Link(const String& name) const override;
  smart_ptr<I_Link> GetLinkByID(lint32 id) const override;
  smart_ptr<I_Link> CreateLink(const String& name, lint16 kind, const smart_ptr<I_PropertyContainer>& properties,
                               bool a, bool b) override;
  void DropLink(smart_ptr<I_Link> link) override;
  // Index styles (IndexStyle.cpp).
  luint32 get_IndexStyleCount() const override { return luint32(mStyles.size()); }
  smart_ptr<I_IndexStyle> get_IndexStyle(const String& name) const override;
  smart_ptr<I_IndexStyle> get_IndexStyle(luint32 number) const override;
  smart_ptr<I_IndexStyle> get_IndexStyle_ByIndex(luint32 index) const override;
  smart_ptr<I_IndexStyle> CreateIndexStyle(const String& name, bool flag) override;
  void DropIndexStyle(smart_ptr<I_IndexStyle> style) override;
  luint32 GetNextIndStyleID(bool flag) override;
  luint32 get_IndexCount() const override;
  luint32 get_LastInserted_RecID() const override { return mLastInserted; }
  void Compact() override;
  void Defragment() override { Compact(); }
  void Reindex() override;
  void Repair() override { Reindex(); }
  // Dump.cpp: other (open, not this one, not the system database) becomes a copy of this
  // database, its records only withData, as LoadDump of this database's dump makes it.
  void CloneDB(smart_ptr<I_Database> other, bool withData) override;
  // The dump of this database (READ right), its records only withRecords. Dump.cpp.
  std::string DumpText(bool withRecords);
  // The dump of every record made ready to be written without the kernel lock (READ right;
  // SetDumpAside of Kernel.h).
  std::unique_ptr<DumpAside> SetDumpAside();
  // The dump's first lines (the format and the settings).
  void WriteDumpHead(std::ostream& out);
  void CloneDBToPath(const String& path, bool withData) override;
  void DumpToPath(const String& path, luint8 kind, lint16 a, bool b, lint16 c, const char* text) override;
  void LoadDumpFromPath(const String& dumpPath, const String& dbPath, luint8 kind, const char* text) override;
  bool DiagnoseToPath(const String& path, lint32 level) override;

  // I_SqlDatabase
  smart_ptr<I_Database> get_BaseDatabase() override { return smart_ptr<I_Database>(this); }
  smart_ptr<lsql::I_Cursor> SqlSelect(const String& statement, lint16 cursorLocation, lint16 lockType,
                                      lint16 direction, smart_ptr<ArrayOfValues> values) override;
  luint32 SqlExecute(const String& statement, smart_ptr<ArrayOfValues> values) override;
  luint32 SqlExecute(const String& statement, smart_ptr<ArrayOfValueArrays> rows) override;
  smart_ptr<lsql::QueryResult> SqlQuery(const String& statement, lint16 cursorLocation, lint16 lockType,
                                        lint16 direction, smart_ptr<ArrayOfValues> values) override;
  smart_ptr<lsql::QueryResult> SqlQueryEx(const String& statement, luint16 options, lint16 cursorLocation,
                                          lint16 lockType, lint16 direction,
                                          smart_ptr<ArrayOfValues> values) override;
  luint32 get_CursorCount() const override { return luint32(mCursors.size()); }

  // I_Encryptable (DatabaseCrypt.cpp)
  bool RequiresEncryptionKey() const override;
  bool get_IsEncrypted() const override;
  bool get_IsStructureEncrypted() const override;
  bool CanBeEncrypted() const override;
  void UseEncryptionKey(const EncryptionKey* key) override;
  void UseStructureEncryptionKey(const EncryptionKey* key) override;
  void VerifyEncryptionKey(const EncryptionKey* key) override;
  void VerifyStructureEncryptionKey(const EncryptionKey* key) override;
  void Encrypt(const EncryptionKey* key) override;
  void Decrypt(const EncryptionKey* key) override;
  void ChangeEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) override;
  void EncryptStructure(const EncryptionKey* key) override;
  void DecryptStructure(const EncryptionKey* key) override;
  void ChangeStructureEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) override;
  luint32 RegisterChildObject(smart_ptr<I_Encryptable> child) override;
  luint32 UnRegisterChildObject(smart_ptr<I_Encryptable> child) override;

  // I_DatabaseStorage
  luint16 get_StorageType() const override { return mStorageType; }
  String get_FilePath() const override { return mPath; }

  // Kernel side, for tables, fields and cursors.
  sqlite3* Handle() const;
  // The database's file: the one it has open, else the one its location names now.
  std::string FilePath() const;
  // drel::FlushInBackground: the commit now, the checkpoint by the checkpointer.
  void FlushInBackground();
  // drel::CommitForFlush: the commit now; the file's path is answered for its sync.
  std::string CommitForFlush();
  // drel::CloseWithLogFolded: the commit, the log folded in (FoldLogBeforeClose, through
  // RunSync), then the close.
  void CloseWithLogFolded();
  // Starts the transaction that the next commit ends (nothing when one is open).
  void BeginWrite();
  // Commits the open transaction, if any. A failed commit rolls it back and raises xSqlError.
  void Commit();
  // Ends the tables' statements, then commits: what every step that reads or replaces the
  // file as committed begins with (a flush, a dump, a rewrite, a load over it).
  void EndStatementsAndCommit();
  // Rolls the open transaction back, if any (the tables count their records anew).
  void RollBack();
  // The kernel's own statements: not confined. Never for text that came from a client.
  // Statement keeps the prepared statement of sql for the next use (reset and unbound when
  // the lease ends); Prepare makes a one-off.
  Lease Statement(const std::string& sql);
  Stmt Prepare(const std::string& sql) const;
  void Exec(const std::string& sql);
  // The one way statement text that came from a client is prepared: the first statement of
  // [at, end), under the confinement (Confinement.h); *tail is set past it. A null statement
  // for blanks and comments. The statement must also be stepped inside a ClientScope.
  // Raises xSqlError 0x51504 / 0x51505 (also for a refusal of the confinement).
  // The lease's tag tells what the statement needs: the kPriv bits of the rights its
  // actions need (TagOf), kChangesSchema for a structure change; it travels with the
  // statement in the cache, so that a statement run again is asked about as it was first.
  Lease PrepareClientText(const char* at, const char* end, const char** tail);
  static const unsigned kChangesSchema = 0x100;
  // Steps a client statement to its end, within the confinement, with the rights allowed
  // (RequireStatementRights's answer for its tag): what SQLite prepares meanwhile that needs
  // another right is asked for and the statement run again (0x82519 when refused). Answers
  // SQLite's result.
  int StepClientStatement(Lease& statement, luint32 allowed);
  // Steps a kernel statement that changes records for the acting client, once: the
  // triggers it fires need the client's rights for what their bodies do (FiredRights), asked
  // first (0x82519 when refused, nothing done), as for the same statement sent as SQL; the
  // statement's own change is its command's to ask. Answers SQLite's result.
  // RunRecordStatement raises xSqlError for any result but SQLITE_DONE and SQLITE_ROW.
  int StepRecordStatement(sqlite3_stmt* statement);
  void RunRecordStatement(sqlite3_stmt* statement);
  // After a client statement that may write: one connection serves every session of the
  // database, so nothing may stay in its temp schema (Confinement.h refuses every way there
  // that SQLite reports). Whatever is there is dropped and xSqlError 0x51505 raised.
  void DropTempObjects();
  // What a statement did while it stepped (StepRights::seen) is what it needs from now on.
  static void KeepSeenRights(Lease& statement, unsigned seen);
  // The check of a cursor's new statement (Cursor_Imp::Prepare, CursorCalls.cpp): text is
  // prepared as a client's select is (PrepareClientStatement, so under the confinement) and
  // must be one SELECT; nothing runs. Raises xSqlError 0x51504 / 0x51505.
  void CheckClientSelect(const String& text);
  // The confinement while client statements are bound, stepped and read.
  ClientText ClientScope() { return ClientText(Handle(), mConfinement); }
  // Counters: any change of records / of the schema. SQLite counts the records that
  // statements change; whoever undoes changes (a rollback) calls Touched, so that the
  // record counts kept by the tables are made anew.
  void Touched() { ++mChangeStamp; }
  luint64 ChangeStamp() const { return mChangeStamp + luint64(sqlite3_total_changes64(mDb)); }
  void SchemaChanged();
  luint64 SchemaStamp() const { return mSchemaStamp; }
  void put_LastInserted(luint32 recID) { mLastInserted = recID; }
  Table_Imp* FindTable(const String& name) const;
  Table_Imp* FindTableById(lint64 id) const;
  const std::vector<smart_ptr<Table_Imp>>& Tables() const { return mTables; }
  // The database's settings (kept in the catalogue table _lk_settings; written there at once
  // while the database is open, by Create otherwise).
  lint64 Setting(const char* key) const;
  // Writes a setting into the file. On a closed database: kept for the Create of a new file;
  // where the file is there, a date and time setting is kept for the next Open and the
  // others (the file's own: mode, segment size, byte order, Mac types, schema version) raise
  // xDBError kErrDatabaseNotOpen, since that Open reads the file's.
  void PutSetting(const char* key, lint64 value);
  bool KnowsSetting(const std::string& key) const { return mSettings.count(key) != 0; }
  // The quoted field list of a kernel table for INSERTs without a column list: "" for a
  // table whose columns are all its fields (made by SQL) and for a table that is no kernel
  // table, which SQLite then reads as it is.
  std::string FieldListOf(const std::string& table) const;
  // Table_Imp::RecIDColumn for the SQLite table of that name ("" when it has no rowid name
  // left); declaresRecID (when given): whether it has a RecID INTEGER PRIMARY KEY in a form
  // the kernel did not make.
  std::string RecIDColumnOf(const std::string& table, bool* declaresRecID = nullptr) const;
  void CursorBorn(Cursor_Imp* c) { mCursors.push_back(c); }
  void CursorGone(Cursor_Imp* c);
  void ForgetCursorBases(const Table_Imp* table) {
    for (Cursor_Imp* c : mCursors) c->ForgetBase(table);
  }
  // Brings the catalogue in line with the tables SQL made, changed or dropped.
  void SyncCatalogue();
  // Keeps the RecIDs of a table that SQL made with a RecID INTEGER PRIMARY KEY of its own in
  // 1..0xFFFFFFFF, as kRecIDColumn does for the kernel's own tables (a table numbered by its
  // rowid otherwise keeps what SQLite takes; the kernel reads only its records numbered so).
  void GuardRecIDs(Table_Imp* table);
  // Runs one kernel trigger statement (already recognised by the dialect). Its text comes
  // from a client (a statement or a loaded dump): the SQLite triggers it makes are created
  // under the confinement.
  void RunKernelTrigger(const String& statement);
  // Index styles: the style of this number (null when none), and at open (before the
  // catalogue is read) the kernel's own catalogue tables of settings and styles, made when
  // missing, with the styles' collations registered on the connection; at close the styles
  // are let go (they keep their names).
  IndexStyle_Imp* FindIndexStyle(luint32 id) const;
  void LoadIndexStyles();
  void DetachIndexStyles();
  // The database's localisation settings (its I_Localizable), which also keep those of its
  // tables and fields.
  LocaleFace& Locale() { return mLocale; }
  // Encryption (DatabaseCrypt.cpp). The SQLite connection of the file at path for OpenFile:
  // through the encrypting VFS, with the keys given for this open (which it takes), when the
  // file is encrypted or is made with a key; 0x61502 for an encrypted file without its key.
  int OpenConnection(const std::string& path, sqlite3** db, int flags, bool create);
  // The keys of the open file (null: plain), and the keys the next open takes.
  Keys CurrentKeys() const { return KeysOf(mDb); }
  void put_OpeningKeys(const Keys& keys) { mOpenKeys = keys; }
  // Creates this database, with the keys given for the open, in the empty working file at path
  // (NewWorkingFile), which OpenFile's checks of a new file would refuse.
  void CreateInWorkingFile(const std::string& path);
  // Opens this closed database again in the working file CreateInWorkingFile made.
  void OpenInWorkingFile();
  // The links that are no object pointers (rows of _lk_links, LinkCatalogue.cpp): read at
  // open (the catalogue table made when missing), let go at close.
  void LoadLinks();
  void DetachLinks();
  const std::vector<smart_ptr<CatalogLink_Imp>>& CatalogLinks() const { return mLinks; }
  // Every link in the order of get_Link: the object pointers of the tables, then the others.
  std::vector<LinkBase*> AllLinks() const;
  // The links of table, in the same order.
  std::vector<LinkBase*> LinksOf(const Table_Imp* table) const;
  // The links other than object pointers that join table, or have field as a key field,
  // go with their storage and rules, before the table or the field does.
  void DropLinksOf(const Table_Imp* table, const Field_Imp* field);

 private:
  friend class StructureChange;  // saves and puts back the members of the structure
  struct Binder;
  struct RunResult {
    luint32 changes = 0;
    smart_ptr<Cursor_Imp> cursor;
    bool gaveRows = false;
    bool ranAny = false;
  };
  // A client statement that changes records, kept prepared to run again with other values,
  // and the rights it was allowed.
  struct KeptStatement {
    Lease statement;
    luint32 allowed = 0;
  };
  // Runs the client text with binder's values. keep (when given) gets the text's statement
  // when the text is one statement that changes records and not the schema; it stays empty
  // for any other text.
  RunResult Run(const String& text, Binder& binder, bool selectOnly, bool wantCursor, bool changeable,
                KeptStatement* keep = nullptr);
  // Steps the bound client statement s to its end (allowed: as for StepClientStatement),
  // raising its error as ThrowSqlite does; answers the records it changed, and for a
  // statement that writes sets the last inserted RecID.
  luint32 StepClientChange(Lease& s, luint32 allowed);
  // PrepareClientText for the first statement of [at, end), with RecID as the rowid where
  // SQLite finds no such column; text gets the statement's text as prepared.
  Lease PrepareClientStatement(const char* at, const char* end, const char** tail, std::string& text);
  // The cursor of a prepared client statement (sql its text) that gives rows, read with the
  // rights allowed (RequireStatementRights's answer for its tag).
  smart_ptr<Cursor_Imp> MakeCursor(Lease plain, const std::string& sql, const String& query, Binder& binder,
                                   bool changeable, luint32 allowed);
  // The tag of a client statement just prepared, from what the authorizer reported.
  unsigned TagOf(sqlite3_stmt* statement, const StatementNeeds& needs);
  // The record rights of needs, with READ for its counted names and what a write that may
  // replace records needs (writes: the rights of its writes, the statement's text sql).
  unsigned NeededRights(const char* sql, const StatementNeeds& needs, unsigned writes);
  // What the triggers a kernel record statement fires need (and DELETE when its own write
  // may replace records), kept per text until the schema changes.
  unsigned FiredRights(sqlite3_stmt* statement);
  Table_Imp* SourceTable(sqlite3_stmt* stmt, int columns) const;
  void RequireClosed() const;
  // Opens (or creates) the file of the location. Outside a working file: a companion file
  // of another database is refused (0x59501), so is a new file where one, or its log, is
  // there (0x59504), and the working files a killed process left beside it are deleted.
  void OpenFile(bool create);
  // OpenFile of the working file at mPath, which its checks of a database file would refuse.
  void OpenWorkingFile(bool create);
  // SQLite's hook after each commit: a log of kCheckpointPages pages or more
  // (SQLite's own automatic threshold) is handed to the checkpointer.
  static const int kCheckpointPages = kLogFoldPages;
  static int OnWalCommit(void*, sqlite3* db, const char* schema, int pages);
  void LoadCatalogue();
  void CreateCatalogue();
  void CloseHandle();
  // The keys that open the file for key (null for a plain file); 0x61502 when none do. The
  // keys of an open file are its own (a structure key joined when it has one). A closed file
  // with a structure key takes the structure key given for its open; without one, partOnly
  // answers the keys of the data key alone, to be joined at the open, and otherwise 0x61502.
  Keys KeysFor(const EncryptionKey* key, bool partOnly = false) const;
  // The keys of the file as it is, for a rewrite: the open file's, else those given for the
  // next open when they are the file's whole keys (0x61502 otherwise).
  Keys WholeKeys() const;
  // Writes the file anew with the keys to (null: plain), aside and renamed into place.
  void Rewrite(const Keys& from, const Keys& to);
  // Once what was changed is committed: folds the log into the file, with the syncs, so that
  // the close that follows has nothing left to sync: for a load that replaces the open file
  // (the new file, of the same keys, must never meet the old log) and for a close of the
  // file's last user (CloseWithLogFolded). A plain file's on the checkpointer's connection
  // (SyncForFlush); an encrypted file's on its own connection, which this thread alone uses
  // meanwhile: RunSync's work, where the host that lets its locks go keeps everyone else
  // from the database. Raises as Flush.
  void FoldLogBeforeClose();
  // Empties the tables of the copy of this database at path (of keys) and rewrites it small.
  void EmptyCopy(const std::string& path, const Keys& keys);
  // A date and time format field changed: the acting client copies the new format.
  void FormatChanged();
  void CheckTableName(const String& name) const;
  smart_ptr<lsql::QueryResult> Query(const String& statement, luint16 options, lint16 lockType,
                                     smart_ptr<ArrayOfValues> values);

  luint16 mStorageType;
  String mPath;
  sqlite3* mDb = nullptr;
  Confinement mConfinement;  // of mDb
  // Prepared statements of mDb by their text: client text and the kernel's own apart.
  StatementCache mClientStatements{64};
  StatementCache mKernelStatements{64};
  // Client statement texts that name RecID of a table made by SQL, with their rowid form
  // (the bytes of the first statement, its text as prepared), until the schema changes.
  struct RecIDText {
    size_t length;
    std::string text;
  };
  // The caches of client texts below keep no text (nor translation) longer than this: a
  // longer one is translated each time it comes, and each cache stays within its count of
  // entries times twice this many bytes.
  static const size_t kLargestTextKept = 64 * 1024;
  static bool KeepsText(const std::string& text, const std::string& translation) {
    return text.size() <= kLargestTextKept && translation.size() <= kLargestTextKept;
  }
  static const size_t kRecIDTextsKept = 64;
  std::map<std::string, RecIDText> mRecIDTexts;
  // Client texts of SQLite's SQL that passed the names check, with their translation
  // (AddInsertColumns), until the schema changes.
  static const size_t kClientTextsKept = 128;
  std::unordered_map<std::string, std::string> mClientSql;
  // FiredRights of the kernel's record statements (texts of its own, no longer than a
  // table's columns make them), as many as kClientTextsKept, until the schema changes.
  std::unordered_map<std::string, unsigned> mFiredRights;
  // A client statement's text with its record number added (WithRecIDColumn), by the
  // statement's text and the record number's column.
  std::unordered_map<std::string, std::string> mRecIDVariants;
  StatementClock mStatementClock;
  lint64 mHeapAllowance = 0;  // what the open connection adds to the heap bound
  int mStructureDepth = 0;  // StructureChanges that run
  std::map<std::string, lint64> mSettings;
  // The date and time settings given while the database was closed and its file was there:
  // written into the file at the next Open (a Create writes all of mSettings).
  std::map<std::string, lint64> mPendingSettings;
  DTFormat mFormat;  // loaded from the settings; see get_DTFormat
  void FormatFromSettings();
  std::vector<smart_ptr<Table_Imp>> mTables;
  std::vector<smart_ptr<IndexStyle_Imp>> mStyles;
  std::vector<smart_ptr<CatalogLink_Imp>> mLinks;
  luint32 mNextTemporaryStyle = 0;  // temporary styles count down from 0xFFFFFFFF
  std::vector<Cursor_Imp*> mCursors;
  luint64 mChangeStamp = 0;
  luint64 mSchemaStamp = 1;
  luint32 mLastInserted = 0;
  LocaleFace mLocale{this};
  bool mInWorkingFile = false;    // OpenFile makes the database in a working file
  Keys mOpenKeys;                 // for the next open only
  smart_ptr<EncryptionKey> mOpenKey;  // a key given before there was a file to derive it for
  smart_ptr<EncryptionKey> mOpenStructureKey;  // the structure key given for the next open
};

// The catalogue row of a link that is no object pointer (_lk_links).
struct LinkDef {
  lint64 id = 0;  // the row; the link's get_ID is kCatalogLinkIdBase + id
  String name;
  lint16 kind = I_Link::kBinary;
  lint64 table1 = 0, table2 = 0, owner = 0;  // table ids
  std::vector<lint64> keys1, keys2;          // key field ids (key-field links)
  luint16 leftType = kManySide, rightType = kManySide;
  lint16 onDelete = kNoAction, onUpdate = kNoAction;
};
// A change of a database's structure (tables, fields, links, index styles, settings,
// triggers) as one unit. The outermost change first commits what is pending, so that the
// structure is never left uncommitted (where a later rollback could take it back from under
// the objects), and opens a savepoint; changes made meanwhile join it. Done releases the savepoint (the
// outermost commits); ending without Done (an exception) rolls the file back to where the
// change began and puts the database's objects back as they were then: tables, fields,
// links and index styles get their definitions, names and places again, and objects made
// meanwhile are detached. Requires an open database and the kernel lock.
class StructureChange : public noncopyable {
 public:
  explicit StructureChange(Database_Imp* db);
  ~StructureChange();
  // Raises xSqlError when the outermost commit fails (the change is then undone as above).
  void Done();

 private:
  struct FieldState {
    smart_ptr<Field_Imp> field;
    FieldDef def;
    luint16 position;
    Link_Imp* link;
  };
  struct LinkState {
    smart_ptr<Link_Imp> link;
    Field_Imp* field;
    String name;
  };
  struct TableState {
    smart_ptr<Table_Imp> table;
    String name;
    std::vector<smart_ptr<Field_Imp>> fieldOrder;
    std::vector<smart_ptr<Link_Imp>> linkOrder;
    std::vector<FieldState> fields;
    std::vector<LinkState> links;
  };
  void Undo();

  Database_Imp* mDb;
  bool mDone = false;
  std::vector<smart_ptr<Table_Imp>> mTables;
  std::vector<TableState> mStates;
  std::vector<std::pair<smart_ptr<IndexStyle_Imp>, String>> mStyles;
  std::vector<std::pair<smart_ptr<CatalogLink_Imp>, LinkDef>> mCatalogLinks;
  std::map<std::string, lint64> mSettings;
  DTFormat mFormat;
};

// An index style: one row of _lk_index_styles (none for a temporary one) and the ICU
// collator registered on its database's connection under CollationName().
class IndexStyle_Imp final : public Unknown_Imp<I_IndexStyle> {
 public:
  IndexStyle_Imp(Database_Imp* db, luint32 id, const String& name, const std::string& locale, bool temporary)
      : mDb(db), mId(id), mName(name), mLocale(locale), mTemporary(temporary) {}
  void* QueryInterface(luint32 iid) override;
  String get_Name() const override { return mName; }
  void put_Name(const String& name) override;
  luint32 get_ID() const override { return mId; }
  bool get_IsTemporary() const override { return mTemporary; }
  String get_Locale() const override { return String::FromUTF8(mLocale); }

  Database_Imp* Db() const { return mDb; }
  // "_lk_style_<id>".
  std::string CollationName() const { return "_lk_style_" + std::to_string(mId); }
  void Detach() { mDb = nullptr; }

 private:
  friend class StructureChange;  // saves and puts back the members of the structure
  Database_Imp* mDb;
  luint32 mId;
  String mName;
  std::string mLocale;
  bool mTemporary;
};

// Catalogue links' ids follow the object pointers' (field ids) without meeting them.
const lint32 kCatalogLinkIdBase = 0x40000000;

// A link whose definition is a row of _lk_links: what its kinds share (names, rules, owner,
// catalogue row, the SQL objects it keeps under "_lk_pairs_<id>", "_lk_keys_<id>" and the
// triggers "_lk_link_<id>_...", which client SQL cannot reach).
class CatalogLink_Imp : public LinkBase {
 public:
  CatalogLink_Imp(Database_Imp* db, const LinkDef& def) : mDb(db), mDef(def) {}
  String get_LinkName() const override { return mDef.name; }
  void put_LinkName(const String& name) override;
  lint16 get_Kind() const override { return mDef.kind; }
  lint32 get_ID() const override { return kCatalogLinkIdBase + lint32(mDef.id); }
  lint16 get_OnDelete() const override { return mDef.onDelete; }
  void put_OnDelete(lint16 mode) override;
  lint16 get_OnUpdate() const override { return mDef.onUpdate; }
  void put_OnUpdate(lint16 mode) override;
  smart_ptr<I_Table> get_Owner() const override;
  void put_Owner(smart_ptr<I_Table> table) override;
  void Create() override;
  void ThrowOut() override;
  luint64 get_Size() override;

  Table_Imp* Left() const override;
  Table_Imp* Right() const override;
  const LinkDef& Def() const { return mDef; }
  void Detach() { mDb = nullptr; }
  // Whether the link joins table or has field (by id) as a key field.
  bool Uses(const Table_Imp* table, lint64 fieldId) const;
  // Writes the catalogue row (a new one: the id is set).
  void WriteRow();
  // Makes the storage and writes the rules (triggers) for the current definition.
  virtual void MakeStorage() = 0;
  void WriteRules();
  // Drops the rules, the storage and the catalogue row.
  void DropAll();

 protected:
  friend class StructureChange;  // saves and puts back the definition
  Database_Imp* Db() const override { return mDb; }
  luint16 SideType(Side side) const override { return side == kLeft ? mDef.leftType : mDef.rightType; }
  std::string Name(const char* what) const { return "_lk_" + std::string(what) + "_" + std::to_string(mDef.id); }
  // The triggers of the rules (none when the storage they need is not there).
  virtual std::vector<std::string> RuleTriggers() const = 0;
  // The tables and indexes of the storage, for its size.
  virtual std::vector<std::string> StorageObjects() const = 0;
  virtual void DropStorage() = 0;
  void DropRules();
  // Raises the privilege refusal unless the client may change the link itself (UPDATE).
  void RequireDefinitionChange() const;
  // Changes one member of the definition (UPDATE privilege) and writes the row, with
  // rules the triggers too; the member gets its old value back when that fails.
  template <class T>
  void ChangeDef(T LinkDef::*member, const T& value, bool rules);

  Database_Imp* mDb;
  LinkDef mDef;
};

// A link of records (kind 1): the pairs in "_lk_pairs_<id>"(l, r), the primary key (l, r)
// and an index (r, l) each way; a side of type one makes the other column unique.
class PairLink_Imp final : public CatalogLink_Imp {
 public:
  using CatalogLink_Imp::CatalogLink_Imp;
  bool get_Exists() const override;
  void Repair() override;
  void MakeStorage() override;

 protected:
  std::string PairsSql() const override;
  void AddPair(luint32 left, luint32 right) override;
  void RemovePair(luint32 left, luint32 right) override;
  std::vector<std::string> RuleTriggers() const override;
  std::vector<std::string> StorageObjects() const override;
  void DropStorage() override;
  bool DiagnoseKind(std::string& report) override;
};

// A key-field link (kinds 2 and 3): records join on equal values of the key fields; its
// storage is the index "_lk_keys_<id>" of table 2's key fields.
class KeyLink_Imp final : public CatalogLink_Imp {
 public:
  using CatalogLink_Imp::CatalogLink_Imp;
  bool get_Exists() const override;
  void Repair() override;
  void MakeStorage() override;

 protected:
  std::string PairsSql() const override;
  void AddPair(luint32 left, luint32 right) override;
  void RemovePair(luint32 left, luint32 right) override;
  luint32 PairChangeMask(bool linking) const override;
  std::vector<Field_Imp*> KeyFields(Side side) const override;
  std::vector<std::string> RuleTriggers() const override;
  std::vector<std::string> StorageObjects() const override;
  void DropStorage() override;
  bool DiagnoseKind(std::string& report) override;

 private:
  // "a.k1 = b.k2 AND ..." over the key columns, table 1 as left, table 2 as right.
  std::string KeysEqual(const std::string& left, const std::string& right) const;
};

// The RecID column of a table in the kernel's own statements.
std::string RecIDColumnOf(const Table_Imp* table);


// The page cache each database connection gets (LorandelInit_imp; 0: SQLite's default).
extern luint32 gCacheBytes;

// Live kernel databases, for get_Database and the local connection.
void RegisterDatabase(Database_Imp* db);
void UnregisterDatabase(Database_Imp* db);
bool IsLiveDatabase(const Database_Imp* db);
// The local connection's active database is set after each statement.
void SetActiveDatabase(Database_Imp* db);
// Closes every open database (LorandelShutDown).
void CloseAllDatabases();
// Commits the open transaction of every open database (OnRequestEnd).
void CommitAllDatabases();

}  // namespace kernel
}  // namespace drel
