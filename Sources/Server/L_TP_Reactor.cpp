/*
 * Extends ACE's thread-pool reactor with fair rounds over its handles and with a few prompt
 * handles that may jump the queue. A select's result passes through KeepTheRound, which holds back
 * handles already dispatched in the current round; suspend_i marks those in mServed. While ready
 * bits remain from an earlier select, any_ready first polls the prompt handles, and a ready one
 * replaces the remembered set. The hooks that change the wait set mirror it into atomic words,
 * from which OthersReady tells whether other handles have work without touching the reactor's own
 * sets.
 */
#include "Server/L_TP_Reactor.h"

#include <poll.h>

#include <algorithm>

namespace {

// Lower bound between two looks at the prompt handles, so a long run of quick dispatches does not
// pay for a poll each time.
const std::chrono::microseconds kPromptLookPeriod(1000);

}  // namespace

L_TP_Reactor::L_TP_Reactor() {
  ClearPromptHandles();
  ForgetWatched();
  // The base's constructor registered its notification handle before this class's hooks
  // were in place.
  for (ACE_HANDLE handle = 0; handle < FD_SETSIZE; ++handle) CopyWatched(handle);
}

// The clearing follows the base call, so bits that the hooks copy during it are wiped too.
int L_TP_Reactor::close() {
  const int result = ACE_TP_Reactor::close();
  ForgetWatched();
  mServed.reset();
  return result;
}

void L_TP_Reactor::ForgetWatched() {
  for (int i = 0; i < kWatchWords; ++i) {
    mWatchedRead[i].store(0);
    mWatchedWrite[i].store(0);
  }
}

// True when the handle holds a slot, also if it had one before; false for an invalid handle or
// when all slots are taken. The compare-and-exchange claims a slot that is still free, so two
// threads adding different handles cannot overwrite each other.
bool L_TP_Reactor::AddPromptHandle(ACE_HANDLE handle) {
  if (handle == ACE_INVALID_HANDLE) return false;
  for (auto& slot : mPrompt)
    if (slot.load() == handle) return true;
  for (auto& slot : mPrompt) {
    ACE_HANDLE free = ACE_INVALID_HANDLE;
    if (slot.compare_exchange_strong(free, handle)) return true;
  }
  return false;
}

void L_TP_Reactor::RemovePromptHandle(ACE_HANDLE handle) {
  if (handle == ACE_INVALID_HANDLE) return;
  for (auto& slot : mPrompt) {
    // A failed exchange writes the slot's value into its first argument, hence a fresh copy for
    // each slot.
    ACE_HANDLE held = handle;
    slot.compare_exchange_strong(held, ACE_INVALID_HANDLE);
  }
}

void L_TP_Reactor::ClearPromptHandles() {
  for (auto& slot : mPrompt) slot.store(ACE_INVALID_HANDLE);
}

// The ready set outlives a single dispatch, so a bit left here would still be dispatched on a
// later turn. Bits of kinds not named in mask stay.
void L_TP_Reactor::clear_dispatch_mask(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::READ_MASK) || ACE_BIT_ENABLED(mask, ACE_Event_Handler::ACCEPT_MASK))
    ready_set_.rd_mask_.clr_bit(handle);
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::WRITE_MASK) || ACE_BIT_ENABLED(mask, ACE_Event_Handler::CONNECT_MASK))
    ready_set_.wr_mask_.clr_bit(handle);
  if (ACE_BIT_ENABLED(mask, ACE_Event_Handler::EXCEPT_MASK)) ready_set_.ex_mask_.clr_bit(handle);
}

// With nothing remembered no look is needed: the select that follows sees the prompt handles along
// with the others.
int L_TP_Reactor::any_ready(ACE_Select_Reactor_Handle_Set& handleSet) {
  if (ready_set_.rd_mask_.num_set() + ready_set_.wr_mask_.num_set() + ready_set_.ex_mask_.num_set() > 0)
    LookAtPromptHandles();
  return ACE_TP_Reactor::any_ready(handleSet);
}

void L_TP_Reactor::LookAtPromptHandles() {
  const auto now = std::chrono::steady_clock::now();
  if (now - mLastLook < kPromptLookPeriod) return;
  // Set before the poll, so a look that finds nothing also counts against the period.
  mLastLook = now;
  pollfd fds[kMaxPromptHandles];
  nfds_t count = 0;
  for (auto& slot : mPrompt) {
    const ACE_HANDLE handle = slot.load(std::memory_order_relaxed);
    if (handle == ACE_INVALID_HANDLE) continue;
    // Only for what the reactor waits on now (nothing while the handler is being
    // dispatched: it is suspended) and is not known to be ready already.
    short events = 0;
    if (wait_set_.rd_mask_.is_set(handle) && !ready_set_.rd_mask_.is_set(handle)) events |= POLLIN;
    if (wait_set_.wr_mask_.is_set(handle) && !ready_set_.wr_mask_.is_set(handle)) events |= POLLOUT;
    if (events != 0) fds[count++] = pollfd{handle, events, 0};
  }
  // The zero timeout keeps this from blocking. When nothing is ready or poll fails, the remembered
  // set stays untouched.
  if (count == 0 || ::poll(fds, count, 0) <= 0) return;
  // The ready prompt handles go first: the rest of the round waits, and the next select
  // finds its ready bits again.
  ready_set_.rd_mask_.reset();
  ready_set_.wr_mask_.reset();
  ready_set_.ex_mask_.reset();
  for (nfds_t i = 0; i < count; ++i) {
    // An error or the peer's end is reported as what was waited for: the handler sees it.
    const short ready = fds[i].revents & (fds[i].events | POLLERR | POLLHUP);
    if (ready == 0) continue;
    if ((fds[i].events & POLLIN) && (ready & (POLLIN | POLLERR | POLLHUP))) ready_set_.rd_mask_.set_bit(fds[i].fd);
    if ((fds[i].events & POLLOUT) && (ready & (POLLOUT | POLLERR | POLLHUP))) ready_set_.wr_mask_.set_bit(fds[i].fd);
  }
}

void L_TP_Reactor::CopyWatched(ACE_HANDLE handle) {
  if (handle < 0 || handle >= FD_SETSIZE) return;
  // Handle 70, for example, is bit 6 of word 1. The atomic or/and in the lambda leaves the word's
  // other 63 handles alone.
  const std::uint64_t bit = std::uint64_t(1) << (handle % 64);
  const auto copy = [&](std::atomic<std::uint64_t>& word, bool set) {
    if (set)
      word.fetch_or(bit, std::memory_order_relaxed);
    else
      word.fetch_and(~bit, std::memory_order_relaxed);
  };
  copy(mWatchedRead[handle / 64], wait_set_.rd_mask_.is_set(handle) != 0);
  copy(mWatchedWrite[handle / 64], wait_set_.wr_mask_.is_set(handle) != 0);
}

int L_TP_Reactor::bit_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Select_Reactor_Handle_Set& handleSet,
                          int ops) {
  const int result = ACE_TP_Reactor::bit_ops(handle, mask, handleSet, ops);
  CopyWatched(handle);
  return result;
}

// Prompt handles are not marked as served, so KeepTheRound does not hold them back.
int L_TP_Reactor::suspend_i(ACE_HANDLE handle) {
  const int result = ACE_TP_Reactor::suspend_i(handle);
  CopyWatched(handle);
  // A handle is suspended for its dispatch.
  if (result == 0 && !IsPrompt(handle)) mServed.set_bit(handle);
  return result;
}

int L_TP_Reactor::resume_i(ACE_HANDLE handle) {
  const int result = ACE_TP_Reactor::resume_i(handle);
  CopyWatched(handle);
  return result;
}

int L_TP_Reactor::register_handler_i(ACE_HANDLE handle, ACE_Event_Handler* handler, ACE_Reactor_Mask mask) {
  const int result = ACE_TP_Reactor::register_handler_i(handle, handler, mask);
  // The system reuses handle numbers: a mark left by an earlier connection would make the new one
  // wait out the round.
  mServed.clr_bit(handle);
  return result;
}

// An invalid handle would match a free slot, so pass a real one.
bool L_TP_Reactor::IsPrompt(ACE_HANDLE handle) const {
  for (const auto& slot : mPrompt)
    if (slot.load(std::memory_order_relaxed) == handle) return true;
  return false;
}

int L_TP_Reactor::wait_for_multiple_events(ACE_Select_Reactor_Handle_Set& dispatchSet, ACE_Time_Value* maxWait) {
  // With nothing ready the base selects; else it dispatches what the ready set remembers.
  const bool selects = ready_set_.rd_mask_.num_set() + ready_set_.wr_mask_.num_set() + ready_set_.ex_mask_.num_set() == 0;
  const int found = ACE_TP_Reactor::wait_for_multiple_events(dispatchSet, maxWait);
  if (!selects || found <= 0 || &dispatchSet != &ready_set_) return found;
  return KeepTheRound();
}

// Example: with 5 served and 5, 7, 9 ready, 7 and 9 remain. Once all three are served and 5 alone
// is ready, the marks are reset and 5 starts a new round. Either way at least one handle remains,
// so a successful select is not turned into an empty one. Handles dropped here are found again by
// a later select.
int L_TP_Reactor::KeepTheRound() {
  ACE_Handle_Set* const masks[] = {&ready_set_.rd_mask_, &ready_set_.wr_mask_, &ready_set_.ex_mask_};
  bool unserved = false;
  for (ACE_Handle_Set* mask : masks) {
    ACE_Handle_Set_Iterator each(*mask);
    for (ACE_HANDLE handle; !unserved && (handle = each()) != ACE_INVALID_HANDLE;)
      unserved = !mServed.is_set(handle);
  }
  if (!unserved) {
    mServed.reset();
  } else {
    for (ACE_Handle_Set* mask : masks) {
      ACE_Handle_Set_Iterator each(mServed);
      for (ACE_HANDLE handle; (handle = each()) != ACE_INVALID_HANDLE;) mask->clr_bit(handle);
    }
  }
  return ready_set_.rd_mask_.num_set() + ready_set_.wr_mask_.num_set() + ready_set_.ex_mask_.num_set();
}

// The words are read one by one without a lock, so the answer is a hint that may be outdated on
// return. Suspended handles have left the wait set and are not polled.
bool L_TP_Reactor::OthersReady(ACE_HANDLE mine) {
  pollfd fds[FD_SETSIZE];
  nfds_t count = 0;
  for (int w = 0; w < kWatchWords; ++w) {
    const std::uint64_t read = mWatchedRead[w].load(std::memory_order_relaxed);
    const std::uint64_t write = mWatchedWrite[w].load(std::memory_order_relaxed);
    // Each step clears the lowest set bit: 1100 in binary yields bit 2, then bit 3.
    for (std::uint64_t bits = read | write; bits != 0; bits &= bits - 1) {
      const int bit = __builtin_ctzll(bits);
      const ACE_HANDLE handle = w * 64 + bit;
      if (handle == mine) continue;
      const std::uint64_t one = std::uint64_t(1) << bit;
      fds[count++] = pollfd{handle, short(((read & one) ? POLLIN : 0) | ((write & one) ? POLLOUT : 0)), 0};
    }
  }
  // A few handles first: with many busy connections they already tell. A handle that errs
  // or hangs up counts as ready: its handler is to see it.
  const nfds_t first = std::min<nfds_t>(count, 16);
  if (first > 0 && ::poll(fds, first, 0) > 0) return true;
  // With 40 handles this polls the remaining 24; with 16 or fewer there is no second call. A
  // failed poll counts as nothing ready.
  return count > first && ::poll(fds + first, count - first, 0) > 0;
}
