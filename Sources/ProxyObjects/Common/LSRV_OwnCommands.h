// The row shape of the hand-written command tables of the remote objects' parts.
//
// A row is the method code, the handler, what the part checks before the handler runs
// (a value of the part's own Check enumeration; its first value, kNone, checks nothing and
// is what a row that names none gets) and the rights the code needs (the record-right bits of
// lkernel/Privileges.h, all of them; LSRV_StubContext::RequireRights asks them). The
// part's ExecuteCommand finds the row with FindOwnCommand, makes the check, asks the rights
// and runs the handler. A code that is a row of a generated stub's command table as well
// (tagged taken: by the part) has its policy there (rights, after-change step, whether it
// may let the locks go), applied by the part's stub's Dispatch around the handler, and
// needs 0 here; the statement commands' rights are what SQLite's authorizer reports of the
// statement, asked by the kernel.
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
  drel::luint32 needs = 0;
};

// The row of code in rows, or null.
template <class Part, class Check, size_t N>
const LSRV_OwnCommand<Part, Check>* FindOwnCommand(const LSRV_OwnCommand<Part, Check> (&rows)[N], drel::luint32 code) {
  for (const LSRV_OwnCommand<Part, Check>& row : rows)
    if (row.code == code) return &row;
  return nullptr;
}

// A kind a part gives some of its handlers (the statement commands' kinds, say).
template <class Part, class Kind>
struct LSRV_KindOfRun {
  Kind kind;
  void (Part::*run)(drel::I_PacketRcv* request, drel::I_PacketSnd* reply);
};

// Whether the row of code in rows runs one of the handlers kinds names; if so, *kind is its kind.
template <class Part, class Check, class Kind, size_t N, size_t M>
bool FindOwnCommandKind(const LSRV_OwnCommand<Part, Check> (&rows)[N], drel::luint32 code,
                        const LSRV_KindOfRun<Part, Kind> (&kinds)[M], Kind* kind) {
  const LSRV_OwnCommand<Part, Check>* row = FindOwnCommand(rows, code);
  if (!row) return false;
  for (const LSRV_KindOfRun<Part, Kind>& k : kinds) {
    if (row->run == k.run) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}
