// LSRV_OutgoingQueues: the bytes of all connections' outgoing queues together, bounded as
// the packets being received are (LNetwork's PacketAssembler), so that many clients that
// never read cannot take the process's memory with the replies they leave waiting.
//
// Every connection's queue (LSRV_OutgoingQueue) is entered when its stream is made and
// leaves before its socket closes. While it is entered, its connection's socket buffers
// count too (kSocketBytesCounted): the system's buffers of a socket are set at the accept to
// kSocketBufferBytes each way, which the system doubles for its own bookkeeping, so that what
// the system holds for a connection is a fixed figure and not the growth of its automatic
// tuning (up to 4 MiB sent and more received). A queue that is to grow reserves its bytes here first; a
// reservation that would pass kMaxBytes closes the connection with the largest queue: when
// that is another's, its queue is dropped at once (its memory given back on this thread)
// and its socket shut down, so that its next input event ends it; when it is the reserving
// connection's own, the reservation is refused and that connection ends instead.
//
// Threads and locks: thread safe. The registry's lock is taken last, after the session
// lock; under it a queue's own lock is taken (LSRV_OutgoingQueue::Evict), never the other
// way round: a queue calls Reserve with its own lock let go.
#pragma once
#include <cstddef>

class LSRV_OutgoingQueue {
 public:
  // Bytes waiting in the queue. Thread safe.
  virtual size_t get_QueuedBytes() const = 0;
  // Whether the queue was dropped, or its connection broke (it takes nothing more).
  virtual bool get_IsBroken() const = 0;
  // Drops what waits (given back to LSRV_OutgoingQueues::Release), breaks the stream and
  // shuts the socket down. Called with the registry's lock held; takes the queue's own lock.
  virtual void Evict() = 0;

 protected:
  ~LSRV_OutgoingQueue() = default;
};

class LSRV_OutgoingQueues {
 public:
  // The bound of all queues' bytes together.
  static const size_t kMaxBytes = size_t(512) << 20;
  // SO_SNDBUF and SO_RCVBUF of every accepted connection.
  static const int kSocketBufferBytes = 64 << 10;
  // What the system may hold in them, counted for each entered queue: both, doubled.
  static const size_t kSocketBytesCounted = 4 * size_t(kSocketBufferBytes);

  // Counts kSocketBytesCounted for queue (once, however often it is entered).
  static void Enter(LSRV_OutgoingQueue* queue);
  // Gives back what Enter counted (once); the queue's bytes must have been released already.
  static void Leave(LSRV_OutgoingQueue* queue);
  // Counts `bytes` more for queue, closing the largest other queues while the total would
  // pass kMaxBytes. False (nothing counted) when queue's own bytes, with these, are the
  // largest: the caller drops its queue and ends its connection. Call it without the
  // queue's own lock.
  static bool Reserve(LSRV_OutgoingQueue* queue, size_t bytes);
  // Bytes that left a queue (sent or dropped).
  static void Release(size_t bytes);
  // The bytes all queues hold now, with their sockets' buffers.
  static size_t get_Bytes();
};
