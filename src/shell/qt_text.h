// Texts between the core (GBK byte strings) and Qt (UTF-16), and the font
// they are shown in.
#pragma once

#include <QFont>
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

// The program's font: the design's "微软雅黑" where it is installed, else the
// CJK faces a Linux desktop has, so Chinese never falls back to boxes.
inline QFont ui_font(int pixel_size, bool bold = false) {
  QFont font;
  font.setFamilies({ui_text("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("Source Han Sans SC")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  return font;
}

}  // namespace livekeep::shell
