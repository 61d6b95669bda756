/*
 * Replaces the global allocation operators of the test program so that a live probe can learn the
 * largest single request, and converts between hex text and bytes. Every form of new ends in
 * Allocate, which takes its memory from malloc, and every form of delete gives it back with free,
 * so the two sides always match. A probe's constructor clears the recorded size and turns
 * recording on; its destructor turns recording off. That state is global, so probes must not
 * overlap: a second one would clear the record of the first.
 */
#include "TestSupport.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace {

std::atomic<bool> gProbing{false};
std::atomic<size_t> gLargest{0};

void* Allocate(size_t n) {
  if (gProbing.load(std::memory_order_relaxed)) {
    size_t seen = gLargest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once n is stored or another thread has
    // recorded a size at least as large.
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// The trace lines of the writers are info-level; keep them out of the test output.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_INFO, ACE_Log_Msg::PROCESS);
  }
};
::testing::Environment* const gQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
// ACE allocates with the nothrow forms; they must come from the same heap as the deletes below.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lnetw_test {

std::vector<drel::luint8> Hex(const std::string& text) {
  std::vector<drel::luint8> out;
  // Holds the first digit of a pair, or -1 between pairs. "1e" gives 1 * 16 + 14 = 30; blanks may
  // even split a pair.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + text);
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(drel::luint8(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex: " + text);
  return out;
}

std::string ToHex(const std::vector<drel::luint8>& bytes) {
  std::string out;
  char buf[4];
  for (drel::luint8 b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

AllocationProbe::AllocationProbe() {
  gLargest = 0;
  gProbing = true;
}
AllocationProbe::~AllocationProbe() { gProbing = false; }
size_t AllocationProbe::Largest() const { return gLargest.load(); }

}  // namespace lnetw_test
