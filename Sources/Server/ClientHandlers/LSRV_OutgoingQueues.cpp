/*
 * Keeps one total of the bytes waiting in the entered queues plus a fixed share for each one's
 * socket buffers. A queue reserves before it grows and releases what it sent or dropped. Only a
 * reservation that passes the bound takes the lock and looks for queues to evict.
 */
#include "Server/ClientHandlers/LSRV_OutgoingQueues.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace {

std::atomic<size_t> gBytes{0};
std::mutex gLock;
// The queues of the live connections. Under gLock.
std::unordered_set<LSRV_OutgoingQueue*>& Queues() {
  static std::unordered_set<LSRV_OutgoingQueue*>* queues = new std::unordered_set<LSRV_OutgoingQueue*>;
  return *queues;
}

}  // namespace

void LSRV_OutgoingQueues::Enter(LSRV_OutgoingQueue* queue) {
  std::lock_guard<std::mutex> lock(gLock);
  if (Queues().insert(queue).second) gBytes.fetch_add(kSocketBytesCounted);
}

void LSRV_OutgoingQueues::Leave(LSRV_OutgoingQueue* queue) {
  std::lock_guard<std::mutex> lock(gLock);
  // Retire runs at the close and again in the destructor; the second erase finds nothing and
  // subtracts nothing.
  if (Queues().erase(queue)) gBytes.fetch_sub(kSocketBytesCounted);
}

bool LSRV_OutgoingQueues::Reserve(LSRV_OutgoingQueue* queue, size_t bytes) {
  if (gBytes.fetch_add(bytes) + bytes <= kMaxBytes) return true;
  std::lock_guard<std::mutex> lock(gLock);
  // With 510 MiB counted, a queue holding 1 MiB that reserves 4 makes 514: another holding 60
  // exceeds its 5 and is evicted, leaving 454. On a tie the reserving queue is refused.
  while (gBytes.load() > kMaxBytes) {
    // The largest queue still taking bytes; the reserving one counts what it would hold.
    LSRV_OutgoingQueue* largest = queue;
    size_t most = queue->get_QueuedBytes() + bytes;
    for (LSRV_OutgoingQueue* q : Queues()) {
      if (q == queue || q->get_IsBroken()) continue;
      const size_t held = q->get_QueuedBytes();
      if (held > most) {
        largest = q;
        most = held;
      }
    }
    if (largest == queue) {
      gBytes.fetch_sub(bytes);
      return false;
    }
    largest->Evict();
  }
  return true;
}

void LSRV_OutgoingQueues::Release(size_t bytes) {
  if (bytes) gBytes.fetch_sub(bytes);
}

size_t LSRV_OutgoingQueues::get_Bytes() { return gBytes.load(); }
