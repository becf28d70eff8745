// json_tool: looks into JSON files the way the program reads them.
//
//   json_tool get FILE PATH   prints get_text of PATH
//   json_tool check FILE      prints the parse result code and error position;
//                             exit status 0 only when the parse succeeded
//   json_tool pretty FILE     prints the pretty, escaped text
//
// Files are read, and texts printed, as UTF-8.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace livekeep {

// Runs one command (args without the program name); returns the exit status.
int run_json_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace livekeep
