// LSRV_Database_wrap: one client's holder of an open registered database.
//
// The first holder made for a database is its root; the server's open-database
// map keeps it alive. The holders of later clients are attached to the root:
// they share its kernel objects and keep a counted reference to it, so a root
// that was closed and left the map on its last release is never a dangling
// parent. The use count and the close-on-last-release mark live at the root;
// every operation on them follows the parent chain there.
//
// A holder has no lock of its own: its kernel calls, its use count and the
// open-database map are used only with the kernel lock held (every operation
// below requires it). Kernel errors pass through unchanged and leave the
// holder as it was before the failing call.
#pragma once
#include "LShared/Location.h"
#include "LShared/String.h"
#include "LShared/Unknown.h"
#include "lkernel/Kernel.h"

class LSRV_Database_wrap : public drel::Unknown_Imp<drel::I_Unknown> {
 public:
  static const drel::luint32 kIID = 1;
  // Bits of the flags.
  static const drel::luint32 kCloseOnLastRelease = 1;
  static const drel::luint32 kBeingReplaced = 2;

  // An empty holder: no kernel objects, counts and flags 0, empty name.
  LSRV_Database_wrap() = default;
  // Holds sqlDatabase (one reference) and its base database and extra interface (451);
  // with an SQL database, InitState(inUse).
  LSRV_Database_wrap(const drel::smart_ptr<drel::lsql::I_SqlDatabase>& sqlDatabase, bool inUse);

  // The interface table has one entry: id 1, the holder itself.
  void* QueryInterface(drel::luint32 iid) override;

  // Flags 0; own use count 1 when inUse, else 0; the name recomputed from the base database.
  void InitState(bool inUse);
  // Makes the SQL database (storage type 1) when there is none and gives its base database
  // the location; InitState(true). Nothing is opened.
  void SetLocation(const drel::I_Location* location);
  // SetLocation and Open() before InitState(true). A failed Open leaves the holder with its
  // SQL database and location, not open, its counts and name unchanged; the error passes.
  void OpenAt(const drel::I_Location* location);
  // Shares root's kernel objects (references taken, the old ones released), InitState(true),
  // and attaches to root's own root, holding a reference to it.
  void AttachTo(LSRV_Database_wrap* root);
  // Makes the SQL database (storage type 1) when the holder has none.
  void EnsureSqlDatabase();
  // Drops the parent and the kernel objects: the holder is empty again (a root of its own).
  void Detach();

  // The root's use count plus one / minus one (never below 0) / as it is.
  void IncUseCount();
  void DecUseCount();
  drel::luint32 get_UseCount() const;

  // The root's close-on-last-release mark.
  bool get_CloseOnLastRelease() const { return HasRootFlag(kCloseOnLastRelease); }
  void put_CloseOnLastRelease(bool on) { PutRootFlag(kCloseOnLastRelease, on); }
  // The root's being-replaced mark: a load or a clone into the database is replacing its file
  // and may let the locks go meanwhile, so nobody else may begin to use it
  // (LSRV_DatabaseRegistry::OpenRegisteredDatabase refuses).
  bool get_BeingReplaced() const { return HasRootFlag(kBeingReplaced); }
  void put_BeingReplaced(bool on) { PutRootFlag(kBeingReplaced, on); }

  // The kernel database's name without the database extension, lower-cased (cached).
  const drel::String& get_DatabaseName();

  const drel::smart_ptr<drel::lsql::I_SqlDatabase>& get_SqlDatabase() const { return mSqlDatabase; }
  const drel::smart_ptr<drel::I_Database>& get_BaseDatabase() const { return mBaseDatabase; }
  // The base database's interface 451, or null.
  const drel::smart_ptr<drel::I_Unknown>& get_ExtraInterface() const { return mExtra; }
  // The holder this one is attached to (null for a root).
  LSRV_Database_wrap* get_Parent() const { return mParent.get(); }
  // The root: this holder or the end of its parent chain.
  LSRV_Database_wrap* get_Root();
  const LSRV_Database_wrap* get_Root() const;

 private:
  bool HasRootFlag(drel::luint32 flag) const;
  void PutRootFlag(drel::luint32 flag, bool on);
  void TakeBase();
  void ComputeName();

  drel::smart_ptr<drel::lsql::I_SqlDatabase> mSqlDatabase;
  drel::smart_ptr<drel::I_Unknown> mExtra;
  drel::smart_ptr<drel::I_Database> mBaseDatabase;
  drel::smart_ptr<LSRV_Database_wrap> mParent;
  drel::luint32 mUseCount = 0;
  drel::luint32 mFlags = 0;
  drel::String mName;
};

// Database and project names.
//
// The name without the database extension: a '.' after the first character whose
// whole following text is "lrdb" (any letter case) is cut off with it; "a.lrdb" -> "a",
// "a.b.lrdb" and ".lrdb" stay as they are.
drel::String StripDatabaseExtension(const drel::String& name);
// The same with the project extension "lrpj".
drel::String StripProjectExtension(const drel::String& name);
// The project extension, which a project's file carries.
extern const char* const kProjectExtension;
// The form every lookup and statement uses: StripDatabaseExtension, lower-cased.
drel::String NormalizeDatabaseName(const drel::String& name);
// Whether a name sent by a client is a plain name: not empty, not "." or "..", and
// without '/', '\\' or a zero character.
bool IsPlainName(const drel::String& name);

// For its life the foundation's description extension is the one given (the other three
// empty), so that the kernel names a file it creates or opens at a location without an
// extension with it; the extensions in effect before come back at its end, however the
// scope ends. The extensions are process-wide: requires the kernel lock for its whole life.
// Made without a description, the extensions are the process's defaults
// (drel::SetDefaultExtentions) for its life: a session makes one where it lets the kernel
// lock go within a request (LSRV_ObjectSession::RunWithoutGlobalLocks; a report project's
// file synced within a scope of the project's extension), so that the requests served
// meanwhile name their files as they would with no scope; the lock is held again before it
// ends.
class LSRV_ExtensionScope {
 public:
  explicit LSRV_ExtensionScope(const drel::String& description);
  LSRV_ExtensionScope();
  ~LSRV_ExtensionScope();
  LSRV_ExtensionScope(const LSRV_ExtensionScope&) = delete;
  LSRV_ExtensionScope& operator=(const LSRV_ExtensionScope&) = delete;

 private:
  const drel::String mDescription, mData, mBlob, mIndex;
};
