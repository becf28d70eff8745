// The main window: a fixed 615 × 491 frameless window with its own title bar,
// the streamer list page and the add page switched by two header labels, the
// action bar of the selected streamer, and under the list the save location,
// the definition chooser and the monitor switch. Every command gives its
// feedback as a toast.
#pragma once

#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config_file.h"
#include "config/recording_settings.h"
#include "events/event_stream.h"
#include "monitor/monitor.h"
#include "platform_api/endpoints.h"
#include "shell/recording_settings_dialog.h"
#include "shell/worker_threads.h"
#include "streamers/streamer_table.h"

namespace livekeep::shell {

class AvatarLoader;
class HealthRecords;
class StreamerListDelegate;
class StreamerListModel;
class ToastOverlay;

// The window's title, also the tray's tip.
inline constexpr const char* kWindowTitle = "LiveKeep";

// What the window needs of the desktop. Tests replace it.
struct DesktopServices {
  std::function<bool(const QString& url)> open_web_page;
  std::function<bool(const QString& file)> reveal_file;
  std::function<bool(const QString& folder)> open_folder;
  // The folder chosen, or nothing when the picker was cancelled.
  std::function<std::optional<QString>(const QString& caption, const QString& start)> pick_folder;
  std::function<void(const QString& text)> copy_text;
  // Whether the user really wants to end the program while it records.
  std::function<bool(QWidget* over)> confirm_exit;
};
DesktopServices system_desktop_services();

// The question asked before closing ends the program while monitoring:
// "正在监控录制，确定退出程序吗？" with "退出" (accept) and "取消".
std::unique_ptr<QMessageBox> make_exit_box(QWidget* parent);

class MainWindow : public QWidget, public RecordingSettingsView, public MonitorSwitchView {
  Q_OBJECT

 public:
  struct Core {
    StreamerTable& table;
    RecordingSettings& settings;
    ConfigFile& config;
    Endpoints endpoints;
    // Told when config.json cannot be saved; may be null.
    EventStream* events = nullptr;
  };

  explicit MainWindow(Core core, QWidget* parent = nullptr);
  // Waits for add runs still resolving links.
  ~MainWindow() override;

  void attach_monitor(Monitor* monitor);
  // Where the list's tooltips read each streamer's last recording; must
  // outlive the window. Null: no tooltips.
  void set_health_records(const HealthRecords* records);
  void set_desktop(DesktopServices desktop) { desktop_ = std::move(desktop); }
  const DesktopServices& desktop() const { return desktop_; }
  // Without a system tray, closing ends the program (`exit_requested`): a
  // hidden window would leave a running program nobody can reach.
  void set_tray_available(bool available) { tray_available_ = available; }
  void set_version_text(const QString& version);

  Toasts& toasts();
  ToastOverlay& toast_overlay() { return *toasts_; }
  StreamerListModel& model() { return *model_; }
  bool monitoring() const;

  // Commands, as the controls run them.
  void select_list_page();
  void select_add_page();
  void visit_home_page();
  void copy_stream_source();
  void open_recording_folder();
  void choose_save_folder();
  void choose_definition();
  void definition_chosen(const QString& definition);
  void toggle_monitor();
  // While the recordings a kill left unfinished are repaired, monitoring
  // cannot start: a switch-on asked for meanwhile (by the user, or at start)
  // happens once the repair is over.
  void hold_monitor();
  void release_monitor();
  bool monitor_held() const { return monitor_held_; }
  // Switches monitoring on now, or once the hold is released; quietly.
  void start_monitor_when_ready();
  // "录制设置": opens the dialog (or brings it forward); saving it applies
  // the numbers.
  void edit_recording_settings();
  void apply_recording_numbers(const ConfigNumbers& numbers);
  void add_streamers();
  void remove_row(int row);
  void toggle_row_recording(int row);
  // The title bar's close: to the tray, or without one the end of the
  // program (asked first while monitoring).
  void close_to_background();
  void minimize_window();
  // Saves config.json; says when an unreadable file was kept aside, and once
  // per cause when the file could not be written. Any thread. True when the
  // file was written.
  bool save_config();
  // Puts the running recordings' media times beside their sizes; the window
  // does it every kMediaRefreshMs.
  void refresh_media_times();
  static constexpr int kMediaRefreshMs = 1000;
  // Says in the title bar while the monitor leaves a refusing platform
  // alone, with the time left; hidden otherwise.
  void show_cool_down(const CoolDown& cool);
  // Waits for every add run started so far (tests).
  void wait_for_add_runs();
  // Add runs started and not yet joined.
  int add_runs_alive() const { return add_runs_.alive(); }

  // The controls, for the tests and the tray.
  QListView* list() const { return list_; }
  QWidget* action_bar() const { return action_bar_; }
  QWidget* empty_panel() const { return empty_panel_; }
  QStackedWidget* pages() const { return pages_; }
  QLabel* list_label() const { return list_label_; }
  QLabel* add_label() const { return add_label_; }
  QWidget* underline() const { return underline_; }
  QLabel* save_folder_box() const { return save_folder_box_; }
  QPushButton* definition_button() const { return definition_button_; }
  QPushButton* monitor_button() const { return monitor_button_; }
  QPushButton* empty_button() const { return empty_button_; }
  QPlainTextEdit* link_box() const { return link_box_; }
  QPushButton* add_button() const { return add_button_; }
  QLabel* version_label() const { return version_label_; }
  QLabel* cool_down_label() const { return cool_down_label_; }
  QMenu* definition_menu() const { return definition_menu_; }
  QPushButton* settings_button() const { return settings_button_; }
  // The open "录制设置" dialog, or null.
  RecordingSettingsDialog* settings_dialog() const { return settings_dialog_; }

  // RecordingSettingsView and MonitorSwitchView, on the window's thread.
  void save_folder_changed(std::string_view save_folder) override;
  void definition_changed(std::string_view definition) override;
  void set_monitor_caption(std::string_view caption) override;
  void set_monitor_icons(MonitorIcons icons) override;
  void set_tray_tip(std::string_view tip) override;

 signals:
  void icons_changed(bool monitoring);
  // An add run was started; the update check follows it.
  void streamers_added();
  void tray_tip_changed(const QString& tip);
  // Closing without a tray: the program is to end as the tray's exit ends it.
  void exit_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void build_title_bar();
  void build_header();
  void build_action_bar();
  void build_list_page(QWidget* page);
  void build_add_page(QWidget* page);
  void build_definition_menu();
  void show_row_count(int rows);
  // The selected row, or -1 after the toast `no_selection`.
  int selected_row(const char* no_selection);
  void toast(std::string_view kind, const char* utf8_message);
  void show_link_placeholder_if_empty();

  Core core_;
  Monitor* monitor_ = nullptr;
  DesktopServices desktop_;
  bool tray_available_ = true;

  std::unique_ptr<ToastOverlay> toasts_;
  std::unique_ptr<AvatarLoader> avatars_;
  // Saves run on this thread and on add runs; the notice keeps one state.
  std::mutex save_notice_mutex_;
  SaveFailureNotice save_notice_;
  StreamerListModel* model_ = nullptr;
  StreamerListDelegate* delegate_ = nullptr;

  QWidget* title_bar_ = nullptr;
  QLabel* title_icon_ = nullptr;
  QLabel* list_label_ = nullptr;
  QLabel* add_label_ = nullptr;
  QWidget* underline_ = nullptr;
  QWidget* action_bar_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QListView* list_ = nullptr;
  QWidget* empty_panel_ = nullptr;
  QPushButton* empty_button_ = nullptr;
  QLabel* save_folder_box_ = nullptr;
  QPushButton* definition_button_ = nullptr;
  QPushButton* monitor_button_ = nullptr;
  QPlainTextEdit* link_box_ = nullptr;
  QPushButton* add_button_ = nullptr;
  QLabel* version_label_ = nullptr;
  QLabel* cool_down_label_ = nullptr;
  QMenu* definition_menu_ = nullptr;
  QPushButton* settings_button_ = nullptr;
  QPointer<RecordingSettingsDialog> settings_dialog_;

  bool monitor_held_ = false;
  bool monitor_wanted_ = false;  // a switch-on asked for while held
  QTimer media_timer_;
  bool media_shown_ = false;

  // Last, so add runs are stopped and joined before anything they use goes.
  WorkerThreads add_runs_{ThreadPurpose::add_run};
};

}  // namespace livekeep::shell
