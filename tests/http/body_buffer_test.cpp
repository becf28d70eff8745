/*
 * Checks that BodyBuffer keeps appended body bytes whole and in order while its capacity stays
 * within a bound set by the announced Content-Length. It also checks how clear, trim and release
 * each treat the blocks the buffer already holds. bytes(n) is read as a prefix clamped to what is
 * held.
 */
#include "http/internal/body_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace livekeep::http_internal {
namespace {

// Each byte is first + i % 7, so piece(3, 'a') is "abc". The starting letter differs per piece, so
// a lost or reordered byte changes the content.
std::string piece(std::size_t size, char first) {
  std::string out(size, first);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 7);
  return out;
}

TEST(BodyBuffer, KeepsEveryByteInOrderWhileGrowingByTheClientsRule) {
  struct Case {
    std::string name;
    long long content_length;
    std::vector<std::size_t> pieces;
    std::size_t max_capacity;  // the rule's bound on what the buffer holds
  };
  // With an unknown length (-1), capacity may exceed what arrived by 10240: receiving 37869 bytes
  // allows 48109. An announced length that proves right is a hard bound. One that proves too short
  // (10 against 16484) falls back to the unknown-length bound.
  const Case cases[] = {
      {"unknown length, small pieces", -1, {100, 5000, 16384, 16384, 1}, 37869 + 10240},
      {"unknown length, one big piece", -1, {300000}, 300000 + 10240},
      {"announced length, read whole", 40000, {16384, 16384, 7232}, 40000},
      {"announced length of 3 MiB", 3 << 20, std::vector<std::size_t>(192, 16384), 3 << 20},
      {"announced too short", 10, {16384, 100}, 16484 + 10240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBuffer buffer;
    std::string expected;
    char first = 'a';
    for (std::size_t size : c.pieces) {
      const std::string p = piece(size, first++);
      ASSERT_TRUE(buffer.append(p.data(), p.size(), c.content_length));
      expected += p;
      ASSERT_EQ(buffer.size(), expected.size());
      EXPECT_GE(buffer.capacity(), buffer.size());
    }
    EXPECT_LE(buffer.capacity(), c.max_capacity);
    EXPECT_EQ(buffer.bytes(expected.size()), expected);
    EXPECT_EQ(buffer.bytes(expected.size() + 99), expected);
    EXPECT_EQ(buffer.bytes(7), expected.substr(0, 7));
  }
}

TEST(BodyBuffer, ClearReusesTheBlocksTrimAndReleaseLetThemGo) {
  BodyBuffer buffer;
  ASSERT_TRUE(buffer.reserve_first(10240));
  EXPECT_EQ(buffer.capacity(), 10240u);
  const std::string first = piece(50000, 'k');
  ASSERT_TRUE(buffer.append(first.data(), first.size(), -1));
  const std::size_t grown = buffer.capacity();
  EXPECT_GT(grown, 10240u);

  // clear keeps every block, trim keeps only the first 10240-byte one, and release frees all of
  // them. After release, an announced length of 2 sizes the new first block exactly.
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), grown);
  EXPECT_EQ(buffer.bytes(100), "");
  const std::string second = piece(20000, 'x');
  ASSERT_TRUE(buffer.append(second.data(), second.size(), -1));
  EXPECT_EQ(buffer.capacity(), grown) << "the old blocks take the new reply";
  EXPECT_EQ(buffer.bytes(second.size()), second);

  buffer.trim();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 10240u);
  ASSERT_TRUE(buffer.append("abc", 3, -1));
  EXPECT_EQ(buffer.bytes(3), "abc");

  buffer.release();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.append("de", 2, 2));
  EXPECT_EQ(buffer.bytes(2), "de");
  EXPECT_EQ(buffer.capacity(), 2u) << "the announced length is the first block";
}

}  // namespace
}  // namespace livekeep::http_internal
