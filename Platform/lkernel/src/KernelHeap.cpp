// The memory SQLite takes for the kernel, counted and bounded (SQLite's own heap limits need
// its memory statistics, which cost a global mutex on every allocation): the bound is
// kStatementHeapBytes beyond the page caches of the open connections, so that a statement's
// sorts, temporary tables and values fail cleanly with "out of memory" at the bound instead
// of taking the process's memory, while the caches never reach it.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Internal.h"

namespace drel {

namespace {

// Each allocation carries its size ahead of it; 8 bytes keep SQLite's 8-byte alignment.
const size_t kHeader = 8;

std::atomic<luint64> gUsed{0};
std::atomic<luint64> gStatementBytes{kStatementHeapBytes};
std::atomic<luint64> gCacheAllowance{0};
std::atomic<bool> gRefused{false};
bool gInstalled = false;

bool Take(luint64 bytes) {
  const luint64 limit = gStatementBytes.load(std::memory_order_relaxed) + gCacheAllowance.load(std::memory_order_relaxed);
  if (gUsed.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit) return true;
  gUsed.fetch_sub(bytes, std::memory_order_relaxed);
  gRefused.store(true, std::memory_order_relaxed);
  return false;
}

void* Malloc(int n) {
  const size_t size = size_t(n) + kHeader;
  if (!Take(size)) return nullptr;
  auto* p = static_cast<luint64*>(std::malloc(size));
  if (!p) {
    gUsed.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  p[0] = luint64(n);
  return p + 1;
}

void Free(void* at) {
  if (!at) return;
  luint64* p = static_cast<luint64*>(at) - 1;
  gUsed.fetch_sub(p[0] + kHeader, std::memory_order_relaxed);
  std::free(p);
}

int Size(void* at) { return at ? int(static_cast<luint64*>(at)[-1]) : 0; }

void* Realloc(void* at, int n) {
  if (!at) return Malloc(n);
  luint64* p = static_cast<luint64*>(at) - 1;
  const luint64 old = p[0];
  if (luint64(n) > old && !Take(luint64(n) - old)) return nullptr;
  auto* q = static_cast<luint64*>(std::realloc(p, size_t(n) + kHeader));
  if (!q) {
    if (luint64(n) > old) gUsed.fetch_sub(luint64(n) - old, std::memory_order_relaxed);
    return nullptr;
  }
  if (luint64(n) < old) gUsed.fetch_sub(old - luint64(n), std::memory_order_relaxed);
  q[0] = luint64(n);
  return q + 1;
}

int Roundup(int n) { return (n + 7) & ~7; }
int Init(void*) { return SQLITE_OK; }
void Shutdown(void*) {}

const sqlite3_mem_methods kMethods = {&Malloc, &Free, &Realloc, &Size, &Roundup, &Init, &Shutdown, nullptr};

}  // namespace

void SetStatementHeapLimit(luint64 bytes) { gStatementBytes.store(bytes ? bytes : kStatementHeapBytes); }

namespace kernel {

bool InstallKernelHeap() {
  if (!gInstalled) gInstalled = sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) == SQLITE_OK;
  return gInstalled;
}

void AllowPageCache(lint64 bytes) { gCacheAllowance.fetch_add(luint64(bytes), std::memory_order_relaxed); }

bool TakeHeapRefusal() { return gRefused.exchange(false, std::memory_order_relaxed); }

luint64 HeapBound() { return gStatementBytes.load(std::memory_order_relaxed); }

}  // namespace kernel
}  // namespace drel
