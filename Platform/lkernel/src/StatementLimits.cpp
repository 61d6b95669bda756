// The limits every statement runs under: the acting client's time limit and the interrupt of
// a stop. SQLite's trace call marks when a statement starts; its progress call, made every
// few thousand steps of a running statement, and the kernel's bounded functions, every few
// thousand steps of their own work, end the statement when its time is up or an interrupt
// came, and write the warning about a statement that has run long.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "Internal.h"

namespace drel {

namespace {

using Clock = std::chrono::steady_clock;

// Steps of the SQLite machine between two looks at the clock and the interrupt.
const int kStepsBetweenChecks = 10000;

// Set under the kernel lock, read by the statement that runs under it.
luint32 gTimeLimitMs = 0;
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
const char* gEndedBecause = nullptr;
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
  clock->started = Clock::now().time_since_epoch().count();
  clock->statement = static_cast<sqlite3_stmt*>(statement);
  clock->warned = false;
  return 0;
}

int OnProgress(void* context) { return kernel::StatementMustEnd(static_cast<kernel::StatementClock*>(context)) ? 1 : 0; }

}  // namespace

void SetStatementTimeLimit(luint32 milliseconds) { gTimeLimitMs = milliseconds; }

void InterruptStatements() { gInterrupted.store(true); }

void InterruptClientStatements(luint32 clientId) {
  std::lock_guard<std::mutex> guard(gInterruptedClientsLock);
  gInterruptedClients.push_back(clientId);
  gInterruptedClientCount.store(int(gInterruptedClients.size()));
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

namespace kernel {

bool StatementMustEnd(StatementClock* clock) {
  if (gInterrupted.load(std::memory_order_relaxed)) {
    gEndedBecause = "interrupted: the kernel is stopping";
    return true;
  }
  if (gInterruptedClientCount.load(std::memory_order_relaxed) > 0 && IsClientInterrupted(GetClientID())) {
    gEndedBecause = "interrupted: the connection was cancelled";
    return true;
  }
  const Clock::duration ran = Clock::now().time_since_epoch() - Clock::duration(clock->started);
  if (!clock->warned && ran >= std::chrono::seconds(gLongStatementSeconds.load(std::memory_order_relaxed))) {
    clock->warned = true;
    if (LongStatementObserver observer = gLongStatementObserver.load()) {
      const char* sql = clock->statement ? sqlite3_sql(clock->statement) : nullptr;
      observer(GetClientID(), sql ? sql : "", luint32(std::chrono::duration_cast<std::chrono::seconds>(ran).count()));
    }
  }
  if (gTimeLimitMs == 0 || ran < std::chrono::milliseconds(gTimeLimitMs)) return false;
  gEndedBecause = "interrupted: the statement ran longer than its time limit";
  return true;
}

void InstallStatementLimits(sqlite3* db, StatementClock* clock) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &OnTrace, clock);
  sqlite3_progress_handler(db, kStepsBetweenChecks, &OnProgress, clock);
  InstallBoundedFunctions(db, clock);
}

void ResetStatementLimits() {
  gInterrupted.store(false);
  gTimeLimitMs = 0;
}

const char* TakeInterruptReason() {
  const char* reason = gEndedBecause;
  gEndedBecause = nullptr;
  return reason;
}

}  // namespace kernel
}  // namespace drel
