// Streamer avatars, fetched off the window's thread: adding a row, loading a
// hundred rows, or an avatar host that never answers never holds up the
// window or the add worker.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace livekeep::shell {

inline constexpr int kAvatarSize = 50;

class AvatarLoader : public QObject {
  Q_OBJECT

 public:
  // `workers` fetches run at once; the rest wait their turn.
  explicit AvatarLoader(int workers = 3, QObject* parent = nullptr);
  // Abandons the fetches in flight (within about a second) and joins.
  ~AvatarLoader() override;

  // Queues one fetch; any thread. A userid already fetched or queued is
  // not fetched again. Only http and https addresses are fetched.
  void request(const std::string& userid, const std::string& url);

  // The workers the system let start; with none, no avatar is ever fetched.
  int workers() const { return static_cast<int>(workers_.size()); }

  // The key an avatar is filed and announced under: the GBK userid as Qt
  // shows it.
  static QString key_of(std::string_view userid);

 signals:
  // On the loader's thread (the window's): the avatar, 50 × 50, under
  // key_of(userid). A reply that is no image gives nothing.
  void avatar_ready(const QString& key, const QImage& image);

 private:
  struct Job {
    std::string userid;
    std::string url;  // GBK
  };
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<Job> jobs_;
  std::set<std::string> requested_;
  std::vector<std::jthread> workers_;
};

// The image in `bytes`, scaled and cropped to a size × size square; a null
// image when the bytes are no image.
QImage avatar_image(const std::string& bytes, int size = kAvatarSize);

}  // namespace livekeep::shell
