/*
 * Tests for the desktop actions: opening web pages, revealing a recording in a file manager,
 * opening folders, and the swappable backend behind them. DesktopActionsTest installs a
 * ScopedDesktopBackend whose two callbacks only record what they were asked and return a settable
 * answer, so each test can pretend the browser or file manager failed without launching anything.
 * The backend tests show that scoped backends nest and undo in order, and that a missing callback
 * falls back to a default. PrivateBus starts its own dbus-daemon and serves a FakeFileManager from
 * a worker thread, so show_items_over_dbus is checked against the exact method call it sends.
 */
#include "shell/desktop_actions.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Failure messages show the text, not its UTF-16 units.
static void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
// A URL prints as its full string, so a failing comparison shows the whole address.
static void PrintTo(const QUrl& url, std::ostream* out) {
  *out << url.toString().toStdString();
}

namespace livekeep::shell {
namespace {

QString qt_text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

// Records what would have been opened; launches nothing.
class DesktopActionsTest : public ::testing::Test {
 protected:
  // Creates any missing parent folders, then writes three bytes. It returns false if either step
  // fails, so callers can assert on it before testing a reveal.
  bool make_file(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("FLV") == 3;
  }

  // Every address handed to the backend's open callback, in order; tests clear it before each
  // case.
  std::vector<QUrl> opened_;
  // Every list of URIs handed to the backend's show callback, in order.
  std::vector<QStringList> shown_;
  // What the open callback answers; a test sets it to false to act as a browser or file manager
  // that did not open.
  bool open_url_works_ = true;
  bool show_items_works_ = true;
  // Declared after the vectors and flags it captures through this, so those are built before the
  // backend is installed and destroyed only after it is undone.
  ScopedDesktopBackend backend_{{
      [this](const QUrl& url) {
        opened_.push_back(url);
        return open_url_works_;
      },
      [this](const QStringList& uris) {
        shown_.push_back(uris);
        return show_items_works_;
      },
  }};
};

TEST_F(DesktopActionsTest, OpensOnlyWebAddressesWithAHost) {
  struct Case {
    std::string url;
    bool opens;
  };
  // Only http and https with a host are accepted. Surrounding spaces are trimmed and the scheme
  // may be in any case. Other schemes, a missing host, a single slash and text with no scheme are
  // all refused.
  const std::vector<Case> cases = {
      {"https://www.example.com/", true},
      {"http://127.0.0.1:8080/live/7", true},
      {"HTTPS://Example.COM/user/x?from=app#top", true},
      {"  https://example.com/trimmed  ", true},
      {"https://example.com/搜索?q=小明", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.com/file", false},
      {"mailto:someone@example.com", false},
      {"", false},
      {"   ", false},
      {"https://", false},
      {"https:///no-host", false},
      {"http:/one-slash", false},
      {"www.example.com/user/1", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opened_.clear();
    EXPECT_EQ(open_web_page(qt_text(c.url)), c.opens);
    // A refused address never reaches the backend at all, and an accepted one reaches it exactly
    // once.
    ASSERT_EQ(opened_.size(), c.opens ? 1u : 0u);
    if (!c.opens) continue;
    // What is handed over is the trimmed text as QUrl parses it, so the upper-case scheme case
    // must arrive as http or https for the next check to pass.
    EXPECT_EQ(opened_[0], QUrl(qt_text(c.url).trimmed()));
    EXPECT_TRUE(opened_[0].scheme() == "http" || opened_[0].scheme() == "https");
  }
  // Opening a web page never goes through the file manager's show callback.
  EXPECT_TRUE(shown_.empty());
}

TEST_F(DesktopActionsTest, OpensAProfileAddressBuiltFromHostAndId) {
  struct Case {
    QString host;  // as endpoints.json names it, with an optional port
    QString id;
    QString host_name;
    int port;
  };
  const std::vector<Case> cases = {
      {"www.example.com", "MS4wLjABAAAAx_Yz-12", "www.example.com", -1},
      {"127.0.0.1:8443", "user_01", "127.0.0.1", 8443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.toStdString());
    opened_.clear();
    ASSERT_TRUE(open_web_page("https://" + c.host + "/user/" + c.id));
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].scheme(), "https");
    EXPECT_EQ(opened_[0].host(), c.host_name);
    EXPECT_EQ(opened_[0].port(), c.port);
    EXPECT_EQ(opened_[0].path(), "/user/" + c.id);
  }
}

// The backend's failure is passed on as false, but the attempt is still made exactly once.
TEST_F(DesktopActionsTest, WebPageReportsABrowserThatDidNotOpen) {
  open_url_works_ = false;
  EXPECT_FALSE(open_web_page("https://www.example.com/"));
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(DesktopActionsTest, RevealShowsTheFileAsAnEncodedUri) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  struct Case {
    std::string relative;
    std::vector<std::string> encoded;  // must appear in the URI as written
  };
  const std::vector<Case> cases = {
      {"小明(123)/2024-05-01 1230.flv", {"/%E5%B0%8F%E6%98%8E(123)/", "/2024-05-01%201230.flv"}},
      {"a b c/two  spaces.flv", {"/a%20b%20c/two%20%20spaces.flv"}},
      {"odd/100% #1?.flv", {"/odd/100%25%20%231%3F.flv"}},
      {"录制中.flv", {"/%E5%BD%95%E5%88%B6%E4%B8%AD.flv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    shown_.clear();
    opened_.clear();
    const QString path = home.filePath(qt_text(c.relative));
    ASSERT_TRUE(make_file(path));
    EXPECT_TRUE(reveal_in_file_manager(path));
    ASSERT_EQ(shown_.size(), 1u);
    ASSERT_EQ(shown_[0].size(), 1);
    const QString uri = shown_[0][0];
    EXPECT_TRUE(uri.startsWith("file:///")) << uri.toStdString();
    // Every character must be printable ASCII other than space, so no raw space, control character
    // or non-ASCII text survives.
    for (const QChar ch : uri)
      EXPECT_TRUE(ch.unicode() > 0x20 && ch.unicode() < 0x7F) << uri.toStdString();
    for (const auto& fragment : c.encoded)
      EXPECT_TRUE(uri.contains(qt_text(fragment))) << uri.toStdString();
    // Decoded again, it names exactly the file.
    EXPECT_EQ(QUrl(uri, QUrl::StrictMode).toLocalFile(), QFileInfo(path).absoluteFilePath());
    // When the file manager shows the file, the folder is not opened as well.
    EXPECT_TRUE(opened_.empty());
  }
}

// Reveal tries the file manager first when the file exists, and falls back to opening the file's
// folder if that is refused. It reports false only when both fail. When the file is gone, the file
// manager is not asked at all and the folder is opened.
TEST_F(DesktopActionsTest, RevealOpensTheFolderWhenTheFileManagerCannotShowTheFile) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath(qt_text("小明(123)"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString present = folder + qt_text("/2024-05-01 1230.flv");
  ASSERT_TRUE(make_file(present));
  struct Case {
    const char* name;
    QString file;
    bool show_items_works;
    bool open_url_works;
    size_t show_calls;
    bool folder_opened;
    bool result;
  };
  const std::vector<Case> cases = {
      {"file shown", present, true, true, 1, false, true},
      {"file manager refuses", present, false, true, 1, true, true},
      {"nothing opens", present, false, false, 1, true, false},
      // A recording that is gone: its folder is the best there is.
      {"file gone", folder + "/deleted.flv", true, true, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    opened_.clear();
    show_items_works_ = c.show_items_works;
    open_url_works_ = c.open_url_works;
    EXPECT_EQ(reveal_in_file_manager(c.file), c.result);
    EXPECT_EQ(shown_.size(), c.show_calls);
    ASSERT_EQ(opened_.size(), c.folder_opened ? 1u : 0u);
    if (c.folder_opened) {
      // The fallback opens the parent folder as a local-file URL, not the file itself.
      EXPECT_EQ(opened_[0], QUrl::fromLocalFile(folder));
    }
  }
}

// A missing folder, an empty path, a plain file used as a folder, and open_folder on a file all
// give false. None of them reaches either backend callback.
TEST_F(DesktopActionsTest, NothingOpensForAFolderThatDoesNotExist) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString file = home.filePath("plain.flv");
  ASSERT_TRUE(make_file(file));
  const QString missing = home.filePath(qt_text("不存在"));
  struct Case {
    const char* name;
    std::function<bool()> action;
  };
  const std::vector<Case> cases = {
      {"reveal, folder missing", [&] { return reveal_in_file_manager(missing + "/a.flv"); }},
      {"reveal, empty path", [] { return reveal_in_file_manager(""); }},
      {"reveal, file used as a folder", [&] { return reveal_in_file_manager(file + "/a.flv"); }},
      {"open, folder missing", [&] { return open_folder(missing); }},
      {"open, empty path", [] { return open_folder(""); }},
      {"open, a file", [&] { return open_folder(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.action());
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(shown_.empty());
}

// A trailing slash still resolves to the same absolute folder. Once the backend refuses,
// open_folder reports false.
TEST_F(DesktopActionsTest, OpenFolderOpensItsAbsoluteAddress) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString folder = home.filePath(qt_text("下载 目录"));
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(open_folder(folder));
  ASSERT_TRUE(open_folder(folder + "/"));
  ASSERT_EQ(opened_.size(), 2u);
  for (const QUrl& url : opened_) {
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_EQ(QFileInfo(url.toLocalFile()).absoluteFilePath(),
              QFileInfo(folder).absoluteFilePath());
  }
  open_url_works_ = false;
  EXPECT_FALSE(open_folder(folder));
}

// Scoped backends nest: the inner one replaces the outer one and is undone when it leaves scope.
// The counts of one each show that the open inside the inner scope went only to inner, and the
// open after it only to outer.
TEST(DesktopBackend, ScopedBackendIsUndoneAndMissingMembersFallBack) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  int outer_calls = 0;
  int inner_calls = 0;
  {
    ScopedDesktopBackend outer(
        {[&](const QUrl&) { return ++outer_calls > 0; }, [](const QStringList&) { return true; }});
    {
      // show_items is given as nullptr to check that an absent callback is filled with the default
      // one.
      ScopedDesktopBackend inner({[&](const QUrl&) { return ++inner_calls > 0; }, nullptr});
      EXPECT_TRUE(open_folder(home.path()));
      // The empty member was replaced by the default one, not left empty.
      const DesktopBackend current = set_desktop_backend({});
      // set_desktop_backend returns the backend it replaces, which lets the test look at the
      // current one.
      EXPECT_TRUE(static_cast<bool>(current.show_items));
      // The backend that was looked at is put back, so the inner scope is undone from the state it
      // set up.
      set_desktop_backend(current);
    }
    EXPECT_TRUE(open_folder(home.path()));
  }
  EXPECT_EQ(inner_calls, 1);
  EXPECT_EQ(outer_calls, 1);
}

// A file manager on a private bus: records each call and answers it, from a
// thread of its own because the caller blocks for the reply.
class FakeFileManager : public QDBusVirtualObject {
 public:
  // One method call as the file manager received it, copied out of the message under the mutex.
  struct Call {
    QString interface;
    QString member;
    QString signature;
    QVariantList arguments;
  };

  explicit FakeFileManager(bool answers_with_error) : answers_with_error_(answers_with_error) {}

  // No introspection data is given; callers here send the call without asking for it.
  QString introspect(const QString&) const override { return {}; }

  // Runs on the worker thread while the test thread may read calls(), hence the lock. It answers
  // with an error or with an empty reply. It returns true to claim every message sent to the path.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    {
      QMutexLocker lock(&mutex_);
      calls_.push_back(
          {message.interface(), message.member(), message.signature(), message.arguments()});
    }
    connection.send(answers_with_error_
                        ? message.createErrorReply(QDBusError::Failed, "cannot show that")
                        : message.createReply());
    return true;
  }

  // Returns a copy taken under the lock, so the test never reads the vector while handleMessage
  // appends to it.
  std::vector<Call> calls() const {
    QMutexLocker lock(&mutex_);
    return calls_;
  }

 private:
  const bool answers_with_error_;
  // mutable so that the const calls() can lock it.
  mutable QMutex mutex_;
  std::vector<Call> calls_;
};

// A dbus-daemon of our own that can activate nothing, so no real file
// manager can answer.
class PrivateBus : public ::testing::Test {
 protected:
  // Skips when dbus-daemon is not installed. It writes a session-bus config that listens in the
  // temporary folder and lets anyone own names and send anywhere. The daemon prints its address as
  // the first line of output, which is read before any test connects.
  void SetUp() override {
    const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
    if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(folder_.isValid());
    const QString config = folder_.filePath("bus.conf");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n")
                   .arg(folder_.path())
                   .toUtf8());
    file.close();
    daemon_.start(daemon,
                  {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address"});
    ASSERT_TRUE(daemon_.waitForStarted(5000));
    while (!daemon_.canReadLine()) ASSERT_TRUE(daemon_.waitForReadyRead(5000));
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    ASSERT_FALSE(address_.isEmpty());
  }

  // The order matters: the object is unregistered while it still exists, and the worker thread is
  // stopped before the object living on it is destroyed. Both named connections are dropped before
  // the daemon is killed.
  void TearDown() override {
    // Only a test that served the file manager registered anything to take back.
    if (file_manager_ != nullptr) {
      QDBusConnection server(kServer);
      server.unregisterObject("/org/freedesktop/FileManager1");
      server.unregisterService("org.freedesktop.FileManager1");
    }
    worker_.quit();
    worker_.wait();
    file_manager_.reset();
    QDBusConnection::disconnectFromBus(kServer);
    QDBusConnection::disconnectFromBus(kCaller);
    if (daemon_.state() != QProcess::NotRunning) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }

  // Connects under the fixed name kCaller, so later calls reuse that connection until TearDown
  // drops it.
  QDBusConnection caller() { return QDBusConnection::connectToBus(address_, kCaller); }

  // Serves org.freedesktop.FileManager1 on the private bus.
  bool serve_file_manager(bool answers_with_error) {
    // The worker is started and the object moved onto it, so handleMessage runs there while the
    // caller's thread blocks waiting for the reply. The object is registered at its path before
    // the service name is claimed.
    file_manager_ = std::make_unique<FakeFileManager>(answers_with_error);
    worker_.start();
    file_manager_->moveToThread(&worker_);
    QDBusConnection server = QDBusConnection::connectToBus(address_, kServer);
    return server.isConnected() &&
           server.registerVirtualObject("/org/freedesktop/FileManager1", file_manager_.get()) &&
           server.registerService("org.freedesktop.FileManager1");
  }

  // Fixed connection names, so TearDown can reach and drop exactly these connections.
  static constexpr const char* kServer = "livekeep-test-file-manager";
  static constexpr const char* kCaller = "livekeep-test-caller";
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
  QThread worker_;
  std::unique_ptr<FakeFileManager> file_manager_;
};

// ShowItems has signature "ass": a list of URI strings, then a startup id that is sent empty.
TEST_F(PrivateBus, ShowItemsCallsTheFileManagerWithUrisAndAnEmptyStartupId) {
  ASSERT_TRUE(serve_file_manager(false));
  const QStringList uris = {"file:///tmp/%E5%B0%8F%E6%98%8E/a%20b.flv"};
  EXPECT_TRUE(show_items_over_dbus(caller(), uris));
  const auto calls = file_manager_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].interface, "org.freedesktop.FileManager1");
  EXPECT_EQ(calls[0].member, "ShowItems");
  EXPECT_EQ(calls[0].signature, "ass");
  ASSERT_EQ(calls[0].arguments.size(), 2);
  EXPECT_EQ(calls[0].arguments[0].toStringList(), uris);
  EXPECT_EQ(calls[0].arguments[1].toString(), "");
}

// An error reply counts as failure even though the call was delivered once.
TEST_F(PrivateBus, ShowItemsFailsWhenTheFileManagerAnswersWithAnError) {
  ASSERT_TRUE(serve_file_manager(true));
  EXPECT_FALSE(show_items_over_dbus(caller(), {"file:///tmp/a.flv"}));
  EXPECT_EQ(file_manager_->calls().size(), 1u);
}

// Nothing owns the file-manager name and the daemon can activate nothing, so the call fails. A
// connection to a socket that does not exist is not connected and fails too.
TEST_F(PrivateBus, ShowItemsFailsWithoutAFileManagerOrABus) {
  EXPECT_FALSE(show_items_over_dbus(caller(), {"file:///tmp/a.flv"}));
  const QDBusConnection nowhere = QDBusConnection::connectToBus(
      "unix:path=" + folder_.filePath("no-such-socket"), "livekeep-test-nowhere");
  EXPECT_FALSE(nowhere.isConnected());
  EXPECT_FALSE(show_items_over_dbus(nowhere, {"file:///tmp/a.flv"}));
  // Drops the named connection so that it does not outlive the test.
  QDBusConnection::disconnectFromBus("livekeep-test-nowhere");
}

}  // namespace
}  // namespace livekeep::shell
