// JSON text for lines and bodies built by hand (events, the post-command
// record): a string quoted and escaped, with whatever is not valid UTF-8 (a
// command's output cut anywhere, bytes of another code page) turned into
// U+FFFD, so the line always parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

void append_json_text(std::string& out, std::string_view bytes);
std::string json_text(std::string_view bytes);
std::string json_text_array(const std::vector<std::string>& texts);

}  // namespace livekeep
