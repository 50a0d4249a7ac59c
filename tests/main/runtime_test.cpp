/*
 * Tests the runtime primitives. spawn runs a callable as a Task, and join returns its value or
 * turns a thrown exception into the error "task failed: " plus its message. join_all collects
 * values in spawn order. Channels are bounded and close once the last sender is gone, and Guarded
 * gives locked access to a value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/channel.h"
#include "runtime/guarded.h"
#include "runtime/task.h"

namespace oi::runtime {
namespace {

TEST(Task, ReturnsValueAndReportsAbnormalEndToTheWaiter) {
  auto ok = spawn([] { return 42; });
  auto bad = spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(*ok.join(), 42);
  auto result = bad.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "task failed: boom");
}

TEST(Task, JoinAllKeepsOrderAndStopsAtFirstAbnormalEnd) {
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(spawn([i] {
      // The tasks sleep 40, 30, 20 and 10 ms, so they finish in reverse, yet join_all returns the
      // values in spawn order.
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (4 - i)));
      return i;
    }));
  auto all = join_all(tasks);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<int>{0, 1, 2, 3}));

  std::vector<Task<int>> failing;
  failing.push_back(spawn([]() -> int { throw std::runtime_error("first"); }));
  failing.push_back(spawn([] { return 1; }));
  auto r = join_all(failing);
  ASSERT_FALSE(r);
  // The error names the task that threw, even though the task after it succeeds.
  EXPECT_EQ(r.error().message, "task failed: first");
}

TEST(Channel, ClosesWhenLastSenderIsGoneAfterDraining) {
  // A capacity of 2 is far below the 101 values sent, so the producer blocks until the receiver
  // drains.
  auto [tx, rx] = make_channel<int>(2);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
    // A copied sender keeps the channel open. recv returns empty only after both copies are
    // destroyed at the end of the lambda and the last value is read.
    auto copy = tx;
    ASSERT_TRUE(copy.send(100));
  });
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 101);
}

TEST(Channel, BoundedSenderWaitsForRoom) {
  // The first send fills the single slot, so the thread's send must wait. The 50 ms pause shows
  // that it has not returned before recv makes room.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<bool> second_sent{false};
  std::thread producer([&, tx = tx]() mutable {
    ASSERT_TRUE(tx.send(2));
    second_sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_sent);
  EXPECT_EQ(*rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(second_sent);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Guarded, TryLockFailsWhileHeld) {
  Guarded<std::string> value;
  {
    auto held = value.lock();
    *held = "x";
    // The lock is tried from another thread while this scope still holds it.
    std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
    other.join();
  }
  auto free = value.try_lock();
  ASSERT_TRUE(free);
  EXPECT_EQ(**free, "x");
}

}  // namespace
}  // namespace oi::runtime
