#include "ProxyObjects/Report/LSRV_LProject.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cstdio>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LNETW_ValueCodecs.h"
#include "LShared/Exceptions.h"
#include "LShared/Location.h"
#include "lkernel/Privileges.h"
#include "ProxyObjects/Common/LSRV_ProxyFactory.h"
#include "ProxyObjects/Common/LSRV_UnlockedSyncs.h"
#include "Utilities/ScopeGuard.h"
#include "ProxyObjects/Cursor/LSRV_Cursor.h"
#include "ProxyObjects/Database/LSRV_Database.h"
#include "ProxyObjects/Report/LSRV_LReport.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "Server/LSRV_Locks.h"
#include "ServerObjects/LSRV_Server.h"

using drel::lint16;
using drel::luint32;
using drel::smart_ptr;
using drel::String;

namespace {

const luint32 kRelease = 0xC;
const luint32 kPutLocation = 0x308A1248;
const lint16 kProjectMode = 1;

}  // namespace

const LSRV_LProject_imp::OwnCommand LSRV_LProject_imp::kOwnCommands[] = {
    {0x35FF9A37, &LSRV_LProject_imp::GetReportCount, kOpenProject},
    {0x154ECC9E, &LSRV_LProject_imp::GetReportName, kOpenProject},
    {0xB9C16521, &LSRV_LProject_imp::MakeReport<ReportForm::kIndexStatement>, kOpenProject},
    {0xF31DD9EB, &LSRV_LProject_imp::MakeReport<ReportForm::kNameStatement>, kOpenProject},
    {0x2DEB5096, &LSRV_LProject_imp::MakeReport<ReportForm::kIndexTexts>, kOpenProject},
    {0x248BE73C, &LSRV_LProject_imp::MakeReport<ReportForm::kNameTexts>, kOpenProject},
    {0x6F7369F1, &LSRV_LProject_imp::MakeReport<ReportForm::kNameCursor>, kOpenProject},
    {0x734A59D7, &LSRV_LProject_imp::GetIsOpen},
    {0x5FC78B48, &LSRV_LProject_imp::CloseProject},
    {0xA218B09D, &LSRV_LProject_imp::CreateProject},
    {0xC79B9439, &LSRV_LProject_imp::OpenProject},
};

LSRV_LProject_imp::LSRV_LProject_imp(LSRV_StubContext* connection, LSRV_ObjectSession* session)
    : drel::lsql::LSRV_Gen_LProject(connection, nullptr, nullptr), mSession(session) {}

LSRV_LProject_imp::~LSRV_LProject_imp() = default;

bool LSRV_LProject_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  const luint32 code = request->get_MethodCode();
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, code)) {
    if (row->check == kOpenProject && !mOpen) throw drel::xOSFileError(drel::kErrFileNotOpened, mLocation);
    Dispatch(code, [&] { (this->*row->run)(request, reply); });
    return true;
  }
  // The stub's commands act on the kernel project: none before put_Location made one.
  if (!mKernel) throw drel::xOSFileError(drel::kErrFileNotOpened, mLocation);
  // A change of the documents flushes the project's file, its sync made without the locks.
  const LSRV_RowUnlockedSyncs unlocked(mSession, code);
  return drel::lsql::LSRV_Gen_LProject::ExecuteCommand(request, reply);
}

void LSRV_LProject_imp::LogCall(const char* method) const {
  drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), "I_LProject '%s' %s.", " ", method);
}

const String& LSRV_LProject_imp::get_Name() {
  if (mName.isEmpty() && !mLocation.isEmpty()) mName = NormalizeDatabaseName(mLocation);
  return mName;
}

bool LSRV_LProject_imp::HasPrivilege(luint32 mask) {
  if (mPrivileges == 0) {
    LSRV_Server* server = mSession->get_Server();
    LSRV_RequireHeld(server->get_ServerLock(), "a project's privileges are looked up without the server lock");
    LSRV_RequireKernelLock();
    mPrivileges = server->get_Settings().get_PrivilegesEnable()
                      ? server->GetPrivilegeFlags(drel::kPrivilegeOnProject, mSession->get_Login().toLower(), mLocation.toLower())
                      : 0xFFFFFFFF;
  }
  return (mPrivileges & mask) != 0;
}

LSRV_Database* LSRV_LProject_imp::Database() const {
  if (!mDatabase || mSession->Find(mDatabaseId) != static_cast<LSRV_Remote_Cmd_Target*>(mDatabase)) return nullptr;
  return mDatabase;
}

LSRV_Database* LSRV_LProject_imp::RequireDatabase() const {
  LSRV_Database* database = Database();
  if (!database || !mKernel) throw drel::xOSFileError(drel::kErrFileNotOpened, mLocation);
  return database;
}

void LSRV_LProject_imp::DestroyDatabase() {
  delete Database();
  mDatabase = nullptr;
  mDatabaseId = 0;
}

void LSRV_LProject_imp::PutLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  String location;
  request->get_StringParam(location);
  LogCall("put_Location");
  // The cached rights belong to the location they were read for.
  if (location != mLocation) {
    mPrivileges = 0;
    mName = String();
  }
  mLocation = location;
  if (!HasPrivilege(drel::kPrivAccessProject)) throw drel::xConnectionError(drel::kErrAccessDenied, String("ACCESS PROJECT"));

  // A database object of the project's own, over a new server-side SQL database: never one
  // the client holds, so that neither can end the other's. An earlier one stays with the
  // session until its end, no longer followed by this project.
  if (LSRV_Database* earlier = Database()) earlier->put_ServesProject(nullptr);
  LSRV_Database* database = mSession->get_ProxyFactory().CreateDatabase(mSession);
  // The kernel checks every record read and change in the project's file against this
  // object's rights: they are the project's. A command that writes the file anew through
  // it (a load, a clone into it, a change of its encryption) has the project read the new one.
  database->put_ServesProject([this] { FollowNewFile(); });
  smart_ptr<LSRV_Database_wrap> holder(new LSRV_Database_wrap());
  holder->EnsureSqlDatabase();
  holder->AddRef();  // the object's reference, given back when it is re-attached or ends
  database->put_KernelObject(holder.get());
  mSession->AddDatabase(database);
  mDatabase = database;
  mDatabaseId = database->get_ProxyID();

  // The project's file extension holds while the library makes the project; the defaults
  // come back however that ends.
  drel::SetExtensions(String(kProjectExtension), String(), String(), String());
  ScopeGuard extensions = MakeScopeGuard([](int) { drel::SetDefaultExtentions(); }, 0);
  database->put_LocationName(mLocation);
  put_KernelObject(drel::lsql::CreateLProject());
  drel::InitOkReply(request, reply);
}

smart_ptr<drel::lsql::I_LProjectStorage> LSRV_LProject_imp::Storage() const {
  smart_ptr<drel::lsql::I_LProjectStorage> storage = drel::QueryInterfaceCast<drel::lsql::I_LProjectStorage>(mKernel);
  if (!storage) throw drel::xOSFileError(drel::kErrFileNotOpened, mLocation);
  return storage;
}

void LSRV_LProject_imp::BindKernelProject(LSRV_Database* database) {
  LSRV_Database_wrap* holder = database->KernelObject();
  Storage()->put_SqlDatabase(holder ? holder->get_SqlDatabase() : nullptr);
}

void LSRV_LProject_imp::FollowNewFile() {
  LSRV_RequireKernelLock();
  if (!mOpen || !mKernel) return;
  try {
    mKernel->Open();
  } catch (const drel::xException&) {
    // The new file holds no project: the project is closed, as after a failed Open.
    mOpen = false;
  }
}

void LSRV_LProject_imp::GetReportCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("get_ReportCount");
  const luint32 count = mKernel->get_ReportCount();
  drel::InitOkReply(request, reply);
  reply->put_ULongParam(count);
}

void LSRV_LProject_imp::GetReportName(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 index = request->get_ULongParam();
  LogCall("ReportName");
  const String name = mKernel->ReportName(index);
  drel::InitOkReply(request, reply);
  reply->put_StringParam(name);
}

smart_ptr<drel::lsql::I_SqlDatabase> LSRV_LProject_imp::ReportDatabase(luint32 proxyId) const {
  if (proxyId == 0) return nullptr;
  LSRV_Database* database = dynamic_cast<LSRV_Database*>(mSession->FindOrThrow(proxyId));
  if (!database) return nullptr;
  // A report reads what the client could read: a database the object has open.
  if (!database->get_IsOpen() || !database->KernelObject())
    throw drel::xConnectionError(drel::kErrDatabaseNotOpen, database->get_Name());
  return database->KernelObject()->get_SqlDatabase();
}

smart_ptr<drel::lsql::I_Cursor> LSRV_LProject_imp::ReportCursor(luint32 proxyId) const {
  if (proxyId == 0) return nullptr;
  LSRV_Cursor* cursor = dynamic_cast<LSRV_Cursor*>(mSession->FindOrThrow(proxyId));
  return cursor ? drel::QueryInterfaceCast<drel::lsql::I_Cursor>(cursor->get_KernelObject()) : nullptr;
}

template <LSRV_LProject_imp::ReportForm form>
void LSRV_LProject_imp::MakeReport(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const bool byIndex = form == ReportForm::kIndexStatement || form == ReportForm::kIndexTexts;
  luint32 index = 0;
  String name, statement, dataSource;
  smart_ptr<drel::lsql::I_SqlDatabase> database;
  smart_ptr<drel::lsql::I_Cursor> cursor;
  lint16 cursorLocation = 0, lockType = 0, direction = 0;
  smart_ptr<drel::ArrayOfValues> values;
  if (byIndex)
    index = request->get_ULongParam();
  else
    request->get_StringParam(name);
  if (form == ReportForm::kIndexStatement || form == ReportForm::kNameStatement) {
    database = ReportDatabase(request->get_ProxyPtrParam());
    request->get_StringParam(statement);
    cursorLocation = request->get_ShortParam();
    lockType = request->get_ShortParam();
    direction = request->get_ShortParam();
    drel::GetArrayOfValues(request, values, nullptr);
  } else if (form == ReportForm::kNameCursor) {
    cursor = ReportCursor(request->get_ProxyPtrParam());
  } else {
    request->get_StringParam(dataSource);
    request->get_StringParam(statement);
    drel::GetArrayOfValues(request, values, nullptr);  // read to keep the request whole; not passed
  }
  LogCall("MakeNewReport");
  smart_ptr<drel::lsql::I_LReport> report;
  switch (form) {
    case ReportForm::kIndexStatement:
      report = mKernel->MakeNewReport(index, database, statement, cursorLocation, lockType, direction, values);
      break;
    case ReportForm::kNameStatement:
      report = mKernel->MakeNewReport(name, database, statement, cursorLocation, lockType, direction, values);
      break;
    case ReportForm::kIndexTexts:
      report = mKernel->MakeNewReport(index, dataSource, statement);
      break;
    case ReportForm::kNameTexts:
      report = mKernel->MakeNewReport(name, dataSource, statement);
      break;
    case ReportForm::kNameCursor:
      report = mKernel->MakeNewReport(name, cursor);
      break;
  }
  const luint32 id = report ? static_cast<LSRV_Remote_Cmd_Target*>(CreateReportProxy(report))->get_ProxyID() : 0;
  drel::InitOkReply(request, reply);
  reply->put_ProxyPtrParam(id);
}

void LSRV_LProject_imp::GetIsOpen(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("get_IsOpen");
  drel::InitOkReply(request, reply);
  reply->put_BoolParam(mOpen);
}

void LSRV_LProject_imp::CloseProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("Close");
  LSRV_Database* database = RequireDatabase();
  // Only a use the object holds is given back: a second Close gives nothing back twice.
  if (database->get_IsOpen()) database->CloseDatabase();
  mKernel->Close();
  mOpen = false;
  drel::InitOkReply(request, reply);
}

void LSRV_LProject_imp::CreateProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("Create");
  LSRV_Database* database = RequireDatabase();
  // A new file in the projects folder, registered as a project (0x82510 when the name is
  // registered already; 0x82520 unless it is a plain file name). Its files reach the disk
  // with the locks let go.
  const LSRV_UnlockedSyncs unlocked(mSession);
  database->MakeNewDatabase(mLocation, false, true, [&] {
    smart_ptr<drel::I_Database> base = database->KernelObject()->get_BaseDatabase();
    base->put_Mode(kProjectMode);
    {
      // The file gets the extension the library keeps for the project, not the kernel's.
      LSRV_ExtensionScope extension(Storage()->get_FileExtension());
      base->Create();
    }
    BindKernelProject(database);
    mKernel->Create();
  });
  drel::InitOkReply(request, reply);
}

void LSRV_LProject_imp::OpenProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("Open");
  LSRV_Database* database = RequireDatabase();
  // Only a registered project opens here: never the system database and never an
  // ordinary database, whatever the name.
  const String name = NormalizeDatabaseName(mLocation);
  if (!IsPlainName(mLocation) || name == String("master") ||
      !mSession->get_Server()->get_Databases().IsRegisteredProject(name))
    throw drel::xConnectionError(drel::kErrNotRegistered, mLocation);
  {
    // The file was created with the project's extension (Create); it opens under it.
    LSRV_ExtensionScope extension(Storage()->get_FileExtension());
    database->Reattach();
  }
  try {
    BindKernelProject(database);
    mKernel->Open();
  } catch (...) {
    // A file that holds no project stays closed.
    database->CloseDatabase();
    throw;
  }
  mOpen = true;
  drel::InitOkReply(request, reply);
}

// ---- the remote object

LSRV_LProject::LSRV_LProject(LSRV_ObjectSession* session)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_LProject>(session), LSRV_LProject_imp(this, session) {}

LSRV_LProject::~LSRV_LProject() {
  LSRV_RequireKernelLock();
  while (!mReports.empty()) RemoveReport(mReports.front());
  DestroyDatabase();
  mKernel.reset();
}

void LSRV_LProject::Init() {
  LSRV_RequireKernelLock();
  get_Session()->AddProject(this);
  drel::lsql::LReport_Init(nullptr, nullptr, nullptr);
}

bool LSRV_LProject::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 code = request->get_MethodCode();
  if (code == kRelease) {
    // The session's release destroys this object: only the request and the reply are
    // touched after it.
    get_Session()->RemoveProject(this);
    OpenOkReply(request, reply);
    return true;
  }
  if (code == kPutLocation) {
    PutLocation(request, reply);
    LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_LProject>::put_KernelObject(mKernel.get());
    return true;
  }
  if (LSRV_LProject_imp::ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}

LSRV_LReport* LSRV_LProject::CreateReportProxy(const smart_ptr<drel::lsql::I_LReport>& report) {
  LSRV_RequireKernelLock();
  LSRV_LReport* object = new LSRV_LReport(get_Session(), report, this);
  static_cast<LSRV_Remote_Cmd_Target*>(object)->AddRef();
  mReports.push_back(object);
  return object;
}

void LSRV_LProject::RemoveReport(LSRV_LReport* report) {
  LSRV_RequireKernelLock();
  auto it = std::find(mReports.begin(), mReports.end(), report);
  if (it == mReports.end()) return;
  mReports.erase(it);
  static_cast<LSRV_Remote_Cmd_Target*>(report)->Release();
}
