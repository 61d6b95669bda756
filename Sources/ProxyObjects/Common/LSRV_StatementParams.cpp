#include "ProxyObjects/Common/LSRV_StatementParams.h"

#include <new>

#include "LNETW_ValueCodecs.h"
#include "lkernel/Kernel.h"

using Kind = LSRV_StatementKind;

LSRV_StatementParams LSRV_StatementParams::Read(Kind kind, drel::I_PacketRcv* request, LSRV_DecodeMeter* meter) {
  LSRV_StatementParams p;
  // A text past the kernel's bound is refused before it is decoded: what SQLite would not
  // read costs no conversion either.
  if (!request->get_StringParamWithin(p.statement, drel::kStatementTextBytesLimit)) drel::RefuseStatementTextLength();
  if (meter) meter->TextRead(p.statement);
  if (kind == Kind::kQueryEx) p.options = request->get_UShortParam();
  if (kind != Kind::kExecute && kind != Kind::kExecuteRows) {
    p.location = request->get_ShortParam();
    p.lockType = request->get_ShortParam();
    p.direction = request->get_ShortParam();
  }
  if (kind == Kind::kExecuteRows)
    drel::GetArrayOfValueArrays(request, p.rows, nullptr, meter);
  else
    drel::GetArrayOfValues(request, p.values, nullptr, meter);
  return p;
}

std::shared_ptr<const LSRV_DecodedStatement> LSRV_DecodedStatement::Decode(Kind kind, drel::I_PacketRcv* request,
                                                                           LSRV_DecodeBudget& budget) {
  std::shared_ptr<LSRV_DecodedStatement> decoded;
  try {
    decoded = std::make_shared<LSRV_DecodedStatement>(budget);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  decoded->request = request;
  decoded->kind = kind;
  struct Restore {
    drel::I_PacketRcv* request;
    ~Restore() { request->RestoreReadPosition(); }
  } restore{request};
  request->SaveReadPosition();
  LSRV_DecodeMeter meter(decoded->charge);
  drel::luint64 ownBytes = 0;
  try {
    // The form itself, in the block it shares with its counts (make_shared).
    meter.ObjectMade(sizeof(LSRV_DecodedStatement) + sizeof(void*) + 2 * sizeof(int));
    ownBytes = decoded->charge.get_Bytes();
    decoded->params = LSRV_StatementParams::Read(kind, request, &meter);
  } catch (const LSRV_DecodeMeter::Spent&) {
    // What was decoded went as the reading gave up, and its charge goes with the form.
    return nullptr;
  } catch (...) {
    // What was decoded of it goes here, without the locks.
    decoded->params = LSRV_StatementParams();
    decoded->failure = std::current_exception();
    decoded->charge.Remove(decoded->charge.get_Bytes() - ownBytes);
  }
  meter.Finish();
  return decoded;
}
