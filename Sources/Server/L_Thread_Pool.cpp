#include "Server/L_Thread_Pool.h"

#include <ace/Log_Msg.h>

#include "Server/L_TP_Reactor_Server.h"

L_Thread_Pool::L_Thread_Pool(L_TP_Reactor_Server* server) : mServer(server) {}

int L_Thread_Pool::open(void* args) {
  auto* params = static_cast<std::pair<ACE_Reactor*, int>*>(args);
  reactor(params->first);
  // Joinable threads of ACE's process thread manager: Close and Wait join them there.
  return activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, params->second) == -1 ? -1 : 0;
}

int L_Thread_Pool::svc() {
  // ACE keeps the message stream per thread: without this, lines of pool
  // threads would not reach the log file. The pool starts once the server runs
  // (L_TP_Reactor_Server::BeginServing).
  if (mServer) mServer->ApplyLogSettings();
  ACE_Reactor* r = reactor();
  if (r) {
    r->owner(ACE_Thread::self());
    if (r->run_reactor_event_loop() == -1) ACE_ERROR((LM_ERROR, ACE_TEXT("%m")));
  }
  return 0;
}
