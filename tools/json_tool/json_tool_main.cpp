/*
 * Hands argv, minus the program name, to run_json_tool and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "json_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return livekeep::run_json_tool(args, std::cout, std::cerr);
}
