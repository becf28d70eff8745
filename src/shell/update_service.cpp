/*
 * Runs the update endpoint's calls on worker threads and hands any offer found back to this
 * object's thread, and builds the dialog that presents an offer. Each call receives a stop token
 * from WorkerThreads, which the checker polls so that destroying the service can abandon it.
 */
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
  // A forced update gets only the upgrade button.
  if (!offer.force) box->addButton(ui_text("跳过"), QMessageBox::RejectRole);
  box->setDefaultButton(upgrade);
  return box;
}

UpdateService::UpdateService(std::string update_host, std::string version_text,
                             OfferHandler on_offer, QObject* parent)
    : QObject(parent),
      checker_(std::move(update_host), std::move(version_text)),
      on_offer_(std::move(on_offer)) {}

UpdateService::~UpdateService() = default;  // `calls_` abandons and joins

bool UpdateService::start_remote_settings() {
  return calls_.start([this](std::stop_token stop) {
    checker_.fetch_remote_settings([&stop] { return stop.stop_requested(); });
  });
}

bool UpdateService::check_for_update() {
  return calls_.start([this](std::stop_token stop) {
    const auto offer = checker_.check_for_update([&stop] { return stop.stop_requested(); });
    // No offer, or a stop already requested, means nothing is posted.
    if (!offer || stop.stop_requested()) return;
    QMetaObject::invokeMethod(
        this, [this, offer = *offer] { on_offer_(offer); }, Qt::QueuedConnection);
  });
}

}  // namespace livekeep::shell
