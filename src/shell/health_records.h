// Each streamer's last ended recording, as recordings.jsonl tells it, for the
// list's tooltips. The file can hold 10 MB (and its rotated predecessor as
// much again), so the window never reads it: a thread of its own reads it
// once and then follows it, picking up each line appended since, and hands
// the window's thread the records that changed.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "recording/health_log.h"

namespace livekeep::shell {

// Reads a health log as it grows: at the first call both files whole (the
// rotated one first), then at each call only the whole lines appended since.
// It follows the file through a rotation, the lines written just before it
// included, and never takes a line that is still being written. A line it
// cannot parse is passed over, as the log's own reader does.
class HealthLogFollower {
 public:
  // The log must outlive the follower; only its paths are used.
  explicit HealthLogFollower(const HealthLog& log);
  ~HealthLogFollower();
  HealthLogFollower(const HealthLogFollower&) = delete;
  HealthLogFollower& operator=(const HealthLogFollower&) = delete;

  // Hands `on_end` every ended recording read by this call, oldest first.
  void read_new(const std::function<void(RecordingHealth&&)>& on_end);

  // A line longer than this is no line of the log; it is skipped.
  static constexpr std::uint64_t kMaxLineBytes = 1024 * 1024;

 private:
  using OnEnd = std::function<void(RecordingHealth&&)>;
  bool open_current();
  void close_current();
  // Reads the open file from `offset_` to its end, whole lines only.
  void read_appended(const OnEnd& on_end);
  // Whether the path now names another file than the one open: the log was
  // rotated (or replaced).
  bool current_was_replaced() const;

  const HealthLog& log_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t offset_ = 0;  // just past the last whole line taken
  bool started_ = false;
};

class HealthRecords : public QObject {
  Q_OBJECT

 public:
  // The log must outlive this object. The file is looked at every
  // `poll_interval` once started.
  explicit HealthRecords(const HealthLog& log,
                         std::chrono::milliseconds poll_interval = std::chrono::seconds(1),
                         QObject* parent = nullptr);
  // Stops and joins the reading thread.
  ~HealthRecords() override;

  // Starts the reading thread; false when the system refused one (nothing is
  // read then).
  bool start();
  bool running() const { return reader_.joinable(); }

  // Window's thread. Whether the whole file has been read once.
  bool loaded() const { return loaded_; }
  // The streamer's last ended recording, or null.
  const RecordingHealth* last_ended(std::string_view userid) const;

 signals:
  // Records arrived (the first read included), on the window's thread.
  void changed();

 private:
  using ByUserid = std::unordered_map<std::string, RecordingHealth>;
  void take(ByUserid records);

  HealthLogFollower follower_;
  const std::chrono::milliseconds poll_interval_;
  ByUserid last_;  // window's thread
  bool loaded_ = false;
  // Last: stopped and joined before anything it uses goes.
  std::jthread reader_;
};

}  // namespace livekeep::shell
