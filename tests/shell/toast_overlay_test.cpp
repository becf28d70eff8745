#include "shell/toast_overlay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "streamers/toasts.h"
#include "text/encoding.h"

// Failure messages show the text, not its UTF-16 units.
static void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace livekeep::shell {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGoneWithin{5000};

// Runs the window's event loop until `done` holds or `limit` has passed. A
// real loop, not processEvents, so that deleteLater is carried out too.
bool spin_until(const std::function<bool()>& done, milliseconds limit) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(5);
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

void spin_for(milliseconds duration) {
  spin_until([] { return false; }, duration);
}

QString qt_text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

QRgb pixel(const QImage& image, int x, int y) {
  const qreal ratio = image.devicePixelRatio();
  return image.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

// Anti-aliased text blends the text colour into the background: each channel
// moves by the same share of the way. Returns the largest share found inside
// `area` among pixels that follow that rule, or -1 when some pixel is tinted
// in a way no blend of the two colours explains.
double text_coverage(const QImage& image, const QRect& area, QRgb background, QRgb text) {
  const int channels[3][2] = {{qRed(background), qRed(text)},
                              {qGreen(background), qGreen(text)},
                              {qBlue(background), qBlue(text)}};
  double best = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb p = pixel(image, x, y);
      const int values[3] = {qRed(p), qGreen(p), qBlue(p)};
      // The channel that moves most tells the share most precisely.
      int widest = 0;
      for (int c = 1; c < 3; ++c)
        if (std::abs(channels[c][1] - channels[c][0]) >
            std::abs(channels[widest][1] - channels[widest][0]))
          widest = c;
      const double share = static_cast<double>(values[widest] - channels[widest][0]) /
                           (channels[widest][1] - channels[widest][0]);
      for (int c = 0; c < 3; ++c) {
        const double expected = channels[c][0] + share * (channels[c][1] - channels[c][0]);
        if (std::abs(values[c] - expected) > 6) return -1;
      }
      best = std::max(best, share);
    }
  }
  return best;
}

class ToastOverlayTest : public ::testing::Test {
 protected:
  ToastOverlayTest() { host_.resize(615, 491); }

  void TearDown() override {
    // Toasts dropped by the last loop may still wait for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Shows one toast and waits until it is up; the newest toast or null.
  ToastWidget* show(const std::string& kind_utf8, const std::string& message_utf8) {
    const int before = overlay_.visible_count();
    overlay_.show_toast(utf8_to_gbk(kind_utf8), utf8_to_gbk(message_utf8));
    if (!spin_until([&] { return overlay_.visible_count() > before; }, kGoneWithin)) return nullptr;
    return overlay_.visible_toasts().back();
  }

  QWidget host_;
  ToastOverlay overlay_{&host_};
};

TEST_F(ToastOverlayTest, PaintsEachKindInItsColours) {
  struct Case {
    std::string kind;
    ToastColours colours;
  };
  const std::vector<Case> cases = {
      {"普通", {0xFFFFFFFF, 0xFFDCDFE6, 0xFF606266}},
      {"成功", {0xFFE7F5ED, 0xFFB7E7CD, 0xFF3ECB7F}},
      {"警告", {0xFFFEF2E1, 0xFFF7D89E, 0xFFFBAD44}},
      {"错误", {0xFFFEF0F0, 0xFFFAB6B6, 0xFFF56C6C}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ToastWidget* toast = show(c.kind, "已添加主播 abc");
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->colours(), c.colours);
    const QImage image = toast->grab().toImage();
    const int w = toast->width();
    const int h = toast->height();

    // A 1 px border all round, opaque.
    for (const QPoint at :
         {QPoint(w / 2, 0), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w - 1, h / 2)})
      EXPECT_EQ(pixel(image, at.x(), at.y()), c.colours.border) << at.x() << "," << at.y();
    // Inside the border, between it and the content: the background.
    for (const QPoint at : {QPoint(w / 2, 1), QPoint(w / 2, 2), QPoint(w - 2, h / 2),
                            QPoint(w - ToastWidget::kPaddingX / 2, h / 2)})
      EXPECT_EQ(pixel(image, at.x(), at.y()), c.colours.background) << at.x() << "," << at.y();
    // Rounded corners let the desktop show through.
    EXPECT_LT(qAlpha(pixel(image, 0, 0)), 255);
    EXPECT_LT(qAlpha(pixel(image, w - 1, h - 1)), 255);

    // The sign's disc is drawn in the text colour; above the sign it is solid.
    const QRect icon = toast->icon_rect();
    ASSERT_FALSE(icon.isEmpty());
    EXPECT_EQ(pixel(image, icon.left() + icon.width() / 2, icon.top() + 2), c.colours.text);

    // The message itself: anti-aliased strokes of the text colour on the
    // background, some of them solid enough to read.
    const QRect text_area(icon.right() + 1 + ToastWidget::kIconGap, 1,
                          w - ToastWidget::kPaddingX - icon.right() - ToastWidget::kIconGap, h - 2);
    EXPECT_GT(text_coverage(image, text_area, c.colours.background, c.colours.text), 0.6);
  }
}

TEST_F(ToastOverlayTest, UnknownKindIsFullyTransparentAndHarmless) {
  struct Case {
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"提示", "未知类型"},
      {"", ""},
      {"错误 ", "kind with a trailing space"},
      {"error", "ascii kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ToastWidget* toast = show(c.kind, c.message);
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->colours(), ToastColours{});
    EXPECT_TRUE(toast->icon_rect().isEmpty());
    EXPECT_EQ(toast->message(), qt_text(c.message));
    ASSERT_GT(toast->width(), 0);
    ASSERT_GT(toast->height(), 0);
    const QImage image = toast->grab().toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) != 0;
    EXPECT_EQ(opaque, 0);
  }
}

TEST_F(ToastOverlayTest, UsesTheToastFontWithAChineseFallback) {
  ToastWidget* toast = show("普通", "监控录制中");
  ASSERT_NE(toast, nullptr);
  const QFont font = toast->font();
  ASSERT_FALSE(font.families().isEmpty());
  EXPECT_EQ(font.families().front(), qt_text("微软雅黑"));
  EXPECT_EQ(font.pixelSize(), kToastFontSize);

  if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty())
    GTEST_SKIP() << "no Chinese font installed";
  // Whichever face is picked must hold Chinese, or the toast shows boxes.
  const QString picked = QFontInfo(font).family();
  EXPECT_TRUE(QFontDatabase::writingSystems(picked).contains(QFontDatabase::SimplifiedChinese))
      << picked.toStdString();
}

TEST_F(ToastOverlayTest, ShowsMessagesFromGbkOldestFirst) {
  const std::vector<std::string> messages = {
      "已开始直播监控录制",
      "小明(123) 添加成功",
      "plain ascii: 42%",
      "全角\u3000空格",
  };
  for (const auto& m : messages) overlay_.show_toast(kToastNormal, utf8_to_gbk(m));
  ASSERT_TRUE(spin_until([&] { return overlay_.visible_count() == 4; }, kGoneWithin));
  std::vector<QString> expected;
  for (const auto& m : messages) expected.push_back(qt_text(m));
  EXPECT_EQ(overlay_.visible_messages(), expected);
}

TEST_F(ToastOverlayTest, SizeFollowsTheMessage) {
  ToastWidget* one_line = show("成功", "保存成功");
  ToastWidget* two_lines = show("成功", "保存成功\r\n第二行");
  ToastWidget* long_line = show("成功", std::string(300, 'x') + std::string(40, ' ') + "尾");
  ASSERT_NE(one_line, nullptr);
  ASSERT_NE(two_lines, nullptr);
  ASSERT_NE(long_line, nullptr);
  EXPECT_GT(two_lines->height(), one_line->height());
  // Too long for one line: wrapped, never wider than the main window.
  EXPECT_GT(long_line->height(), two_lines->height());
  EXPECT_LT(long_line->width(), 615);
  EXPECT_LT(one_line->width(), long_line->width());
}

TEST_F(ToastOverlayTest, StaysForItsLifetimeThenClosesItself) {
  QPointer<ToastWidget> toast = show("警告", "请先添加主播");
  ASSERT_FALSE(toast.isNull());
  spin_for(milliseconds(1000));
  EXPECT_EQ(overlay_.visible_count(), 1);
  EXPECT_TRUE(spin_until([&] { return overlay_.visible_count() == 0; }, kGoneWithin));
  // Closed toasts are freed, not just hidden.
  EXPECT_TRUE(spin_until([&] { return toast.isNull(); }, kGoneWithin));
}

TEST_F(ToastOverlayTest, StacksBelowEachOtherAndMovesUpWhenOneCloses) {
  host_.move(100, 80);
  host_.show();
  const QRect host = host_.geometry();

  auto check_stack = [&](const std::vector<ToastWidget*>& toasts) {
    int top = host.top() + ToastOverlay::kTopMargin;
    for (const ToastWidget* toast : toasts) {
      const QRect g = toast->geometry();
      EXPECT_EQ(g.top(), top) << toast->message().toStdString();
      EXPECT_LE(std::abs((g.left() + g.right()) - (host.left() + host.right())), 1)
          << toast->message().toStdString();
      top = g.bottom() + 1 + ToastOverlay::kSpacing;
    }
    for (size_t i = 0; i < toasts.size(); ++i)
      for (size_t j = i + 1; j < toasts.size(); ++j)
        EXPECT_FALSE(toasts[i]->geometry().intersects(toasts[j]->geometry())) << i << "," << j;
  };

  ASSERT_NE(show("普通", "第一条"), nullptr);
  // The first one closes well before the others.
  spin_for(milliseconds(1000));
  ASSERT_NE(show("成功", "第二条, a little longer than the first"), nullptr);
  ASSERT_NE(show("错误", "第三条\r\n两行"), nullptr);
  ASSERT_EQ(overlay_.visible_count(), 3);
  check_stack(overlay_.visible_toasts());

  ASSERT_TRUE(spin_until([&] { return overlay_.visible_count() == 2; }, kGoneWithin));
  EXPECT_EQ(overlay_.visible_messages(),
            (std::vector<QString>{qt_text("第二条, a little longer than the first"),
                                  qt_text("第三条\r\n两行")}));
  check_stack(overlay_.visible_toasts());
}

TEST_F(ToastOverlayTest, TakesNeitherFocusNorInput) {
  host_.show();
  host_.activateWindow();
  spin_until([&] { return QApplication::activeWindow() == &host_; }, milliseconds(500));
  QWidget* active_before = QApplication::activeWindow();

  ToastWidget* toast = show("普通", "不抢焦点");
  ASSERT_NE(toast, nullptr);
  spin_for(milliseconds(50));
  EXPECT_EQ(QApplication::activeWindow(), active_before);
  EXPECT_NE(QApplication::focusWidget(), toast);
  EXPECT_NE(QApplication::widgetAt(toast->geometry().center()), toast);

  EXPECT_TRUE(toast->isWindow());
  EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(toast->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(toast->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(toast->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(toast->focusPolicy(), Qt::NoFocus);
  // Fully opaque: no window-wide fading.
  EXPECT_EQ(toast->windowOpacity(), 1.0);
}

TEST(ToastOverlayPlacement, CentresOverTheHostWhereverItIs) {
  struct Case {
    const char* name;
    std::function<void(QWidget&)> before;  // run before the toast appears
    std::function<void(QWidget&)> after;   // run while it is up
    std::function<QRect(const QWidget&)> area;
  };
  const auto screen_centre = [](const QWidget& host) {
    QRect area(QPoint(0, 0), host.size());
    area.moveCenter(host.screen()->availableGeometry().center());
    return area;
  };
  const auto geometry = [](const QWidget& host) { return host.geometry(); };
  const auto nothing = [](QWidget&) {};
  const std::vector<Case> cases = {
      {"never shown", nothing, nothing, screen_centre},
      {"shown, then hidden",
       [](QWidget& host) {
         host.move(40, 30);
         host.show();
         host.hide();
       },
       nothing, geometry},
      {"moved while hidden", [](QWidget& host) { host.move(120, 20); }, nothing, geometry},
      {"moved while the toast is up",
       [](QWidget& host) {
         host.move(10, 10);
         host.show();
       },
       [](QWidget& host) { host.move(150, 90); }, geometry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget host;
    host.resize(615, 491);
    ToastOverlay overlay(&host);
    c.before(host);
    overlay.show_toast(kToastSuccess, utf8_to_gbk("位置"));
    ASSERT_TRUE(spin_until([&] { return overlay.visible_count() == 1; }, kGoneWithin));
    c.after(host);
    spin_for(milliseconds(20));
    const QRect area = c.area(host);
    const QRect toast = overlay.visible_toasts().front()->geometry();
    EXPECT_EQ(toast.top(), area.top() + ToastOverlay::kTopMargin);
    EXPECT_LE(std::abs((toast.left() + toast.right()) - (area.left() + area.right())), 1);
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ToastOverlayTest, AnyThreadCanShowAToastWithoutWaiting) {
  std::promise<void> returned;
  std::thread caller([&] {
    overlay_.show_toast(kToastError, utf8_to_gbk("录制失败"));
    returned.set_value();
  });
  // The window thread runs no events meanwhile: a caller that waited for it
  // would never return.
  const bool did_return = returned.get_future().wait_for(kGoneWithin) == std::future_status::ready;
  if (!did_return) spin_for(milliseconds(100));
  caller.join();
  ASSERT_TRUE(did_return);
  // The widget is made on the window thread, on its next turn.
  EXPECT_EQ(overlay_.visible_count(), 0);
  ASSERT_TRUE(spin_until([&] { return overlay_.visible_count() == 1; }, kGoneWithin));
  EXPECT_EQ(overlay_.visible_messages().front(), qt_text("录制失败"));
  EXPECT_EQ(overlay_.visible_toasts().front()->thread(), QThread::currentThread());
}

TEST_F(ToastOverlayTest, ToastsFromManyThreadsAllArriveInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::atomic<int> finished = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([this, t, &finished] {
      for (int i = 0; i < kEach; ++i) {
        // The texts are temporaries: the overlay must keep its own copies.
        const std::string message =
            utf8_to_gbk("线程" + std::to_string(t) + "-" + std::to_string(i));
        overlay_.show_toast(kToastNormal, message);
      }
      ++finished;
    });
  }
  // The loop keeps running meanwhile, so a caller that waits for the window
  // thread fails the test instead of hanging it.
  EXPECT_TRUE(spin_until([&] { return finished == kThreads; }, kGoneWithin));
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(spin_until([&] { return overlay_.shown_count() == kThreads * kEach; }, kGoneWithin));
  // Only the newest stay up; among them each thread's come in its order.
  EXPECT_EQ(overlay_.visible_count(), ToastOverlay::kMaxVisible);
  const std::vector<QString> shown = overlay_.visible_messages();
  for (int t = 0; t < kThreads; ++t) {
    const QString prefix = qt_text("线程" + std::to_string(t) + "-");
    int last = -1;
    for (const QString& m : shown) {
      if (!m.startsWith(prefix)) continue;
      const int index = m.mid(prefix.size()).toInt();
      EXPECT_GT(index, last) << t;
      last = index;
    }
  }
}

TEST_F(ToastOverlayTest, ABurstKeepsOnlyTheNewestOnScreen) {
  constexpr int kBurst = ToastOverlay::kMaxVisible + 4;
  for (int i = 0; i < kBurst; ++i) overlay_.show_toast(kToastNormal, std::to_string(i));
  ASSERT_TRUE(spin_until([&] { return overlay_.shown_count() == kBurst; }, kGoneWithin));
  std::vector<QString> expected;
  for (int i = kBurst - ToastOverlay::kMaxVisible; i < kBurst; ++i)
    expected.push_back(QString::number(i));
  EXPECT_EQ(overlay_.visible_messages(), expected);
  // The ones made to leave early are gone for good, not just hidden.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(static_cast<int>(overlay_.visible_toasts().size()), ToastOverlay::kMaxVisible);
}

}  // namespace
}  // namespace livekeep::shell
