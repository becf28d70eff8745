// Code-page conversion at the edges of the system.
//
// Inside LiveKeep every text is a GBK (code page 936) byte string held in a
// std::string; JSON documents hold UTF-16. Web replies, config.json, file
// names and the terminal are UTF-8. Every conversion runs to the end of its
// input: a character the target cannot hold, or a malformed sequence in the
// source, becomes "?" and the conversion goes on.
#pragma once

#include <string>
#include <string_view>

namespace livekeep {

std::string gbk_to_utf8(std::string_view gbk);
std::string utf8_to_gbk(std::string_view utf8);
std::u16string gbk_to_utf16(std::string_view gbk);
std::string utf16_to_gbk(std::u16string_view utf16);
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// True when every byte is below 0x80, where all three encodings agree.
bool is_ascii(std::string_view bytes);

}  // namespace livekeep
