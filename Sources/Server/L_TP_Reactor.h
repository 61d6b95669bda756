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
// select, so a ready connection waits at most one such round. The round is kept across a
// new select too (one follows every registration and removal, which make the base forget
// its ready set): a handle dispatched in this round whose event is found again waits for
// the next round, which begins once a select finds no handle the round has not served. So
// connections that come and go do not restart the round at the lowest handles.
//
// A handle's ready bit is dispatched once. A handler may still be called when its handle
// has nothing left to read (for instance when its data went with an earlier upcall): every
// handler of this reactor reads without blocking and treats "nothing there" as no event.
//
// A round can be long: with many busy connections each of its dispatches waits for a pool
// thread. The prompt handles are therefore looked at again during a round, at most once a
// millisecond: one that is ready then (for what the reactor waits for on it) is dispatched
// next, before the rest of the round (whose ready bits the next select finds again), so
// that it waits about a millisecond and a dispatch of its event, not a round, whatever its
// handle; prompt handles are not held to the rounds. They are the listening sockets and
// the connections whose packet or file transfer is under way: the chunks of a file, which
// need no global lock, then go at their client's pace instead of one a round.
//
// A pool thread that serves one connection's requests back to back hands the connection
// back to the reactor after a bound, so that the others get their turns; while nothing else
// waits for the reactor it need not (OthersReady): a copy of the sets the reactor watches,
// kept as they change, tells which handles to look at without the token.
//
// Threads and locks: the reactor's own token only, as ACE_TP_Reactor.
#pragma once
#include <ace/TP_Reactor.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class L_TP_Reactor : public ACE_TP_Reactor {
 public:
  L_TP_Reactor();

  // Makes the handle a prompt one (once); false when all kMaxPromptHandles are taken, and it
  // is then dispatched in its round as any other. Thread safe, without the token: the
  // slots are atomic.
  bool AddPromptHandle(ACE_HANDLE handle);
  // The handle is no longer a prompt one; call it before its socket closes. Thread safe.
  void RemovePromptHandle(ACE_HANDLE handle);
  // Forgets every prompt handle; call it with the event loop ended.
  void ClearPromptHandles();
  // The base's close (every handler's close runs), then the copy of the watched sets and the
  // round are forgotten: what a next open registers starts them anew.
  int close() override;
  // Whether a handle the reactor watches now, other than `mine`, is ready for what it is
  // watched for (a request, a new connection, a notification, a socket that takes bytes
  // again): something no pool thread serves while they all serve their own connections.
  // Handles being dispatched are not watched. Timers are not looked at. Thread safe,
  // without the token: it reads the copy of the watched sets and polls without waiting.
  bool OthersReady(ACE_HANDLE mine);

 protected:
  // Clears the dispatched handle's bits of the ready set, and no other handle's.
  void clear_dispatch_mask(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // The ready set's count, after the look at the prompt handles when the set is not empty
  // (an empty one is filled by a select, which watches them anyway). Under the token.
  int any_ready(ACE_Select_Reactor_Handle_Set& handleSet) override;
  // Every change of the watched sets passes one of these three (under the token): each
  // then copies the handle's watched bits.
  int bit_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Select_Reactor_Handle_Set& handleSet, int ops) override;
  int suspend_i(ACE_HANDLE handle) override;
  int resume_i(ACE_HANDLE handle) override;
  // The base's select, or the ready set it remembers; after a select the handles this round
  // has served are taken out (or the next round begins). Under the token.
  int wait_for_multiple_events(ACE_Select_Reactor_Handle_Set& dispatchSet, ACE_Time_Value* maxWait) override;
  // A handle registered anew (perhaps a number used again) has not been served this round.
  int register_handler_i(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask) override;
  using ACE_TP_Reactor::register_handler_i;

 private:
  static const int kMaxPromptHandles = 64;
  void LookAtPromptHandles();
  // Copies the handle's bits of the read and write sets the reactor waits on. Under the token.
  void CopyWatched(ACE_HANDLE handle);
  void ForgetWatched();
  bool IsPrompt(ACE_HANDLE handle) const;
  // Takes the handles this round has served out of the ready set a select filled, or, when
  // it holds no other, begins the next round. Returns the ready set's count. Under the token.
  int KeepTheRound();

  // The handles dispatched in this round (prompt ones aside). Under the token.
  ACE_Handle_Set mServed;

  // The copy of wait_set_'s read and write masks, a bit per handle: written under the token,
  // read by OthersReady without it.
  static const int kWatchWords = (FD_SETSIZE + 63) / 64;
  std::atomic<std::uint64_t> mWatchedRead[kWatchWords];
  std::atomic<std::uint64_t> mWatchedWrite[kWatchWords];

  std::atomic<ACE_HANDLE> mPrompt[kMaxPromptHandles];
  // Under the token.
  std::chrono::steady_clock::time_point mLastLook;
};
