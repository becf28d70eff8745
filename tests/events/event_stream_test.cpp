/*
 * Tests EventStream, a numbered log of events. publish returns each event's sequence number
 * counting from 1, after(n) returns the kept events numbered above n, and wait_after blocks, with
 * a time bound and an optional stop token, until such an event exists. Only kKept events are kept,
 * so the oldest drop off and a reader sees the gap in the numbers. to_json is checked by parsing
 * its output back with nlohmann::json.
 */
#include "events/event_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace livekeep {
namespace {

TEST(EventStream, EventsAreNumberedInOrderWithIdsThatDiffer) {
  EventStream stream;
  EXPECT_EQ(stream.publish(event_kind::kStreamerLive, {"1", "甲", "a"}), 1u);
  EXPECT_EQ(stream.publish(event_kind::kRecordingStarted, {"1", "甲", "a"}, "/rec/a.flv"), 2u);
  EXPECT_EQ(stream.publish(event_kind::kAlertLowDisk, {}, "只剩 100 MB"), 3u);
  // after(0) returns every kept event. Further down, after(2) returns only the third event.
  const auto all = stream.after(0);
  ASSERT_EQ(all.size(), 3u);
  std::set<std::string> ids;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
    EXPECT_GT(all[i].unix_ms, 0);
    ids.insert(all[i].id);
  }
  // Three distinct ids for three events: the id differs per event, independently of the sequence
  // number.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(stream.after(2).size(), 1u);
  EXPECT_EQ(stream.last_sequence(), 3u);
}

// A nickname with a quote and a newline, and a detail holding a 0x01 byte, must come back
// unchanged after parsing, so to_json escapes them. The last argument is raw JSON text and appears
// as the "data" object, not as a string.
TEST(EventStream, JsonCarriesEveryFieldAndEscapesControlCharacters) {
  EventStream stream;
  stream.publish(event_kind::kPartClosed, {"7", "say \"hi\"\n", "acc"},
                 "a\x01"
                 "b",
                 R"({"bytes":12})");
  const std::string text = stream.after(0)[0].to_json();
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["sequence"], 1);
  EXPECT_EQ(json["kind"], "part_closed");
  EXPECT_EQ(json["streamer"]["nickname"], "say \"hi\"\n");
  EXPECT_EQ(json["detail"],
            "a\x01"
            "b");
  EXPECT_EQ(json["data"]["bytes"], 12);
}

// Publishing kKept + 10 events drops the first ten, so after(0) starts at sequence 11.
TEST(EventStream, AReaderThatFallsBehindSkipsWhatWasDropped) {
  EventStream stream;
  for (std::size_t i = 0; i < EventStream::kKept + 10; ++i)
    stream.publish(event_kind::kStreamerLive);
  const auto kept = stream.after(0);
  ASSERT_EQ(kept.size(), EventStream::kKept);
  EXPECT_EQ(kept.front().sequence, 11u);  // the hole shows in the numbers
}

// after(n) works from the number, not a position. Any n up to 20 (all dropped) returns all kKept
// events starting at 21, n = 21 starts at 22, and n at or past the newest returns nothing.
TEST(EventStream, AfterGivesTheKeptEventsPastTheNumberWhereverItFalls) {
  EventStream stream;
  EXPECT_TRUE(stream.after(0).empty());
  const std::uint64_t published = EventStream::kKept + 20;  // 1..20 are gone
  for (std::uint64_t i = 0; i < published; ++i) stream.publish(event_kind::kPartClosed);
  struct Case {
    std::uint64_t after;
    std::size_t count;
    std::uint64_t first;  // its first sequence, when any
  };
  const Case cases[] = {
      {0, EventStream::kKept, 21},   {5, EventStream::kKept, 21},
      {20, EventStream::kKept, 21},  {21, EventStream::kKept - 1, 22},
      {published - 1, 1, published}, {published, 0, 0},
      {published + 7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    const auto got = stream.after(c.after);
    ASSERT_EQ(got.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(got.front().sequence, c.first);
    EXPECT_EQ(got.back().sequence, published);
  }
}

// The publish 50 ms in wakes the wait long before its 30 s bound. In the second half, request_stop
// on the token wakes the wait with an empty result.
TEST(EventStream, AWaitingReaderWakesForANewEventOrAStop) {
  EventStream stream;
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream.publish(event_kind::kStreamerOffline);
  });
  const auto got = stream.wait_after(0, std::chrono::seconds(30));
  publisher.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "streamer_offline");

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // No event follows sequence 1, so only the stop can end this wait.
  EXPECT_TRUE(stream.wait_after(1, std::chrono::seconds(30), stop.get_token()).empty());
  stopper.join();
}

}  // namespace
}  // namespace livekeep
