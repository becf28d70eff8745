// The update endpoint from the window program: the remote settings on a
// thread of their own at start-up, the update check after each add, also off
// the window's thread, so the window keeps answering while the endpoint is
// slow or silent. An offer comes back on the window's thread.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <functional>
#include <memory>

#include "shell/worker_threads.h"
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

  // False when no thread could be started for the call: it is not made.
  bool start_remote_settings();
  bool check_for_update();

  const UpdateChecker& checker() const { return checker_; }
  // Waits for every call started so far (tests).
  void wait() { calls_.wait(); }
  // Calls started and not yet joined.
  int calls_alive() const { return calls_.alive(); }

 private:
  UpdateChecker checker_;
  OfferHandler on_offer_;
  WorkerThreads calls_{ThreadPurpose::update_call};
};

}  // namespace livekeep::shell
