// L_TP_Reactor: the thread-pool reactor of the server (ACE_TP_Reactor), dispatching ready
// handles fairly.
//
// ACE_TP_Reactor dispatches one ready handle per turn of the reactor token: the lowest one
// of the set its last select returned. When it suspends that handle for the upcall it
// forgets the whole rest of that set, so the next turn selects again and again picks the
// lowest ready handle. A connection that is handed back to the reactor after each request
// and is ready again at once thereby wins every turn over the connections with higher
// handles, which can wait as long as the lower ones keep coming (seconds, with dozens of
// busy clients). Here a dispatch takes only its own handle out of the ready set: every
// handle that one select found ready is dispatched, in handle order, before the next
// select, so a ready connection waits at most one such round.
//
// A handle's ready bit is dispatched once. A handler may still be called when its handle
// has nothing left to read (for instance when its data went with an earlier upcall): every
// handler of this reactor reads without blocking and treats "nothing there" as no event.
//
// Threads and locks: the reactor's own token only, as ACE_TP_Reactor.
#pragma once
#include <ace/TP_Reactor.h>

class L_TP_Reactor : public ACE_TP_Reactor {
 public:
  L_TP_Reactor() = default;

 protected:
  // Clears the dispatched handle's bits of the ready set, and no other handle's.
  void clear_dispatch_mask(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
};
