// lserver [name]: runs the server named `name` (default "lserver") in the
// folder of this executable, with "<name>.ini" beside it, until SIGINT or
// SIGTERM. Exits 0 after a clean stop, 1 when the start failed.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>

#include "Server/LSRV_I_Server.h"

int main(int argc, char** argv) {
  // The signals are taken by a thread of their own through sigwait, so that
  // Stop runs on an ordinary thread, never inside a signal handler. Blocked
  // before any other thread exists, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that goes away must not end the process through a write.
  signal(SIGPIPE, SIG_IGN);
  // Descriptors up to the hard limit: a connection beyond those the server can serve is
  // then accepted and refused with its notice, rather than left unaccepted in the queue.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const char* name = argc > 1 ? argv[1] : "lserver";
  if (LorandelServerInitialize(argc, const_cast<const char**>(argv)) != 1) {
    std::fprintf(stderr, "lserver: the server library could not be initialised\n");
    return 1;
  }
  LSRV_I_Server* server = GetLorandelServerInstance();
  if (server == nullptr) {
    std::fprintf(stderr, "lserver: no server object\n");
    LorandelServerUninitialize();
    return 1;
  }
  server->SetName(name);
  if (server->Start() != 0) {
    std::fprintf(stderr, "lserver: the server did not start\n");
    LorandelServerUninitialize();
    return 1;
  }

  std::thread signalThread([server, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    server->Stop();
  });

  server->Wait(0);
  // The server may have been stopped from elsewhere (a client's shutdown):
  // wake the signal thread so it can be joined.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  LorandelServerUninitialize();
  return 0;
}
