// Kernel databases: drel::I_Database (401) and, on the same object, the SQL face
// drel::lsql::I_SqlDatabase, the encryption of drel::I_Encryptable (502), the localisation
// of drel::I_Localizable (1004) and the extra interface 451; the process's local SQL
// connection (drel::lsql::I_SqlConnection).
//
// One kernel database is one SQLite file (the kernel's extension kept, e.g. master.lrdb)
// holding the user tables and the kernel's catalogue, reached through one SQLite
// connection while it is open. Changes of records collect in one transaction that the end
// of the acting client's request (drel::OnRequestEnd), Flush and Close commit. A change of
// the structure (tables, fields, links, settings, triggers, SQL that changes the schema) is
// committed when its call returns; one that SQLite refuses half-way leaves the file and the
// objects as they were. A process killed at any moment leaves the file as of the last
// commit; Flush also syncs the file, so that what it covers survives a power loss. Every
// operation requires the kernel lock.
//
// Errors: xDBError 0x59502 "does not exist" (Open of a missing file), 0x59505 "cannot be
// opened" (a file that is not a kernel database, or damaged), 0x59504 (Create over an
// existing file), 0x59506 (a call that needs the database open), 0x59507 (already open);
// xTableError 0x70503 (no such table), 0x70504 (a taken table name); xSqlError 0x51504 /
// 0x51505 (SQL errors, the SQLite message as text).
#pragma once
#include "LShared/DTFormat.h"
#include "LShared/EncryptionKey.h"
#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "LShared/QueryResult.h"
#include "LShared/Set.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "LShared/Value.h"
#include "lkernel/Field.h"
#include "lkernel/Table.h"

namespace drel {

class I_Database : public I_Unknown {
 public:
  static const luint32 kIID = 401;

  // The database file: the full path text, kept as given (extension included). The name is
  // the last path component, e.g. "Sales.lrdb". Setting it on an open database raises 0x59507.
  virtual void put_LocationPath(const String& path) = 0;
  virtual String get_LocationPath() const = 0;
  // The same as foundation locations (null: no location).
  void put_Location(const smart_ptr<I_Location>& location) {
    put_LocationPath(location ? location->get_Path() : String());
  }
  smart_ptr<I_Location> get_Location() const {
    String p = get_LocationPath();
    return p.isEmpty() ? nullptr : smart_ptr<I_Location>(CreateDiskLocation(p));
  }
  virtual String get_Name() const = 0;

  // Settings of a new database, kept in its catalogue. A closed database keeps them for its
  // Create, which writes them into the new file; an Open reads the file's.
  virtual lint16 get_Mode() const = 0;
  virtual void put_Mode(lint16 mode) = 0;
  virtual luint32 get_SegmentSize() const = 0;
  virtual void put_SegmentSize(luint32 size) = 0;
  virtual bool get_BigEndian() const = 0;
  virtual void put_BigEndian(bool v) = 0;
  virtual void SetMacTypes(luint32 a, luint32 b, luint32 c, luint32 d) = 0;

  // Makes a new database file at the location (0x59504 when a file, or its log, is there)
  // and opens it. Both refuse a location whose file is a companion of another database
  // (0x59501, see IsCompanionFile), and delete the working files a killed rewrite, load or
  // clone of this database left beside it before they open it.
  virtual void Create() = 0;
  // Opens the file at the location: 0x59502 when it does not exist, 0x59505 when it is no
  // kernel database or is damaged (the database stays closed).
  virtual void Open() = 0;
  // Commits and closes. Tables, fields and links made before stay valid objects that answer
  // get_Name and get_Type; after a re-open the database hands out new ones.
  virtual void Close() = 0;
  // Commits every change so far and syncs the file: the changes survive a power loss.
  virtual void Flush() = 0;
  virtual bool get_IsOpen() const = 0;
  virtual bool get_Exists() const = 0;
  virtual bool get_IsReadOnly() const = 0;
  virtual bool get_IsRemote() const = 0;
  // Closes the database and deletes its files (what was not committed is dropped, nothing
  // is synced).
  virtual void ThrowOut() = 0;
  // Bytes the file takes.
  virtual luint64 get_Size() = 0;

  // The 16-bit schema version of the database's own data (0 for a new database).
  virtual luint16 get_SchemaVersion() const = 0;
  virtual void put_SchemaVersion(luint16 version) = 0;

  // The database's one date and time format object. Callers may write it directly (the
  // server puts each client's format there before the client's commands); such writes are
  // not stored. The setters below change it and store the value in the catalogue.
  virtual DTFormat& get_DTFormat() = 0;
  // Date and time format fields (kept in the catalogue).
  virtual lint16 get_DateFormat() const = 0;
  virtual void put_DateFormat(lint16 v) = 0;
  virtual UChar get_DateSep() const = 0;
  virtual void put_DateSep(UChar v) = 0;
  virtual UChar get_TimeSep() const = 0;
  virtual void put_TimeSep(UChar v) = 0;
  virtual luint16 get_CenturyBound() const = 0;
  virtual void put_CenturyBound(luint16 v) = 0;
  virtual luint32 get_Century1() const = 0;
  virtual void put_Century1(luint32 v) = 0;
  virtual luint32 get_Century2() const = 0;
  virtual void put_Century2(luint32 v) = 0;

  // Tables. The same table object on every call while the database stays open.
  virtual luint32 get_TableCount() const = 0;
  virtual smart_ptr<I_Table> get_Table(luint32 index) const = 0;
  virtual smart_ptr<I_Table> get_Table(const String& name) const = 0;
  virtual smart_ptr<I_Table> GetTableByID(lint32 id) const = 0;
  // A new table without fields. The three values are accepted and kept (storage kind,
  // table kind, reserved). Raises 0x70504 for a taken name; xConnectionError 0x82519
  // "INSERT" when the acting client may not insert into the database.
  virtual smart_ptr<I_Table> CreateTable(const String& name, lint16 storage = 0, lint16 kind = 0,
                                         luint32 reserved = 1) = 0;
  // Drops the table with its records and its links (0x82519 "DELETE" without that right).
  virtual void DropTable(smart_ptr<I_Table> table) = 0;

  // Links (lkernel/Link.h): the object pointers of every table, in table and field order,
  // then the other links in the order they were made. The same object on every call while
  // the database stays open.
  virtual luint32 get_LinkCount() const = 0;
  virtual smart_ptr<I_Link> get_Link(luint32 index) const = 0;
  virtual smart_ptr<I_Link> get_Link(const String& name) const = 0;
  virtual smart_ptr<I_Link> GetLinkByID(lint32 id) const = 0;
  // A new link of the kind (I_Link::EKind) between the tables the properties name (see
  // lkernel/Link.h); its storage is made with it. The two values are accepted and not used.
  // Raises kErrLinkRefused (nothing made) for a taken or empty name, an unknown kind, or
  // tables and key fields that are missing or do not fit. UPDATE privilege.
  virtual smart_ptr<I_Link> CreateLink(const String& name, lint16 kind,
                                       const smart_ptr<I_PropertyContainer>& properties, bool a, bool b) = 0;
  // Drops the link with its storage and its rules (an object pointer: its field). UPDATE
  // privilege. A link of another database raises xLinkError 0x81502.
  virtual void DropLink(smart_ptr<I_Link> link) = 0;

  // Index styles (lkernel/Field.h, I_IndexStyle): an ICU collation named by the locale the
  // style's name gives when it is made. get_IndexStyleCount counts the styles, temporary ones
  // included; get_IndexStyle finds one by name (letter case ignored) or by its number and
  // get_IndexStyle_ByIndex by its place from 1, each null when there is none. CreateIndexStyle
  // makes a style (flag: temporary, living until the database closes; GetNextIndStyleID
  // answers the number the next one of that kind gets); a taken or empty name raises
  // kErrFieldRefused. DropIndexStyle removes a style of this database (another raises
  // kErrFieldRefused); the fields that carried it fall back to code point order, their
  // indexes rebuilt. Creating and dropping need the UPDATE privilege.
  virtual luint32 get_IndexStyleCount() const = 0;
  virtual smart_ptr<I_IndexStyle> get_IndexStyle(const String& name) const = 0;
  virtual smart_ptr<I_IndexStyle> get_IndexStyle(luint32 number) const = 0;
  virtual smart_ptr<I_IndexStyle> get_IndexStyle_ByIndex(luint32 index) const = 0;
  virtual smart_ptr<I_IndexStyle> CreateIndexStyle(const String& name, bool flag) = 0;
  virtual void DropIndexStyle(smart_ptr<I_IndexStyle> style) = 0;
  virtual luint32 GetNextIndStyleID(bool flag) = 0;
  virtual luint32 get_IndexCount() const = 0;

  virtual luint32 get_LastInserted_RecID() const = 0;

  // Maintenance: Compact and Defragment rewrite the file (VACUUM, after a commit),
  // Reindex and Repair rebuild the indexes.
  virtual void Compact() = 0;
  virtual void Defragment() = 0;
  virtual void Reindex() = 0;
  virtual void Repair() = 0;
  // Makes the open database other a copy of this one: its tables, fields, triggers, links
  // and settings are replaced by this database's, with the records (and a link's pairs)
  // only withData, as a LoadDump of this database's dump (kind 1) replaces them: all or
  // nothing, other's encryption kept, its tables and fields new objects afterwards. Needs
  // READ on this database, INSERT and DELETE on other. Raises xDBError 0x59502 for no
  // database, 0x59507 for this database itself or the system database, 0x59506 when other
  // is not open.
  virtual void CloneDB(smart_ptr<I_Database> other, bool withData) = 0;
  // Writes a copy of this database as a new kernel database file at path (encrypted with this
  // database's keys when it is encrypted). The copy is made whole in a working file beside
  // this database (see IsCompanionFile) and then moved to path, synced before its rename and
  // its folder after (drel::SetSyncRunner).
  virtual void CloneDBToPath(const String& path, bool withData) = 0;

  // Dump of the whole database into the file at path (this kernel's own text format: the
  // catalogue and every record; the five values are accepted and not used).
  virtual void DumpToPath(const String& path, luint8 kind, lint16 a, bool b, lint16 c,
                          const char* text) = 0;
  // Makes this database at dbPath from the dump at dumpPath. Kind 2: a new database (raises
  // 0x59504 when the file exists); any other kind: the open database, or else the existing
  // one at dbPath (0x59502 when there is none), whose tables are replaced by those of the
  // dump (an open database's tables and fields are new objects afterwards, as after a
  // re-open). All or nothing: the database is made aside, in a working file of its own, and
  // renamed into place, so a dump that fails leaves the database as it was and a new
  // database's file unmade. The database is open afterwards. Refused: a dbPath whose file is
  // a companion of another database (0x59501); for kind 2 a file, or its log, there already
  // (0x59504); for the other kinds a file there that is no kernel database (0x59505), or an
  // encrypted one without its keys (0x61502).
  virtual void LoadDumpFromPath(const String& dumpPath, const String& dbPath, luint8 kind,
                                const char* text) = 0;
  // Checks the file (SQLite's integrity check and the catalogue); writes a report to path
  // when it is not empty; answers whether everything is sound.
  virtual bool DiagnoseToPath(const String& path, lint32 level) = 0;

  // The same with foundation locations (a null location: no file).
  void Dump(const smart_ptr<I_Location>& location, luint8 kind, lint16 a, bool b, lint16 c, const char* text) {
    DumpToPath(PathOf(location), kind, a, b, c, text);
  }
  void LoadDump(const smart_ptr<I_Location>& dump, const smart_ptr<I_Location>& database, luint8 kind,
                const char* text) {
    LoadDumpFromPath(PathOf(dump), PathOf(database), kind, text);
  }
  bool Diagnose(const smart_ptr<I_Location>& location, lint32 level) { return DiagnoseToPath(PathOf(location), level); }
  void CloneDB(const smart_ptr<I_Location>& location, bool withData) { CloneDBToPath(PathOf(location), withData); }
  static String PathOf(const smart_ptr<I_Location>& location) { return location ? location->get_Path() : String(); }
};

// The encryption calls (502) of databases, tables and table fields. A database's file is
// encrypted as a whole, its WAL and journals with it (with the durability of a plain file,
// as the README says), with a key of at least one byte, which
// is stretched with a salted PBKDF2-HMAC-SHA256 and never stored, logged or kept beyond the
// open it serves. The structure (tables, fields, the catalogue) is in the same file and is
// encrypted with the data. An encrypted database may have a structure key besides: it joins
// the data key in the keys of the file (each stretched on its own), so that the file opens
// only with both; get_IsStructureEncrypted says whether it has one. Tables and fields are
// encrypted with their database: they answer its state and verify keys against it. Keys are
// borrowed for the call (null or empty: no key). Every call requires the kernel lock.
//
// Errors: xEncryptionError 0x61502 (missing or wrong key), 0x61501 (not available: the system
// database, a key of a table's or field's own, an encrypted database made encrypted again, a
// structure key without an encrypted data, a structure key given twice); xDBError 0x59505 (a
// damaged encrypted file: a block that fails its authentication), 0x59502 (no file).
class I_Encryptable : public I_Unknown {
 public:
  static const luint32 kIID = 502;
  // Interface 554 of an encryptable object: the object a client's key is for, which the
  // client handler's ApplyPendingEncryptionKey receives; this kernel answers the object's
  // own I_Encryptable.
  static const luint32 kKeyTargetIID = 554;
  // A database: its file is encrypted and it is closed with no key given for its open.
  // Tables and fields: false (they take no key).
  virtual bool RequiresEncryptionKey() const = 0;
  // Whether the database's file (a table's or field's database's) is encrypted, open or not;
  // whether it has a structure key joined to its data key (a closed database not made yet:
  // whether both keys were given for it).
  virtual bool get_IsEncrypted() const = 0;
  virtual bool get_IsStructureEncrypted() const = 0;
  // A database other than the system database; never a table or field.
  virtual bool CanBeEncrypted() const = 0;
  // A closed database keeps the keys of key for its next open (0x61502 when the key does not
  // open its encrypted file; a plain file needs none; a database not made yet is made
  // encrypted with it); an open one verifies it. Null drops the key given before. The data
  // key of a file with a structure key is checked with the structure key, as soon as both
  // are given (at the open at the latest).
  virtual void UseEncryptionKey(const EncryptionKey* key) = 0;
  // The same for the structure key: a database not made yet and given a data key too is
  // made with both; a file without a structure key takes any.
  virtual void UseStructureEncryptionKey(const EncryptionKey* key) = 0;
  // 0x61502 unless key opens the encrypted file; a plain file takes any key.
  virtual void VerifyEncryptionKey(const EncryptionKey* key) = 0;
  // 0x61502 unless key is the structure key of a file that has one; one without takes any.
  virtual void VerifyStructureEncryptionKey(const EncryptionKey* key) = 0;
  // Encrypt, Decrypt and ChangeEncryptionKey rewrite the file (made aside, synced and renamed
  // into place: a failure leaves it as it was); an open database is closed for it and opened
  // again, so that its tables, fields and links are new objects afterwards, as after a
  // re-open. Decrypt of a plain file does nothing; the others of a file in the wrong state are
  // refused (0x61501).
  virtual void Encrypt(const EncryptionKey* key) = 0;
  virtual void Decrypt(const EncryptionKey* key) = 0;
  virtual void ChangeEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) = 0;
  // The structure key, written into the file's keys as Encrypt writes the data key (the file
  // made aside, renamed into place, an open database opened again). EncryptStructure gives an
  // encrypted database without one its structure key (0x61501 for a plain or a
  // structure-encrypted file); DecryptStructure takes it away again (with the key; nothing
  // for a file without one); ChangeStructureEncryptionKey replaces it (the old key first).
  // ChangeEncryptionKey keeps a structure key joined; Decrypt makes the file plain, without
  // either key. A closed database rewritten needs both keys given for its open.
  virtual void EncryptStructure(const EncryptionKey* key) = 0;
  virtual void DecryptStructure(const EncryptionKey* key) = 0;
  virtual void ChangeStructureEncryptionKey(const EncryptionKey* oldKey, const EncryptionKey* newKey) = 0;
  // The key calls with counted keys.
  void UseEncryptionKey(const smart_ptr<EncryptionKey>& key) { UseEncryptionKey(key.get()); }
  void UseStructureEncryptionKey(const smart_ptr<EncryptionKey>& key) { UseStructureEncryptionKey(key.get()); }
  void VerifyEncryptionKey(const smart_ptr<EncryptionKey>& key) { VerifyEncryptionKey(key.get()); }
  void VerifyStructureEncryptionKey(const smart_ptr<EncryptionKey>& key) { VerifyStructureEncryptionKey(key.get()); }
  void Encrypt(const smart_ptr<EncryptionKey>& key) { Encrypt(key.get()); }
  void Decrypt(const smart_ptr<EncryptionKey>& key) { Decrypt(key.get()); }
  void ChangeEncryptionKey(const smart_ptr<EncryptionKey>& oldKey, const smart_ptr<EncryptionKey>& newKey) {
    ChangeEncryptionKey(oldKey.get(), newKey.get());
  }
  void EncryptStructure(const smart_ptr<EncryptionKey>& key) { EncryptStructure(key.get()); }
  void DecryptStructure(const smart_ptr<EncryptionKey>& key) { DecryptStructure(key.get()); }
  void ChangeStructureEncryptionKey(const smart_ptr<EncryptionKey>& oldKey, const smart_ptr<EncryptionKey>& newKey) {
    ChangeStructureEncryptionKey(oldKey.get(), newKey.get());
  }
  // A database answers 1 when child is a table or field of its own (encrypted with it, as
  // every one is), else 0; nothing is kept. Tables and fields answer 0.
  virtual luint32 RegisterChildObject(smart_ptr<I_Encryptable> child) = 0;
  virtual luint32 UnRegisterChildObject(smart_ptr<I_Encryptable> child) = 0;
};

// Interface 451 of a database: how it is stored.
class I_DatabaseStorage : public I_Unknown {
 public:
  static const luint32 kIID = 451;
  // The storage type given to CreateSqlDatabase (0 the system database, 1 others).
  virtual luint16 get_StorageType() const = 0;
  // The full path of the database file.
  virtual String get_FilePath() const = 0;
};

namespace lsql {

class I_SqlDatabase : public I_Unknown {
 public:
  static const luint32 kIID = 1651;

  // The same object as drel::I_Database; the caller holds it.
  virtual smart_ptr<I_Database> get_BaseDatabase() = 0;

  // SQL. Statements are SQLite's SQL with the kernel's own forms translated (RecID, the
  // kernel's trigger statements, the kernel's call-back statements); values bind to the
  // positional parameters ("?") in order, across the statements of the text. Fewer values
  // than parameters raise xSqlError 0x51505. Statement errors raise 0x51504 / 0x51505.
  //
  // These five calls are the client-text entry points of the kernel, and the only calls that
  // take statement text: every text that a client sent or wrote (its statements, cursors,
  // SQL connections, reports, scheduled events) reaches SQLite only through them, and they
  // run it confined to this database: no ATTACH / DETACH, VACUUM (INTO), transaction
  // control, PRAGMA outside a short read-only list, the kernel's catalogue tables or
  // SQLite's own tables, load_extension. Such a statement is refused with 0x51505 and
  // changes nothing. The server's own statements on the system database pass the same way.
  // The kernel's own work (catalogue, triggers, dumps, CloneDB, Compact) is not confined.
  //
  // SqlSelect runs the first statement of the text, which must give rows, and answers a
  // new cursor (see drel::lsql::I_Cursor) or raises. cursorLocation, lockType and direction
  // are kept; lockType 3 (and above) makes a changeable cursor.
  virtual smart_ptr<I_Cursor> SqlSelect(const String& statement, lint16 cursorLocation = 1,
                                        lint16 lockType = 2, lint16 direction = 1,
                                        smart_ptr<ArrayOfValues> values = nullptr) = 0;
  // Runs every statement of the text; answers the number of records they changed (not
  // counting trigger changes).
  virtual luint32 SqlExecute(const String& statement, smart_ptr<ArrayOfValues> values = nullptr) = 0;
  // The same once per row of values, in their order; answers the sum. The statement time
  // limit covers the whole call, and an interrupt (a stop, the cancel of the client's
  // connection) ends it between two rows as within one. A text of one statement that
  // changes records is prepared once and run again for each row; any other text runs as
  // SqlExecute with each row's values. A failing row raises its statement's error; the
  // rows before it stay done. A call ended by its time limit or an interrupt is undone
  // whole (its transaction rolled back, as SQLite does for an interrupted change).
  virtual luint32 SqlExecute(const String& statement, smart_ptr<ArrayOfValueArrays> rows) = 0;
  // Runs the text; the result of its last statement: a cursor for a statement that gives
  // rows, else the number of changed records (type 3); LastRecID is the last inserted RecID.
  virtual smart_ptr<QueryResult> SqlQuery(const String& statement, lint16 cursorLocation = 1,
                                          lint16 lockType = 2, lint16 direction = 1,
                                          smart_ptr<ArrayOfValues> values = nullptr) = 0;
  // SqlQuery with options (passed through into the result's flags).
  virtual smart_ptr<QueryResult> SqlQueryEx(const String& statement, luint16 options,
                                            lint16 cursorLocation = 1, lint16 lockType = 2,
                                            lint16 direction = 1,
                                            smart_ptr<ArrayOfValues> values = nullptr) = 0;
  // Number of cursors of this database that are alive.
  virtual luint32 get_CursorCount() const = 0;
};

// The process's local SQL connection: remembers the SQL database that ran the last
// statement (its active database).
class I_SqlConnection : public I_Unknown {
 public:
  static const luint32 kIID = 1652;
  // The database that ran the last SQL statement (null when none, or when it is gone).
  virtual smart_ptr<I_SqlDatabase> get_ActiveDatabase() const = 0;
  virtual void put_ActiveDatabase(smart_ptr<I_SqlDatabase> database) = 0;
};

// Interface 1956 of the local connection: flushes its active database (nothing when none).
class I_SqlConnectionFlush : public I_Unknown {
 public:
  static const luint32 kIID = 1956;
  virtual void Flush() = 0;
};

}  // namespace lsql
}  // namespace drel
