// LSRV_Session_LoginState: what one session knows of its client between requests: what its
// last login fixed (the logged-in and administrator flags, the login name, the client's
// protocol version, the connection encoding, the proxy factory), the last error sent to it,
// and the state of the restart it asked for. The connection's converter, which the login
// also chooses, is the connection's (LSRV_Session_Connection).
//
// Locks: every field is written with the session lock held (by the login and the other
// session commands also with the server and kernel locks, by an error reply also with the
// kernel lock) and is read with the session lock held. Other sessions' commands read the
// login name under the server lock, which every writer of it holds too. One read takes no
// lock: the reactor part's login deadline looks at the logged-in flag on the timer's thread,
// and the idle hook it leads to looks again under the session lock before it acts.
#pragma once
#include "LShared/String.h"
#include "LShared/Types.h"

class LSRV_Protocol_Factory_2_0;

struct LSRV_Session_LoginState {
  enum : drel::luint32 { kFlagAdministrator = 1, kFlagLoggedIn = 2 };

  bool IsAdministrator() const { return (flags & kFlagAdministrator) != 0; }
  bool IsLoggedIn() const { return (flags & kFlagLoggedIn) != 0; }

  // kFlagAdministrator and kFlagLoggedIn; both set only by a login that succeeded, both
  // cleared when a login begins.
  drel::luint32 flags = 0;
  drel::String loginName;
  // The protocol version of the login request's header (0 before a login): the version of
  // the session's error replies and notices, and the switch of version-dependent commands.
  drel::luint16 clientVersion = 0;
  // The encoding name the login sent, zero-terminated, with the "be" the login appends to a
  // big-endian UTF-16.
  char encoding[128] = {0};
  // The process-wide proxy factory, stored by the login; not owned.
  LSRV_Protocol_Factory_2_0* protocolFactory = nullptr;
  // The code and text parameters of the last error reply (notices leave them); code 0
  // before any.
  drel::luint32 lastErrorCode = 0;
  drel::String lastErrorParams[3];
  // 1 from a restart this session asked for until the restart has ended or a task's result
  // has been sent to it; 0 otherwise.
  drel::luint32 taskState = 0;
};
