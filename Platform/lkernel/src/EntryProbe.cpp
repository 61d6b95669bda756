// The entry probe, a test-only hook: with LKERNEL_ENTRY_PROBE naming a file in the
// environment of the process, the kernel's SQLite connections are opened with a mutex of
// their own (SQLITE_OPEN_FULLMUTEX) through mutex methods that count every entry into a
// connection and every entry that found another thread inside the same connection. The
// kernel relies on its caller's one kernel lock to keep its connections to one thread at a
// time; the second count says how often that was broken. The counts are appended to the
// file at each shutdown of the kernel as "entries <n> concurrent <m>". Without the variable
// nothing of this runs: connections have no mutex at all.
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Internal.h"

namespace drel {
namespace kernel {

namespace {

bool gProbing = false;
std::string gProbeFile;
std::atomic<unsigned long long> gEntries{0}, gConcurrent{0};

// The probe's mutexes, all recursive (which every kind of SQLite's allows), and whether it
// is a connection's (counted).
struct ProbedMutex {
  ProbedMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~ProbedMutex() { pthread_mutex_destroy(&mutex); }
  pthread_mutex_t mutex;
  bool counted = false;
};
// SQLite's static mutexes are asked for by number, again and again: one each.
ProbedMutex gStatics[32];

int Init() { return SQLITE_OK; }
int End() { return SQLITE_OK; }

sqlite3_mutex* Alloc(int type) {
  if (type > SQLITE_MUTEX_RECURSIVE)
    return type < int(sizeof gStatics / sizeof gStatics[0]) ? reinterpret_cast<sqlite3_mutex*>(&gStatics[type])
                                                            : nullptr;
  ProbedMutex* m = new ProbedMutex;
  // Connections take recursive mutexes; SQLite's other dynamic ones are its own.
  m->counted = type == SQLITE_MUTEX_RECURSIVE;
  return reinterpret_cast<sqlite3_mutex*>(m);
}

ProbedMutex* Of(sqlite3_mutex* m) { return reinterpret_cast<ProbedMutex*>(m); }

void Free(sqlite3_mutex* m) { delete Of(m); }

void Enter(sqlite3_mutex* m) {
  ProbedMutex* p = Of(m);
  if (p->counted) {
    gEntries.fetch_add(1, std::memory_order_relaxed);
    // A recursive mutex lets its own holder in at once: a refusal means another thread.
    if (pthread_mutex_trylock(&p->mutex) == 0) return;
    gConcurrent.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_mutex_lock(&p->mutex);
}

int Try(sqlite3_mutex* m) { return pthread_mutex_trylock(&Of(m)->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY; }
void Leave(sqlite3_mutex* m) { pthread_mutex_unlock(&Of(m)->mutex); }
int Held(sqlite3_mutex*) { return 1; }
int NotHeld(sqlite3_mutex*) { return 1; }

}  // namespace

bool InstallEntryProbe() {
  const char* file = std::getenv("LKERNEL_ENTRY_PROBE");
  if (!file || !*file) return false;
  static const sqlite3_mutex_methods kProbed = {Init, End, Alloc, Free, Enter, Try, Leave, Held, NotHeld};
  gProbing = sqlite3_config(SQLITE_CONFIG_MUTEX, &kProbed) == SQLITE_OK;
  if (gProbing) gProbeFile = file;
  return gProbing;
}

int ConnectionMutexFlag() { return gProbing ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX; }

void ReportEntryProbe() {
  if (!gProbing) return;
  if (FILE* out = std::fopen(gProbeFile.c_str(), "a")) {
    std::fprintf(out, "entries %llu concurrent %llu\n", gEntries.load(), gConcurrent.load());
    std::fclose(out);
  }
}

}  // namespace kernel
}  // namespace drel
