// The FLV streams of the stand-in: validity, determinism, and the faults the
// control operations inject, seen through a plain HTTP client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "tools/flv_checker.h"
#include "tools/stand_in_fixture.h"

namespace livekeep::stand_in {
namespace {

using namespace std::chrono_literals;
using testing::check_flv;
using testing::kBriefUid;
using testing::kLiveRoom;
using testing::kLiveUid;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Downloads one stream on a thread of its own, so a test can watch it grow.
class StreamReader {
 public:
  // thread_ is declared last, so the URL, the mutex and the buffers already exist when run starts
  // on the new thread.
  explicit StreamReader(std::string url) : url_(std::move(url)), thread_([this] { run(); }) {}
  // Joining blocks until the download ends, so each test must let the server end every stream
  // before its reader goes out of scope.
  ~StreamReader() { thread_.join(); }

  // Returns true only if count bytes arrived. A stream that ends early with fewer bytes, or a
  // timeout, gives false.
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count || done_; }) &&
           bytes_.size() >= count;
  }
  bool wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done_; });
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  httplib::Error error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  void run() {
    // Searching from index 7 skips the "//" after "http:", so the text is split into origin and
    // path at the first slash after the host.
    auto slash = url_.find('/', 7);
    httplib::Client cli(url_.substr(0, slash));
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(20, 0);  // longer than any test waits: the server must end it
    auto res = cli.Get(
        url_.substr(slash),
        [&](const httplib::Response& response) {
          std::lock_guard lock(mutex_);
          status_ = response.status;
          return true;
        },
        [&](const char* data, std::size_t size) {
          {
            std::lock_guard lock(mutex_);
            bytes_.append(data, size);
          }
          // Waiters are notified after each chunk, outside the lock.
          changed_.notify_all();
          return true;
        });
    {
      std::lock_guard lock(mutex_);
      // Success means the body ended cleanly. An unfinished body ends with some other error.
      error_ = res.error();
      if (res) status_ = res->status;
      done_ = true;
    }
    changed_.notify_all();
  }

  std::string url_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  // The value stays Unknown until run finishes.
  httplib::Error error_ = httplib::Error::Unknown;
  int status_ = 0;
  bool done_ = false;
  std::thread thread_;
};

class StandInStreamsTest : public testing::StandInFixture {
 protected:
  // Adds a test failure when the streamer or definition has no parameters, and returns default
  // parameters so the test can go on.
  FlvStreamParams params(const char* uid, const char* key) {
    auto p = platform_.stream_params(uid, key);
    EXPECT_TRUE(p);
    return p.value_or(FlvStreamParams{});
  }

  // Stops the platform on another thread; false if that does not finish.
  bool stop_within(std::chrono::seconds limit) {
    // stop runs on its own thread so the test can put a time limit on it.
    auto stopping = std::async(std::launch::async, [this] { platform_.stop(); });
    return stopping.wait_for(limit) == std::future_status::ready;
  }
};

TEST_F(StandInStreamsTest, AStreamEndsAtItsDurationWithTheSameBytesEachTime) {
  std::string expected = platform_.expected_stream_bytes(kBriefUid, "HD1", kAll);
  auto check = check_flv(expected);
  ASSERT_TRUE(check.valid) << check.error;
  // The brief stream lasts 0.5 s, so its last tag must be at or after 450 ms.
  EXPECT_GE(check.last_timestamp_ms, 450u);
  // Two separate downloads must match expected exactly, which shows the stream is the same each
  // time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    StreamReader reader(platform_.stream_url(kBriefUid, "HD1"));
    ASSERT_TRUE(reader.wait_done(10s));
    EXPECT_EQ(reader.error(), httplib::Error::Success);
    EXPECT_EQ(reader.status(), 200);
    EXPECT_TRUE(reader.bytes() == expected) << reader.bytes().size() << " of " << expected.size();
  }
  // Once both readers finish, the platform's count of streams being served must return to 0.
  EXPECT_TRUE(platform_.wait_for_active_streams(0, 5s));
}

TEST_F(StandInStreamsTest, StreamsAreServedOnlyForLiveBuiltInDefinitions) {
  struct Case {
    std::string path;
    int status;
  };
  // Served streams are limited to live rooms and the built-in definitions. A definition the room
  // lacks, the fallback with its outside address, an offline room, an unknown room and a path with
  // ".." all get 404.
  const Case cases[] = {
      {std::string("/live/") + kLiveRoom + "/HD1.flv", 404},       // not offered
      {std::string("/live/") + kLiveRoom + "/fallback.flv", 404},  // an outside address
      {"/live/7398765432109876543/HD1.flv", 404},                  // not live
      {"/live/1/FULL_HD1.flv", 404},
      {"/live/../FULL_HD1.flv", 404},
  };
  for (const Case& c : cases) {
    auto res = get(Role::kCdn, c.path, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  auto playlist = get(Role::kCdn, std::string("/live/") + kLiveRoom + "/FULL_HD1/index.m3u8", {});
  ASSERT_TRUE(playlist);
  EXPECT_EQ(playlist->status, 200);
  EXPECT_EQ(playlist->body.rfind("#EXTM3U", 0), 0u);
}

TEST_F(StandInStreamsTest, FaultsSetBeforeTheRequestActAtTheirByteCount) {
  struct Case {
    StreamFault fault;
    std::uint64_t after;
    bool clean_end;
  };
  // Cut stops the body at exactly the byte count and leaves it unfinished. End closes it cleanly
  // at the next tag boundary. A count of 0 tests the case where no bytes are sent.
  for (const Case& c : {Case{StreamFault::kCut, 100'000, false}, Case{StreamFault::kCut, 0, false},
                        Case{StreamFault::kEnd, 60'000, true}, Case{StreamFault::kEnd, 0, true}}) {
    SCOPED_TRACE(std::string(fault_name(c.fault)) + " after " + std::to_string(c.after));
    ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {c.fault, c.after}));
    StreamReader reader(platform_.stream_url(kLiveUid, "FULL_HD1"));
    ASSERT_TRUE(reader.wait_done(10s));
    std::string got = reader.bytes();
    FlvStreamParams p = params(kLiveUid, "FULL_HD1");
    if (c.clean_end) {
      EXPECT_EQ(reader.error(), httplib::Error::Success);
      // Ends on the first tag boundary at or after the byte count.
      EXPECT_GE(got.size(), c.after);
      // As these checks use it, flv_stream_bytes(p, n) gives the stream truncated to whole tags
      // within n bytes. So the reply must end on a tag boundary, and the boundary just before it
      // must fall short of after.
      EXPECT_EQ(got, flv_stream_bytes(p, got.size()));
      if (c.after == 0) {
        EXPECT_TRUE(got.empty());
      } else {
        EXPECT_LT(flv_stream_bytes(p, got.size() - 1).size(),
                  c.after);  // no earlier boundary would do
      }
      if (!got.empty()) {
        EXPECT_TRUE(check_flv(got).valid);
      }
    } else {
      // The body stops exactly there, unfinished.
      EXPECT_NE(reader.error(), httplib::Error::Success);
      EXPECT_EQ(got, flv_stream_prefix(p, c.after));
    }
  }
  // An empty fault clears it. The stream that follows has no end, so the platform is stopped
  // before the reader is destroyed.
  ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {}));
  StreamReader healthy(platform_.stream_url(kLiveUid, "FULL_HD1"));
  EXPECT_TRUE(healthy.wait_for_bytes(150'000, 10s));
  platform_.stop();
}

TEST_F(StandInStreamsTest, FaultsSetDuringAStreamActAtOnce) {
  FlvStreamParams p = params(kLiveUid, "SD1");
  {
    StreamReader reader(platform_.stream_url(kLiveUid, "SD1"));
    ASSERT_TRUE(reader.wait_for_bytes(50'000, 10s));
    // A cut set while bytes are flowing ends the download at once, and what arrived is an exact
    // prefix.
    ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {StreamFault::kCut, 0}));
    ASSERT_TRUE(reader.wait_done(10s));
    EXPECT_NE(reader.error(), httplib::Error::Success);
    std::string got = reader.bytes();
    EXPECT_EQ(got, flv_stream_prefix(p, got.size()));
  }
  // The cut is cleared before the second reader so that its stream starts healthy.
  ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {StreamFault::kNone, 0}));
  {
    StreamReader reader(platform_.stream_url(kLiveUid, "SD1"));
    ASSERT_TRUE(reader.wait_for_bytes(50'000, 10s));
    // An end set mid-stream closes the body cleanly, on a tag boundary.
    ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {StreamFault::kEnd, 0}));
    ASSERT_TRUE(reader.wait_done(10s));
    EXPECT_EQ(reader.error(), httplib::Error::Success);
    std::string got = reader.bytes();
    EXPECT_EQ(got, flv_stream_bytes(p, got.size()));
  }
}

TEST_F(StandInStreamsTest, GoingOfflineEndsTheBroadcastCleanly) {
  StreamReader reader(platform_.stream_url(kLiveUid, "FULL_HD1"));
  ASSERT_TRUE(reader.wait_for_bytes(50'000, 10s));
  // Going offline ends the stream cleanly on a tag boundary, and any later request for the same
  // stream gets 404.
  ASSERT_TRUE(platform_.set_live(kLiveRoom, false));
  ASSERT_TRUE(reader.wait_done(10s));
  EXPECT_EQ(reader.error(), httplib::Error::Success);
  std::string got = reader.bytes();
  EXPECT_EQ(got, flv_stream_bytes(params(kLiveUid, "FULL_HD1"), got.size()));
  EXPECT_TRUE(check_flv(got).valid);
  EXPECT_EQ(get(Role::kCdn, std::string("/live/") + kLiveRoom + "/FULL_HD1.flv", {})->status, 404);
}

TEST_F(StandInStreamsTest, AStalledStreamKeepsItsConnectionUntilTheServerStops) {
  ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {StreamFault::kStall, 70'000}));
  StreamReader reader(platform_.stream_url(kLiveUid, "FULL_HD1"));
  ASSERT_TRUE(reader.wait_for_bytes(70'000, 10s));
  // Nothing more comes, yet the stream is still open.
  EXPECT_FALSE(reader.wait_done(300ms));
  EXPECT_EQ(reader.bytes().size(), 70'000u);
  EXPECT_EQ(platform_.active_streams(), 1);

  // Only stop releases a stalled connection, and the body is left unfinished.
  ASSERT_TRUE(stop_within(10s));
  ASSERT_TRUE(reader.wait_done(10s));
  EXPECT_NE(reader.error(), httplib::Error::Success);
  EXPECT_EQ(reader.bytes(), flv_stream_prefix(params(kLiveUid, "FULL_HD1"), 70'000));
  EXPECT_EQ(platform_.active_streams(), 0);
}

TEST_F(StandInStreamsTest, AStalledStreamResumesWhenTheFaultIsCleared) {
  ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {StreamFault::kStall, 20'000}));
  StreamReader reader(platform_.stream_url(kLiveUid, "FULL_HD1"));
  ASSERT_TRUE(reader.wait_for_bytes(20'000, 10s));
  // Clearing the stall resumes the same connection, and the bytes continue from where they
  // stopped.
  ASSERT_TRUE(platform_.set_stream_fault(kLiveUid, {}));
  ASSERT_TRUE(reader.wait_for_bytes(200'000, 10s));
  std::string got = reader.bytes();
  EXPECT_EQ(got, flv_stream_prefix(params(kLiveUid, "FULL_HD1"), got.size()));
  ASSERT_TRUE(stop_within(10s));
}

TEST_F(StandInStreamsTest, StopEndsEveryStreamBeingServedAndLeavesNoThread) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  // FULL_HD1 is requested twice, so two connections serve the same stream together, and three
  // streams are counted in all.
  for (const char* key : {"FULL_HD1", "SD1", "FULL_HD1"}) {
    readers.push_back(std::make_unique<StreamReader>(platform_.stream_url(kLiveUid, key)));
  }
  for (auto& r : readers) ASSERT_TRUE(r->wait_for_bytes(10'000, 10s));
  EXPECT_EQ(platform_.active_streams(), 3);
  int cdn_port = platform_.port(Role::kCdn);
  ASSERT_TRUE(stop_within(10s));
  EXPECT_EQ(platform_.active_streams(), 0);
  for (auto& r : readers) {
    ASSERT_TRUE(r->wait_done(10s));
    EXPECT_NE(r->error(), httplib::Error::Success);  // unfinished, not a clean end
  }
  // Nothing listens any more.
  EXPECT_EQ(platform_.port(Role::kCdn), 0);
  // The old CDN port no longer accepts connections after stop, so this request must fail.
  httplib::Client gone("http://127.0.0.1:" + std::to_string(cdn_port));
  gone.set_connection_timeout(2, 0);
  EXPECT_FALSE(gone.Get("/avatar/1234567890123456789.png"));
}

}  // namespace
}  // namespace livekeep::stand_in
