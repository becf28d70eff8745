/*
 * Builds and runs the fixed-size frameless main window: a title bar, a two-page stack (the
 * streamer list and link entry), an action bar and the bottom controls, all placed with absolute
 * geometry. Clicks on labels and panels come back through one eventFilter. Slots read or change
 * the shared Core (table, settings, config, endpoints, events). Desktop effects go through a
 * DesktopServices struct of callbacks filled by system_desktop_services. Monitoring runs through
 * an attached Monitor pointer, with hold_monitor and release_monitor deferring a start request,
 * and each settings change ends in save_config, which reports by toast and event.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>
#include <map>
#include <utility>

#include "os/os.h"
#include "platform_api/add_streamers.h"
#include "platform_api/platform_api.h"
#include "recording/recorder.h"
#include "service/program_commands.h"
#include "shell/avatar_loader.h"
#include "shell/desktop_actions.h"
#include "shell/qt_text.h"
#include "shell/recording_settings_dialog.h"
#include "shell/streamer_list_delegate.h"
#include "shell/streamer_list_model.h"
#include "shell/toast_overlay.h"
#include "streamers/state_texts.h"

namespace livekeep::shell {
namespace {

// Kept as the box's real text, not a Qt placeholder. eventFilter clears it on the first press, and
// show_link_placeholder_if_empty puts it back when focus leaves an empty box.
constexpr const char* kLinkPlaceholder = "输入要监控的主播主页链接，一行一个";
// The title bar's height. paintEvent draws its divider one pixel below it, at y = 41.
constexpr int kTitleBarHeight = 40;

// Rules are selected by object name. The monitorButton[monitoring="true"] rule takes effect only
// after the re-polish in set_monitor_icons.
const char* kStyle = R"(
  QLabel#pageLabel { color: #1E1E1E; }
  QWidget#underline { background: #3ECB7E; border-radius: 1px; }
  QPushButton#plainButton {
    border-image: url(:/livekeep/button-plain.svg); color: white; padding: 0; }
  QPushButton#plainButton:pressed { padding-top: 1px; }
  QPushButton#monitorButton {
    border-image: url(:/livekeep/monitor-idle.svg); color: white; padding: 0; }
  QPushButton#monitorButton[monitoring="true"] { border-image: url(:/livekeep/monitor-on.svg); }
  QPushButton#emptyButton { border: none; background: transparent; color: #696969; }
  QPushButton#emptyButton:hover { color: #3DCB7E; }
  QPushButton#titleButton { border: none; background: transparent; border-radius: 4px; }
  QPushButton#titleButton:hover { background: #EEF0F3; }
  QLabel#saveFolder {
    border: 1px solid #DCDFE6; border-radius: 4px; padding: 0 6px; color: #606266;
    background: white; }
  QLabel#saveFolder:hover { border-color: #3ECB7E; }
  QPlainTextEdit#linkBox {
    border: 1px solid #DCDFE6; border-radius: 4px; padding: 4px; background: white; }
  QPlainTextEdit#linkBox:focus { border-color: #3ECB7E; }
  QListView#streamerList { border: none; background: white; outline: none; }
  QLabel#muted { color: #909399; }
  QLabel#coolDown { color: #E6A23C; }
  QMenu { background: white; border: 1px solid #DCDFE6; }
  QMenu::item { padding: 6px 14px; color: #1E1E1E; }
  QMenu::item:selected { background: #ECF8F1; color: #3ECB7E; }
)";

// Creates a styled button owned by `parent` at an absolute position; the caller connects its
// clicked signal.
QPushButton* plain_button(QWidget* parent, const char* caption, const QRect& place) {
  auto* button = new QPushButton(ui_text(caption), parent);
  button->setObjectName("plainButton");
  button->setGeometry(place);
  button->setFont(ui_font(12));
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QWidget* panel(QWidget* parent, const QRect& place) {
  auto* widget = new QWidget(parent);
  widget->setGeometry(place);
  return widget;
}

}  // namespace

// Each member wraps a real desktop call. pick_folder turns the dialog's empty result on cancel
// into nullopt.
DesktopServices system_desktop_services() {
  DesktopServices desktop;
  desktop.open_web_page = [](const QString& url) { return open_web_page(url); };
  desktop.reveal_file = [](const QString& file) { return reveal_in_file_manager(file); };
  desktop.open_folder = [](const QString& folder) { return open_folder(folder); };
  desktop.pick_folder = [](const QString& caption, const QString& start) -> std::optional<QString> {
    const QString folder = QFileDialog::getExistingDirectory(nullptr, caption, start);
    if (folder.isEmpty()) return std::nullopt;
    return folder;
  };
  desktop.copy_text = [](const QString& text) { QApplication::clipboard()->setText(text); };
  // True only when the accept-role button was pressed. Escape clicks the cancel button, which
  // gives false.
  desktop.confirm_exit = [](QWidget* over) {
    const auto box = make_exit_box(over);
    box->exec();
    return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
  };
  return desktop;
}

// Returned without being shown, so the caller decides how to run it.
std::unique_ptr<QMessageBox> make_exit_box(QWidget* parent) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(ui_text("友情提醒:"));
  box->setText(ui_text("正在监控录制，确定退出程序吗？"));
  box->setIcon(QMessageBox::Question);
  box->addButton(ui_text("退出"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(ui_text("取消"), QMessageBox::RejectRole);
  // Enter or Escape must not end the recordings by accident.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

// Built in dependency order: the model before the list page that shows it, and the pages before
// show_row_count touches empty_panel_ and list_.
MainWindow::MainWindow(Core core, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      core_(std::move(core)),
      desktop_(system_desktop_services()) {
  setWindowTitle(kWindowTitle);
  // The child geometry below is absolute and assumes this 615 by 491 size.
  setFixedSize(615, 491);
  setFont(ui_font(12));
  setStyleSheet(kStyle);
  setWindowIcon(QIcon(":/livekeep/app-idle.svg"));

  toasts_ = std::make_unique<ToastOverlay>(this);
  avatars_ = std::make_unique<AvatarLoader>();
  // Zero avatar workers only warns; construction carries on.
  if (avatars_->workers() == 0) toast(kToastWarning, "无法启动头像下载线程，头像将不显示");
  model_ = new StreamerListModel(core_.table, avatars_.get(), this);

  build_title_bar();
  build_header();
  build_action_bar();
  pages_ = new QStackedWidget(this);
  pages_->setGeometry(11, 88, 584, 384);
  auto* list_page = new QWidget(pages_);
  auto* add_page = new QWidget(pages_);
  build_list_page(list_page);
  build_add_page(add_page);
  pages_->addWidget(list_page);
  pages_->addWidget(add_page);
  build_definition_menu();
  // Sets the tab fonts and the underline for the first page; show_row_count then chooses between
  // the list and the empty panel.
  select_list_page();
  show_row_count(model_->rowCount());
  connect(model_, &StreamerListModel::row_count_changed, this, &MainWindow::show_row_count);
  // Runs only while a Monitor is attached; attach_monitor starts and stops it.
  media_timer_.setInterval(kMediaRefreshMs);
  connect(&media_timer_, &QTimer::timeout, this, &MainWindow::refresh_media_times);
}

// Closing abandons links still being resolved: `add_runs_` stops and joins
// them first.
MainWindow::~MainWindow() = default;

Toasts& MainWindow::toasts() {
  return *toasts_;
}

// A null monitor stops the media timer, and the monitor actions then do nothing.
void MainWindow::attach_monitor(Monitor* monitor) {
  monitor_ = monitor;
  if (monitor_ != nullptr) {
    media_timer_.start();
  } else {
    media_timer_.stop();
  }
}

void MainWindow::set_health_records(const HealthRecords* records) {
  model_->set_health_records(records);
}

// False without a monitor, so the delegate and the buttons treat a detached window as idle.
bool MainWindow::monitoring() const {
  return monitor_ != nullptr && monitor_->is_monitoring();
}

void MainWindow::set_version_text(const QString& version) {
  version_label_->setText(version);
}

void MainWindow::build_title_bar() {
  title_bar_ = panel(this, {1, 1, 613, kTitleBarHeight});
  // A press on the bar starts a system move in eventFilter. The icon and title let mouse events
  // through, so presses on them count as presses on the bar.
  title_bar_->installEventFilter(this);
  title_icon_ = new QLabel(title_bar_);
  title_icon_->setGeometry(14, 8, 24, 24);
  title_icon_->setPixmap(QIcon(":/livekeep/app-idle.svg").pixmap(24, 24));
  title_icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* title = new QLabel(kWindowTitle, title_bar_);
  title->setGeometry(46, 8, 300, 24);
  title->setFont(ui_font(14, true));
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Empty and hidden until show_cool_down gives it text.
  cool_down_label_ = new QLabel(title_bar_);
  cool_down_label_->setObjectName("coolDown");
  cool_down_label_->setGeometry(170, 8, 360, 24);
  cool_down_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cool_down_label_->setFont(ui_font(12));
  cool_down_label_->hide();

  auto* minimize = new QPushButton(title_bar_);
  minimize->setObjectName("titleButton");
  minimize->setGeometry(540, 8, 28, 24);
  minimize->setIcon(QIcon(":/livekeep/title-minimize.svg"));
  minimize->setToolTip(ui_text("最小化"));
  connect(minimize, &QPushButton::clicked, this, &MainWindow::minimize_window);
  auto* close = new QPushButton(title_bar_);
  close->setObjectName("titleButton");
  close->setGeometry(574, 8, 28, 24);
  close->setIcon(QIcon(":/livekeep/title-close.svg"));
  connect(close, &QPushButton::clicked, this, &MainWindow::close_to_background);
}

void MainWindow::build_header() {
  QWidget* strip = panel(this, {24, 51, 224, 38});
  list_label_ = new QLabel(ui_text("主播列表"), strip);
  list_label_->setGeometry(0, 5, 72, 26);
  add_label_ = new QLabel(ui_text("添加主播"), strip);
  add_label_->setGeometry(90, 5, 72, 26);
  // Both labels work as tabs through eventFilter on mouse release.
  for (QLabel* label : {list_label_, add_label_}) {
    label->setObjectName("pageLabel");
    label->setCursor(Qt::PointingHandCursor);
    label->setAlignment(Qt::AlignCenter);
    label->installEventFilter(this);
  }
  underline_ = new QWidget(strip);
  underline_->setObjectName("underline");
  // Starts under the list label; select_list_page and select_add_page move it sideways to the
  // chosen label.
  underline_->setGeometry(0, 32, 72, 3);
}

void MainWindow::build_action_bar() {
  action_bar_ = panel(this, {288, 56, 304, 38});
  connect(plain_button(action_bar_, "访问主页", {38, 12, 80, 24}), &QPushButton::clicked, this,
          &MainWindow::visit_home_page);
  connect(plain_button(action_bar_, "复制直播源", {130, 12, 80, 24}), &QPushButton::clicked, this,
          &MainWindow::copy_stream_source);
  connect(plain_button(action_bar_, "打开目录", {222, 12, 80, 24}), &QPushButton::clicked, this,
          &MainWindow::open_recording_folder);
  action_bar_->hide();  // until the first row is clicked
}

void MainWindow::build_list_page(QWidget* page) {
  list_ = new QListView(page);
  list_->setObjectName("streamerList");
  list_->setGeometry(11, 10, 570, 334);
  list_->setModel(model_);
  // The delegate asks whether monitoring is on each time it needs to know, rather than being told
  // of changes.
  delegate_ = new StreamerListDelegate([this] { return monitoring(); }, list_);
  list_->setItemDelegate(delegate_);
  list_->setMouseTracking(true);
  list_->viewport()->setAttribute(Qt::WA_Hover);
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFont(ui_font(12));
  // Shown on the first click and never hidden again; each button checks the selection itself
  // through selected_row.
  connect(list_, &QListView::clicked, this, [this] { action_bar_->show(); });
  connect(delegate_, &StreamerListDelegate::record_clicked, this,
          &MainWindow::toggle_row_recording);
  connect(delegate_, &StreamerListDelegate::remove_clicked, this, &MainWindow::remove_row);
  // A new row leaves nothing selected.
  connect(model_, &QAbstractItemModel::rowsInserted, this,
          [this] { list_->selectionModel()->clearSelection(); });

  // Lies over the list's area; show_row_count shows exactly one of the two.
  empty_panel_ = panel(page, {145, 65, 300, 216});
  empty_panel_->setCursor(Qt::PointingHandCursor);
  // A release anywhere on the panel opens the add page, as its button does.
  empty_panel_->installEventFilter(this);
  auto* picture = new QLabel(empty_panel_);
  picture->setGeometry(51, 24, 197, 128);
  picture->setPixmap(QIcon(":/livekeep/empty-list.svg").pixmap(197, 128));
  picture->setAttribute(Qt::WA_TransparentForMouseEvents);
  empty_button_ = new QPushButton(ui_text("暂无主播信息，点击添加"), empty_panel_);
  empty_button_->setObjectName("emptyButton");
  empty_button_->setGeometry(34, 160, 232, 30);
  empty_button_->setFont(ui_font(14));
  connect(empty_button_, &QPushButton::clicked, this, &MainWindow::select_add_page);

  QWidget* bottom = panel(page, {13, 346, 572, 38});
  auto* save_label = new QLabel(ui_text("保存位置"), bottom);
  save_label->setGeometry(0, 14, 64, 16);
  save_label->setFont(ui_font(12));
  save_folder_box_ = new QLabel(bottom);
  save_folder_box_->setObjectName("saveFolder");
  save_folder_box_->setGeometry(65, 8, 230, 28);
  save_folder_box_->setCursor(Qt::PointingHandCursor);
  // A release on the label opens the folder picker through eventFilter.
  save_folder_box_->installEventFilter(this);
  // definition_changed replaces this caption with the current setting.
  definition_button_ = plain_button(bottom, "蓝光", {320, 9, 70, 24});
  connect(definition_button_, &QPushButton::clicked, this, &MainWindow::choose_definition);
  settings_button_ = plain_button(bottom, "录制设置", {398, 9, 76, 24});
  connect(settings_button_, &QPushButton::clicked, this, &MainWindow::edit_recording_settings);
  monitor_button_ = new QPushButton(qt_text(kMonitorOffCaption), bottom);
  monitor_button_->setObjectName("monitorButton");
  monitor_button_->setGeometry(483, 7, 85, 30);
  monitor_button_->setFont(ui_font(13));
  monitor_button_->setCursor(Qt::PointingHandCursor);
  connect(monitor_button_, &QPushButton::clicked, this, &MainWindow::toggle_monitor);
}

void MainWindow::build_add_page(QWidget* page) {
  link_box_ = new QPlainTextEdit(page);
  link_box_->setObjectName("linkBox");
  link_box_->setGeometry(11, 10, 573, 126);
  link_box_->setFont(ui_font(13));
  link_box_->setPlainText(ui_text(kLinkPlaceholder));
  // Filtered on both the box and its viewport, because mouse presses reach the viewport and focus
  // events reach the box.
  link_box_->installEventFilter(this);
  link_box_->viewport()->installEventFilter(this);
  add_button_ = plain_button(page, "添加到主播列表", {237, 151, 120, 32});
  add_button_->setFont(ui_font(13));
  connect(add_button_, &QPushButton::clicked, this, &MainWindow::add_streamers);
  auto* version_title = new QLabel("Version:", page);
  version_title->setObjectName("muted");
  version_title->setGeometry(11, 368, 58, 16);
  version_label_ = new QLabel(page);
  version_label_->setObjectName("muted");
  version_label_->setGeometry(67, 368, 109, 16);
}

void MainWindow::build_definition_menu() {
  definition_menu_ = new QMenu(this);
  definition_menu_->setFont(ui_font(12));
  // One menu entry per definition name; the entry's text is what gets stored as the setting.
  for (std::string_view name :
       {kDefinitionBluRay, kDefinitionSuperHigh, kDefinitionHigh, kDefinitionStandard}) {
    QAction* item = definition_menu_->addAction(qt_text(name));
    connect(item, &QAction::triggered, this,
            [this, text = qt_text(name)] { definition_chosen(text); });
  }
}

// Paints the white background, a one-pixel border just inside rect() and the title bar's divider,
// because a frameless window has no frame of its own.
void MainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  painter.setPen(QColor(0xDC, 0xDF, 0xE6));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  painter.setPen(QColor(0xEE, 0xEF, 0xF2));
  painter.drawLine(1, kTitleBarHeight + 1, width() - 2, kTitleBarHeight + 1);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == title_bar_ && type == QEvent::MouseButtonPress) {
    // The window manager moves a frameless window for us where it can.
    if (QWindow* window = windowHandle(); window != nullptr) window->startSystemMove();
    return true;
  }
  // Acts on release. These cases do not consume the event, which still goes on to the base filter.
  if (type == QEvent::MouseButtonRelease) {
    if (watched == list_label_) select_list_page();
    if (watched == add_label_ || watched == empty_panel_) select_add_page();
    if (watched == save_folder_box_) choose_save_folder();
  }
  // link_box_ is null until build_add_page runs, and widgets built earlier already filter through
  // here.
  if (link_box_ != nullptr && (watched == link_box_ || watched == link_box_->viewport())) {
    // Clears the box only while it still shows the placeholder, so a press inside real text keeps
    // that text.
    if (type == QEvent::MouseButtonPress && link_box_->toPlainText() == ui_text(kLinkPlaceholder))
      link_box_->clear();
    if (type == QEvent::FocusOut) show_link_placeholder_if_empty();
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::show_link_placeholder_if_empty() {
  if (link_box_->toPlainText().isEmpty()) link_box_->setPlainText(ui_text(kLinkPlaceholder));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The program decides itself when the window goes: to the tray, or at its
  // end once the recordings have ended.
  event->ignore();
  close_to_background();
}

// Messages are UTF-8 literals, turned into the toasts' text by ui_text and then gbk_text.
void MainWindow::toast(std::string_view kind, const char* utf8_message) {
  toasts_->show_toast(kind, gbk_text(ui_text(utf8_message)));
}

void MainWindow::select_list_page() {
  list_label_->setFont(ui_font(14, true));
  add_label_->setFont(ui_font(14));
  underline_->move(list_label_->x(), underline_->y());
  pages_->setCurrentIndex(0);
}

void MainWindow::select_add_page() {
  list_label_->setFont(ui_font(14));
  add_label_->setFont(ui_font(14, true));
  underline_->move(add_label_->x(), underline_->y());
  pages_->setCurrentIndex(1);
}

void MainWindow::show_row_count(int rows) {
  empty_panel_->setVisible(rows == 0);
  list_->setVisible(rows > 0);
}

// Returns the first selected row, or -1 after an error toast carrying `no_selection`. The list
// allows only a single selection.
int MainWindow::selected_row(const char* no_selection) {
  const QModelIndexList selected = list_->selectionModel()->selectedIndexes();
  if (selected.isEmpty()) {
    toast(kToastError, no_selection);
    return -1;
  }
  return selected.front().row();
}

void MainWindow::visit_home_page() {
  const int row = selected_row("先选择一个主播再打开");
  if (row < 0) return;
  const std::string sec_uid = core_.table.get(row, StreamerField::sec_uid);
  // Nothing happens, not even a toast, when the row has no sec_uid or no web host is configured.
  if (sec_uid.empty() || core_.endpoints.web.empty()) return;
  desktop_.open_web_page(qt_text("https://" + core_.endpoints.web + "/user/" + sec_uid));
}

void MainWindow::copy_stream_source() {
  const int row = selected_row("先选择一个主播再复制");
  if (row < 0) return;
  const std::string source = core_.table.get(row, StreamerField::hls_url);
  // An empty hls_url is treated as not live, so nothing is copied.
  if (source.empty()) {
    toast(kToastError, "当前主播未开播");
    return;
  }
  desktop_.copy_text(qt_text(source));
  toast(kToastNormal, "直播源已复制");
}

void MainWindow::open_recording_folder() {
  const int row = selected_row("先选择一个主播再打开");
  if (row < 0) return;
  const std::string path = core_.table.get(row, StreamerField::record_path);
  // A row with a recorded path has that file shown selected; the folder fallback below is only for
  // rows without one.
  if (!path.empty()) {
    desktop_.reveal_file(qt_text(path));
    return;
  }
  // The folder the recorder writes into, named as it names it.
  const std::string folder = os::collapse_doubled_separators(
      core_.settings.recording_folder() + "/" +
      streamer_folder_name(core_.table.get(row, StreamerField::nickname),
                           core_.table.get(row, StreamerField::account)));
  // When the streamer's folder does not exist there is nothing to open.
  if (!os::is_folder(folder)) {
    toast(kToastError, "还没有录制");
    return;
  }
  desktop_.open_folder(qt_text(folder));
}

void MainWindow::choose_save_folder() {
  const std::optional<QString> folder =
      desktop_.pick_folder(ui_text("请选择视频保存位置"), qt_text(core_.settings.save_folder()));
  if (folder) core_.settings.set_save_folder(gbk_text(*folder));
  save_config();  // also when the picker was cancelled
}

void MainWindow::choose_definition() {
  // Refused while monitoring. Otherwise the menu opens at the cursor, and a chosen entry goes to
  // definition_chosen.
  if (monitoring()) {
    toast(kToastError, "正在监控录制，不能更改清晰度");
    return;
  }
  definition_menu_->popup(QCursor::pos());
}

void MainWindow::definition_chosen(const QString& definition) {
  core_.settings.set_definition(gbk_text(definition));
  save_config();
}

void MainWindow::toggle_monitor() {
  // While held and idle, a click only flips the pending wish that release_monitor acts on.
  // Example: two clicks leave monitor_wanted_ false again, so release does nothing.
  if (monitor_held_ && !monitoring()) {
    monitor_wanted_ = !monitor_wanted_;
    toast(kToastNormal,
          monitor_wanted_ ? "正在检查上次未完成的录制，完成后开始监控" : "已取消开始监控");
    return;
  }
  // With no monitor attached, the click does nothing.
  if (monitor_ != nullptr) monitor_->toggle_monitor();
}

void MainWindow::hold_monitor() {
  // While held, toggle_monitor records a wish instead of acting, unless monitoring is already on.
  monitor_held_ = true;
}

void MainWindow::release_monitor() {
  monitor_held_ = false;
  // The wish is cleared in every case. Monitoring starts only when a wish was pending and it is
  // not already on.
  if (!std::exchange(monitor_wanted_, false)) return;
  if (!monitoring()) toggle_monitor();
}

void MainWindow::start_monitor_when_ready() {
  // Starts now when nothing holds the monitor; otherwise leaves the wish for release_monitor.
  if (monitor_held_) {
    monitor_wanted_ = true;
  } else if (!monitoring()) {
    toggle_monitor();
  }
}

void MainWindow::refresh_media_times() {
  if (monitor_ == nullptr) return;
  // Keyed by row. Recordings with a negative row belong to no list row and are dropped.
  std::map<int, std::int64_t> media_by_row;
  for (const RecordingJob::Summary& recording : monitor_->running_recording_summaries()) {
    if (recording.row >= 0)
      media_by_row[recording.row] = recording.media_ms;
  }
  // Most of the time nothing records and nothing is shown: the list is left alone.
  if (!media_shown_ && media_by_row.empty()) return;
  // Remembered so that one more update, with an empty map, clears the times after the last
  // recording stops. Example: row 2 showed 65000 ms, the next tick finds nothing,
  // set_media_times({}) runs once, and later ticks return early.
  media_shown_ = !media_by_row.empty();
  model_->set_media_times(media_by_row);
}

void MainWindow::edit_recording_settings() {
  // Only one dialog at a time; a second click raises the open one.
  if (settings_dialog_ == nullptr) {
    settings_dialog_ = new RecordingSettingsDialog(core_.settings, this);
    settings_dialog_->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog pointer is captured by value, so the handler still works after finished has reset
    // settings_dialog_.
    connect(settings_dialog_, &QDialog::accepted, this, [this, dialog = settings_dialog_.data()] {
      apply_recording_numbers(dialog->numbers());
    });
    // A closed dialog is done with, though it is deleted later.
    connect(settings_dialog_, &QDialog::finished, this, [this] { settings_dialog_ = nullptr; });
  }
  // open() shows the dialog window-modal and returns at once.
  settings_dialog_->open();
  settings_dialog_->raise();
  settings_dialog_->activateWindow();
}

void MainWindow::apply_recording_numbers(const ConfigNumbers& numbers) {
  core_.settings.set_min_free_megabytes(numbers.min_free_megabytes);
  core_.settings.set_split_minutes(numbers.split_minutes);
  core_.settings.set_split_megabytes(numbers.split_megabytes);
  // The success toast appears only when the file was written; failures are reported inside
  // save_config.
  if (save_config()) toast(kToastSuccess, "录制设置已保存");
}

void MainWindow::add_streamers() {
  // The box belongs to this thread: the add run gets its text, and the box
  // is emptied at once.
  const std::string text = gbk_text(link_box_->toPlainText());
  const bool started = add_runs_.start([this, text](std::stop_token stop) {
    TextLinkBox box(text);
    PlatformApi api(core_.endpoints, core_.settings);
    // Ties the stop token to the API's abort check, so a stop request ends pending lookups.
    api.set_abort_check([&stop] { return stop.stop_requested(); });
    add_streamers_from_box(api, {box,
                                 [this](const StreamerProfile& p) { return core_.table.add(p); },
                                 // Safe from this thread: saves are serialized, the
                                 // notice is guarded and the toast is queued to the window.
                                 [this] { save_config(); },
                                 {}});
  });
  if (!started) {
    // The links stay in the box for another try.
    toast(kToastError, "无法启动添加线程，未添加主播");
    return;
  }
  // Cleared only once the run has started; the placeholder call then shows the hint in the empty
  // box again.
  link_box_->clear();
  select_list_page();
  show_link_placeholder_if_empty();
  // Emitted when the run starts, before any streamer has been added.
  emit streamers_added();
}

void MainWindow::wait_for_add_runs() {
  add_runs_.wait();
}

void MainWindow::remove_row(int row) {
  // Every result, the refused ones included, ends with a model sync and a save.
  switch (core_.table.remove(row)) {
    case RemoveResult::removed:
    case RemoveResult::no_such_row:
      break;
    case RemoveResult::refused_recording:
      toasts_->show_toast(kToastError, kStopBeforeRemoving);
      break;
    case RemoveResult::refused_winding_down:
      toasts_->show_toast(kToastError, kRecordingStillEnding);
      break;
  }
  // Brings the list in line with the table straight away.
  model_->sync_now();
  save_config();  // also when the removal was refused
}

void MainWindow::toggle_row_recording(int row) {
  if (monitor_ != nullptr) monitor_->toggle_row_recording(row);
}

void MainWindow::close_to_background() {
  // Without a tray there is nowhere to hide, so closing means exiting.
  if (!tray_available_) {
    // Asks for confirmation only while monitoring. With no confirm_exit callback, it exits without
    // asking.
    if (monitoring() && desktop_.confirm_exit && !desktop_.confirm_exit(this)) return;
    emit exit_requested();
    return;
  }
  toast(kToastNormal, "隐藏窗口到后台运行");
  hide();
}

void MainWindow::minimize_window() {
  toast(kToastNormal, "最小化");
  showMinimized();
}

bool MainWindow::save_config() {
  // Held across the save, so the notice hears the outcomes in the order the
  // saves ran (they run one after another anyway).
  std::lock_guard lock(save_notice_mutex_);
  const ConfigSave saved =
      core_.config.save_config(core_.settings, [this] { return core_.table.profiles(); });
  // A backup notice and a failure notice can both appear for one save.
  if (saved.backup_made) toasts_->show_toast(kToastWarning, kConfigBackupNotice);
  // An empty notice means nothing to report. A non-empty one is also published, converted to
  // UTF-8, as a config-not-saved alert.
  const std::string failure = save_notice_.notice_for(saved);
  if (!failure.empty()) {
    toasts_->show_toast(kToastWarning, failure);
    publish_to(core_.events, event_kind::kAlertConfigNotSaved, {}, gbk_to_utf8(failure));
  }
  // Tells whether the file was written, not whether a notice was shown.
  return saved.written;
}

void MainWindow::show_cool_down(const CoolDown& cool) {
  if (!cool.active) {
    cool_down_label_->hide();
    return;
  }
  // A non-zero http_status picks the rate-limit wording and puts the status in the tooltip; zero
  // picks the repeated-failure wording.
  const QString cause = cool.http_status != 0 ? ui_text("平台限流") : ui_text("查询连续失败");
  const QString left = QString::fromStdString(media_time_text(cool.left.count()));
  // With time left, the text ends with the remaining time; at zero or below, the countdown gives
  // way to the re-query wording.
  cool_down_label_->setText(cool.left.count() > 0 ? cause + ui_text("，暂停查询，剩余 ") + left
                                                  : cause + ui_text("，正在重新查询"));
  cool_down_label_->setToolTip(
      cool.http_status != 0
          ? ui_text("平台拒绝了查询（HTTP %1），稍后自动恢复").arg(cool.http_status)
          : ui_text("查询连续失败，稍后自动恢复"));
  cool_down_label_->show();
}

void MainWindow::save_folder_changed(std::string_view save_folder) {
  const QString text = qt_text(save_folder);
  // Elided in the middle to 216 pixels, so both ends of the path stay visible; the tooltip keeps
  // the full path.
  save_folder_box_->setText(save_folder_box_->fontMetrics().elidedText(text, Qt::ElideMiddle, 216));
  save_folder_box_->setToolTip(text);
}

void MainWindow::definition_changed(std::string_view definition) {
  definition_button_->setText(qt_text(definition));
}

void MainWindow::set_monitor_caption(std::string_view caption) {
  monitor_button_->setText(qt_text(caption));
}

void MainWindow::set_monitor_icons(MonitorIcons icons) {
  const bool on = icons == MonitorIcons::monitoring;
  const QIcon icon(on ? ":/livekeep/app-monitoring.svg" : ":/livekeep/app-idle.svg");
  setWindowIcon(icon);
  title_icon_->setPixmap(icon.pixmap(24, 24));
  monitor_button_->setProperty("monitoring", on);
  // A dynamic property changes the look only once the style is applied again.
  monitor_button_->style()->unpolish(monitor_button_);
  monitor_button_->style()->polish(monitor_button_);
  emit icons_changed(on);
}

void MainWindow::set_tray_tip(std::string_view tip) {
  // The window owns no tray; it only passes the tip on as a signal.
  emit tray_tip_changed(qt_text(tip));
}

}  // namespace livekeep::shell
