// L_Thread_Pool: the pool threads that run the process reactor's event loop.
#pragma once
#include <ace/Reactor.h>
#include <ace/Task.h>

#include <utility>

class L_TP_Reactor_Server;

class L_Thread_Pool : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // The threads of the pool are joinable threads of ACE's process thread manager.
  explicit L_Thread_Pool(L_TP_Reactor_Server* server);
  // args: a std::pair<ACE_Reactor*, int> (reactor, thread count). Activates the
  // threads; -1 when that fails, else 0.
  int open(void* args) override;
  int close(u_long flags = 0) override { return 0; }
  // Each pool thread: applies the server's log settings, becomes the reactor's
  // owner and runs its event loop until it is ended.
  int svc() override;

 private:
  L_TP_Reactor_Server* mServer;
};
