/*
 * Talks to the update endpoint in two steps that share one stored address. fetch_remote_settings
 * sends the encrypted machine id and checks the reply's numeric status. It then hex-decodes and
 * decrypts the data field, parses the plain text as JSON, and stores its updateUrl under the
 * mutex. check_for_update reads that address and queries it with the channel tag. It builds an
 * offer only from a status "1" reply with a newer version and an http or https download page.
 * Until an address has been stored, the check yields nothing.
 */
#include "update/update_check.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "http/web_request.h"
#include "json/script_json_object.h"
#include "text/encoding.h"
#include "update/machine_identity.h"

namespace livekeep {
namespace {

// "发布了新版本v"
constexpr std::string_view kReleasedNewVersion =
    "\xB7\xA2\xB2\xBC\xC1\xCB\xD0\xC2\xB0\xE6\xB1\xBEv";

// The numbers of a dotted version; nothing when it holds no digit at all.
std::optional<std::vector<long long>> version_numbers(std::string_view version) {
  std::vector<long long> numbers;
  bool any_digit = false;
  long long current = 0;
  // Anything but digits and dots is skipped, so "v1.2-beta3" reads as 1, 23.
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      any_digit = true;
      // A component stops growing once it reaches 1e9, so long digit runs cannot overflow.
      // "12345678901234" stays at 1234567890.
      if (current < 1'000'000'000) current = current * 10 + (c - '0');
    } else if (c == '.') {
      numbers.push_back(current);
      current = 0;
    }
  }
  // The last component is pushed after the loop, so "1." gives 1, 0.
  numbers.push_back(current);
  if (!any_digit) return std::nullopt;
  return numbers;
}

bool is_web_address(std::string_view url) {
  const auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

std::string fetch_text(const std::string& url, const std::function<bool()>& should_abort) {
  WebRequest request;
  request.url = url;
  request.should_abort = should_abort;
  // The body is converted from UTF-8 to GBK, the encoding the offer's texts are kept in.
  return utf8_to_gbk(web_request(request).body);
}

}  // namespace

bool is_newer_version(std::string_view remote, std::string_view local) {
  const auto theirs = version_numbers(remote);
  if (!theirs) return false;
  // A local version without digits counts as all zeros, so any remote version with a non-zero
  // component is newer.
  const std::vector<long long> ours = version_numbers(local).value_or(std::vector<long long>{});
  const size_t length = std::max(theirs->size(), ours.size());
  for (size_t i = 0; i < length; ++i) {
    const long long a = i < theirs->size() ? (*theirs)[i] : 0;
    const long long b = i < ours.size() ? ours[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::string update_message(const UpdateOffer& offer) {
  return offer.release_date + std::string(kReleasedNewVersion) + offer.version + "\r\n" +
         offer.notes + "\r\n";
}

UpdateChecker::UpdateChecker(std::string update_host, std::string version_text,
                             std::string channel_tag)
    : update_host_(std::move(update_host)),
      version_text_(std::move(version_text)),
      channel_tag_(std::move(channel_tag)) {}

std::string UpdateChecker::remote_settings_url(std::string_view pcid_text) const {
  // With no host there is no URL, and fetch_remote_settings stops before any request.
  if (update_host_.empty()) return {};
  return "https://" + update_host_ + std::string(kRemoteSettingsPath) +
         "?pcid=" + std::string(pcid_text) + "&source=" + channel_tag_;
}

std::string UpdateChecker::update_url() const {
  std::lock_guard lock(mutex_);
  return update_url_;
}

void UpdateChecker::fetch_remote_settings(const std::function<bool()>& should_abort) {
  const std::string url = remote_settings_url(pcid(machine_id()));
  if (url.empty()) return;
  ScriptJsonObject reply;
  if (!reply.parse(fetch_text(url, should_abort))) return;
  if (std::fabs(reply.get_number("['status']") - 200) > 1e-7) return;
  const auto cipher = from_hex(reply.get_text("['data']"));
  if (!cipher) return;
  const auto plain = settings_decrypt(*cipher);
  // The decrypted data is itself JSON. Parsing it into the same object replaces the outer reply.
  if (!plain || !reply.parse(utf8_to_gbk(*plain))) return;
  const std::string address = reply.get_text("['updateUrl']");
  // Only an http or https address replaces update_url_; otherwise any earlier address stays.
  if (!is_web_address(address)) return;
  // The lock covers only the store, not the request, so update_url() never waits on the network.
  std::lock_guard lock(mutex_);
  update_url_ = address;
}

std::optional<UpdateOffer> UpdateChecker::check_for_update(
    const std::function<bool()>& should_abort) const {
  const std::string base = update_url();
  if (base.empty()) return std::nullopt;
  ScriptJsonObject reply;
  if (!reply.parse(fetch_text(base + "?source=" + channel_tag_, should_abort))) return std::nullopt;
  // This reply's status is compared as the text "1", unlike the settings reply's number 200.
  if (reply.get_text("['status']") != "1") return std::nullopt;
  UpdateOffer offer;
  offer.version = reply.get_text("['ver']");
  offer.release_date = reply.get_text("['update']");
  offer.notes = reply.get_text("['msg']");
  offer.download_url = reply.get_text("['downUrl']");
  // force is set only when the text's leading integer is 1, so "01" forces but "" and "2" do not.
  offer.force = std::strtol(reply.get_text("['force']").c_str(), nullptr, 10) == 1;
  if (!is_newer_version(offer.version, version_text_)) return std::nullopt;
  // A download page on another scheme is never opened.
  if (!is_web_address(offer.download_url)) return std::nullopt;
  return offer;
}

}  // namespace livekeep
