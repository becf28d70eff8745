// Publishing an event as a recorder does when a part closes (a health record
// of about a kilobyte), with and without the followers of a running program.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "events/event_stream.h"
#include "notify/post_command.h"
#include "notify/webhook_sender.h"

namespace livekeep {
namespace {

// A loopback port that takes connections (the system completes them) and
// never reads or answers: a webhook that hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const std::string& part_record() {
  static const std::string record = [] {
    std::string json = R"({"event":"end","id":"1765600000000-4242-1","path":"/rec/a.flv","gaps":[)";
    for (int i = 0; i < 20; ++i)
      json += (i ? "," : "") + std::string(R"({"at_ms":123456,"length_ms":40,"cause":"jump"})");
    return json + "]}";
  }();
  return record;
}

void publish_parts(benchmark::State& state, EventStream& stream) {
  const EventStreamer streamer{"7100000000000000001", "小明", "xm"};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        stream.publish(event_kind::kPartClosed, streamer, "/rec/a.flv", part_record()));
}

void BM_PublishAlone(benchmark::State& state) {
  EventStream stream;
  publish_parts(state, stream);
}
BENCHMARK(BM_PublishAlone);

void BM_PublishWithFollowers(benchmark::State& state) {
  EventStream stream;
  SilentPort silent;
  WebhookOptions options;
  options.idle_timeout_seconds = 600;
  WebhookSender webhooks(
      stream,
      [&] {
        return std::vector<WebhookSetting>{{silent.url(), {}}};
      },
      {}, options);
  // A command that is set but finds no file: every part is looked at.
  PostCommandRunner commands(
      stream, [] { return std::string("true"); }, nullptr);
  publish_parts(state, stream);
  state.counters["dropped"] =
      static_cast<double>(webhooks.stats().empty() ? 0 : webhooks.stats()[0].dropped);
}
BENCHMARK(BM_PublishWithFollowers)->UseRealTime();

}  // namespace
}  // namespace livekeep

BENCHMARK_MAIN();
