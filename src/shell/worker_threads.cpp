#include "shell/worker_threads.h"

#include <QMetaObject>
#include <set>

namespace livekeep::shell {
namespace {

std::mutex& refusals_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::multiset<ThreadPurpose>& refusals() {
  static std::multiset<ThreadPurpose> purposes;
  return purposes;
}

}  // namespace

namespace internal {

bool thread_start_refused(ThreadPurpose purpose) {
  std::lock_guard lock(refusals_mutex());
  return refusals().contains(purpose);
}

}  // namespace internal

RefuseThreadStarts::RefuseThreadStarts(ThreadPurpose purpose) : purpose_(purpose) {
  std::lock_guard lock(refusals_mutex());
  refusals().insert(purpose_);
}

RefuseThreadStarts::~RefuseThreadStarts() {
  std::lock_guard lock(refusals_mutex());
  refusals().erase(refusals().find(purpose_));
}

WorkerThreads::WorkerThreads(ThreadPurpose purpose, QObject* parent)
    : QObject(parent), purpose_(purpose) {}

WorkerThreads::~WorkerThreads() {
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.request_stop();
  // Joined as `threads` goes. A reap still queued for one of them is dropped
  // with this object.
}

bool WorkerThreads::start(Work work) {
  // Held while the thread is made and filed, so its reap, which takes the
  // lock too, always finds it.
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  std::optional<std::jthread> thread =
      try_start_thread(purpose_, [this, id, work = std::move(work)](std::stop_token stop) {
        work(stop);
        QMetaObject::invokeMethod(
            this, [this, id] { reap(id); }, Qt::QueuedConnection);
      });
  if (!thread) return false;
  threads_.emplace(id, std::move(*thread));
  return true;
}

void WorkerThreads::reap(std::uint64_t id) {
  std::jthread ended;
  {
    std::lock_guard lock(mutex_);
    const auto found = threads_.find(id);
    if (found == threads_.end()) return;  // already joined by wait()
    ended = std::move(found->second);
    threads_.erase(found);
  }
  // It has posted this reap as its last step, so the join is immediate.
  ended.join();
}

void WorkerThreads::wait() {
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Joined outside the lock, so new work may start meanwhile, and without a
  // stop request, which a jthread's destructor would make.
  for (auto& [id, thread] : threads) thread.join();
}

int WorkerThreads::alive() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}

}  // namespace livekeep::shell
