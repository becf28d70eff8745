// The one channel of user feedback: short self-closing notices of four kinds.
// The window shows them as toasts; the command-line front end writes them to
// stderr; tests record them.
#pragma once

#include <cstdint>
#include <string_view>

namespace livekeep {

// Toast kinds, compared as exact GBK texts.
inline constexpr std::string_view kToastNormal = "\xC6\xD5\xCD\xA8";   // 普通
inline constexpr std::string_view kToastSuccess = "\xB3\xC9\xB9\xA6";  // 成功
inline constexpr std::string_view kToastWarning = "\xBE\xAF\xB8\xE6";  // 警告
inline constexpr std::string_view kToastError = "\xB4\xED\xCE\xF3";    // 错误

inline constexpr int kToastLifetimeMs = 3000;
inline constexpr std::string_view kToastFontFamily =
    "\xCE\xA2\xC8\xED\xD1\xC5\xBA\xDA";  // 微软雅黑
inline constexpr int kToastFontSize = 13;

// ARGB colours of a toast.
struct ToastColours {
  std::uint32_t background = 0;
  std::uint32_t border = 0;
  std::uint32_t text = 0;

  bool operator==(const ToastColours&) const = default;
};

// The colour triple of a kind; an unknown kind gets all three zero.
constexpr ToastColours toast_colours(std::string_view kind) {
  if (kind == kToastNormal) return {0xFFFFFFFF, 0xFFDCDFE6, 0xFF606266};
  if (kind == kToastSuccess) return {0xFFE7F5ED, 0xFFB7E7CD, 0xFF3ECB7F};
  if (kind == kToastWarning) return {0xFFFEF2E1, 0xFFF7D89E, 0xFFFBAD44};
  if (kind == kToastError) return {0xFFFEF0F0, 0xFFFAB6B6, 0xFFF56C6C};
  return {};
}

class Toasts {
 public:
  virtual ~Toasts() = default;
  // Shows one notice and returns at once. Both texts are GBK.
  virtual void show_toast(std::string_view kind, std::string_view message) = 0;
};

}  // namespace livekeep
