// LSRV_Database: the database remote object, one session's proxy of one kernel database.
//
// It stands for the database held by a shared LSRV_Database_wrap (the holder) and keeps
// what belongs to this session only: the client's date and time format (pushed into the
// kernel database before each command addressed to this object), the open state as the
// client sees it, the cached privilege mask of the session's user, and the remote objects
// of the database's tables and cursors, which it owns.
//
// Made by the proxy factory without a holder; the session attaches it at once to a new
// server-side SQL database (put_KernelObject). Open re-attaches it to the holder of the
// registered database of its name; Close gives that holder back; the tables keep their
// proxy ids and are rebound by name at the next Open.
//
// Every operation requires the kernel lock and runs in a locked part of its session's
// requests (on whichever thread runs it, with the server and kernel locks held) or in the
// session's clean-up.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "LShared/DTFormat.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Database/LSRV_SqlStatements.h"
#include "ProxyObjects/Generated/DREL_LSRV_Gen_Database.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_SqlDatabase.h"
#include "ProxyObjects/Implemented/LSRV_Encryptable_imp.h"
#include "ProxyObjects/Implemented/LSRV_Localizable_imp.h"
#include "ServerObjects/LSRV_Database_wrap.h"
#include "lkernel/Kernel.h"

class LSRV_Table;
class LSRV_Cursor;
class LSRV_IndexStyle;

class LSRV_Database : public LSRV_Remote_Cmd_Target_Ex<LSRV_Database_wrap>, private LSRV_SqlStatementRunner {
 public:
  // Not attached, closed, empty name, privilege mask 0; the format of the process.
  explicit LSRV_Database(LSRV_ObjectSession* session);
  // Deletes the leftover cursors and the child objects, unregisters, leaves the session's
  // list, gives back an open database's use and the holder.
  ~LSRV_Database() override;

  // The holder with a reference added.
  drel::smart_ptr<drel::I_Unknown> get_KernelObject() override;
  // For the interfaces of a database (401, and a localizable or encryptable parent named by
  // the database) the base database the holder serves; else the holder.
  drel::smart_ptr<drel::I_Unknown> get_KernelObjectFor(drel::luint32 iid) override;
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_Database* get_OwnerDatabase() override { return this; }
  // A cursor object that ends by its Release leaves the cursor array.
  void ForgetChild(LSRV_Remote_Cmd_Target* child) override;
  void RequireSoleOpenUse() const override;
  void RewriteOwnFile(const std::function<void()>& rewrite) override;
  // Re-attach to holder (the caller added one reference for this object) or detach (null):
  // the child arrays are emptied (the children stay alive), the old holder's interfaces
  // unregistered and its reference given back; then the new holder's registered.
  void put_KernelObject(LSRV_Database_wrap* holder) override;

  // Attaches to the holder of a registered database (the caller added one reference).
  void Init(LSRV_Database_wrap* holder);
  void Register();
  void Unregister();
  // The command parts over the holder's kernel interfaces: made when absent, else handed
  // the new interfaces. Nothing for a null holder.
  void BuildHandlers(LSRV_Database_wrap* holder);

  // Whether the session's user has one of the privilege bits of mask on this database.
  // With PrivilegesEnable off everything is allowed. The mask is read from the system
  // database when none is cached (0: never read, or no rights at all). For the database of
  // a report project (put_ServesProject) the rights are the project's of the same name,
  // and its one right, ACCESS PROJECT (bit 1), allows every mask.
  bool HasPrivilege(drel::luint32 mask);
  // Marks this object as a report project's own database (set by the project object that
  // made it, before its first use); forgets the cached privileges. The project's file keeps
  // the project's extension when a command writes it anew (a load or a clone into it, a
  // change of its encryption), and afterwards followNewFile lets the project read its
  // documents from the new file: the project outlives this object, or ends it, or gives it
  // an empty followNewFile first (a project that made a newer database object).
  void put_ServesProject(std::function<void()> followNewFile) {
    mServesProject = true;
    mFollowNewFile = std::move(followNewFile);
    mPrivileges = 0;
  }
  bool get_ServesProject() const { return mServesProject; }

  void AddCursor(LSRV_Cursor* cursor);
  void RemoveCursor(LSRV_Cursor* cursor);
  void AddTable(LSRV_Table* table);
  // An LSRV_Link, LSRV_LinkOnValues or (kind 0) LSRV_LObjectPtr.
  void AddLink(LSRV_Remote_Cmd_Target* link) { mLinks.push_back(link); }
  void AddIndexStyle(LSRV_IndexStyle* style) { mIndexStyles.push_back(style); }
  // True when table was listed here (it is then no longer listed).
  bool RemoveTable(LSRV_Table* table);

  // The open step of Open: the holder of the registered database of this object's name,
  // with the children rebound to its kernel objects. Raises the server's error for a name
  // that is not registered, 0x70503 for a table gone.
  void Reattach();
  // The close step of Close: leftover cursors deleted, the database's use given back, and
  // the object attached to a kernel database of its own that is closed (TakeOwnClosedDatabase).
  void CloseDatabase();
  // The uses of the database this object names by every database object that has it open,
  // this one's included: its holder's use count while open; while closed, that of the
  // registered database of the same name that the server holds open (0 when none).
  drel::luint32 get_SharedUseCount() const;
  // Opens the registered database name for this object as the Open command does: "master"
  // for administrators only, the READ/WRITE rights of the session's user (0x82519 "READ/WRITE
  // DATABASE" otherwise), then Reattach (0x82504 for a name that is not registered or is
  // registered as a report project). Raises 0x82520, and changes nothing, for a name that
  // is no plain file name.
  void OpenRegistered(const drel::String& name);
  // What RebindChildren does with a table, field or link whose kernel object of the same
  // name and kind is gone: raises its error (0x70503, 0x81502, a field's 0x8050B) and stops,
  // the children before it rebound (after a re-open); or marks it gone with that error and
  // goes on (after the database's structure was replaced, by a clone into it or a load over
  // it): it answers that error to every request (LSRV_Remote_Cmd_Target::MarkGone). A child
  // gone already stays gone without an error until a kernel object of its name is back.
  enum class ChildGone { kRaises, kMarkedGone };
  void RebindChildren(ChildGone whenGone = ChildGone::kRaises);
  // After a command wrote the open database's file anew: RebindChildren, then a report
  // project's documents follow (put_ServesProject).
  void FollowNewFile(ChildGone whenGone);
  // MakeNewDatabase's checks, mark and re-attachment (answers the mark), and its making and
  // registration.
  std::string PrepareNewDatabase(const drel::String& name, bool keepName, bool isProject);
  void RegisterMadeDatabase(const std::string& mark, bool isProject, const std::function<void()>& make);
  void DeleteLeftoverCursors() LSRV_REQUIRES(gKernelLock);
  void DeleteChildren();

  void put_DTFormat(const drel::DTFormat& format) { mFormat = format; }
  void put_DTFormatFrom(const drel::smart_ptr<drel::I_Database>& database);
  // Whether database is the kernel database this object serves now. Requires the kernel lock.
  bool ServesDatabase(const drel::I_Database* database) const LSRV_REQUIRES(gKernelLock) { return database && BaseDatabase().get() == database; }

  const drel::String& get_Name() const { return mName; }
  // The location field (the name the object creates and opens under), as put_Location
  // sets it; a new name forgets the cached privileges.
  void put_LocationName(const drel::String& name) {
    if (name != mName) mPrivileges = 0;
    mName = name;
  }
  bool get_IsOpen() const { return mOpen; }
  // The encryption part (null before the object has a holder): its keys go to every open.
  LSRV_Encryptable_imp* get_EncryptionPart() const override { return mEncryptablePart.get(); }
  drel::luint32 get_TableCount() const { return drel::luint32(mTables.size()); }
  drel::luint32 get_CursorCount() const { return drel::luint32(mCursors.size()); }
  // Deletes at most `most` of the cursors the client left (the newest first); true while
  // some remain. The end of a session releases them in such steps, letting the locks go
  // between them. Requires the kernel lock.
  bool DeleteLeftoverCursors(size_t most) LSRV_REQUIRES(gKernelLock);
  // Deletes children (cursors, links, index styles, the tables' fields, then the tables, in
  // the order DeleteChildren does) while *budget lasts, one off it for each; true while some
  // remain. Requires the kernel lock.
  bool DeleteChildrenInSteps(size_t* budget) LSRV_REQUIRES(gKernelLock);

  // A new database under this object's name, all or nothing across its file and its
  // registration: keepName false takes name first. Raises 0x82510 when the name is
  // registered, 0x82520 when it is no plain file name, the kernel's 0x59501 when its file
  // would be another database's companion (log, journal, working file) and 0x59504 when a
  // file of that name, or its log, is there already; each before anything is written. Then
  // marks the new file (drel::MarkNewDatabaseFile), re-attaches to its holder and sets open;
  // make makes the file (the kernel's Create, a project's); then the database is registered
  // and the mark goes. When make or the registration fails, the database is closed and its
  // file and mark go, and the error passes; a kill leaves the mark for the next start.
  // Requires the server and kernel locks (a command's locked part holds both).
  void MakeNewDatabase(const drel::String& name, bool keepName, bool isProject, const std::function<void()>& make)
      LSRV_REQUIRES(gKernelLock);

  // The cursor form (location 1 streams it whole; any other leaves a cursor object here)
  // and the query-result form of the SQL replies.
  void WriteCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, drel::lint16 location,
                   drel::I_PacketSnd* reply);
  void WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, drel::lint16 location,
                        drel::I_PacketSnd* reply);

 private:
  // The database's own commands; each with the open and privilege checks already made.
  void GetLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void PutLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Create(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Open(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Close(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The client's Release (0xC): the object ends at once, whatever holds it. Its last use of
  // a database unregistered meanwhile closes that database, the log folded in with the locks
  // let go (the row's unlocks: on the session's own thread).
  void ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Kind 2 makes a new database of the name, as PrepareNewDatabase checks it (0x82510,
  // 0x82520, 0x59501, 0x59504). Any other kind replaces the database this object holds open
  // under that name: 0x82517 for any other name (or a closed object), 0x8250F for the system
  // database, 0x8251A while another object holds it too. Nothing changes on a refusal. The
  // rights (RequireLoadRights) are asked before the client's file is kept. The client's
  // file, when it comes in the request, is written to its temporary file with the locks let
  // go (the row's unlocks: on the session's own thread).
  void LoadDump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // With PrivilegesEnable on: the INSERT and DELETE rights of a load into an existing
  // database (kind other than 2), on the database the request names, before its file is
  // taken; raises xConnectionError 0x82519 without them. fileFirst: the request carries the
  // file before those parameters (below the protocol of chunked files), which is skipped to
  // read them; the load's own refusals then keep coming first: a file the packet cannot hold,
  // parameters it cannot read or a load RequireLoadable refuses are left to the load, which
  // refuses them in its turn. The request's read position stays.
  void RequireLoadRights(drel::I_PacketRcv* request, bool fileFirst);
  // The load's own refusals of a plain name: no database object (0x82517); for a kind other
  // than 2, the refusals of a load over the open database above.
  void RequireLoadable(const drel::String& name, drel::luint8 kind);
  // The session's login's privilege flags of objectType on the object named (both lower-cased
  // here). Requires the request's locks (the server and kernel locks), and asserts them.
  drel::luint32 LoginPrivileges(drel::luint32 objectType, const drel::String& object);
  // The load itself, from the client's file at dumpLocation (the request read on after the
  // file's parameter). Requires the request's locks.
  void LoadDumpFrom(drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                    const drel::smart_ptr<drel::I_Location>& dumpLocation);
  // The dump's file is written, and read into the reply when not sent in chunks, with the
  // locks let go (the row's unlocks: on the session's own thread).
  void Dump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Commits, then syncs with the locks let go (FlushForSession) before the OK.
  void Flush(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void Diagnose(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The kernel writes the report under the locks; it is read into the reply without them
  // (the row's unlocks: on the session's own thread).
  void DiagnoseToFile(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void DropTable(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // CloneDB into another database (ProxyPtr database, bool with records): the open database
  // the given database object serves becomes a copy of this one (the kernel's CloneDB), and
  // that object's children follow its new kernel objects by name (those without one end).
  // Raises 0x82513 for an id that is not live, 0x82517 (its name) when the given object is
  // not open, 0x8251A (the name) while another database object has it open too; the
  // kernel's error for the database itself, the system database or no database.
  void CloneInto(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Raises xConnectionError 0x8251A (the name) while another database object holds the
  // database open, before anything changes; otherwise the files are gone afterwards.
  void ThrowOut(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The SQL statement commands, on this object's kernel database (0x82517 without one).
  template <Kind K>
  void Statement(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  static const Line kStatementLines[];
  Target StatementTarget(Kind kind) override;
  drel::String StatementLogName() const override;

  // What an own command checks first. kOpenOrNoFile: open, or with a kernel database that
  // is not open at all (a new server-side SQL database), on which only the statements that
  // open or create a database for this object can run; never a closed object whose kernel
  // database is open, which other sessions may be using.
  enum Check { kNone, kOpen, kReadWrite, kOpenOrNoFile };
  typedef LSRV_OwnCommand<LSRV_Database, Check> OwnCommand;
  static const OwnCommand kOwnCommands[];

 public:
  // Whether code is one of the object's statement commands, and then its kind.
  static bool StatementKindOf(drel::luint32 code, Kind* kind);

 private:

  // Attaches this object to a new holder of its own whose kernel database is closed and
  // located at the file of the database it held: what a closed object is asked reaches only
  // that database (its settings, its empty structure, the file's encryption state), never
  // the database that other sessions share. The child objects stay listed.
  void TakeOwnClosedDatabase();
  // Whether the object's name is a registered database's (its Open would read that file).
  // Requires the kernel lock.
  bool IsRegisteredName() const LSRV_REQUIRES(gKernelLock);

  drel::smart_ptr<drel::I_Database> BaseDatabase() const;
  drel::smart_ptr<drel::lsql::I_SqlDatabase> SqlDatabase() const;
  // The name of the kernel database for log lines (empty without one).
  drel::String KernelName() const;
  // The notice line "I_Database '<kernel name>' <command>." of the session.
  void LogCommand(const char* command) const;

  // The refusal of "master" to a session that is not an administrator's (0x82519).
  void RefuseMasterToUsers() const;
  // The refusal of an open to a user who holds no bit of drel::kPrivOpen on the database
  // (0x82519 "READ/WRITE DATABASE").
  void RequireOpenRight();
  // The refusal of a name registered as a report project, with the error of a name that is
  // not registered (xInternalError 0x82504, the name normalised).
  void RefuseProjects() const;

  // The generated stubs over the holder's drel::I_Database and drel::lsql::I_SqlDatabase,
  // the encryption part over its interface 502 and the localisation part over its interface
  // 1004.
  drel::smart_ptr<drel::LSRV_Gen_Database> mDatabasePart;
  drel::smart_ptr<drel::lsql::LSRV_Gen_SqlDatabase> mSqlDatabasePart;
  drel::smart_ptr<LSRV_Encryptable_imp> mEncryptablePart;
  drel::smart_ptr<LSRV_Localizable_imp> mLocalizablePart;
  drel::String mName;
  std::vector<LSRV_Cursor*> mCursors;
  std::vector<LSRV_Table*> mTables;
  std::vector<LSRV_Remote_Cmd_Target*> mLinks;
  std::vector<LSRV_IndexStyle*> mIndexStyles;
  bool mOpen = false;
  bool mThrownOut = false;
  drel::DTFormat mFormat;
  bool mFormatChanged = false;
  drel::luint32 mPrivileges = 0;
  bool mServesProject = false;
  std::function<void()> mFollowNewFile;
};
