/*
 * Implements the json_tool commands. It checks the argument count for the command, reads the whole
 * file, and parses it once with JsonDocument. It then prints the parse result, the text at a path,
 * or the pretty text.
 */
#include "json_tool.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "json/json_document.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitParseFailed = 1;
constexpr int kExitUsage = 2;

// Reads in binary so no bytes are translated. A file that cannot be opened or a failed read gives
// nullopt; an empty file gives an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

int usage(std::ostream& err) {
  err << "usage: json_tool get FILE PATH | check FILE | pretty FILE\n";
  return kExitUsage;
}

}  // namespace

int run_json_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) return usage(err);
  const std::string& command = args[0];
  // get takes FILE and PATH; check and pretty take only FILE.
  const size_t expected = command == "get" ? 3 : 2;
  if ((command != "get" && command != "check" && command != "pretty") || args.size() != expected)
    return usage(err);

  const std::optional<std::string> text = read_file(args[1]);
  if (!text) {
    err << "json_tool: cannot read " << args[1] << "\n";
    return kExitUsage;
  }
  JsonDocument doc;
  int32_t code = 0;
  int32_t position = 0;
  // get and pretty go on even when the parse fails and exit 0; only check reports failure in its
  // status.
  const bool parsed = doc.parse_utf8(*text, kJsonDefaultMode, &code, &position);

  if (command == "check") {
    out << code << " " << position << "\n";
    return parsed ? kExitOk : kExitParseFailed;
  }
  if (command == "get") {
    out << utf16_to_utf8(doc.get_text_wide(utf8_to_utf16(args[2]))) << "\n";
    return kExitOk;
  }
  out << doc.to_text_utf8("", true, true) << "\n";
  return kExitOk;
}

}  // namespace livekeep
