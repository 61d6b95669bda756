// LSRV_StatementParams: the parameters of one SQL statement command of a client (the
// statement text, a cursor's location, lock type and direction, the bound values or rows of
// values), decoded from its request.
//
// A request of such a command is decoded by the request loop on its own thread before it
// waits for the server and kernel locks (Decode needs no lock and touches nothing shared),
// so that a request of millions of values costs the other clients nothing; its locked part
// then takes them from the session (LSRV_ObjectSession::get_DecodedStatement). The values
// are released where the decoded form is, after the locked part: never under the locks.
// What the decoded forms take together is bounded (LSRV_DecodeBudget).
#pragma once
#include <exception>
#include <memory>

#include "LShared/Packet.h"
#include "LShared/String.h"
#include "LShared/Value.h"
#include "ProxyObjects/Common/LSRV_DecodeBudget.h"

// The statement commands by their parameters (after the statement, in wire order):
// kSelect, kQuery: i16 location, lock type, direction, Values; kQueryEx: u16 options, then
// as kQuery; kExecute: Values; kExecuteRows: ValueRows.
enum class LSRV_StatementKind { kSelect, kExecute, kQuery, kQueryEx, kExecuteRows };

struct LSRV_StatementParams {
  drel::String statement;
  drel::luint16 options = 0;
  drel::lint16 location = 1, lockType = 2, direction = 1;
  drel::smart_ptr<drel::ArrayOfValues> values;
  drel::smart_ptr<drel::ArrayOfValueArrays> rows;

  // The parameters of a command of kind, read from request's read position on in the order
  // of the wire; raises what the request's decoding raises (a malformed request, no memory),
  // and LSRV_DecodeMeter::Spent when a meter is given and its budget has no more room.
  static LSRV_StatementParams Read(LSRV_StatementKind kind, drel::I_PacketRcv* request,
                                   LSRV_DecodeMeter* meter = nullptr);
};

// A request's statement parameters decoded ahead of its locked part, or what their
// decoding raised, which the locked part raises in its place.
struct LSRV_DecodedStatement {
  explicit LSRV_DecodedStatement(LSRV_DecodeBudget& budget) : charge(budget) {}

  // The request they were decoded from: only its own command takes them.
  const drel::I_PacketRcv* request = nullptr;
  // The kind of command they were decoded for.
  LSRV_StatementKind kind = LSRV_StatementKind::kSelect;
  // What the form takes of its budget, given back after the parameters have gone.
  LSRV_DecodeCharge charge;
  LSRV_StatementParams params;
  std::exception_ptr failure;

  // Decodes the parameters of a command of kind from request, whose read position is kept,
  // charging budget with what the form takes. Never raises: a failure (no memory for the
  // decoded form itself included) is kept in it; null is returned when not even that found
  // memory, or when the form would pass the budget (decoding stops there and what it made
  // goes), and the locked part decodes the request as it would have.
  static std::shared_ptr<const LSRV_DecodedStatement> Decode(LSRV_StatementKind kind, drel::I_PacketRcv* request,
                                                             LSRV_DecodeBudget& budget = LSRV_DecodeBudget::Process());
};
