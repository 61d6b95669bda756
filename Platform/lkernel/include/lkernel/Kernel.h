// The kernel's process-wide entry points: start and shutdown, and the acting client.
//
// Start and shutdown run on the thread that starts or stops the server, while no other
// thread calls the kernel. Every other call here requires the kernel lock.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "LShared/Location.h"
#include "LShared/Startup.h"
#include "LShared/Statistics.h"
#include "LShared/String.h"
#include "lkernel/ClientHandler.h"
#include "lkernel/Database.h"
#include "lkernel/Field.h"
#include "lkernel/Localizable.h"
#include "lkernel/SqlServer.h"
#include "lkernel/Table.h"

namespace drel {

// Starts the engine with a page cache of cacheBytes (0: the default). The three texts are
// reserved and may be null. Returns 1. Calling it again after LorandelShutDown restarts
// (and ends an InterruptStatements).
int LorandelInit_imp(luint32 cacheBytes, const char* reserved1, const char* reserved2,
                     const char* reserved3);
// Second start step (mode 0). Returns 1.
int LorandelInit2(int mode);
// Closes every open database (flushed first) and stops the engine. Harmless when the
// engine never started.
void LorandelShutDown();
// Whether the engine is started.
bool IsKernelStarted();

// The client on whose behalf the following kernel calls act (the connection id; 0 none).
// Requires the kernel lock.
void SetClientID(luint32 clientId);
luint32 GetClientID();
// The longest a statement of the following kernel calls may run, in milliseconds (0, the
// start's value: no limit); a statement that runs longer is interrupted and its call raises
// xSqlError 0x51505 (a change it made is undone). Requires the kernel lock.
void SetStatementTimeLimit(luint32 milliseconds);
// The most bytes the rows of one cursor may take in memory (the kernel keeps a statement's
// rows before they are answered): a statement whose rows would take more is ended and its
// call raises xSqlError 0x51505; nothing of it is kept. Without this bound one selection that
// never ends would take the process's memory.
const luint64 kCursorRowBytesLimit = luint64(1) << 30;
// Sets that bound (0: back to kCursorRowBytesLimit), for tests that reach it with small data.
// Requires the kernel lock.
void SetCursorRowBytesLimit(luint64 bytes);
// The bytes all cursors of one client (the acting client of their statements) may keep
// together, and those of all clients together. A statement whose rows would pass either is
// ended as above with the bound named ("the session's cursors take more than ... bytes",
// "the cursors of all sessions take more than ... bytes") and nothing of it is kept. Every
// cursor counts its rows as the bound above does, and kCursorBaseBytes besides (its fields
// and objects), so that many small cursors reach the bound too. A cursor's bytes count
// until the cursor object ends.
const luint64 kSessionCursorBytesLimit = kCursorRowBytesLimit;
const luint64 kAllCursorsBytesLimit = luint64(4) << 30;
const luint64 kCursorBaseBytes = 8192;
// Sets those two bounds (0: back to the constants), for tests that reach them with small
// data. Requires the kernel lock.
void SetCursorBytesLimits(luint64 sessionBytes, luint64 allBytes);
// The bytes the cursors of client keep now (client 0: all clients' together). Thread safe.
luint64 GetCursorBytes(luint32 client);
// The memory SQLite may take for the kernel beyond its page caches (CacheSize for each open
// database): what the statements of the moment need, for sorts, temporary tables (those of
// an encrypted database stay in memory), values and results. A statement that would take
// more fails with xSqlError 0x51505 ("out of memory: the kernel's statements may take ...
// bytes besides the page caches"); it is undone and the next one runs. SQLite's page
// caches themselves never reach the bound.
const luint64 kStatementHeapBytes = luint64(1) << 30;
// Sets that bound (0: back to kStatementHeapBytes), for tests. Requires the kernel lock.
void SetStatementHeapLimit(luint64 bytes);
// The largest text or BLOB a client's statement may make or read (SQLite's
// SQLITE_LIMIT_LENGTH while client text runs): the largest packet, since no value larger
// could reach or leave the server in one. Past it a statement fails with xSqlError 0x51505
// ("string or blob too big"). The kernel's own statements are not bound by it.
const luint32 kClientValueBytesLimit = luint32(64) << 20;
// A statement text a client sends (SqlSelect, SqlExecute, SqlQuery, a scheduled action) is
// at most 2 MiB: its UTF-8 bytes up to its first NUL. SQLite reads a text whole before its
// bounds of columns, terms and depth refuse it, and its parser makes no progress call: the
// bound keeps a statement's preparation under the locks short. A longer text fails with
// xSqlError 0x51505 ("the statement text is longer than 2097152 bytes") before any of it is
// read; a long value belongs in a bound parameter.
const luint32 kStatementTextBytesLimit = luint32(2) << 20;
// Raises that error, for a caller that sees a text's length before the kernel does (the wire
// form of a text sent by a client). Thread safe.
[[noreturn]] void RefuseStatementTextLength();
// A statement that has run this long writes a warning through the observer below (once
// per statement), whatever its time limit: it has held the kernel, and every other client,
// that long.
const luint32 kLongStatementSeconds = 10;
// Told about such a statement: the acting client, the statement's text as prepared (UTF-8,
// literals not yet masked) and the seconds it has run. Called on the statement's thread
// with the kernel lock held; it must not call the kernel. Null: none; seconds other than
// kLongStatementSeconds are for tests. Thread safe.
using LongStatementObserver = void (*)(luint32 clientId, const char* statement, luint32 seconds);
void SetLongStatementObserver(LongStatementObserver observer, luint32 seconds = kLongStatementSeconds);
// The derivation of an encrypted database's key (PBKDF2 with the salt of the file's
// plaintext header: about a second) run ahead, on the calling thread and without the kernel
// lock, so that the kernel call which needs it (Open, UseEncryptionKey, VerifyEncryptionKey,
// Decrypt, ChangeEncryptionKey) finds the derived keys instead of deriving while it holds the
// lock. The keys are kept while the answered object (or an open file, or anyone else) holds
// them, and wiped when the last holder lets them go. Null when there is nothing to derive:
// no key, no file at location, a plain file, a damaged header (the kernel call says why).
// A key that does not open the file is derived all the same (the call then refuses it).
// PrepareNewEncryptionKey does the same for a file that key will encrypt anew (Encrypt,
// ChangeEncryptionKey's new key, Create with a key): fresh keys with a new salt, taken by
// the next such call for that key while the answer is held. Thread safe; call them with no
// kernel lock held (they take none but their own short one).
// A structure key given beside (either may come alone to the first) is derived ahead the same
// way, for the file's salt, or the fresh keys' salt of a new file.
smart_ptr<I_Unknown> PrepareEncryptionKey(const String& location, const EncryptionKey* key,
                                          const EncryptionKey* structureKey = nullptr);
smart_ptr<I_Unknown> PrepareNewEncryptionKey(const EncryptionKey* key, const EncryptionKey* structureKey = nullptr);
// Interrupts every statement that runs now and every one that runs long enough later, until
// the engine starts again (LorandelInit_imp): their calls raise xSqlError 0x51505. For a stop
// or restart, which must not wait for a statement that never ends (it holds the kernel lock).
// Thread safe: needs no lock, takes none.
void InterruptStatements();
// Interrupts the statements of the client with this id (the one that runs now, and every
// one it runs later) until EndClientInterrupt: their calls raise xSqlError 0x51505. For the
// cancel of a connection, which must not wait for the statement (it holds the kernel lock).
// Thread safe: needs no lock; takes only a lock of its own.
void InterruptClientStatements(luint32 clientId);
// Ends that interrupt: the client is gone, and its id may name a new one. Thread safe.
void EndClientInterrupt(luint32 clientId);
// The acting client's handler, or null for calls on nobody's behalf. Owned by the server;
// set under the kernel lock before each kernel call.
extern I_ClientHandler* gpCurrentClientHandler;
// The client with this id is gone; the kernel drops what it kept for it. Requires the
// kernel lock.
void OnClientDestroy(luint32 clientId);
// The acting client's request is complete and about to be answered: every change made since
// the last commit, in every open database, is committed now, so that it survives a crash of
// the process (Flush makes it survive a power loss as well). Raises xSqlError 0x51505 when a
// commit fails; that database's uncommitted changes are then rolled back, and the request
// must not be answered OK. Requires the kernel lock.
void OnRequestEnd();

// What the release of a database object needs: db's pending changes are committed now (a
// change answered OK then survives a crash of the process) and its file's checkpoint (the
// log folded in, with the syncs that make it survive a power loss) is left to the kernel's
// checkpointer, which runs it on a connection of its own without the kernel lock, soon
// after (an encrypted database's too, with the keys of its open file). Flush itself still
// syncs before it returns. Raises as OnRequestEnd. Requires the kernel lock.
void FlushInBackground(const smart_ptr<I_Database>& db);

// Flush in two steps, so that its sync waits under no lock: CommitForFlush commits db's
// pending changes (a change answered OK then survives a crash of the process) and answers
// the path of its file (empty for a database not open), which SyncForFlush then makes
// survive a power loss as well: it has the checkpointer fold the log in (with its syncs) and
// waits for it, then syncs the log (and the log's folder, the first time for that log), an
// encrypted database's as a plain one's.
// CommitForFlush raises as OnRequestEnd and requires the kernel lock; SyncForFlush needs no
// lock, takes none but the checkpointer's own, does nothing for an empty path and raises
// xOSFileError 0x59505 (the log cannot be opened) or 0x59507 (its sync failed), with the
// log's path and the system's reason.
std::string CommitForFlush(const smart_ptr<I_Database>& db);
std::string CommitForFlush(const smart_ptr<lsql::I_SqlDatabase>& db);
void SyncForFlush(const std::string& file);
// CommitForFlush, then SyncForFlush through the host's sync runner (RunThroughSyncRunner),
// so that the host may let its locks go while the sync waits: the flush the kernel's objects
// make on a client's command (a link's), and the report library's. Requires the kernel lock;
// raises as the two.
void FlushThroughSyncRunner(const smart_ptr<I_Database>& db);
// Closes db as its Close does, its log first folded into its file (with the syncs) through
// the host's sync runner, so that the host may let its locks go while they wait and the
// close under them has nothing left to sync: for the close of a database its last user has
// let go (db has no other user meanwhile: the host keeps everyone else from it). Requires
// the kernel lock; raises as Flush.
void CloseWithLogFolded(const smart_ptr<I_Database>& db);

// A whole database's Dump in two steps, so that its records are read and its file written
// with no lock held. SetDumpAside checks the READ right, takes the dump's other lines from
// the catalogue and copies the database's pages into memory of the dump's own (the copy of a
// database over 64 MiB, or of one with method fields, whose values only the kernel's own
// connection computes, is the dump's whole text instead, made there and then); it requires
// the kernel lock and raises as Dump; null for a database that is not the kernel's own.
// WriteFile writes the dump file at path, the bytes Dump writes: it needs no lock, takes none,
// and raises xOSFileError 0x59505 (the file cannot be written) or the SQL error of a read of
// the copy. The object is its holder's alone: one thread at a time, destroyed anywhere.
class DumpAside {
 public:
  virtual ~DumpAside() = default;
  virtual void WriteFile(const String& path) = 0;
};
// kind, a, b, c and text are Dump's kernel settings, taken as Dump takes them.
std::unique_ptr<DumpAside> SetDumpAside(const smart_ptr<I_Database>& db, luint8 kind, lint16 a, bool b, lint16 c,
                                        const char* text);

// The open kernel database whose name (with or without the kernel's extension, letter case
// ignored) is name; null when none is open. The caller holds the result.
smart_ptr<I_Database> get_Database(const String& name);

// The kernel's database file extension ("lrdb").
extern const char* const gKernelDatabaseExt;

// The files SQLite and this kernel keep beside a database file F, which belong to F and are
// never a database of their own: F-wal, F-shm, F-journal, F-mj<hex>, and the kernel's working
// files "F.rekey<n>", "F.load<n>", "F.clone<n>" (in which a rewrite, a load or a clone makes
// a whole new file) with their own. Whether the file of location (its last component, with
// the kernel's extension added where a database file gets it) is one of them; letter case is
// ignored.
bool IsCompanionFile(const String& location);
// Raises xOSFileError 0x59501 (the file name) when IsCompanionFile(location).
void RefuseCompanionFile(const String& location);
// Raises unless a new database can be made at location: xOSFileError 0x59501 for a companion
// file, xDBError 0x59504 (the location) when the file, or its -wal, -shm or -journal, is
// there already (a symbolic link too), 0x59502 for an empty location. Changes nothing.
void RequireNewDatabaseFile(const String& location);
// Deletes the working files that a process killed during a rewrite, a load or a clone left
// in folder (with their logs). For the start of the server, before any database of the
// folder opens; a database's own are also deleted whenever it opens. Requires the kernel
// lock.
void RemoveWorkingFiles(const String& folder);

// The mark of a new database (Create, LoadDump of kind 2, CREATE DATABASE, a project's
// Create), "<database file>.new1", beside the file and holding the UTF-8 name the file is to
// be registered under: made (mode 0600, synced with its folder) before the file is, removed
// once the registration is durable. While it is there the file is not known to be
// registered: a start that finds it keeps the file only when the name is registered. So a
// failed or killed new database leaves its name either registered with a whole file or
// neither registered nor on disk. Each requires the kernel lock.
// MarkNewDatabaseFile answers the mark's path; raises xDBError 0x59504 when a mark of the file
// is there already (another new database of that file is being made), xOSFileError 0x59503
// when it cannot be made.
std::string MarkNewDatabaseFile(const String& location, const String& name);
// The registration is durable: the mark goes (and its folder is synced).
void UnmarkNewDatabaseFile(const std::string& mark);
// The new database failed: the file the mark stands for goes, with its logs and working
// files (its database must be closed), and then the mark.
void DropMarkedDatabaseFile(const std::string& mark);

// The kernel's syncs of a new database's files and of a file written anew (a mark and its
// folder, the working file a Create, a load, a clone to a file or a change of encryption
// built, the folder of its rename, the fold of a plain file's log before its rewrite, the
// fold of the log of an open file a load or a clone replaces) run through runner when the
// host gave one, so that the host may let its locks go while they wait. Each is called where
// every kernel object is whole and no statement of the database steps: before the new file
// takes its place, or once it is open there. The fold of an encrypted file's log runs on that
// database's own connection: a host that lets its locks go for it keeps every other user from
// the database meanwhile (its one user is the request's). The runner
// runs sync once on the calling thread and passes on what it raises; without one (null) the
// syncs run at once. The working file itself is built without syncs and synced once, whole,
// before it takes its place.
void SetSyncRunner(void (*runner)(const std::function<void()>& sync));
// Runs sync through the runner, as the kernel's own syncs of those files do: for the host's
// syncs that belong with them (the registration of the new database).
void RunThroughSyncRunner(const std::function<void()>& sync);
// For the start of the server, before any database of folder opens: each mark's name is
// asked of registered; where it is not registered, its file goes as DropMarkedDatabaseFile
// has it; every mark goes.
void ResolveNewDatabaseMarks(const String& folder, const std::function<bool(const String& name)>& registered);

// The format version of the kernel database file at path: 0 when there is no file there;
// raises xDBError 0x59505 for a file that is not a kernel database.
luint32 GetDatabaseVersionAt(const String& path);
inline luint32 GetDatabaseVersion(const smart_ptr<I_Location>& location) {
  return GetDatabaseVersionAt(location ? location->get_Path() : String());
}

// Schema helpers: CreateField with the field kinds' arguments; each answers the new field.
smart_ptr<I_Field> CreateStringField(const smart_ptr<I_Table>& table, const String& name,
                                     luint32 maxLength, luint16 flags = 0,
                                     const String& methodText = String());
smart_ptr<I_Field> CreateVarCharField(const smart_ptr<I_Table>& table, const String& name,
                                      luint32 maxLength, luint16 flags = 0,
                                      const String& methodText = String());
smart_ptr<I_Field> CreateNumericField(const smart_ptr<I_Table>& table, const String& name,
                                      luint32 type, luint16 flags = 0,
                                      const String& methodText = String());
// An object pointer of table to records of target (field type 30), which is also the link
// linkName ("Lnk_<table>_<target>" when empty) with the on-deletion mode (drel::EOnDelete).
smart_ptr<I_Field> CreateObjectPtr(const smart_ptr<I_Table>& table, const String& name,
                                   const smart_ptr<I_Table>& target, lint16 onDelete,
                                   luint16 flags, const String& linkName = String());

// The value objects of the fields 1..n of a table or cursor, in order, with a null entry
// for the BLOB kinds (23, 25). They are the fields' own values: after each move of the
// table they hold the new current record.
smart_ptr<ArrayOfValues> GetNotBLOBValues(const smart_ptr<I_Table>& table);
inline smart_ptr<ArrayOfValues> GetNotBLOBValues(const smart_ptr<lsql::I_Cursor>& cursor) {
  return GetNotBLOBValues(smart_ptr<I_Table>(cursor.get()));
}

// The counters (drel::Statistics, drel::gServerStatistics), a session's
// drel::GlobalProperties, drel::gWarningsMode and drel::GetLogTimeStamp are the
// foundation's (LShared/Statistics.h and LShared/Startup.h, included here).

namespace lsql {
// A new, unopened SQL database (storage type 0 for the system database, 1 otherwise);
// set its base database's location, then Open or Create. The caller holds it.
smart_ptr<I_SqlDatabase> CreateSqlDatabase(luint16 storageType);
// The process's local SQL connection (one object; the caller holds a reference).
smart_ptr<I_SqlConnection> GetLocalConnection();

// Installs the server call-back for the following SQL statements (null: none; statements
// that need it then fail). The kernel holds a reference while installed. Requires the
// kernel lock.
void SetServer(I_Server* server);
// The installed call-back, or null.
I_Server* GetServer();
// Whether statement is, as the SQL layer would run it (its text up to a first NUL, within the
// bound of a client's statement text), the server statement KILL CONNECTION, and the
// connection it names. Reads the text alone with the server statements' own parser: needs
// no lock, changes nothing, raises nothing. The statement still runs as any other, and its
// right is asked then; this lets the server end the connection before the statement's turn.
bool IsKillConnection(const String& statement, luint32* connectionId);
// Whether statement, read as IsKillConnection reads it, is the server statement CREATE
// DATABASE: its run makes a new database, whose files' syncs go through the sync runner
// (SetSyncRunner) from within the statement, so that the server may run it where it can let
// its locks go. Needs no lock, changes nothing, raises nothing.
bool IsCreateDatabase(const String& statement);
// Whether statement, read as IsKillConnection reads it, is one of the server statements (the
// call-backs of I_Server and the acting client: CREATE USER, GRANT, REGISTER DATABASE, SET
// VARIABLE and the others), whose runs may flush the server's system database from within
// the statement. Needs no lock, changes nothing, raises nothing.
bool IsServerStatement(const String& statement);
}  // namespace lsql

}  // namespace drel
