// LSRV_CommandEnd: the step that follows a command, its row's after-change step (the flush
// under FlushEachDataChanges, the scheduler's wake), run once the command's work is done.
//
// The dispatch of a row that changes records makes one around the command's handler and
// runs it (Finish) when the handler returns. A command that leaves the rest of its work for
// later (one that receives a file in chunks: its rest runs as a request of its own once the
// last chunk has come) takes the step of the innermost command (Take) and runs it after that
// rest, so that the step follows the change whenever the change is made. A step that is not
// run (the handler raised, or the rest never came) is dropped.
//
// Used on the thread that runs the command, with the kernel lock held.
#pragma once
#include <functional>

class LSRV_CommandEnd {
 public:
  explicit LSRV_CommandEnd(std::function<void()> step);
  ~LSRV_CommandEnd();
  LSRV_CommandEnd(const LSRV_CommandEnd&) = delete;
  LSRV_CommandEnd& operator=(const LSRV_CommandEnd&) = delete;

  // Runs the step, unless Take took it.
  void Finish();

  // The step of the innermost command that runs on this thread, taken from it (it does not
  // run it then); empty when there is none or it was taken already.
  static std::function<void()> Take();

 private:
  std::function<void()> mStep;
  LSRV_CommandEnd* mOuter;
};
