// The limits every statement runs under: the acting client's time limit and the interrupt of
// a stop. SQLite's trace call marks when a statement starts; its progress call, made every
// few thousand steps of a running statement, and the kernel's bounded functions, every few
// thousand steps of their own work, end the statement when its time is up or an interrupt
// came, and write the warning about a statement that has run long. SQLite's parser makes no
// progress call: an interrupt, and the time limit's end (a watchdog thread's), reach it
// through sqlite3_interrupt on the connection that runs client text at that moment
// (BeginClientWork), which the parser sees at its next blank and at the text's end. A
// request of many statements (RequestTime) runs them all under one time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Internal.h"

namespace drel {

namespace {

using Clock = std::chrono::steady_clock;

// Steps of the SQLite machine between two looks at the clock and the interrupt.
const int kStepsBetweenChecks = 10000;

// Set under the kernel lock, read by the statement that runs under it.
luint32 gTimeLimitMs = 0;
// The start of the request whose statements share one time limit (steady clock ticks, 0:
// none; RequestTime). Set under the kernel lock.
lint64 gRequestStarted = 0;
// Set from any thread (a stop), cleared by the kernel's start.
std::atomic<bool> gInterrupted{false};
// The clients whose statements are interrupted (a connection's cancel), and their count,
// which the progress call reads without the lock.
std::mutex gInterruptedClientsLock;
std::vector<luint32> gInterruptedClients;
std::atomic<int> gInterruptedClientCount{0};

bool IsClientInterrupted(luint32 clientId) {
  std::lock_guard<std::mutex> guard(gInterruptedClientsLock);
  for (luint32 id : gInterruptedClients)
    if (id == clientId) return true;
  return false;
}

// Why the last statement was ended: for its error text.
std::atomic<const char*> gEndedBecause{nullptr};

// The end of the search of the Find family that runs now (steady clock ticks, 0: none), and
// whether it ended a statement.
lint64 gSearchEnd = 0;
bool gSearchEnded = false;

const char* const kStopping = "interrupted: the kernel is stopping";
const char* const kCancelled = "interrupted: the connection was cancelled";

const char* const kTimedOut = "interrupted: the statement ran longer than its time limit";

// The connection that runs client text now, with the client it acts for and the end of its
// time limit: an interrupt is delivered to it (sqlite3_interrupt) under the lock, which the
// end of the work takes too, so that none reaches a connection whose work has ended (and
// which may close). SQLite forgets an interrupt once none of the connection's statements is
// active. The watchdog thread delivers the time limit's, for the parser, which makes no
// progress call. Never destroyed: the watchdog waits on it while the process ends.
struct RunningWork {
  std::mutex lock;
  std::condition_variable changed;
  sqlite3* db = nullptr;
  luint32 client = 0;
  Clock::time_point ends = Clock::time_point::max();  // max: no time limit
  lint64 generation = 0;
  bool watched = false;  // the watchdog runs
};

RunningWork& Running() {
  static RunningWork* work = new RunningWork;
  return *work;
}

// Requires Running().lock.
void DeliverInterrupt(const char* reason) {
  RunningWork& w = Running();
  if (!w.db) return;
  const char* none = nullptr;
  gEndedBecause.compare_exchange_strong(none, reason);
  sqlite3_interrupt(w.db);
}

// The watchdog: interrupts the running client work once its time limit has passed, and
// again every few milliseconds until the work ends (an interrupt that reaches the connection
// before its parser has begun is forgotten).
void Watch() {
  RunningWork& w = Running();
  std::unique_lock<std::mutex> guard(w.lock);
  for (;;) {
    if (!w.db || w.ends == Clock::time_point::max()) {
      w.changed.wait(guard);
      continue;
    }
    const lint64 generation = w.generation;
    if (w.changed.wait_until(guard, w.ends) == std::cv_status::timeout && w.db && w.generation == generation) {
      DeliverInterrupt(kTimedOut);
      w.ends = Clock::now() + std::chrono::milliseconds(10);
    }
  }
}

// Told about a statement that has run kLongStatementSeconds (set at the server's start).
std::atomic<LongStatementObserver> gLongStatementObserver{nullptr};
std::atomic<luint32> gLongStatementSeconds{kLongStatementSeconds};

int OnTrace(unsigned type, void* context, void* statement, void* text) {
  // A trigger's program starting inside the statement is no new statement.
  auto* clock = static_cast<kernel::StatementClock*>(context);
  if (type == SQLITE_TRACE_PROFILE) {
    // The statement ends (done, reset or finalized): the clock keeps no pointer to it.
    if (clock->statement == statement) clock->statement = nullptr;
    return 0;
  }
  const char* sql = static_cast<const char*>(text);
  if (type != SQLITE_TRACE_STMT || (sql && std::strncmp(sql, "--", 2) == 0)) return 0;
  // Within a request, every statement counts from the request's start, and its warning is
  // written once.
  const lint64 started = gRequestStarted ? gRequestStarted : Clock::now().time_since_epoch().count();
  if (!gRequestStarted || clock->started != started) clock->warned = false;
  clock->started = started;
  clock->statement = static_cast<sqlite3_stmt*>(statement);
  return 0;
}

int OnProgress(void* context) { return kernel::StatementMustEnd(static_cast<kernel::StatementClock*>(context)) ? 1 : 0; }

// The time of one search of the Find family (SetSearchTimeLimit).
std::atomic<luint32> gSearchTimeLimitMs{kSearchTimeLimitMs};

}  // namespace

void SetStatementTimeLimit(luint32 milliseconds) { gTimeLimitMs = milliseconds; }

void InterruptStatements() {
  gInterrupted.store(true);
  std::lock_guard<std::mutex> guard(Running().lock);
  DeliverInterrupt(kStopping);
}

void InterruptClientStatements(luint32 clientId) {
  {
    std::lock_guard<std::mutex> guard(gInterruptedClientsLock);
    gInterruptedClients.push_back(clientId);
    gInterruptedClientCount.store(int(gInterruptedClients.size()));
  }
  std::lock_guard<std::mutex> guard(Running().lock);
  if (Running().client == clientId) DeliverInterrupt(kCancelled);
}

void EndClientInterrupt(luint32 clientId) {
  std::lock_guard<std::mutex> guard(gInterruptedClientsLock);
  for (auto it = gInterruptedClients.begin(); it != gInterruptedClients.end();)
    it = *it == clientId ? gInterruptedClients.erase(it) : it + 1;
  gInterruptedClientCount.store(int(gInterruptedClients.size()));
}

void SetLongStatementObserver(LongStatementObserver observer, luint32 seconds) {
  gLongStatementSeconds.store(seconds);
  gLongStatementObserver.store(observer);
}

void SetSearchTimeLimit(luint32 milliseconds) { gSearchTimeLimitMs.store(milliseconds ? milliseconds : kSearchTimeLimitMs); }

void RefuseStatementTextLength() {
  throw xSqlError(kErrSql, String::FromUTF8("the statement text is longer than " +
                                            std::to_string(kStatementTextBytesLimit) + " bytes"));
}

namespace kernel {

const char* PendingCancel() {
  return gInterruptedClientCount.load(std::memory_order_relaxed) > 0 && IsClientInterrupted(GetClientID()) ? kCancelled
                                                                                                           : nullptr;
}

const char* PendingInterrupt() { return gInterrupted.load(std::memory_order_relaxed) ? kStopping : PendingCancel(); }

bool StatementMustEnd(StatementClock* clock) {
  if (const char* reason = PendingInterrupt()) {
    gEndedBecause = reason;
    return true;
  }
  const Clock::duration now = Clock::now().time_since_epoch();
  if (gSearchEnd != 0 && now.count() >= gSearchEnd) {
    gSearchEnded = true;
    gEndedBecause = "interrupted: the search ran longer than its time limit";
    return true;
  }
  const Clock::duration ran = now - Clock::duration(clock->started);
  if (!clock->warned && ran >= std::chrono::seconds(gLongStatementSeconds.load(std::memory_order_relaxed))) {
    clock->warned = true;
    if (LongStatementObserver observer = gLongStatementObserver.load()) {
      const char* sql = clock->statement ? sqlite3_sql(clock->statement) : nullptr;
      observer(GetClientID(), sql ? sql : "", luint32(std::chrono::duration_cast<std::chrono::seconds>(ran).count()));
    }
  }
  if (gTimeLimitMs == 0 || ran < std::chrono::milliseconds(gTimeLimitMs)) return false;
  gEndedBecause = kTimedOut;
  return true;
}

void InstallStatementLimits(sqlite3* db, StatementClock* clock) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &OnTrace, clock);
  sqlite3_progress_handler(db, kStepsBetweenChecks, &OnProgress, clock);
  InstallBoundedFunctions(db, clock);
}

void BeginClientWork(sqlite3* db) {
  RunningWork& w = Running();
  std::lock_guard<std::mutex> guard(w.lock);
  w.db = db;
  w.client = GetClientID();
  ++w.generation;
  // A reason left by an interrupt that ended nothing (its statement had ended) is stale now.
  gEndedBecause.store(nullptr);
  w.ends = Clock::time_point::max();
  if (gTimeLimitMs == 0) return;
  const Clock::time_point started = gRequestStarted ? Clock::time_point(Clock::duration(gRequestStarted)) : Clock::now();
  w.ends = started + std::chrono::milliseconds(gTimeLimitMs);
  if (!w.watched) {
    std::thread(&Watch).detach();
    w.watched = true;
  }
  w.changed.notify_one();
}

void EndClientWork() {
  RunningWork& w = Running();
  std::lock_guard<std::mutex> guard(w.lock);
  w.db = nullptr;
  w.client = 0;
  w.ends = Clock::time_point::max();
}

SearchTime::SearchTime() {
  mEnd = (Clock::now() + std::chrono::milliseconds(gSearchTimeLimitMs.load())).time_since_epoch().count();
  gSearchEnd = mEnd;
  gSearchEnded = false;
}

SearchTime::~SearchTime() {
  gSearchEnd = 0;
  gSearchEnded = false;
}

bool SearchTime::Passed() const { return gSearchEnded || Clock::now().time_since_epoch().count() >= mEnd; }

RequestTime::RequestTime() : mOuter(gRequestStarted != 0) {
  if (!mOuter) gRequestStarted = Clock::now().time_since_epoch().count();
}

RequestTime::~RequestTime() {
  if (!mOuter) gRequestStarted = 0;
}

void RequestTime::Check() const {
  const char* reason = PendingInterrupt();
  if (!reason && gTimeLimitMs != 0 &&
      Clock::now().time_since_epoch() - Clock::duration(gRequestStarted) >= std::chrono::milliseconds(gTimeLimitMs))
    reason = kTimedOut;
  if (reason) throw xSqlError(kErrSql, String::FromUTF8(reason));
}

void ResetStatementLimits() {
  gInterrupted.store(false);
  gTimeLimitMs = 0;
}

const char* TakeInterruptReason() {
  const char* reason = gEndedBecause.exchange(nullptr);
  return reason ? reason : PendingInterrupt();
}

}  // namespace kernel
}  // namespace drel
