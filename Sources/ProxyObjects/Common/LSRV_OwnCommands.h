// The row shape of the hand-written command tables of the remote objects' parts.
//
// A row is the method code, the handler, and what the part checks before the handler runs
// (a value of the part's own Check enumeration; its first value, kNone, checks nothing and
// is what a row that names none gets). The
// part's ExecuteCommand finds the row with FindOwnCommand, makes the check and runs the
// handler; the right a code needs and the step after a change are the command table's
// (BeginCommand, EndCommand of the part's generated stub).
#pragma once
#include <cstddef>

#include "LShared/Packet.h"

// The Check of a part that checks nothing of its own.
enum class LSRV_NoCheck { kNone };

template <class Part, class Check = LSRV_NoCheck>
struct LSRV_OwnCommand {
  drel::luint32 code;
  void (Part::*run)(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
  Check check = Check::kNone;
};

// The row of code in rows, or null.
template <class Part, class Check, size_t N>
const LSRV_OwnCommand<Part, Check>* FindOwnCommand(const LSRV_OwnCommand<Part, Check> (&rows)[N], drel::luint32 code) {
  for (const LSRV_OwnCommand<Part, Check>& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}
