// Texts between the core (GBK byte strings) and Qt (UTF-16).
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "text/encoding.h"

namespace livekeep::shell {

inline QString qt_text(std::string_view gbk) {
  return QString::fromStdU16String(gbk_to_utf16(gbk));
}

inline std::string gbk_text(const QString& text) {
  return utf16_to_gbk(text.toStdU16String());
}

// A UTF-8 literal of this source (its Chinese texts) for Qt.
inline QString ui_text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

}  // namespace livekeep::shell
