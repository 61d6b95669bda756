// The bound of all outgoing queues together counts every live connection's socket buffers
// besides the replies waiting: once for a queue however often it is entered or left, and
// given back when it leaves.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Server/ClientHandlers/LSRV_OutgoingQueues.h"

namespace {

class Queue : public LSRV_OutgoingQueue {
 public:
  size_t get_QueuedBytes() const override { return queued; }
  bool get_IsBroken() const override { return broken; }
  void Evict() override {
    broken = true;
    LSRV_OutgoingQueues::Release(queued);
    queued = 0;
  }
  size_t queued = 0;
  bool broken = false;
};

}  // namespace

TEST(OutgoingQueues, EveryConnectionsSocketBuffersCountOnce) {
  const size_t start = LSRV_OutgoingQueues::get_Bytes();
  const size_t each = LSRV_OutgoingQueues::kSocketBytesCounted;
  EXPECT_EQ(each, 4 * size_t(LSRV_OutgoingQueues::kSocketBufferBytes));
  Queue a, b;
  LSRV_OutgoingQueues::Enter(&a);
  LSRV_OutgoingQueues::Enter(&a);
  EXPECT_EQ(LSRV_OutgoingQueues::get_Bytes(), start + each);
  LSRV_OutgoingQueues::Enter(&b);
  EXPECT_EQ(LSRV_OutgoingQueues::get_Bytes(), start + 2 * each);
  LSRV_OutgoingQueues::Leave(&a);
  LSRV_OutgoingQueues::Leave(&a);
  EXPECT_EQ(LSRV_OutgoingQueues::get_Bytes(), start + each);
  LSRV_OutgoingQueues::Leave(&b);
  EXPECT_EQ(LSRV_OutgoingQueues::get_Bytes(), start);
}

// With a thousand connections' buffers counted, the replies have that much less room: one
// that the bound would take alone is refused once it passes what the buffers leave.
TEST(OutgoingQueues, TheBuffersLeaveLessRoomForReplies) {
  std::vector<std::unique_ptr<Queue>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(new Queue);
    LSRV_OutgoingQueues::Enter(idle.back().get());
  }
  Queue replying;
  LSRV_OutgoingQueues::Enter(&replying);
  const size_t room = LSRV_OutgoingQueues::kMaxBytes - LSRV_OutgoingQueues::get_Bytes();
  EXPECT_LE(room, LSRV_OutgoingQueues::kMaxBytes - 1001 * LSRV_OutgoingQueues::kSocketBytesCounted);
  EXPECT_FALSE(LSRV_OutgoingQueues::Reserve(&replying, room + 1));
  ASSERT_TRUE(LSRV_OutgoingQueues::Reserve(&replying, room));
  LSRV_OutgoingQueues::Release(room);
  LSRV_OutgoingQueues::Leave(&replying);
  for (auto& q : idle) LSRV_OutgoingQueues::Leave(q.get());
}
