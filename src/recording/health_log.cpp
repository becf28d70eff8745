/*
 * Writes and reads the recording health log: each event of a recording becomes one UTF-8 JSON
 * line, appended whole under a mutex and read back from the rotated file and then the current one.
 * health_line and parse_health_line convert between RecordingHealth and a line, and put_track and
 * read_track do the same for one track. append and append_line rotate the file once it reaches the
 * size limit and then write through append_whole. unfinished and last_ended replay read_events in
 * file order to pair "open" lines with their later lines.
 */
#include "recording/health_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "json/json_document.h"
#include "os/os.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// Caps on how many backward steps, and how many gaps and watchdog trips, one line carries, so a
// badly broken stream cannot make a line grow without bound; backward_step_count still records the
// full total.
constexpr size_t kMaxStepsWritten = 64;
constexpr size_t kMaxGapsWritten = 256;

// Only the video track writes a keyframe count; first_ms and last_ms are left out while the track
// has no tags.
void put_track(JsonDocument& doc, const std::string& name, const TrackHealth& track) {
  doc.set_text(name + ".codec", track.codec);
  doc.set_int64(name + ".tags", static_cast<std::int64_t>(track.tags));
  if (name == "video") doc.set_int64(name + ".keyframes", static_cast<std::int64_t>(track.keyframes));
  if (track.first_ms) doc.set_int64(name + ".first_ms", *track.first_ms);
  if (track.last_ms) doc.set_int64(name + ".last_ms", *track.last_ms);
  doc.set_int64(name + ".largest_forward_step_ms", track.largest_forward_step_ms);
  doc.set_int64(name + ".backward_step_count", static_cast<std::int64_t>(track.backward_step_count));
  doc.make_array(name + ".backward_steps");
  const size_t steps = std::min(track.backward_steps.size(), kMaxStepsWritten);
  for (size_t i = 0; i < steps; ++i) {
    const std::string at = name + ".backward_steps.[" + std::to_string(i) + "]";
    doc.set_int64(at + ".from_ms", track.backward_steps[i].from_ms);
    doc.set_int64(at + ".to_ms", track.backward_steps[i].to_ms);
  }
}

// An absent first_ms or last_ms gives empty text, so the optional stays empty as it was before
// writing.
TrackHealth read_track(const JsonDocument& doc, const std::string& name) {
  TrackHealth track;
  track.codec = doc.get_text(name + ".codec");
  track.tags = static_cast<std::uint64_t>(doc.get_int64(name + ".tags"));
  track.keyframes = static_cast<std::uint64_t>(doc.get_int64(name + ".keyframes"));
  if (!doc.get_text(name + ".first_ms").empty()) track.first_ms = doc.get_int64(name + ".first_ms");
  if (!doc.get_text(name + ".last_ms").empty()) track.last_ms = doc.get_int64(name + ".last_ms");
  track.largest_forward_step_ms = doc.get_int64(name + ".largest_forward_step_ms");
  track.backward_step_count = static_cast<std::uint64_t>(doc.get_int64(name + ".backward_step_count"));
  const int steps = doc.count(name + ".backward_steps");
  for (int i = 0; i < steps; ++i) {
    const std::string at = name + ".backward_steps[" + std::to_string(i) + "]";
    track.backward_steps.push_back({doc.get_int64(at + ".from_ms"), doc.get_int64(at + ".to_ms")});
  }
  return track;
}

// home + "/" + name would double the separator when home already ends in one; collapsing it keeps
// the path in a single form.
std::string sibling(const std::string& home, std::string_view name) {
  return os::collapse_doubled_separators(home + "/" + std::string(name));
}

// Appends the bytes with one write; a short write is cut off again so the
// file never ends in half a line.
bool append_whole(const std::string& utf8_path, std::string_view bytes) {
  // O_APPEND puts every write at the current end, even when another descriptor has grown the file.
  const int fd = ::open(utf8_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The size before the write is where a short write is cut back to; if fstat fails the size is
  // unknown and nothing is cut.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0;
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const bool whole = n == static_cast<ssize_t>(bytes.size());
  if (!whole && n > 0 && sized) {
    if (::ftruncate(fd, st.st_size) != 0) {
      // Nothing more can be done; the reader passes over a torn line.
    }
  }
  // The data is flushed only for a whole line; a write that is not whole returns false without a
  // flush.
  const bool synced = whole && ::fdatasync(fd) == 0;
  ::close(fd);
  return whole && synced;
}

// Splits on '\n' and drops empty pieces, so blank lines and a final line end add nothing, and a
// last line without a line end is still kept.
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// For example, video from 1000 to 61000 ms and audio from 900 to 60900 ms gives 60 seconds. A
// track whose last time is before its first counts as 0.
double RecordingHealth::media_seconds() const {
  auto span = [](const TrackHealth& t) -> double {
    if (!t.first_ms || !t.last_ms) return 0;
    return static_cast<double>(std::max<std::int64_t>(0, *t.last_ms - *t.first_ms)) / 1000.0;
  };
  return std::max(span(video), span(audio));
}

std::string iso_local_time(std::int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  // An empty string comes back when the time cannot be turned into a local time.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  return std::string(text, n);
}

// The counter tells apart two recordings that this process starts in the same millisecond, and the
// pid tells apart those of different processes. For example, a start of 5000 in process 42 as its
// third id gives "5000-42-3".
std::string new_recording_id(std::int64_t started_unix_ms) {
  static std::atomic<std::uint64_t> counter{0};
  return std::to_string(started_unix_ms) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

// An "open" line holds only who and when; every other event also writes the end fields, the
// tracks, the capped gap and watchdog lists and the reason.
std::string health_line(std::string_view event, const RecordingHealth& h) {
  JsonDocument doc;
  doc.create();
  doc.set_text("event", event);
  doc.set_text("id", h.id);
  doc.set_text("path", h.path);
  doc.set_text("streamer.nickname", h.nickname);
  doc.set_text("streamer.account", h.account);
  doc.set_text("streamer.userid", h.userid);
  doc.set_text("started", iso_local_time(h.started_unix_ms));
  doc.set_int64("started_ms", h.started_unix_ms);
  doc.set_int("part", h.part);
  if (event != "open") {
    doc.set_text("ended", iso_local_time(h.ended_unix_ms));
    doc.set_int64("ended_ms", h.ended_unix_ms);
    doc.set_int64("bytes", static_cast<std::int64_t>(h.bytes));
    doc.set_int64("tags", static_cast<std::int64_t>(h.tags));
    doc.set_double("media_seconds", h.media_seconds());
    put_track(doc, "video", h.video);
    put_track(doc, "audio", h.audio);
    doc.set_bool("tail_whole", h.tail_whole);
    doc.set_int64("bytes_cut", static_cast<std::int64_t>(h.bytes_cut));
    doc.make_array("gaps");
    const size_t gaps = std::min(h.gaps.size(), kMaxGapsWritten);
    for (size_t i = 0; i < gaps; ++i) {
      const std::string at = "gaps.[" + std::to_string(i) + "]";
      doc.set_int64(at + ".at_ms", h.gaps[i].at_ms);
      doc.set_int64(at + ".length_ms", h.gaps[i].length_ms);
      doc.set_text(at + ".cause", h.gaps[i].cause);
    }
    doc.make_array("watchdog");
    const size_t trips = std::min(h.watchdog.size(), kMaxGapsWritten);
    for (size_t i = 0; i < trips; ++i) {
      const std::string at = "watchdog.[" + std::to_string(i) + "]";
      doc.set_text(at + ".at", iso_local_time(h.watchdog[i].at_unix_ms));
      doc.set_int64(at + ".at_ms", h.watchdog[i].at_unix_ms);
      doc.set_text(at + ".cause", h.watchdog[i].cause);
    }
    doc.set_int("reconnects", h.reconnects);
    doc.set_text("end_state", h.end_state);
    doc.set_text("reason", h.reason);
  }
  return doc.to_text_utf8("", /*pretty=*/false, /*escape=*/true);
}

std::optional<HealthEvent> parse_health_line(std::string_view line) {
  JsonDocument doc;
  // Lines that do not parse, or whose top level is not an object, are rejected here, and so are
  // lines without an event.
  if (!doc.parse_utf8(line) || doc.kind_of("") != kJsonObject) return std::nullopt;
  HealthEvent out;
  out.event = doc.get_text("event");
  if (out.event.empty()) return std::nullopt;
  RecordingHealth& h = out.health;
  h.id = doc.get_text("id");
  h.path = doc.get_text("path");
  h.nickname = doc.get_text("streamer.nickname");
  h.account = doc.get_text("streamer.account");
  h.userid = doc.get_text("streamer.userid");
  h.started_unix_ms = doc.get_int64("started_ms");
  h.ended_unix_ms = doc.get_int64("ended_ms");
  h.bytes = static_cast<std::uint64_t>(doc.get_int64("bytes"));
  h.tags = static_cast<std::uint64_t>(doc.get_int64("tags"));
  // A line with no part field reads as part 1.
  h.part = doc.get_text("part").empty() ? 1 : doc.get_int("part");
  if (out.event != "open") {
    h.video = read_track(doc, "video");
    h.audio = read_track(doc, "audio");
    // The flag is true only when its text is "true", so a line without the field reads as false,
    // not as the struct's default of true.
    h.tail_whole = doc.get_text("tail_whole") == "true";
    h.bytes_cut = static_cast<std::uint64_t>(doc.get_int64("bytes_cut"));
    const int gaps = doc.count("gaps");
    for (int i = 0; i < gaps; ++i) {
      const std::string at = "gaps[" + std::to_string(i) + "]";
      h.gaps.push_back({doc.get_int64(at + ".at_ms"), doc.get_int64(at + ".length_ms"),
                        doc.get_text(at + ".cause")});
    }
    const int trips = doc.count("watchdog");
    for (int i = 0; i < trips; ++i) {
      const std::string at = "watchdog[" + std::to_string(i) + "]";
      h.watchdog.push_back({doc.get_int64(at + ".at_ms"), doc.get_text(at + ".cause")});
    }
    h.reconnects = doc.get_int("reconnects");
    h.end_state = doc.get_text("end_state");
    h.reason = doc.get_text("reason");
  }
  return out;
}

HealthLog::HealthLog(std::string home_folder) : home_(std::move(home_folder)) {}

std::string HealthLog::path() const {
  return sibling(home_, kHealthLogFileName);
}

std::string HealthLog::previous_path() const {
  return path() + ".1";
}

void HealthLog::rotate_if_large() {
  const std::optional<std::uint64_t> size = os::file_size(path());
  // Rotation happens before the write, so the file can pass the limit by one line before it is
  // rotated.
  if (!size || *size < kHealthLogRotateBytes) return;
  // The older half goes; the recent one stays readable beside the new file.
  ::rename(gbk_to_utf8(path()).c_str(), gbk_to_utf8(previous_path()).c_str());
}

bool HealthLog::append(std::string_view event, const RecordingHealth& health) {
  // The line is built before the lock is taken; the lock covers only the rotation and the write,
  // so a rotation cannot fall between another thread's check and its write.
  const std::string line = health_line(event, health) + "\n";
  std::lock_guard lock(mutex_);
  rotate_if_large();
  return append_whole(gbk_to_utf8(path()), line);
}

bool HealthLog::append_line(std::string_view json_object) {
  std::string line(json_object);
  line += '\n';
  std::lock_guard lock(mutex_);
  rotate_if_large();
  return append_whole(gbk_to_utf8(path()), line);
}

std::vector<HealthEvent> HealthLog::read_events() const {
  std::lock_guard lock(mutex_);
  std::vector<HealthEvent> events;
  // The rotated file is read first, so events come back oldest first across the rotation.
  for (const std::string& file : {previous_path(), path()}) {
    for (const std::string& line : lines_of(os::read_file(file))) {
      if (auto event = parse_health_line(line)) events.push_back(std::move(*event));
    }
  }
  return events;
}

std::vector<RecordingHealth> HealthLog::unfinished() const {
  std::vector<RecordingHealth> open;
  for (HealthEvent& e : read_events()) {
    if (e.event == "open") {
      open.push_back(std::move(e.health));
    } else {
      // Any later event with the same id, "end" or any other kind, marks the recording as no
      // longer open.
      std::erase_if(open, [&](const RecordingHealth& h) { return h.id == e.health.id; });
    }
  }
  return open;
}

std::optional<RecordingHealth> HealthLog::last_ended(std::string_view userid) const {
  std::optional<RecordingHealth> last;
  for (HealthEvent& e : read_events()) {
    // Only "end" lines count; since events come oldest first, the last match is the latest one.
    if (e.event == "end" && e.health.userid == userid) last = std::move(e.health);
  }
  return last;
}

}  // namespace livekeep
