#include "ProxyObjects/Common/LSRV_StatementParams.h"

#include <new>

#include "LNETW_ValueCodecs.h"
#include "lkernel/Kernel.h"

using Kind = LSRV_StatementKind;

LSRV_StatementParams LSRV_StatementParams::Read(Kind kind, drel::I_PacketRcv* request) {
  LSRV_StatementParams p;
  // A text past the kernel's bound is refused before it is decoded: what SQLite would not
  // read costs no conversion either.
  if (!request->get_StringParamWithin(p.statement, drel::kStatementTextBytesLimit)) drel::RefuseStatementTextLength();
  if (kind == Kind::kQueryEx) p.options = request->get_UShortParam();
  if (kind != Kind::kExecute && kind != Kind::kExecuteRows) {
    p.location = request->get_ShortParam();
    p.lockType = request->get_ShortParam();
    p.direction = request->get_ShortParam();
  }
  if (kind == Kind::kExecuteRows)
    drel::GetArrayOfValueArrays(request, p.rows, nullptr);
  else
    drel::GetArrayOfValues(request, p.values, nullptr);
  return p;
}

std::shared_ptr<const LSRV_DecodedStatement> LSRV_DecodedStatement::Decode(Kind kind, drel::I_PacketRcv* request) {
  std::shared_ptr<LSRV_DecodedStatement> decoded;
  try {
    decoded = std::make_shared<LSRV_DecodedStatement>();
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
  try {
    decoded->params = LSRV_StatementParams::Read(kind, request);
  } catch (...) {
    // What was decoded of it goes here, without the locks.
    decoded->params = LSRV_StatementParams();
    decoded->failure = std::current_exception();
  }
  return decoded;
}
