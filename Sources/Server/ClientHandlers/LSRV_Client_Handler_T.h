// LSRV_Client_Handler_T<Reactor>: a session joined with the reactor handler of its socket,
// the common body of LSRV_Client_Handler_NoSecure and LSRV_Client_Handler_SSL.
//
// One object is both the reactor's event handler of the connection (the reactor, the
// acceptor and the idle timer see the Reactor part) and the session: the reactor's
// handle_input, handle_close, open and idle hook are the session's, and the session reaches
// the reactor part through its forwarding operations.
#pragma once
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread_Mutex.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "LNETW_SocketStream.h"
#include "lkernel/Kernel.h"
#include "Server/ClientHandlers/LSRV_Client_Handler.h"
#include "Server/ClientHandlers/LSRV_OutgoingQueues.h"
#include "Server/L_TP_Reactor_ClientHandler.h"
#include "ServerObjects/LSRV_Server.h"

// The connection's typed stream over the reactor part's socket (which stays the reactor
// part's: it is accepted into, registered and closed there). Writes never wait: every packet
// is written as far as the socket takes it now and the rest waits in the connection's
// outgoing queue, which Pump writes on as the socket takes more (the reactor's write events).
// The queue holds at most kMaxQueuedBytes; a write that would pass that bound (unless the
// queue is empty: one packet of the largest size always fits), or that meets a failed
// socket, raises 0x6050B and the stream is broken from then on: every later write raises the
// same, and nothing more is sent. All queues together hold at most
// LSRV_OutgoingQueues::kMaxBytes: past it the largest queue is dropped and its connection
// ends (another's: evicted by this thread; this one's: broken as above), except that a packet
// of which nothing went out yet, on a connection whose queue is empty and still the largest,
// is refused with xConnectionError 0x82524 (the bound named) and the stream goes on. Reads go through an
// input buffer filled by as few receives as the bytes waiting allow, so that a small packet
// costs one receive and pipelined requests are taken in one go. ReadNow never waits (the
// request loop); ReadRawBytes waits for each piece up to the transfer time-out (used by
// nothing of the session's own loop).
//
// Locks: the stream is used under its session's lock; the queue has a lock of its own as
// well (mOutLock, taken last), since another connection's write may drop it (Evict).
template <class S>
class LSRV_Peer_Stream : public drel::Binary_Socket_Stream, public LSRV_OutgoingQueue {
 public:
  static const size_t kMaxQueuedBytes = size_t(64) << 20;
  // Why the stream broke with bytes still to send.
  enum Overflow { kNoOverflow, kOwnBound, kAllQueuesBound };

  explicit LSRV_Peer_Stream(S& socket) : drel::Binary_Socket_Stream(0), mSocket(socket), mInput(kInputSize) {
    LSRV_OutgoingQueues::Enter(this);
  }
  ~LSRV_Peer_Stream() override { Retire(); }

  drel::luint32 WriteRawBytes(const void* src, drel::luint32 n) override {
    if (n == 0) return 0;
    if (mBroken) this->Fail(drel::kErrSendFailed);
    const char* p = static_cast<const char*>(src);
    size_t left = n;
    bool failed = false;
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(mOutLock);
      wasEmpty = mOut.empty();
      if (wasEmpty) {
        const ssize_t r = mSocket.SendNow(p, left);
        if (r < 0) {
          failed = true;
        } else {
          p += r;
          left -= size_t(r);
          if (r > 0) mProgressed = true;
        }
      } else if (mQueued.load() + left > kMaxQueuedBytes) {
        mOverflow = kOwnBound;
        failed = true;
      }
    }
    if (failed) Break();
    if (left == 0) return n;
    if (!LSRV_OutgoingQueues::Reserve(this, left)) {
      // Nothing of the packet is on the wire, nor waits before it: the reply is refused and
      // the connection stays (its error reply is small, and other queues make room for it).
      if (left == n && wasEmpty)
        throw drel::xConnectionError(drel::kErrQueueMemory, drel::toString(drel::lint64(LSRV_OutgoingQueues::kMaxBytes)));
      mOverflow = kAllQueuesBound;
      Break();
    }
    std::lock_guard<std::mutex> lock(mOutLock);
    if (mBroken) {
      // Evicted since the write began.
      LSRV_OutgoingQueues::Release(left);
      this->Fail(drel::kErrSendFailed);
    }
    try {
      mOut.emplace_back(p, p + left);
    } catch (const std::bad_alloc&) {
      LSRV_OutgoingQueues::Release(left);
      // A packet begun on the wire cannot be taken back: the connection ends. One of which
      // nothing went out is refused as the request that made it.
      if (left < n) {
        mBroken = true;
        DropLocked();
        this->Fail(drel::kErrSendFailed);
      }
      throw;
    }
    mQueued.fetch_add(left);
    return n;
  }
  // Writes what the queue holds as far as the socket takes it now. False when the socket
  // failed (the stream is broken).
  bool Pump() {
    std::lock_guard<std::mutex> lock(mOutLock);
    while (!mOut.empty() && !mBroken) {
      std::vector<char>& front = mOut.front();
      const ssize_t r = mSocket.SendNow(front.data() + mFrontSent, front.size() - mFrontSent);
      if (r < 0) {
        mBroken = true;
        break;
      }
      if (r == 0) return true;
      mProgressed = true;
      mFrontSent += size_t(r);
      mQueued.fetch_sub(size_t(r));
      LSRV_OutgoingQueues::Release(size_t(r));
      if (mFrontSent == front.size()) {
        mOut.pop_front();
        mFrontSent = 0;
      }
    }
    if (mBroken) DropLocked();
    return !mBroken;
  }
  // Takes the queue out of the count of all queues and drops what it holds; nothing can
  // evict it afterwards. Called before the socket closes (and by the destructor).
  void Retire() {
    LSRV_OutgoingQueues::Leave(this);
    std::lock_guard<std::mutex> lock(mOutLock);
    DropLocked();
  }
  // LSRV_OutgoingQueue
  size_t get_QueuedBytes() const override { return mQueued.load(); }
  bool get_IsBroken() const override { return mBroken; }
  void Evict() override {
    {
      std::lock_guard<std::mutex> lock(mOutLock);
      if (mBroken) return;
      mOverflow = kAllQueuesBound;
      mBroken = true;
      DropLocked();
    }
    // The connection's next input event sees the end and closes it.
    ::shutdown(mSocket.get_handle(), SHUT_RDWR);
  }
  // Why the queue was dropped with bytes to send (kNoOverflow: it was not).
  Overflow get_Overflow() const { return mOverflow; }
  // Whether bytes went out since the last call.
  bool TakeProgress() {
    const bool progressed = mProgressed;
    mProgressed = false;
    return progressed;
  }
  drel::luint32 ReadRawBytes(void* dst, drel::luint32 n) override {
    char* out = static_cast<char*>(dst);
    for (drel::luint32 left = n; left > 0;) {
      const drel::luint32 got = ReadNow(out, left);
      if (got == 0 && !mSocket.WaitForInput()) this->Fail(drel::kErrReceiveFailed);
      out += got;
      left -= got;
    }
    return n;
  }
  // Up to n bytes of what has arrived, without waiting: from the input buffer first, else
  // from the socket. 0 when nothing waits now; raises 0x60508 when the peer has closed and
  // 0x6050A when the socket failed.
  drel::luint32 ReadNow(void* dst, drel::luint32 n) {
    if (n == 0) return 0;
    if (mStart == mEnd) {
      // A large read goes straight to its destination; a small one fills the buffer.
      const bool direct = n >= kInputSize;
      const ssize_t r = mSocket.ReceiveNow(direct ? dst : mInput.data(), direct ? n : kInputSize);
      if (r == S::kNothingYet) return 0;
      if (r == 0) this->Fail(drel::kErrPeerClosed);
      if (r < 0) this->Fail(drel::kErrReceiveFailed);
      if (direct) return drel::luint32(r);
      mStart = 0;
      mEnd = size_t(r);
    }
    const size_t take = std::min<size_t>(n, mEnd - mStart);
    std::memcpy(dst, mInput.data() + mStart, take);
    mStart += take;
    return drel::luint32(take);
  }
  int get_Handle() const override { return int(mSocket.get_handle()); }
  // The socket is closed by the reactor part's close.
  void Close() override {}

  // Whether request bytes wait (in the buffer, in TLS, or with `wait` on the socket, which
  // gets up to kNextRequestWait to receive them). A socket that has reached its end counts
  // as waiting: the next read reports it.
  bool InputReady(bool wait) {
    if (mStart != mEnd || mSocket.HasPendingInput()) return true;
    if (!wait) return false;
    pollfd socket = {mSocket.get_handle(), POLLIN, 0};
    timespec bound = {0, kNextRequestWait};
    return ::ppoll(&socket, 1, &bound, nullptr) == 1;
  }

 private:
  static const size_t kInputSize = 16384;
  // Nanoseconds a pool thread waits for the next request of a client that answers at once
  // before it hands the connection back to the reactor: a client that sends its next request
  // as soon as the reply arrives is served without the reactor's round of resuming the
  // handler, waking the thread in select and dispatching again, which costs more than
  // the wait. A speed measure only: a connection handed back is served in its turn of the
  // reactor's round (L_TP_Reactor) whatever its handle.
  static const long kNextRequestWait = 100000;

  // Breaks the stream, drops the queue and raises 0x6050B. Takes the queue's lock.
  [[noreturn]] void Break() {
    {
      std::lock_guard<std::mutex> lock(mOutLock);
      mBroken = true;
      DropLocked();
    }
    this->Fail(drel::kErrSendFailed);
  }
  // Requires mOutLock. The queue's memory goes back at once (each write is a block of its
  // own, which the allocator returns).
  void DropLocked() {
    LSRV_OutgoingQueues::Release(mQueued.exchange(0));
    std::deque<std::vector<char>>().swap(mOut);
    mFrontSent = 0;
  }

  S& mSocket;
  std::vector<char> mInput;
  size_t mStart = 0;
  size_t mEnd = 0;
  // The outgoing queue: whole writes in their order, the first sent up to mFrontSent. Under
  // mOutLock; mQueued and mBroken are read without it.
  std::mutex mOutLock;
  std::deque<std::vector<char>> mOut;
  size_t mFrontSent = 0;
  std::atomic<size_t> mQueued{0};
  std::atomic<bool> mBroken{false};
  std::atomic<Overflow> mOverflow{kNoOverflow};
  bool mProgressed = false;
};

template <class Reactor>
class LSRV_Client_Handler_T : public LSRV_Client_Handler, public Reactor {
 public:
  typedef typename Reactor::stream_type socket_type;

  explicit LSRV_Client_Handler_T(LSRV_Server* server)
      : LSRV_Client_Handler(server),
        Reactor(server),
        mStream(new LSRV_Peer_Stream<socket_type>(this->peer())) {}

  // ---- the reactor part, reached by the session (slots 25 to 35)
  drel::luint64 get_LastActivityTime() override { return Reactor::get_LastActivityTime(); }
  drel::luint64 get_LoginTime() override { return Reactor::get_LoginTime(); }
  drel::luint32 get_UID() const override { return drel::luint32(Reactor::get_handle()); }
  void put_PeerAddr(const ACE_INET_Addr& addr) override { Reactor::put_PeerAddr(addr); }
  const ACE_INET_Addr& get_PeerAddr() const override { return Reactor::get_PeerAddr(); }
  drel::I_IStream* get_IStream() override { return mStream.get(); }
  drel::I_OStream* get_OStream() override { return mStream.get(); }
  int OpenConnection(void* arg) override { return Reactor::open(arg); }
  // The request marks of the reactor part (not the socket variant's reading handle_input).
  int BeginRequest(ACE_HANDLE handle) override { return L_TP_Reactor_ClientHandler_Ex::handle_input(handle); }
  void EndRequest(ACE_HANDLE) override {
    if (mEndOfRequestMark)
      Reactor::MarkRequestAnswered();
    else
      mEndOfRequestMark = true;
  }
  int CloseConnection(ACE_HANDLE handle, ACE_Reactor_Mask mask) override {
    // Out of the count of all queues before the socket (and its handle) goes.
    mStream->Retire();
    return Reactor::FinishClose(handle, mask);
  }
  void FlushQueued() override {
    RequireSessionLock("the outgoing queue is written without the session lock");
    mStream->Pump();
    Reactor::put_OutputState(mStream->get_QueuedBytes() > 0, mStream->TakeProgress());
    if (mStream->get_IsBroken()) {
      const auto overflow = mStream->get_Overflow();
      if (overflow == LSRV_Peer_Stream<socket_type>::kOwnBound && !mOverflowLogged) {
        mOverflowLogged = true;
        ACE_ERROR((LM_ERROR, ACE_TEXT("%D (TID %t): (UID %d) Client has been disconnected: its replies waiting to be "
                                      "sent passed %u bytes\n"),
                   int(get_UID()), unsigned(LSRV_Peer_Stream<socket_type>::kMaxQueuedBytes)));
      } else if (overflow == LSRV_Peer_Stream<socket_type>::kAllQueuesBound && !mOverflowLogged) {
        mOverflowLogged = true;
        ACE_ERROR((LM_ERROR, ACE_TEXT("%D (TID %t): (UID %d) Client has been disconnected: its replies waiting to be "
                                      "sent were the most when those of all connections passed %u bytes\n"),
                   int(get_UID()), unsigned(LSRV_OutgoingQueues::kMaxBytes)));
      }
      // The connection's next input event sees the end and closes it.
      ::shutdown(Reactor::get_handle(), SHUT_RDWR);
    }
  }
  void UpdateWriteInterest() override {
    ACE_Guard<ACE_Thread_Mutex> guard(mWriteInterestLock);
    const bool wanted = mStream->get_QueuedBytes() > 0;
    if (wanted == mWriteInterest) return;
    ACE_Reactor* reactor = Reactor::reactor();
    if (!reactor) return;
    const int result = wanted ? reactor->schedule_wakeup(this, ACE_Event_Handler::WRITE_MASK)
                              : reactor->cancel_wakeup(this, ACE_Event_Handler::WRITE_MASK);
    if (result != -1) mWriteInterest = wanted;
  }
  bool HasQueuedOutput() override { return mStream->get_QueuedBytes() > 0; }
  bool InputReady(bool wait) override { return mStream->InputReady(wait); }
  drel::luint32 ReadRequestBytes(void* dst, drel::luint32 n) override { return mStream->ReadNow(dst, n); }
  int PrepareConnection() override { return Reactor::PrepareConnection(); }
  void put_TransferPending(bool pending) override { Reactor::put_TransferPending(pending); }
  bool IsIdle() override { return Reactor::IsIdle(); }
  bool IsTransferStalled() override { return Reactor::IsTransferStalled(); }
  L_TP_Reactor_ClientHandler_Ex* get_ReactorPart() override { return this; }
  void ResumeEvents() override {
    if (ACE_Reactor* reactor = Reactor::reactor()) reactor->resume_handler(this);
  }
  // The reactor leaves the handler suspended after each of its events: the session resumes
  // it (ResumeEvents), at the event's end or once the request it handed away has ended.
  int resume_handler() override { return ACE_Event_Handler::ACE_APPLICATION_RESUMES_HANDLER; }

  // ---- the reactor's calls, which are the session's
  ACE_HANDLE get_handle() const override { return ACE_HANDLE(get_UID()); }
  int handle_input(ACE_HANDLE handle) override { return LSRV_Client_Handler::handle_input(handle); }
  int handle_output(ACE_HANDLE handle) override { return LSRV_Client_Handler::handle_output(handle); }
  void Cancel() override {
    // The statement the connection runs, if any, ends at the kernel's next look.
    drel::InterruptClientStatements(get_UID());
    Reactor::Cancel();
  }
  bool IsAwaitingLogin() override { return !IsLoggedIn(); }
  drel::I_ClientHandler* get_ClientHandler() override { return &get_KernelCalls(); }
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override {
    return LSRV_Client_Handler::handle_close(handle, mask);
  }
  int open(void* arg) override { return LSRV_Client_Handler::open(arg); }
  bool OnIdleTimeout() override { return LSRV_Client_Handler::OnIdleTimeout(); }
  bool OnTransferTimeout() override { return LSRV_Client_Handler::OnTransferTimeout(); }
  void OnRestarted() override {
    // The new reactor knows nothing of the old one's write events.
    {
      ACE_Guard<ACE_Thread_Mutex> guard(mWriteInterestLock);
      mWriteInterest = false;
    }
    EndRestartTask();
  }

 private:
  // Released before the reactor part closes and destroys the socket.
  drel::smart_ptr<LSRV_Peer_Stream<socket_type>> mStream;
  // Whether the reactor reports write events, changed with its reactor call under the lock
  // (taken last, never by the reactor's own dispatching), so that the last change wins.
  ACE_Thread_Mutex mWriteInterestLock;
  bool mWriteInterest = false;
  bool mOverflowLogged = false;
};
