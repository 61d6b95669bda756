#include "ProxyObjects/Database/LSRV_Database.h"
#include "Server/LSRV_Locks.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <optional>

#include "LNETW_Codecs.h"
#include "LNETW_FileTransfer.h"
#include "ProxyObjects/Common/LSRV_FileTransfers.h"
#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "LShared/File.h"
#include "lkernel/Privileges.h"
#include "ProxyObjects/Common/LSRV_ProxyFactory.h"
#include "ProxyObjects/Common/LSRV_QueryWriters.h"
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "Utilities/ScopeGuard.h"
#include "ProxyObjects/Generated/LSRV_StubCodeLists.h"
#include "ProxyObjects/Cursor/LSRV_Cursor.h"
#include "ProxyObjects/Table/LSRV_Field.h"
#include "ProxyObjects/Table/LSRV_IndexStyle.h"
#include "ProxyObjects/Table/LSRV_Link.h"
#include "ProxyObjects/Table/LSRV_Table.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "ServerObjects/LSRV_Server.h"
#include "LShared/StubRegistry.h"
#include "ServerObjects/SchedulerThread.h"

using drel::lint16;
using drel::luint16;
using drel::luint32;
using drel::String;
using drel::wire::LogEnabled;

namespace {

// The registrations are the server lock's: a command reads and changes them in its request's
// locked part, which holds that lock (and the kernel lock) already.
void RequireServerLock(LSRV_Server& server) {
  LSRV_RequireHeld(server.get_ServerLock(), "a database's registration is reached without the server lock");
}
// The record rights a load into an existing database needs.
const luint32 kLoadRights = drel::kPrivInsert | drel::kPrivDelete;

// A name or location as log lines show it.
std::string Text(const String& s) { return drel::wire::LogText(s); }

String Hex(luint32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return String(text);
}

// The kernel interface a part serves, the registry key it adds (null without a part).
template <class Part>
const drel::I_Unknown* PartKey(const drel::smart_ptr<Part>& part) {
  return part ? part->get_KernelObject().get() : nullptr;
}

// The settings of a database's file (put_Mode, put_SegmentSize, put_BigEndian, SetMacTypes):
// a new database's before Create; refused on a closed object of a registered database,
// whose next Open reads the file's own.
const luint32 kFileSettingCodes[] = {0x004A83AC, 0x1DFBEDF1, 0x8F2806D4, 0x3AB96948};

// A fresh temporary file location of the foundation ("LServer" prefix).
drel::smart_ptr<drel::I_Location> NewTempLocation() {
  return drel::smart_ptr<drel::I_Location>(drel::I_Disk_Location::GetTempFile(String("LServer")).get());
}

// While it lives, the open database of a holder is marked as being replaced (its file, by a
// load or a clone into it or a change of its encryption, whose syncs let the locks go): no
// other session or scheduled run begins to use it meanwhile. Made and ended with the kernel
// lock held.
class ReplacementMark {
 public:
  explicit ReplacementMark(LSRV_Database_wrap* holder) : mHolder(holder) { mHolder->put_BeingReplaced(true); }
  ~ReplacementMark() { mHolder->put_BeingReplaced(false); }
  ReplacementMark(const ReplacementMark&) = delete;
  ReplacementMark& operator=(const ReplacementMark&) = delete;

 private:
  const drel::smart_ptr<LSRV_Database_wrap> mHolder;
};

// While it lives, the open database that target serves has its file written anew (a load or
// a clone into it, a change of its encryption) by a kernel call of the session's request: a
// database of the registry's (its root the one of the open-database map, a report project's
// own included) is marked as being replaced, and the kernel's syncs of the new file are made
// with the locks let go; a report project's file keeps the project's extension, under which
// the kernel names the working file and the file it takes the place of. Made and ended with
// the kernel lock held.
class FileReplacement {
 public:
  FileReplacement(LSRV_ObjectSession* session, const LSRV_Database& target) {
    LSRV_Database_wrap* holder = target.KernelObject();
    if (holder && session->get_Server()->get_Databases().get_OpenDatabase(holder->get_DatabaseName()).get() == holder->get_Root()) {
      mMark.emplace(holder);
      mUnlocked.emplace(session);
    }
    if (target.get_ServesProject()) mExtension.emplace(String(kProjectExtension));
  }

 private:
  std::optional<ReplacementMark> mMark;
  std::optional<LSRV_UnlockedSyncs> mUnlocked;
  std::optional<LSRV_ExtensionScope> mExtension;
};

}  // namespace

const LSRV_Database::OwnCommand LSRV_Database::kOwnCommands[] = {
    {0x0000000C, &LSRV_Database::ReleaseCommand},
    {0x34EF5561, &LSRV_Database::GetLocation},
    {0xB91014B9, &LSRV_Database::PutLocation},
    {0xC6C0925B, &LSRV_Database::Create},
    {0xE6C574B5, &LSRV_Database::LoadDump},
    {0x827347A4, &LSRV_Database::ThrowOut},
    {0x0011A034, &LSRV_Database::Statement<Kind::kQueryEx>, kOpenOrNoFile},
    {0xBD796F13, &LSRV_Database::Open, kReadWrite},
    {0x6C668FAF, &LSRV_Database::Statement<Kind::kSelect>, kOpen},
    {0x2F539B1A, &LSRV_Database::Statement<Kind::kExecute>, kOpen},
    {0x98671062, &LSRV_Database::Statement<Kind::kExecuteRows>, kOpen},
    {0xD1DDC296, &LSRV_Database::Statement<Kind::kQuery>, kOpen},
    {0x7D98FF85, &LSRV_Database::Diagnose, kOpen},
    {0x43D5764B, &LSRV_Database::DiagnoseToFile, kOpen},
    {0xF7009DF9, &LSRV_Database::Dump, kOpen},
    {0xFAB1E55E, &LSRV_Database::Flush, kOpen},
    {0x9A4BB06A, &LSRV_Database::DropTable, kOpen},
    {0x583E9091, &LSRV_Database::Close, kOpen},
    {0x7992099B, &LSRV_Database::CloneInto, kOpen},
};

bool LSRV_Database::StatementKindOf(luint32 code, Kind* kind) {
  static const LSRV_KindOfRun<LSRV_Database, Kind> kStatements[] = {
      {Kind::kSelect, &LSRV_Database::Statement<Kind::kSelect>},
      {Kind::kExecute, &LSRV_Database::Statement<Kind::kExecute>},
      {Kind::kExecuteRows, &LSRV_Database::Statement<Kind::kExecuteRows>},
      {Kind::kQuery, &LSRV_Database::Statement<Kind::kQuery>},
      {Kind::kQueryEx, &LSRV_Database::Statement<Kind::kQueryEx>},
  };
  return FindOwnCommandKind(kOwnCommands, code, kStatements, kind);
}

LSRV_Database::LSRV_Database(LSRV_ObjectSession* session)
    : LSRV_Remote_Cmd_Target_Ex<LSRV_Database_wrap>(session), LSRV_SqlStatementRunner(false) {
  drel::GetCurrentDateTimeFormat(mFormat);
}

LSRV_Database::~LSRV_Database() {
  LSRV_RequireKernelLock();
  try {
    DeleteLeftoverCursors();
    DeleteChildren();
    Unregister();
  } catch (...) {
    // The object ends whatever its children's clean-up raised.
  }
  const String name = mServed ? mServed->get_DatabaseName() : mName;
  get_Session()->CloseDatabase(this);
  if (mOpen && mServed) {
    try {
      get_Session()->get_Server()->ReleaseDatabase(mServed);
    } catch (...) {
      // The object ends all the same; the database stays with the server's registry.
      drel::wire::LogCaughtException("the release of a database by its closing object");
    }
    if (LogEnabled(LM_DEBUG))
      drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' has been successfully closed.", Text(name).c_str());
  }
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' object memory released.", Text(name).c_str());
  get_Session()->ResetCurrentDatabase();
  // The holder's reference taken at the attachment is given back here (also when the
  // database was not thrown out): every attachment is balanced by one release.
  if (mServed) mServed->Release();
  mServed = nullptr;
}

drel::smart_ptr<drel::I_Unknown> LSRV_Database::get_KernelObject() {
  return drel::smart_ptr<drel::I_Unknown>(static_cast<drel::I_Unknown*>(mServed));
}

drel::smart_ptr<drel::I_Unknown> LSRV_Database::get_KernelObjectFor(luint32 iid) {
  // The interfaces of a database are the base database's (a localizable parent named by the
  // database is the database's).
  if (iid == drel::I_Database::kIID || iid == drel::I_Localizable::kIID || iid == drel::I_Encryptable::kIID)
    return KernelObject() ? drel::smart_ptr<drel::I_Unknown>(KernelObject()->get_BaseDatabase().get()) : nullptr;
  return get_KernelObject();
}

drel::smart_ptr<drel::I_Database> LSRV_Database::BaseDatabase() const {
  return mServed ? mServed->get_BaseDatabase() : nullptr;
}

drel::smart_ptr<drel::lsql::I_SqlDatabase> LSRV_Database::SqlDatabase() const {
  return mServed ? mServed->get_SqlDatabase() : nullptr;
}

String LSRV_Database::KernelName() const {
  drel::smart_ptr<drel::I_Database> base = BaseDatabase();
  return base ? base->get_Name() : String();
}

void LSRV_Database::LogCommand(const char* command) const {
  if (LogEnabled(LM_NOTICE))
    drel::wire::LogLine(LM_NOTICE, get_UID(), "I_Database '%s' %s.", Text(KernelName()).c_str(), command);
}

void LSRV_Database::Init(LSRV_Database_wrap* holder) {
  LSRV_Remote_Cmd_Target_Ex<LSRV_Database_wrap>::put_KernelObject(holder);
  BuildHandlers(holder);
  Register();
}

void LSRV_Database::BuildHandlers(LSRV_Database_wrap* holder) {
  if (!holder) return;
  if (!mDatabasePart)
    mDatabasePart = new drel::LSRV_Gen_Database(this, holder->get_BaseDatabase(), this);
  else
    mDatabasePart->put_KernelObject(holder->get_BaseDatabase());
  if (!mSqlDatabasePart)
    mSqlDatabasePart = new drel::lsql::LSRV_Gen_SqlDatabase(this, holder->get_SqlDatabase(), this);
  else
    mSqlDatabasePart->put_KernelObject(holder->get_SqlDatabase());
  drel::smart_ptr<drel::I_Encryptable> encryptable = drel::QueryInterfaceCast<drel::I_Encryptable>(holder->get_BaseDatabase());
  if (!mEncryptablePart)
    mEncryptablePart = new LSRV_Encryptable_imp(this, encryptable, this);
  else
    mEncryptablePart->put_KernelObject(encryptable);
  drel::smart_ptr<drel::I_Localizable> localizable = drel::QueryInterfaceCast<drel::I_Localizable>(holder->get_BaseDatabase());
  if (!mLocalizablePart)
    mLocalizablePart = new LSRV_Localizable_imp(this, localizable, this);
  else
    mLocalizablePart->put_KernelObject(localizable);
}

void LSRV_Database::put_KernelObject(LSRV_Database_wrap* holder) {
  LSRV_RequireKernelLock();
  if (mServed) {
    mTables.clear();
    mLinks.clear();
    mIndexStyles.clear();
    Unregister();
    mServed->Release();
  }
  LSRV_Remote_Cmd_Target_Ex<LSRV_Database_wrap>::put_KernelObject(holder);
  BuildHandlers(holder);
  Register();
}

// The holder's SQL database, base database and extra interface, and the encryption and
// localisation interfaces, so that a table's get_Parent and the session's hand-over of a
// key find this object.
void LSRV_Database::Register() {
  if (!mServed || !mServed->get_BaseDatabase()) return;
  const drel::I_Unknown* keys[] = {mServed->get_SqlDatabase().get(), mServed->get_BaseDatabase().get(),
                                   mServed->get_ExtraInterface().get(), PartKey(mEncryptablePart),
                                   PartKey(mLocalizablePart)};
  RegisterInterfaces("Database", KernelName(), keys, 5);
}

void LSRV_Database::Unregister() {
  if (!mServed) return;
  const drel::I_Unknown* keys[] = {mServed->get_SqlDatabase().get(), mServed->get_BaseDatabase().get(),
                                   mServed->get_ExtraInterface().get(), PartKey(mEncryptablePart),
                                   PartKey(mLocalizablePart)};
  UnregisterInterfaces("Database", KernelName(), keys, 5);
}

bool LSRV_Database::HasPrivilege(luint32 mask) {
  if (mPrivileges == 0) {
    LSRV_Server* server = get_Session()->get_Server();
    if (server->get_Settings().get_PrivilegesEnable())
      mPrivileges = LoginPrivileges(mServesProject ? drel::kPrivilegeOnProject : drel::kPrivilegeOnDatabase, mName);
    else
      mPrivileges = 0xFFFFFFFF;
  }
  // The kernel asks its read and change masks of every database; a project's documents
  // are read and changed with the project's access right alone.
  return (mPrivileges & (mServesProject ? drel::kPrivAccessProject : mask)) != 0;
}

luint32 LSRV_Database::LoginPrivileges(luint32 objectType, const String& object) {
  LSRV_Server* server = get_Session()->get_Server();
  LSRV_RequireHeld(server->get_ServerLock(), "a database's privileges are looked up without the server lock");
  LSRV_RequireKernelLock();
  return server->GetPrivilegeFlags(objectType, get_Session()->get_Login().toLower(), object.toLower());
}

void LSRV_Database::AddCursor(LSRV_Cursor* cursor) { mCursors.push_back(cursor); }

void LSRV_Database::ForgetChild(LSRV_Remote_Cmd_Target* child) {
  auto it = std::find_if(mCursors.rbegin(), mCursors.rend(),
                         [child](LSRV_Cursor* cursor) { return static_cast<LSRV_Remote_Cmd_Target*>(cursor) == child; });
  if (it != mCursors.rend()) RemoveCursor(*it);
}

void LSRV_Database::RequireSoleOpenUse() const {
  LSRV_Database_wrap* holder = KernelObject();
  if (!holder || !holder->get_BaseDatabase()) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, get_Name());
  // The uses of the database by everyone but this object: its own open counts one.
  const drel::luint32 own = get_IsOpen() ? 1 : 0;
  if (get_SharedUseCount() > own) throw drel::xEncryptionError(drel::kErrEncryptionShared);
  // A closed object holds a closed database of its own (never opened, or closed by Close):
  // the file is rewritten only through the database that has it open, which Open attaches.
  if (!get_IsOpen()) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, get_Name());
}

void LSRV_Database::RewriteOwnFile(const std::function<void()>& rewrite) {
  LSRV_RequireKernelLock();
  const FileReplacement replacing(get_Session(), *this);
  rewrite();
}

void LSRV_Database::RemoveCursor(LSRV_Cursor* cursor) {
  // From the back: the newest cursor goes first, and the release of a session's leftovers
  // deletes them from the back, so that neither walks the whole list for each cursor.
  auto it = std::find(mCursors.rbegin(), mCursors.rend(), cursor);
  if (it != mCursors.rend()) mCursors.erase(std::next(it).base());
}

void LSRV_Database::AddTable(LSRV_Table* table) { mTables.push_back(table); }

bool LSRV_Database::RemoveTable(LSRV_Table* table) {
  auto it = std::find(mTables.begin(), mTables.end(), table);
  if (it == mTables.end()) return false;
  mTables.erase(it);
  return true;
}

void LSRV_Database::put_DTFormatFrom(const drel::smart_ptr<drel::I_Database>& database) {
  if (!database) return;
  mFormat = database->get_DTFormat();
  mFormatChanged = true;
}

bool LSRV_Database::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // The kernel database a command starts on lives until the command ends, also when the
  // command attaches this object to another one (a statement that opens a database for it).
  const drel::smart_ptr<LSRV_Database_wrap> startedOn(mServed);
  if (drel::smart_ptr<drel::I_Database> base = BaseDatabase()) base->get_DTFormat() = mFormat;
  const luint32 code = request->get_MethodCode();
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, code)) {
    if (row->check == kOpen && !mOpen) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
    if (row->check == kOpenOrNoFile && !mOpen && BaseDatabase() && BaseDatabase()->get_IsOpen())
      throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
    if (row->check == kReadWrite) RequireOpenRight();
    RequireRights(this, row->needs);
    // A code of the database stub's table taken here has the policy of its row there; the
    // stub outlives the command unless the command releases this object, whose row (no row
    // of the stub's) changes nothing.
    if (mDatabasePart)
      drel::smart_ptr<drel::LSRV_Gen_Database>(mDatabasePart)->Dispatch(code, [&] { (this->*row->run)(request, reply); });
    else
      (this->*row->run)(request, reply);
    return true;
  }
  // The encryption and localisation parts answer here, open or not; the generated database
  // and SQL-database stubs after the open check.
  if (mEncryptablePart && mEncryptablePart->ExecuteCommand(request, reply)) {
    // A file written anew was opened again: the children follow its new kernel objects.
    if (LSRV_Encryptable_imp::RewritesFile(code) && mOpen) FollowNewFile(ChildGone::kRaises);
    return true;
  }
  if (mLocalizablePart && mLocalizablePart->ExecuteCommand(request, reply)) return true;
  if (!mOpen && !drel::IsStubCode_closed(code)) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
  if (!mOpen && std::find(std::begin(kFileSettingCodes), std::end(kFileSettingCodes), code) != std::end(kFileSettingCodes) &&
      IsRegisteredName())
    throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
  if (mDatabasePart) {
    // A generated row that may let the locks go (a clone to a file) has the kernel's syncs of
    // its files made without them: the file it writes is its own until it answers.
    const LSRV_RowUnlockedSyncs unlocked(get_Session(), code);
    if (mDatabasePart->ExecuteCommand(request, reply)) return true;
  }
  if (mSqlDatabasePart && mSqlDatabasePart->ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

// ---- attach, open, close

void LSRV_Database::Reattach() {
  LSRV_RequireKernelLock();
  LSRV_Server* server = get_Session()->get_Server();
  Unregister();
  // The previous holder stays alive until the new one is in place.
  drel::smart_ptr<LSRV_Database_wrap> previous(mServed);
  mName = mName.toLower();
  mPrivileges = 0;
  // The keys the client gave this object open the database, or are checked against it.
  drel::smart_ptr<drel::EncryptionKey> key, structureKey;
  if (mEncryptablePart) {
    key = mEncryptablePart->get_DataKey();
    structureKey = mEncryptablePart->get_StructureKey();
  }
  drel::smart_ptr<LSRV_Database_wrap> holder = server->OpenRegisteredDatabase(mName, key, structureKey, nullptr);
  // The server counted one use for this object; an Open of an open object gives its
  // earlier use back, so that one release stays due per use taken.
  if (mOpen && mServed) server->ReleaseDatabase(mServed);
  mOpen = false;
  std::vector<LSRV_Table*> tables = mTables;
  std::vector<LSRV_Remote_Cmd_Target*> links = mLinks;
  std::vector<LSRV_IndexStyle*> styles = mIndexStyles;
  holder->AddRef();  // this object's reference, given back by put_KernelObject or the destructor
  put_KernelObject(holder.get());
  mTables = tables;
  mLinks = links;
  mIndexStyles = styles;
  try {
    RebindChildren();
  } catch (...) {
    server->ReleaseDatabase(mServed);
    throw;
  }
  mOpen = true;
}

void LSRV_Database::CloseDatabase() {
  LSRV_RequireKernelLock();
  DeleteLeftoverCursors();
  get_Session()->get_Server()->ReleaseDatabase(mServed);
  mOpen = false;
  TakeOwnClosedDatabase();
}

bool LSRV_Database::IsRegisteredName() const {
  try {
    return !mName.isEmpty() && !get_Session()->get_Server()->get_DatabasePath(mName.toLower()).isEmpty();
  } catch (const drel::xException&) {
    return false;  // not registered: a Create will make it
  }
}

void LSRV_Database::TakeOwnClosedDatabase() {
  const drel::smart_ptr<drel::I_Database> base = BaseDatabase();
  const String path = base ? base->get_LocationPath() : String();
  drel::smart_ptr<LSRV_Database_wrap> own(new LSRV_Database_wrap());
  own->EnsureSqlDatabase();
  if (!path.isEmpty()) {
    // At the file it closed, so that what a closed object reads of its file is true; the
    // file is never opened through it (Open attaches to the registered database again).
    own->SetLocation(drel::CreateDiskLocation(path).get());
    own->DecUseCount();
  }
  // The children keep their proxy ids and are rebound by name at the next Open.
  const std::vector<LSRV_Table*> tables = mTables;
  const std::vector<LSRV_Remote_Cmd_Target*> links = mLinks;
  const std::vector<LSRV_IndexStyle*> styles = mIndexStyles;
  own->AddRef();  // this object's reference, given back by put_KernelObject or the destructor
  put_KernelObject(own.get());
  mTables = tables;
  mLinks = links;
  mIndexStyles = styles;
}

luint32 LSRV_Database::get_SharedUseCount() const {
  if (mOpen) return mServed ? mServed->get_UseCount() : 0;
  const String name = mServed ? mServed->get_DatabaseName() : String();
  if (name.isEmpty()) return 0;
  const drel::smart_ptr<LSRV_Database_wrap> root = get_Session()->get_Server()->get_Databases().get_OpenDatabase(name);
  return root ? root->get_UseCount() : 0;
}

namespace {

// Hands each child its new kernel object with rebind; with markGone a child that raises is
// marked gone with its error (it answers that error from then on), otherwise the first error
// of a child not gone already passes. A child rebound is no longer gone.
template <class Child, class Rebind>
void RebindEach(std::vector<Child*>& children, bool markGone, Rebind rebind) {
  for (Child* child : children) {
    try {
      rebind(child);
      child->Revive();
    } catch (const drel::xException& gone) {
      if (!markGone && !child->IsGone()) throw;
      child->MarkGone(gone);
    }
  }
}

}  // namespace

void LSRV_Database::RebindChildren(ChildGone whenGone) {
  drel::smart_ptr<drel::I_Database> base = BaseDatabase();
  if (!base) return;
  const bool markGone = whenGone == ChildGone::kMarkedGone;
  RebindEach(mTables, markGone, [&](LSRV_Table* table) {
    const String name = table->get_Table()->get_Name();
    drel::smart_ptr<drel::I_Table> fresh = base->get_Table(name);
    if (!fresh) throw drel::xTableError(drel::kErrTableNotFound, name);
    table->Rebind(fresh, markGone);
  });
  RebindEach(mLinks, markGone, [&](LSRV_Remote_Cmd_Target* entry) {
    LSRV_LObjectPtr* pointer = dynamic_cast<LSRV_LObjectPtr*>(entry);
    LSRV_Link* link = dynamic_cast<LSRV_Link*>(entry);
    const drel::smart_ptr<drel::I_Link> old = pointer ? pointer->get_Link() : link ? link->get_Link() : nullptr;
    if (!old) throw drel::xLinkError(drel::kErrLinkNotFound, String());
    const String name = old->get_LinkName();
    const lint16 kind = old->get_Kind();
    drel::smart_ptr<drel::I_Link> fresh = base->get_Link(name);
    if (!fresh) throw drel::xLinkError(drel::kErrLinkNotFound, name);
    // The entry's class must be the one its kind asks for.
    const bool onValues = dynamic_cast<LSRV_LinkOnValues*>(entry) != nullptr;
    if (kind == drel::I_Link::kObjectPtr ? !pointer
                                          : (!link || onValues != (kind == drel::I_Link::kOnValues)))
      throw drel::xLinkError(drel::kErrLinkNotFound, name);
    if (pointer)
      pointer->Rebind(fresh);
    else
      link->Rebind(fresh);
  });
  // An index style gone meanwhile leaves its object on the old style, without an error.
  for (LSRV_IndexStyle* style : mIndexStyles)
    if (drel::smart_ptr<drel::I_IndexStyle> fresh = base->get_IndexStyle(style->get_IndexStyle()->get_Name()))
      style->Rebind(fresh);
}

void LSRV_Database::FollowNewFile(ChildGone whenGone) {
  RebindChildren(whenGone);
  if (mFollowNewFile) mFollowNewFile();
}

void LSRV_Database::DeleteLeftoverCursors() { DeleteLeftoverCursors(mCursors.size()); }

bool LSRV_Database::DeleteLeftoverCursors(size_t most) {
  for (; most > 0 && !mCursors.empty(); --most) {
    LSRV_Cursor* cursor = mCursors.back();
    if (LogEnabled(LM_WARNING))
      drel::wire::LogLine(LM_WARNING, get_UID(), "WARNING: database '%s': cursor (0x%X) was not deleted - deleting...",
                          Text(mServed ? mServed->get_DatabaseName() : mName).c_str(),
                          unsigned(reinterpret_cast<std::uintptr_t>(cursor->get_Cursor().get())));
    // The cursor leaves the list as it goes (RemoveCursor); one that does not is taken out.
    delete cursor;
    if (!mCursors.empty() && mCursors.back() == cursor) mCursors.pop_back();
  }
  return !mCursors.empty();
}

bool LSRV_Database::DeleteChildrenInSteps(size_t* budget) {
  const size_t cursors = mCursors.size();
  DeleteLeftoverCursors(std::min(*budget, cursors));
  *budget -= std::min(*budget, cursors - mCursors.size());
  // Each list loses its entry before the object goes, as DeleteChildren's swap does.
  const auto deleteLast = [budget](auto& list) {
    for (; *budget > 0 && !list.empty(); --*budget) {
      auto* last = list.back();
      list.pop_back();
      delete last;
    }
  };
  if (mCursors.empty()) deleteLast(mLinks);
  if (mCursors.empty() && mLinks.empty()) deleteLast(mIndexStyles);
  while (*budget > 0 && mCursors.empty() && mLinks.empty() && mIndexStyles.empty() && !mTables.empty()) {
    LSRV_Table* table = mTables.back();
    if (table->get_TablePart()->DeleteFieldStubs(budget) || *budget == 0) break;
    mTables.pop_back();
    delete table;
    --*budget;
  }
  return !(mCursors.empty() && mLinks.empty() && mIndexStyles.empty() && mTables.empty());
}

void LSRV_Database::DeleteChildren() {
  // Links first: an object-pointer link's object is not in its table's field list.
  std::vector<LSRV_Remote_Cmd_Target*> links;
  links.swap(mLinks);
  for (LSRV_Remote_Cmd_Target* link : links) delete link;
  std::vector<LSRV_IndexStyle*> styles;
  styles.swap(mIndexStyles);
  for (LSRV_IndexStyle* style : styles) delete style;
  std::vector<LSRV_Table*> tables;
  tables.swap(mTables);
  for (LSRV_Table* table : tables) delete table;
}

std::string LSRV_Database::PrepareNewDatabase(const String& name, bool keepName, bool isProject) {
  LSRV_RequireKernelLock();
  if (!keepName) mName = name;
  // A client's name becomes a path only as a plain file name inside the catalog.
  if (!IsPlainName(mName)) throw drel::xConnectionError(drel::kErrWrongParameter, mName);
  LSRV_Server* server = get_Session()->get_Server();
  drel::smart_ptr<drel::I_Location> folder =
      isProject ? server->get_Catalogs().get_Projects() : server->get_Catalogs().get_Databases();
  drel::smart_ptr<drel::I_Location> location = folder->get_ChildLocation(mName);
  {
    RequireServerLock(*server);
    if (server->get_RegistrationState(NormalizeDatabaseName(mName)) != 0)
      throw drel::xConnectionError(drel::kErrRegistered, mName);
  }
  if (!mServed) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
  std::string mark;
  {
    // The new file is one of this object's own: never another database's log or journal,
    // nor a file that is there already. Refused before anything is written.
    const LSRV_ExtensionScope extension(isProject ? String(kProjectExtension) : drel::gDescriptionExt);
    drel::RequireNewDatabaseFile(location->get_Path());
    mark = drel::MarkNewDatabaseFile(location->get_Path(), NormalizeDatabaseName(mName));
  }
  mServed->SetLocation(location.get());
  mServed->AddRef();
  put_KernelObject(mServed);
  mOpen = true;
  mPrivileges = 0;
  return mark;
}

void LSRV_Database::MakeNewDatabase(const String& name, bool keepName, bool isProject,
                                    const std::function<void()>& make) {
  const std::string mark = PrepareNewDatabase(name, keepName, isProject);
  RegisterMadeDatabase(mark, isProject, make);
}

void LSRV_Database::RegisterMadeDatabase(const std::string& mark, bool isProject, const std::function<void()>& make) {
  LSRV_RequireKernelLock();
  LSRV_Server* server = get_Session()->get_Server();
  // Nothing of a new database that failed stays: its file goes with its mark, and it was
  // never registered (a kill leaves the mark, which the next start resolves the same way).
  const auto drop = [&] {
    const drel::smart_ptr<drel::I_Database> base = BaseDatabase();
    try {
      if (base && base->get_IsOpen()) base->Close();
    } catch (const drel::xException&) {
      // The error reported is the one that ended the new database; its file goes anyway.
    }
    drel::DropMarkedDatabaseFile(mark);
    mOpen = false;
  };
  try {
    make();
  } catch (...) {
    drop();
    throw;
  }
  const String name = NormalizeDatabaseName(mName);
  try {
    RequireServerLock(*server);
    server->AddDatabaseEntry(mServed, String(), true, isProject);
  } catch (...) {
    // A registration that was written stands with its whole file.
    bool registered = false;
    try {
      RequireServerLock(*server);
      registered = server->get_RegistrationState(name) != 0;
    } catch (const drel::xException&) {
      // Not known to be registered: the file goes.
    }
    if (registered) drel::UnmarkNewDatabaseFile(mark);
    else drop();
    throw;
  }
  drel::UnmarkNewDatabaseFile(mark);
}

// ---- own commands

void LSRV_Database::ReleaseCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // The last use of a database unregistered meanwhile closes it: its log is folded in with
  // the locks let go (drel::CloseWithLogFolded), as at a Close.
  const LSRV_UnlockedSyncs unlocked(get_Session());
  OpenOkReply(request, reply);
  delete this;
}

void LSRV_Database::GetLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' get_Location.", Text(mName).c_str());
  OpenOkReply(request, reply);
  reply->put_StringParam(mName);
}

void LSRV_Database::PutLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  String name;
  request->get_StringParam(name);
  if (name != mName) mPrivileges = 0;
  mName = name;
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' put_Location.", Text(mName).c_str());
  OpenOkReply(request, reply);
}

void LSRV_Database::Create(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  // A new database's keys are derived before anything is prepared, with the locks let go.
  const drel::smart_ptr<drel::I_Unknown> derived =
      mEncryptablePart ? LSRV_DeriveKeyAhead(get_Session(), String(), mEncryptablePart->get_DataKey(), true,
                                             mEncryptablePart->get_StructureKey())
                       : nullptr;
  // The new database's files reach the disk with the locks let go.
  const LSRV_UnlockedSyncs unlocked(get_Session());
  MakeNewDatabase(mName, true, false, [&] {
    // A data key the client gave this object makes the new database encrypted with it, and
    // a structure key given besides joins it.
    if (mEncryptablePart && mEncryptablePart->get_DataKey())
      if (drel::smart_ptr<drel::I_Encryptable> crypt = drel::QueryInterfaceCast<drel::I_Encryptable>(BaseDatabase())) {
        crypt->UseEncryptionKey(mEncryptablePart->get_DataKey());
        crypt->UseStructureEncryptionKey(mEncryptablePart->get_StructureKey());
      }
    LogCommand("Create");
    BaseDatabase()->Create();
    OpenOkReply(request, reply);
  });
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' has been successfully created.", Text(mName).c_str());
}

void LSRV_Database::RefuseMasterToUsers() const {
  // "master" is the server's own database: only administrators open it.
  if (NormalizeDatabaseName(mName) == String("master") && !get_Session()->IsAdministrator())
    throw drel::xConnectionError(drel::kErrAccessDenied, String("READ/WRITE DATABASE"));
}

void LSRV_Database::RequireOpenRight() {
  if (!HasPrivilege(drel::kPrivOpen)) throw drel::xConnectionError(drel::kErrAccessDenied, String("READ/WRITE DATABASE"));
}

void LSRV_Database::RefuseProjects() const {
  // A project's file is reached through its project object, with the project's rights.
  const String n = NormalizeDatabaseName(mName);
  if (get_Session()->get_Server()->get_Databases().IsRegisteredProject(n))
    throw drel::xInternalError(drel::kErrNotRegistered, n);
}

void LSRV_Database::OpenRegistered(const String& name) {
  LSRV_RequireKernelLock();
  // A name from a statement is looked up in the registry, never joined onto a folder.
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  if (name != mName) mPrivileges = 0;
  mName = name;
  RefuseMasterToUsers();
  RequireOpenRight();
  RefuseProjects();
  Reattach();
}

void LSRV_Database::Open(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  RefuseMasterToUsers();
  // The key the client gave this object is derived for the registered file first, with the
  // locks let go: the open (or the check against the database open already) then finds it.
  drel::smart_ptr<drel::I_Unknown> derived;
  if (mEncryptablePart && mEncryptablePart->get_DataKey()) {
    LSRV_RequireKernelLock();
    String path;
    try {
      path = get_Session()->get_Server()->get_DatabasePath(mName.toLower());
    } catch (const drel::xException&) {
      // Not registered: the open below says so.
    }
    if (!path.isEmpty())
      derived = LSRV_DeriveKeyAhead(get_Session(), path, mEncryptablePart->get_DataKey(), false,
                                    mEncryptablePart->get_StructureKey());
  }
  RefuseProjects();
  Reattach();
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' has been successfully opened.", Text(mName).c_str());
  OpenOkReply(request, reply);
}

void LSRV_Database::Close(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  // The last use of a database unregistered meanwhile closes it: its log is folded in with
  // the locks let go (drel::CloseWithLogFolded).
  const LSRV_UnlockedSyncs unlocked(get_Session());
  CloseDatabase();
  if (LogEnabled(LM_DEBUG))
    drel::wire::LogLine(LM_DEBUG, get_UID(), "Database '%s' has been successfully closed.", Text(mName).c_str());
  OpenOkReply(request, reply);
}

void LSRV_Database::LoadDump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_ObjectSession* session = get_Session();
  if (!drel::UseChunkedTransfer(session->get_ClientProtocolVersion())) {
    // Refused before the file the request carries is written.
    RequireLoadRights(request, true);
  } else {
    try {
      RequireLoadRights(request, false);
    } catch (const drel::xException& refused) {
      // The client sends its chunks after the request whatever the answer: they are
      // acknowledged and dropped, nothing of them is kept, and the refusal answers the last.
      const drel::xException error = refused;
      session->ReceiveFile(nullptr, [error](drel::I_PacketRcv*, drel::I_PacketSnd*) { throw error; });
      return;
    }
  }
  ReceiveFileArgument(session, request, reply,
                      [this](drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::I_Location* dumpFile) {
                        LoadDumpFrom(request, reply, drel::smart_ptr<drel::I_Location>(dumpFile));
                      });
}

void LSRV_Database::RequireLoadRights(drel::I_PacketRcv* request, bool fileFirst) {
  // The parameters after the file are read ahead and read again by the load: its rights
  // are checked before the client's file is taken, so that nobody without them makes the
  // server take a file (a load into an existing database inserts and deletes records).
  LSRV_Server* server = get_Session()->get_Server();
  if (!server->get_Settings().get_PrivilegesEnable() || mServesProject) return;
  request->SaveReadPosition();
  String name;
  bool asked = false;
  if (!fileFirst) {
    request->get_StringParam(name);
    asked = request->get_ByteParam() != 2;
    name = drel::ExtractNameFromFullPath(name);
  } else {
    try {
      const drel::luint64 size = request->get_ULLongParam();
      if (size <= request->get_BytesLeft()) {
        request->get_Data(nullptr, drel::luint32(size));
        request->get_StringParam(name);
        const drel::luint8 kind = request->get_ByteParam();
        name = drel::ExtractNameFromFullPath(name);
        if (kind != 2 && IsPlainName(name)) {
          RequireLoadable(name, kind);
          asked = true;
        }
      }
    } catch (const drel::xException&) {
      // The load refuses it itself, in its turn.
    }
  }
  request->RestoreReadPosition();
  if (!asked) return;
  const luint32 rights = LoginPrivileges(drel::kPrivilegeOnDatabase, name);
  for (const drel::PrivilegeRight& right : drel::kPrivilegeRights)
    if ((kLoadRights & right.mask) && !(rights & right.mask))
      throw drel::xConnectionError(drel::kErrAccessDenied, String(right.word));
}

void LSRV_Database::RequireLoadable(const String& name, drel::luint8 kind) {
  if (!mServed) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, name);
  if (kind == 2) return;
  // The load replaces the database this object holds open, and only while nobody else uses
  // it: never a file the name alone reaches, never the system database.
  const String wanted = NormalizeDatabaseName(name);
  if (!mOpen || mServed->get_DatabaseName() != wanted) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, name);
  if (wanted == String("master")) throw drel::xConnectionError(drel::kErrNotAllowed, name);
  if (get_SharedUseCount() > 1) throw drel::xConnectionError(drel::kErrOpenElsewhere, wanted);
}

void LSRV_Database::LoadDumpFrom(drel::I_PacketRcv* request, drel::I_PacketSnd* reply,
                                 const drel::smart_ptr<drel::I_Location>& dumpLocation) {
  LSRV_ObjectSession* session = get_Session();
  String name;
  request->get_StringParam(name);
  name = drel::ExtractNameFromFullPath(name);
  const drel::luint8 kind = request->get_ByteParam();
  std::unique_ptr<char[]> text(request->get_NewCharStr());
  if (!IsPlainName(name)) throw drel::xConnectionError(drel::kErrWrongParameter, name);
  LogCommand("LoadDump");
  RequireLoadable(name, kind);
  LSRV_Server* server = session->get_Server();
  const String wanted = NormalizeDatabaseName(name);
  const bool newDatabase = kind == 2;
  drel::smart_ptr<drel::I_Database> base = BaseDatabase();
  if (newDatabase) {
    // The loaded file reaches the disk with the locks let go: a new database's is nobody
    // else's (its mark is made exclusively).
    const LSRV_UnlockedSyncs unlocked(session);
    {
      LSRV_RequireKernelLock();
      RequireServerLock(*server);
      if (server->get_RegistrationState(wanted) != 0) throw drel::xConnectionError(drel::kErrRegistered, name);
    }
    // A new file of this object's own in the databases folder: never another database's log
    // or journal, nor any file that is there already.
    const drel::smart_ptr<drel::I_Location> target = server->get_Catalogs().get_Databases()->get_ChildLocation(name);
    drel::RequireNewDatabaseFile(target->get_Path());
    const std::string mark = drel::MarkNewDatabaseFile(target->get_Path(), wanted);
    base->put_Location(target);
    mName = name;
    mPrivileges = 0;
    RegisterMadeDatabase(mark, false, [&] { base->LoadDump(dumpLocation, target, kind, text.get()); });
    mServed->AddRef();
    put_KernelObject(mServed);
  } else {
    mName = name;
    mPrivileges = 0;
    {
      const FileReplacement replacing(session, *this);
      base->LoadDump(dumpLocation, base->get_Location(), kind, text.get());
    }
    // The loaded file's tables, fields and links are new kernel objects: the children
    // follow them by name, and are marked gone where the dump has none of theirs.
    FollowNewFile(ChildGone::kMarkedGone);
  }
  OpenOkReply(request, reply);
}

void LSRV_Database::Dump(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const drel::luint8 kind = request->get_ByteParam();
  const lint16 a = request->get_ShortParam();
  const bool b = request->get_BoolParam();
  const lint16 c = request->get_ShortParam();
  std::unique_ptr<char[]> text(request->get_NewCharStr());
  LogCommand("Dump");
  const drel::smart_ptr<drel::I_Location> location = NewTempLocation();
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  // The records are read from a copy of the database's pages and the file is written with
  // the locks let go: the other sessions are served meanwhile.
  std::unique_ptr<drel::DumpAside> aside = drel::SetDumpAside(BaseDatabase(), kind, a, b, c, text.get());
  if (aside)
    get_Session()->RunWithoutGlobalLocks([&] { aside->WriteFile(location->get_Path()); });
  else
    BaseDatabase()->Dump(location, kind, a, b, c, text.get());
  aside.reset();
  OpenOkReply(request, reply);
  LSRV_ObjectSession* session = get_Session();
  if (drel::UseChunkedTransfer(session->get_ClientProtocolVersion()))
    session->SendFile(location.get());
  else
    session->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, location.get()); });
}

void LSRV_Database::Flush(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LogCommand("Flush");
  FlushForSession(get_Session(), BaseDatabase());
  OpenOkReply(request, reply);
}

void LSRV_Database::Diagnose(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const drel::lint32 level = request->get_ShortParam();
  LogCommand("Diagnose");
  const bool result = BaseDatabase()->Diagnose(drel::smart_ptr<drel::I_Location>(), level);
  OpenOkReply(request, reply);
  reply->put_BoolParam(result);
}

void LSRV_Database::DiagnoseToFile(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const drel::lint32 level = request->get_ShortParam();
  const bool wantsFile = request->get_BoolParam();
  LogCommand("Diagnose");
  const drel::smart_ptr<drel::I_Location> location = wantsFile ? NewTempLocation() : nullptr;
  ScopeGuard guard = MakeScopeGuard(&ThrowOutFileAt, location);
  const bool result = BaseDatabase()->Diagnose(location, level);
  OpenOkReply(request, reply);
  reply->put_BoolParam(result);
  // The report, the request's own file, is read into the reply with the locks let go.
  if (location) get_Session()->RunWithoutGlobalLocks([&] { drel::PutFileData(reply, location.get()); });
}

void LSRV_Database::DropTable(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 id = request->get_ProxyPtrParam();
  LSRV_Remote_Cmd_Target* object = get_Session()->Find(id);
  if (!object) throw drel::xConnectionError(drel::kErrUnknownObject, Hex(id));
  // Only a table object of this database: anything else is refused before the kernel.
  LSRV_Table* table = dynamic_cast<LSRV_Table*>(object);
  if (!table || std::find(mTables.begin(), mTables.end(), table) == mTables.end())
    throw drel::xConnectionError(drel::kErrUnknownObject, Hex(id));
  drel::smart_ptr<drel::I_Table> kernelTable = table->get_Table();
  LogCommand("DropTable");
  BaseDatabase()->DropTable(kernelTable);
  // The kernel dropped it: the object goes only now, so a refused drop leaves it usable.
  RemoveTable(table);
  delete table;
  OpenOkReply(request, reply);
}

void LSRV_Database::CloneInto(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 id = request->get_ProxyPtrParam();
  LSRV_Remote_Cmd_Target* object = get_Session()->Find(id);
  if (!object) throw drel::xConnectionError(drel::kErrUnknownObject, Hex(id));
  // A database object hands over the base database it serves; any other object its kernel
  // object's interface 401, which none has: the kernel then receives no database.
  LSRV_Database* target = dynamic_cast<LSRV_Database*>(object);
  const drel::smart_ptr<drel::I_Database> kernelTarget =
      target ? target->BaseDatabase() : drel::QueryInterfaceCast<drel::I_Database>(object->get_KernelObject());
  const bool withData = request->get_BoolParam();
  if (target && kernelTarget != BaseDatabase()) {
    // The target's records are replaced: its rights are a load's (this database's READ is
    // its row's).
    RequireRights(target, kLoadRights);
    // Replaced under another user's objects, the database would change under their feet.
    if (!target->get_IsOpen()) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, target->get_Name());
    if (target->get_SharedUseCount() > 1)
      throw drel::xConnectionError(drel::kErrOpenElsewhere, target->KernelObject()->get_DatabaseName());
  }
  LogCommand("CloneDB");
  {
    // The copy reaches the disk with the locks let go, the target marked so that nobody else
    // opens it meanwhile.
    std::optional<FileReplacement> replacing;
    if (target && kernelTarget != BaseDatabase()) replacing.emplace(get_Session(), *target);
    BaseDatabase()->CloneDB(kernelTarget, withData);
  }
  if (target) target->FollowNewFile(ChildGone::kMarkedGone);
  OpenOkReply(request, reply);
}

void LSRV_Database::ThrowOut(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_ObjectSession* session = get_Session();
  // Dropping a registered database's files is an administrator's act, and never the
  // server's own database.
  if (!session->IsAdministrator()) throw drel::xConnectionError(drel::kErrAccessDenied, String("THROW OUT DATABASE"));
  if (!mServed || mServed->get_DatabaseName() == String("master"))
    throw drel::xConnectionError(drel::kErrNotAllowed, mName);
  // Another holder would keep the files: refused before anything changes. This object's
  // own use is given back first, so that the database closes and its files go.
  if (get_SharedUseCount() > (mOpen ? 1u : 0u))
    throw drel::xConnectionError(drel::kErrOpenElsewhere, mServed->get_DatabaseName());
  if (mOpen) CloseDatabase();
  const String name = KernelName();
  drel::smart_ptr<LSRV_Database_wrap> keep(mServed);
  Unregister();
  LSRV_Server* server = session->get_Server();
  LSRV_RequireHeld(server->get_ServerLock(), "a database is thrown out without the server lock");
  LSRV_RequireKernelLock();
  bool dropped = false;
  try {
    dropped = server->RemoveDatabaseEntry(mServed, true);
  } catch (...) {
    Register();
    throw;
  }
  // The child objects belonged to the dropped database.
  DeleteChildren();
  if (dropped && LogEnabled(LM_NOTICE))
    drel::wire::LogLine(LM_NOTICE, get_UID(), "I_Database '%s' ThrowOut.", Text(name).c_str());
  mThrownOut = true;
  OpenOkReply(request, reply);
}

// ---- SQL

const LSRV_SqlStatementRunner::Line LSRV_Database::kStatementLines[] = {
    {"I_SqlDatabase '%s' SqlSelect '%s'.", true},
    {"I_SqlDatabase '%s' SqlExecute '%s' .", false},
    {"I_SqlDatabase '%s' SqlQuery '%s'.", true},
    {"I_SqlDatabase '%s' SqlQueryEx '%s' .", false},
    {"I_SqlDatabase '%s' SqlExecute '%s' .", false},
};

template <LSRV_SqlStatementRunner::Kind K>
void LSRV_Database::Statement(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  RunStatement(K, kStatementLines[int(K)], get_Session(), request, reply);
}

LSRV_SqlStatementRunner::Target LSRV_Database::StatementTarget(Kind) {
  // The statements that may run on a new server-side SQL database need its kernel database.
  Target target;
  target.sql = SqlDatabase();
  if (!target.sql) throw drel::xConnectionError(drel::kErrDatabaseNotOpen, mName);
  target.holder = mServed;
  target.database = this;
  return target;
}

String LSRV_Database::StatementLogName() const { return KernelName(); }

void LSRV_Database::WriteCursor(const drel::smart_ptr<drel::lsql::I_Cursor>& cursor, lint16 location,
                                drel::I_PacketSnd* reply) {
  if (!cursor || location == 1) {
    ::WriteCursor(cursor, reply);
    return;
  }
  reply->put_BoolParam(true);
  luint32 id = get_Session()->get_StubRegistry()->Find(cursor.get());
  if (id == 0) {
    LSRV_Cursor* object = get_Session()->get_ProxyFactory().CreateCursor(get_Session(), this, cursor);
    AddCursor(object);
    id = object->get_ProxyID();
  }
  reply->put_ProxyPtrParam(id);
}

void LSRV_Database::WriteQueryResult(const drel::smart_ptr<drel::lsql::QueryResult>& result, lint16 location,
                                     drel::I_PacketSnd* reply) {
  ::WriteQueryResult(
      result, reply,
      [this, location, reply](const drel::smart_ptr<drel::lsql::I_Cursor>& cursor) { WriteCursor(cursor, location, reply); },
      [this, reply] {
        // The format the kernel database gave this object since the last result.
        drel::smart_ptr<drel::I_Database> base = BaseDatabase();
        const bool changed = mFormatChanged && base;
        reply->put_BoolParam(changed);
        if (!changed) return;
        mFormatChanged = false;
        drel::PutDTFormat(reply, base->get_DTFormat());
      });
}
