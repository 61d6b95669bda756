// LSRV_LProject: the report-project remote object that session command 17 makes, one
// client's handle on one report project of the report library (LReport/LReport.h).
//
// put_Location names the project (after the "ACCESS PROJECT" check) and makes a new kernel
// project; Create makes the project's file in the projects folder and registers it; Open
// re-opens a registered project; the open-only commands list and make its reports, each
// an LSRV_LReport that this object owns. The project keeps its file through a database
// remote object of its own (never one the client made), which it destroys at its end. That
// object is the session's current database, reached by its id like any other: a load or a
// clone into it and the changes of its encryption write the project's file anew (the
// project's extension kept) and the open project reads its documents from the new file.
//
// Parts asked in order: the object's own codes (release, put_Location), then
// LSRV_LProject_imp (its own codes, then the generated project stub), then "Wrong request".
// A code that would reach the stub before a put_Location has made a kernel project, and
// Close, Create and Open without one, are refused with xOSFileError 0x59505 (the location).
//
// The session's project list holds the one reference that keeps the object alive; the
// object lives in the session's live-proxy set meanwhile. Every operation requires the
// kernel lock and runs in its session's requests' locked parts, with the server lock held
// too (the privilege lookup needs it), or in the session's clean-up.
#pragma once
#include <vector>

#include "LReport/LReport.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_LProject.h"

class LSRV_Database;
class LSRV_LReport;

// The hand-written part over the generated project stub: the project's location, its
// database object, its privilege cache, its reports and its open flag.
class LSRV_LProject_imp : public drel::lsql::LSRV_Gen_LProject {
 public:
  // The stub is built over no kernel project and no owner database; connection is the
  // remote object that carries this part.
  LSRV_LProject_imp(LSRV_StubContext* connection, LSRV_ObjectSession* session);
  ~LSRV_LProject_imp() override;

  // The part's own codes (open-only ones refused with 0x59505 while the project is not
  // open), then the stub (refused with 0x59505 while there is no kernel project). False
  // when neither takes the code.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  // A report object of this project for report, listed here with one reference.
  virtual LSRV_LReport* CreateReportProxy(const drel::smart_ptr<drel::lsql::I_LReport>& report) = 0;

  // The location without its database extension, lower-cased ("" before put_Location).
  const drel::String& get_Name();
  bool IsOpen() const { return mOpen; }
  bool HasKernelProject() const { return bool(mKernel); }
  // Whether the session's user holds one of the bits of mask of "ACCESS PROJECT" on the
  // location (everything with PrivilegesEnable off). Reads the system database while no
  // mask is cached for the location.
  bool HasPrivilege(drel::luint32 mask);

 protected:
  // put_Location (the remote object calls it, then serves the new kernel project).
  void PutLocation(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // The database object while it lives (the client may have released it by its id).
  LSRV_Database* Database() const;
  // The database object's destruction, when it still lives.
  void DestroyDatabase();

  LSRV_ObjectSession* mSession;
  LSRV_Database* mDatabase = nullptr;
  drel::luint32 mDatabaseId = 0;
  drel::String mLocation;
  drel::String mName;
  drel::luint32 mPrivileges = 0;
  std::vector<LSRV_LReport*> mReports;
  bool mOpen = false;

 private:
  enum class ReportForm { kIndexStatement, kNameStatement, kIndexTexts, kNameTexts, kNameCursor };
  // kOpenProject: refused (0x59505) before a project is open.
  enum Check { kNone, kOpenProject };
  typedef LSRV_OwnCommand<LSRV_LProject_imp, Check> OwnCommand;
  static const OwnCommand kOwnCommands[];

  void GetReportCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetReportName(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  template <ReportForm form>
  void MakeReport(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void GetIsOpen(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void CloseProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void CreateProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void OpenProject(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);

  // The notice line "I_LProject ' ' <method>." when notice is logged.
  void LogCall(const char* method) const;
  // The database object, else 0x59505 with the location.
  LSRV_Database* RequireDatabase() const;
  // The kernel SQL database of a database parameter (0: none; not a database object: none;
  // a database object that is not open: 0x82517), resolved in the live-proxy set.
  drel::smart_ptr<drel::lsql::I_SqlDatabase> ReportDatabase(drel::luint32 proxyId) const;
  // The kernel cursor of a cursor parameter (0 or another kind of object: none).
  drel::smart_ptr<drel::lsql::I_Cursor> ReportCursor(drel::luint32 proxyId) const;
  // The kernel project's binding interface; 0x59505 with the location when it has none.
  drel::smart_ptr<drel::lsql::I_LProjectStorage> Storage() const;
  // Binds the kernel project to the SQL database of the database object's holder.
  void BindKernelProject(LSRV_Database* database);
  // After a command wrote the project's file anew through its database object (a load or a
  // clone into it, a change of its encryption): an open project reads its documents from
  // the new file; one whose new file holds no project is closed. Requires the kernel lock.
  void FollowNewFile();
};

class LSRV_LProject : public LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_LProject>, public LSRV_LProject_imp {
 public:
  // No kernel project, empty location, no reports, closed. Requires the kernel lock.
  explicit LSRV_LProject(LSRV_ObjectSession* session);
  // Releases its reports (first to last), destroys its database object, releases the
  // kernel project; then leaves the live-proxy set. Requires the kernel lock.
  ~LSRV_LProject() override;

  // Enters the session's project list (which holds one reference) and readies the report
  // library. Raises the library's error (0xA000 when it is not loaded).
  void Init();

  // Release (0xC) and put_Location itself, then the part, then "Wrong request".
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
  LSRV_LReport* CreateReportProxy(const drel::smart_ptr<drel::lsql::I_LReport>& report) override;
  // Takes report out of the list and releases it (which destroys it); nothing when absent.
  void RemoveReport(LSRV_LReport* report);
};
