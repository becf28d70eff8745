// stand_in_platform --scenario FILE [--endpoints PATH]
//
// Serves the scenario on loopback until SIGINT or SIGTERM, printing each
// role's address; with --endpoints, writes the endpoints.json that points
// the program at it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "stand_in_platform/stand_in_platform.h"

namespace {

using livekeep::stand_in::Role;
using livekeep::stand_in::StandInPlatform;

int usage() {
  std::fprintf(stderr, "usage: stand_in_platform --scenario FILE [--endpoints PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_path;
  std::string endpoints_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--scenario" || arg == "--endpoints") && i + 1 < argc) {
      (arg == "--scenario" ? scenario_path : endpoints_path) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      return usage();
    }
  }
  if (scenario_path.empty()) return usage();

  std::string error;
  auto scenario = livekeep::stand_in::load_scenario_file(scenario_path, error);
  if (!scenario) {
    std::fprintf(stderr, "stand_in_platform: %s\n", error.c_str());
    return 1;
  }

  // Block the stop signals in every thread, then wait for them here, so the
  // server threads are never interrupted and the stop runs on this thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  StandInPlatform platform;
  if (!platform.start(std::move(*scenario), &error)) {
    std::fprintf(stderr, "stand_in_platform: %s\n", error.c_str());
    return 1;
  }
  for (Role role : livekeep::stand_in::kAllRoles) {
    std::printf("%-12s %s\n", std::string(livekeep::stand_in::role_name(role)).c_str(),
                platform.base_url(role).c_str());
  }
  if (!endpoints_path.empty()) {
    if (!platform.write_endpoints_json(endpoints_path)) {
      std::fprintf(stderr, "stand_in_platform: cannot write %s\n", endpoints_path.c_str());
      platform.stop();
      return 1;
    }
    std::printf("wrote %s\n", endpoints_path.c_str());
  }
  std::printf("running; stop with Ctrl+C\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::printf("stopping\n");
  platform.stop();
  std::printf("stopped\n");
  return 0;
}
