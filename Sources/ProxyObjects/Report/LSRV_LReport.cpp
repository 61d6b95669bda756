#include "ProxyObjects/Report/LSRV_LReport.h"

#include <ace/Log_Msg.h>

#include "LNETW_Packet.h"
#include "LNETW_Trace.h"
#include "LShared/Exceptions.h"
#include "Utilities/ScopeGuard.h"
#include "ProxyObjects/Report/LSRV_LProject.h"
#include "ProxyObjects/Common/LSRV_ObjectSession.h"
#include "Server/LSRV_Locks.h"

using drel::luint32;

namespace {

const luint32 kRelease = 0xC;

}  // namespace

const LSRV_LReport_imp::OwnCommand LSRV_LReport_imp::kOwnCommands[] = {
    {0x8206666B, &LSRV_LReport_imp::GetPageCount},
    {0xD1BC7A0F, &LSRV_LReport_imp::PreviewPage},
    {0x1D8C050A, &LSRV_LReport_imp::PrintToBuffer},
    {0x1F3FC022, &LSRV_LReport_imp::PrintToDisk},
};

bool LSRV_LReport_imp::IsRenderCommand(luint32 code) {
  const OwnCommand* row = FindOwnCommand(kOwnCommands, code);
  return row && row->run != &LSRV_LReport_imp::GetPageCount;
}

// The reply's header, the u64 size and some room besides the rendered bytes.
const drel::luint64 LSRV_LReport_imp::kMaxRenderedReply = drel::kMaxPacketSize - 1024;

LSRV_LReport_imp::LSRV_LReport_imp(LSRV_StubContext* connection, LSRV_ObjectSession* session,
                                   const drel::smart_ptr<drel::lsql::I_LReport>& report, LSRV_LProject* owner)
    : drel::lsql::LSRV_Gen_LReport(connection, nullptr, nullptr), mOwner(owner), mSession(session) {
  put_KernelObject(report);
}

bool LSRV_LReport_imp::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (const OwnCommand* row = FindOwnCommand(kOwnCommands, request->get_MethodCode())) {
    (this->*row->run)(request, reply);
    return true;
  }
  return drel::lsql::LSRV_Gen_LReport::ExecuteCommand(request, reply);
}

void LSRV_LReport_imp::LogCall(const char* method) const {
  drel::wire::LogLine(LM_NOTICE, mConnection->get_UID(), "I_LReport '%s' %s.", " ", method);
}

void LSRV_LReport_imp::GetPageCount(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  LogCall("get_PageCount");
  const drel::lint32 pages = mKernel->get_PageCount();
  reply->Init(0, drel::kReplyOK, request->get_Version());
  reply->put_LongParam(pages);
}

void LSRV_LReport_imp::PreviewPage(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const luint32 page = request->get_ULongParam();
  LogCall("PreviewPage");
  Render(request, reply, drel::lsql::kFormatPngPreview, page, 0, false);
}

void LSRV_LReport_imp::PrintToBuffer(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const drel::lint32 format = request->get_ShortParam();
  const luint32 first = request->get_ULongParam();
  const luint32 second = request->get_ULongParam();
  LogCall("PrintToBuffer");
  Render(request, reply, format, first, second, true);
}

void LSRV_LReport_imp::PrintToDisk(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  LSRV_RequireKernelLock();
  const drel::lint32 format = request->get_ShortParam();
  const luint32 first = request->get_ULongParam();
  const luint32 second = request->get_ULongParam();
  LogCall("PrintToDisk");
  // The client stores the bytes itself: nothing is written on the server's disk.
  Render(request, reply, format, first, second, false);
}

void LSRV_LReport_imp::Render(drel::I_PacketRcv* request, drel::I_PacketSnd* reply, drel::lint32 format, luint32 first,
                              luint32 second, bool emptyData) {
  drel::luint8* buffer = nullptr;
  drel::luint64 size = 0;
  // The library's buffer goes back to it however the reply ends; the report it came from
  // is held for as long.
  drel::smart_ptr<drel::lsql::I_LReport> library = mKernel;
  // The rendering reads only what the report copied when it was made (its rows, layout and
  // preview settings) and writes its log: no kernel object, so other sessions go on
  // meanwhile. The library serialises its renders itself.
  mSession->RunWithoutGlobalLocks([&] { library->PrintToBuffer(format, first, second, &buffer, &size); });
  ScopeGuard release = MakeScopeGuard([library](drel::luint8* bytes) { library->FreeBuffer(bytes); }, buffer);
  if (size > kMaxRenderedReply) throw drel::xFeatureError(drel::kErrReportSetting, drel::String("rendered size"));
  reply->Init(0, drel::kReplyOK, request->get_Version());
  reply->put_ULLongParam(size);
  static const drel::luint8 kNothing = 0;
  if (size != 0 || emptyData) reply->put_Data(buffer ? buffer : &kNothing, luint32(size));
}

// ---- the remote object

LSRV_LReport::LSRV_LReport(LSRV_ObjectSession* session, const drel::smart_ptr<drel::lsql::I_LReport>& report,
                           LSRV_LProject* owner)
    : LSRV_Remote_Cmd_Target_Ex<drel::lsql::I_LReport>(session), LSRV_LReport_imp(this, session, report, owner) {}

LSRV_LReport::~LSRV_LReport() {
  LSRV_RequireKernelLock();
  mKernel.reset();
}

bool LSRV_LReport::ExecuteCommand(drel::I_PacketRcv* request, drel::I_PacketSnd* reply) {
  if (request->get_MethodCode() == kRelease) {
    // The project's release destroys this object: only the request and the reply are
    // touched after it.
    mOwner->RemoveReport(this);
    OpenOkReply(request, reply);
    return true;
  }
  if (LSRV_LReport_imp::ExecuteCommand(request, reply)) return true;
  OnWrongRequest(request);
}
