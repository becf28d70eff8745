/*
 * Tests EventFollower against an EventStream: each Handled object collects, under a mutex, the
 * sequence numbers its handler receives, and the tests wait with eventually for the followers'
 * counters before comparing. The first test checks delivery order and start points; the second
 * checks how much is skipped when the stream has dropped old events.
 */
#include "notify/event_follower.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "notify/webhook_receiver.h"

namespace livekeep::test {
namespace {

class Handled {
 public:
  EventFollower::Handler handler() {
    // The handler captures this, so each Handled must outlive its follower; both tests declare it
    // first.
    return [this](const Event& event) {
      std::lock_guard lock(mutex_);
      sequences_.push_back(event.sequence);
    };
  }
  std::vector<std::uint64_t> sequences() const {
    // Returns a copy under the lock, so comparisons don't race with appends.
    std::lock_guard lock(mutex_);
    return sequences_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> sequences_;
};

TEST(EventFollower, HandsOnEveryEventInOrderFromWhereItStarts) {
  EventStream stream;
  stream.publish(event_kind::kStreamerLive);
  stream.publish(event_kind::kRecordingStarted);
  Handled all;
  Handled later;
  EventFollower from_start(stream, all.handler());
  // With 2 events already published, a start of 2 hands on only sequences 3 to 52, yet handled()
  // still reaches 52.
  EventFollower from_second(stream, later.handler(), 2);
  ASSERT_TRUE(from_start.running() && from_second.running());
  for (int i = 0; i < 50; ++i) stream.publish(event_kind::kPartClosed);
  ASSERT_TRUE(
      eventually([&] { return from_start.handled() == 52 && from_second.handled() == 52; }));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s = 1; s <= 52; ++s) expected.push_back(s);
  EXPECT_EQ(all.sequences(), expected);
  EXPECT_EQ(later.sequences(), std::vector<std::uint64_t>(expected.begin() + 2, expected.end()));
  EXPECT_EQ(from_start.skipped(), 0u);
}

TEST(EventFollower, AFollowerTooFarBehindCountsWhatTheStreamNoLongerKept) {
  EventStream stream;
  // The stream keeps only the last kKept events, so a follower reading from the start finds the
  // first 100 gone: skipped() is 100 and the first handled sequence is 101.
  const std::uint64_t published = EventStream::kKept + 100;
  for (std::uint64_t i = 0; i < published; ++i) stream.publish(event_kind::kPartClosed);
  Handled handled;
  EventFollower follower(stream, handled.handler());
  ASSERT_TRUE(eventually([&] { return follower.handled() == published; }));
  EXPECT_EQ(follower.skipped(), 100u);
  ASSERT_EQ(handled.sequences().size(), EventStream::kKept);
  EXPECT_EQ(handled.sequences().front(), 101u);
}

}  // namespace
}  // namespace livekeep::test
