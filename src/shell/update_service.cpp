#include "shell/update_service.h"

#include <QAbstractButton>
#include <QMetaObject>
#include <QPushButton>

#include "shell/qt_text.h"

namespace livekeep::shell {

std::unique_ptr<QMessageBox> make_update_box(const UpdateOffer& offer, QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(ui_text("有新版可升级"));
  box->setText(qt_text(update_message(offer)));
  box->setIcon(QMessageBox::Information);
  QPushButton* upgrade = box->addButton(ui_text("立即升级"), QMessageBox::AcceptRole);
  if (!offer.force) box->addButton(ui_text("跳过"), QMessageBox::RejectRole);
  box->setDefaultButton(upgrade);
  return box;
}

UpdateService::UpdateService(std::string update_host, std::string version_text,
                             OfferHandler on_offer, QObject* parent)
    : QObject(parent),
      checker_(std::move(update_host), std::move(version_text)),
      on_offer_(std::move(on_offer)) {}

UpdateService::~UpdateService() {
  std::lock_guard lock(threads_mutex_);
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();  // joins
}

void UpdateService::start_remote_settings() {
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back([this](std::stop_token stop) {
    checker_.fetch_remote_settings([&stop] { return stop.stop_requested(); });
  });
}

void UpdateService::check_for_update() {
  std::lock_guard lock(threads_mutex_);
  threads_.emplace_back([this](std::stop_token stop) {
    const auto offer = checker_.check_for_update([&stop] { return stop.stop_requested(); });
    if (!offer || stop.stop_requested()) return;
    QMetaObject::invokeMethod(
        this, [this, offer = *offer] { on_offer_(offer); }, Qt::QueuedConnection);
  });
}

void UpdateService::wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // Joined outside the lock, so new calls may start meanwhile, and without a
  // stop request, which a jthread's destructor would make.
  for (auto& thread : threads) thread.join();
}

}  // namespace livekeep::shell
