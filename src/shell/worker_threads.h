// Threads of the window program. Starting one can fail when the system has no
// room for another; the program then runs on without what that thread would
// have done and says so, instead of ending. Threads that do one job (an add
// run, an update call) are joined as soon as they end, so a long session does
// not collect finished threads and their stacks.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace livekeep::shell {

// What a thread is for; tests refuse starts by purpose.
enum class ThreadPurpose {
  add_run,
  update_call,
  avatar_fetch,
  memory_trim,
  recovery,     // repairs the recordings a kill left unfinished
  health_read,  // follows recordings.jsonl for the list's tooltips
};

namespace internal {
bool thread_start_refused(ThreadPurpose purpose);
}  // namespace internal

// Starts `body` on a new thread; nothing when the system refused to start one.
template <class Body>
std::optional<std::jthread> try_start_thread(ThreadPurpose purpose, Body&& body) {
  if (internal::thread_start_refused(purpose)) return std::nullopt;
  try {
    return std::jthread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Tests: while one lives, every start of the given purpose fails as if the
// system had no room for another thread.
class RefuseThreadStarts {
 public:
  explicit RefuseThreadStarts(ThreadPurpose purpose);
  ~RefuseThreadStarts();
  RefuseThreadStarts(const RefuseThreadStarts&) = delete;
  RefuseThreadStarts& operator=(const RefuseThreadStarts&) = delete;

 private:
  ThreadPurpose purpose_;
};

// One-job threads that are joined on this object's thread as each one ends.
class WorkerThreads : public QObject {
  Q_OBJECT

 public:
  using Work = std::function<void(std::stop_token)>;

  WorkerThreads(ThreadPurpose purpose, QObject* parent = nullptr);
  // Asks every thread still running to stop and joins them.
  ~WorkerThreads() override;

  // Any thread. False when no thread could be started: the work is not done.
  bool start(Work work);
  // Joins every thread started so far, without asking them to stop (tests).
  void wait();
  // Threads started and not yet joined.
  int alive() const;

 private:
  void reap(std::uint64_t id);

  ThreadPurpose purpose_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::jthread> threads_;
};

}  // namespace livekeep::shell
