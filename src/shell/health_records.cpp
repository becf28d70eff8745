#include "shell/health_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "os/os.h"
#include "shell/worker_threads.h"
#include "text/encoding.h"

namespace livekeep::shell {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// Takes every whole line of `text`, and returns how many bytes they spanned
// (the line ends included).
std::size_t take_whole_lines(std::string_view text,
                             const std::function<void(std::string_view)>& on_line) {
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', start)) {
    if (end > start) on_line(text.substr(start, end - start));
    start = end + 1;
  }
  return start;
}

void pass_end(std::string_view line, const std::function<void(RecordingHealth&&)>& on_end) {
  std::optional<HealthEvent> event = parse_health_line(line);
  // As the log's own reader counts it: whatever is not an opening ends one.
  if (event && event->event != "open") on_end(std::move(event->health));
}

}  // namespace

HealthLogFollower::HealthLogFollower(const HealthLog& log) : log_(log) {}

HealthLogFollower::~HealthLogFollower() {
  close_current();
}

bool HealthLogFollower::open_current() {
  const std::string path = gbk_to_utf8(log_.path());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  offset_ = 0;
  return true;
}

void HealthLogFollower::close_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
}

bool HealthLogFollower::current_was_replaced() const {
  struct stat st {};
  if (::stat(gbk_to_utf8(log_.path()).c_str(), &st) != 0) return true;
  return st.st_dev != device_ || st.st_ino != inode_;
}

void HealthLogFollower::read_appended(const OnEnd& on_end) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Nothing new: the usual case, once a second.
    if (size == offset_) return;
    // Cut shorter than what was taken: not the file it was; start it afresh.
    if (size < offset_) offset_ = 0;
  }
  std::string carry;
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    const ssize_t n =
        ::pread(fd_, chunk.get(), kReadChunk, static_cast<off_t>(offset_ + carry.size()));
    if (n <= 0) break;
    carry.append(chunk.get(), static_cast<std::size_t>(n));
    const std::size_t taken =
        take_whole_lines(carry, [&](std::string_view line) { pass_end(line, on_end); });
    offset_ += taken;
    carry.erase(0, taken);
    if (carry.size() > kMaxLineBytes) {
      offset_ += carry.size();
      carry.clear();
    }
  }
  // What is left is a line still being written: it is read again, whole,
  // next time.
}

void HealthLogFollower::read_new(const OnEnd& on_end) {
  if (!started_) {
    started_ = true;
    // The current file is opened first: should it be rotated meanwhile, its
    // lines are read twice rather than not at all, and a record read twice
    // changes nothing.
    open_current();
    if (const auto previous = os::read_file(log_.previous_path())) {
      const std::size_t taken =
          take_whole_lines(*previous, [&](std::string_view line) { pass_end(line, on_end); });
      if (taken < previous->size()) pass_end(std::string_view(*previous).substr(taken), on_end);
    }
  }
  if (fd_ < 0 && !open_current()) return;
  read_appended(on_end);
  if (!current_was_replaced()) return;
  // Lines appended between the read above and the rotation are in the old
  // file, which nothing writes any more.
  read_appended(on_end);
  close_current();
  if (open_current()) read_appended(on_end);
}

HealthRecords::HealthRecords(const HealthLog& log, std::chrono::milliseconds poll_interval,
                             QObject* parent)
    : QObject(parent), follower_(log), poll_interval_(poll_interval) {}

HealthRecords::~HealthRecords() = default;

bool HealthRecords::start() {
  if (reader_.joinable()) return true;
  std::optional<std::jthread> thread =
      try_start_thread(ThreadPurpose::health_read, [this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        bool first = true;
        while (!stop.stop_requested()) {
          ByUserid latest;
          follower_.read_new([&latest](RecordingHealth&& health) {
            std::string userid = health.userid;
            latest.insert_or_assign(std::move(userid), std::move(health));
          });
          if (first || !latest.empty()) {
            QMetaObject::invokeMethod(
                this, [this, latest = std::move(latest)]() mutable { take(std::move(latest)); },
                Qt::QueuedConnection);
          }
          first = false;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, poll_interval_, [] { return false; });
        }
      });
  if (!thread) return false;
  reader_ = std::move(*thread);
  return true;
}

const RecordingHealth* HealthRecords::last_ended(std::string_view userid) const {
  const auto found = last_.find(std::string(userid));
  return found == last_.end() ? nullptr : &found->second;
}

void HealthRecords::take(ByUserid records) {
  for (auto& [userid, health] : records) last_.insert_or_assign(userid, std::move(health));
  loaded_ = true;
  emit changed();
}

}  // namespace livekeep::shell
