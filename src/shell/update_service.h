// The update endpoint from the window program: the remote settings on a
// thread of their own at start-up, the update check after each add, also off
// the window's thread, so the window keeps answering while the endpoint is
// slow or silent. An offer comes back on the window's thread.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "update/update_check.h"

namespace livekeep::shell {

// The box of a newer version: "立即升级" alone when the update is compulsory,
// else "立即升级" and "跳过".
std::unique_ptr<QMessageBox> make_update_box(const UpdateOffer& offer, QWidget* parent);

class UpdateService : public QObject {
  Q_OBJECT

 public:
  using OfferHandler = std::function<void(const UpdateOffer&)>;

  // `on_offer` runs on this object's thread (the window's).
  UpdateService(std::string update_host, std::string version_text, OfferHandler on_offer,
                QObject* parent = nullptr);
  // Abandons the calls in flight (within about a second) and joins.
  ~UpdateService() override;

  void start_remote_settings();
  void check_for_update();

  const UpdateChecker& checker() const { return checker_; }
  // Waits for every call started so far (tests).
  void wait();

 private:
  UpdateChecker checker_;
  OfferHandler on_offer_;
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace livekeep::shell
