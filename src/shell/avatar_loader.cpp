/*
 * Fetches streamer avatars on a small pool of worker threads and hands each image back on the
 * loader's own Qt thread through the avatar_ready signal. request queues a job under a mutex,
 * skipping empty addresses and userids seen before, and wakes one worker; each worker waits on the
 * condition variable with its stop token, fetches with a short timeout, and turns the reply into a
 * square image with avatar_image. Results are posted with a queued invocation, so the signal fires
 * on the loader's thread, not the worker's. The destructor requests stop on every worker and joins
 * them.
 */
#include "shell/avatar_loader.h"

#include <QMetaObject>

#include "http/web_request.h"
#include "shell/qt_text.h"
#include "shell/worker_threads.h"

namespace livekeep::shell {
namespace {

constexpr int kAvatarTimeoutSeconds = 5;

}  // namespace

AvatarLoader::AvatarLoader(int workers, QObject* parent) : QObject(parent) {
  for (int i = 0; i < workers; ++i) {
    // Fewer workers only make avatars slower; the window says when none run.
    auto worker =
        try_start_thread(ThreadPurpose::avatar_fetch, [this](std::stop_token stop) { work(stop); });
    // A worker that fails to start ends the loop, so the ones already started are kept and
    // workers() reports how many.
    if (!worker) break;
    workers_.push_back(std::move(*worker));
  }
}

QString AvatarLoader::key_of(std::string_view userid) {
  return qt_text(userid);
}

AvatarLoader::~AvatarLoader() {
  // Stop comes before the wake, so every worker, waiting or fetching, sees it; clearing the vector
  // then joins each jthread.
  for (auto& worker : workers_) worker.request_stop();
  queued_.notify_all();
  workers_.clear();  // joins
}

void AvatarLoader::request(const std::string& userid, const std::string& url) {
  // An empty address is dropped before the userid is recorded, so a later call with a real address
  // still queues it.
  if (url.empty()) return;
  {
    std::lock_guard lock(mutex_);
    // A userid stays recorded after its fetch, failed or not, so it is never queued again.
    if (!requested_.insert(userid).second) return;
    jobs_.push_back({userid, url});
  }
  queued_.notify_one();
}

void AvatarLoader::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Returns false only when stop is requested with no job waiting; a stop with jobs left still
      // takes one, and the aborted fetch below then ends the worker.
      if (!queued_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    WebRequest request;
    request.url = job.url;
    // A dead avatar host must not keep the others waiting for long.
    request.timeout_seconds = kAvatarTimeoutSeconds;
    // Lets the fetch give up as soon as the loader is being destroyed.
    request.should_abort = [&stop] { return stop.stop_requested(); };
    const WebResponse reply = web_request(request);
    QImage image = avatar_image(reply.body);
    // No result is posted once stopping has begun.
    if (stop.stop_requested()) return;
    if (image.isNull()) continue;
    // Queued to this object's thread, so avatar_ready is emitted on the loader's thread.
    QMetaObject::invokeMethod(
        this,
        [this, key = key_of(job.userid), image = std::move(image)] {
          emit avatar_ready(key, image);
        },
        Qt::QueuedConnection);
  }
}

QImage avatar_image(const std::string& bytes, int size) {
  QImage image;
  if (bytes.empty() || !image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                           static_cast<int>(bytes.size()))) {
    return {};
  }
  // Fill the square and crop the rest, as avatars are shown.
  image = image.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  return image.copy((image.width() - size) / 2, (image.height() - size) / 2, size, size);
}

}  // namespace livekeep::shell
