// LSRV_LReport: the remote object of one report, made only by its project object
// (LSRV_LProject), which lists it with the one reference that keeps it alive; it ends with
// its release command (0xC) or with its project.
//
// Parts asked in order: release itself, then LSRV_LReport_imp (the page count and the
// three renderings, then the generated report stub: paper, margins, preview, logs), then
// "Wrong request". A rendering replies the u64 size and then, as one raw-data parameter of
// exactly that size, the bytes the report library rendered in memory: always for
// PrintToBuffer, only when the size is not 0 for PreviewPage and PrintToDisk. Nothing is
// written on the server's disk. A rendering too large for one reply packet is refused
// (xFeatureError 0x91501) before the reply is opened; the library's buffer is given back
// on every path.
//
// Every operation requires the kernel lock (the handlers assert it) and runs in its session's
// requests' locked parts or in its clean-up. A rendering, whose part runs on the session's
// own thread, lets the server and kernel locks go while
// the library draws (the session's RunWithoutGlobalLocks): the report holds its own copy of
// its rows and settings, and only this session reaches it, under its session lock.
#pragma once
#include "LReport/LReport.h"
#include "ProxyObjects/Common/LSRV_OwnCommands.h"
#include "ProxyObjects/Common/LSRV_Remote_Cmd_Target.h"
#include "ProxyObjects/Generated/LSQL_LSRV_Gen_LReport.h"

class LSRV_ObjectSession;
class LSRV_LProject;

class LSRV_LReport_imp : public drel::lsql::LSRV_Gen_LReport {
 public:
  // The stub serves report (one reference); owner is the project that made it (not
  // counted: the project outlives its reports); session renders it without the global locks.
  LSRV_LReport_imp(LSRV_StubContext* connection, LSRV_ObjectSession* session,
                   const drel::smart_ptr<drel::lsql::I_LReport>& report, LSRV_LProject* owner);

  // get_PageCount, PreviewPage, PrintToBuffer, PrintToDisk, then the stub.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;

  // The largest rendering one reply carries.
  static const drel::luint64 kMaxRenderedReply;
  // Whether code draws the report's pages (with the locks let go).
  static bool IsRenderCommand(drel::luint32 code);

 protected:
  LSRV_LProject* mOwner;
  LSRV_ObjectSession* mSession;

 private:
  typedef LSRV_OwnCommand<LSRV_LReport_imp> OwnCommand;
  static const OwnCommand kOwnCommands[];

  void GetPageCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void PreviewPage(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void PrintToBuffer(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  void PrintToDisk(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  // Renders with the server and kernel locks let go, then replies under them again;
  // emptyData: the data parameter also for size 0.
  void Render(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::lint32 format, drel::luint32 first,
              drel::luint32 second, bool emptyData);
  void LogCall(const char* method) const;
};

class LSRV_LReport : public LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_LReport>, public LSRV_LReport_imp {
 public:
  // Requires the kernel lock.
  LSRV_LReport(LSRV_ObjectSession* session, const drel::smart_ptr<drel::lsql::I_LReport>& report,
               LSRV_LProject* owner);
  // Releases the kernel report, then leaves the live-proxy set. Requires the kernel lock.
  ~LSRV_LReport() override;

  // Release (0xC: the project lets it go, which destroys it), then the part.
  bool ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) override;
};
