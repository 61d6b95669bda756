// ScopeGuard: deferred clean-up that runs when the guard leaves its scope, normally or
// while an exception passes, unless it was dismissed.
//
// Two forms are used by command handlers: over a plain buffer pointer (freed with the
// array delete) and over a drel::smart_ptr to a drel::I_Location (ThrowOutFileAt deletes
// the file), which the guard holds with one reference for its whole life. The guard's own
// call swallows every exception, so that the command's error, if any, is the one that
// reaches the client.
#pragma once
#include <utility>

#include "LShared/Location.h"
#include "LShared/Unknown.h"

class ScopeGuard {
 public:
  ScopeGuard(ScopeGuard&& other) noexcept
      : mDismissed(other.mDismissed), mRun(other.mRun), mDrop(other.mDrop), mState(other.mState) {
    other.mDismissed = true;
    other.mDrop = nullptr;
    other.mState = nullptr;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (!mDismissed) {
      try {
        mRun(mState);
      } catch (...) {
        // Clean-up failures are dropped on purpose: the file may stay in the temporary
        // folder, and the command's outcome does not change.
      }
    }
    if (mDrop) mDrop(mState);
  }
  void Dismiss() { mDismissed = true; }

  template <class F, class A>
  friend ScopeGuard MakeScopeGuard(F function, A argument);

 private:
  template <class F, class A>
  struct State {
    F function;
    A argument;
  };
  ScopeGuard(void (*run)(void*), void (*drop)(void*), void* state) : mRun(run), mDrop(drop), mState(state) {}

  bool mDismissed = false;
  void (*mRun)(void*);
  void (*mDrop)(void*);
  void* mState;
};

// A guard, not dismissed, that calls function(argument) at scope exit. A smart_ptr
// argument is held (one reference) until the guard ends.
template <class F, class A>
ScopeGuard MakeScopeGuard(F function, A argument) {
  typedef ScopeGuard::State<F, A> S;
  S* state = new S{function, std::move(argument)};
  return ScopeGuard([](void* p) { S* s = static_cast<S*>(p); s->function(s->argument); },
                    [](void* p) { delete static_cast<S*>(p); }, state);
}

// Deletes the file at location through the foundation's file object; nothing for null.
// Errors of the deletion pass out (the guard drops them).
void ThrowOutFileAt(drel::smart_ptr<drel::I_Location> location);
