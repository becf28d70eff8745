/*
 * Parses FLV bytes into per-frame facts for tests. walk_tags checks the file header and each tag's
 * framing and hands every whole tag to a visitor; read_flv_frames sorts video and AAC tags into
 * frame lists and sequence-header records, and video_annex_b turns the same video tags into an
 * Annex B stream. For each video frame the H.264 or HEVC NAL units are searched for an SEI
 * user_data_unregistered message carrying kFrameCounterUuid, whose next eight bytes give the frame
 * number. frame_run summarises such numbers, and the ffmpeg helpers run an installed ffmpeg over a
 * file and collect its error output.
 */
#include "support/flv_frames.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "stand_in_platform/frame_counter.h"
#include "support/child_process.h"

namespace livekeep::test {
namespace {

// Reads count bytes starting at `at` as a big-endian number; callers must make sure those bytes
// exist, as no bounds check is made here.
std::uint32_t be(std::string_view bytes, std::size_t at, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Drops emulation prevention bytes: a 0x03 after two or more zero bytes is removed and the zero
// count restarts, so 00 00 03 01 becomes 00 00 01.
std::string unescape(std::string_view nal) {
  std::string out;
  int zeros = 0;
  for (char c : nal) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(c);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// The frame number of an SEI NAL unit's user_data_unregistered message with
// our UUID, or -1. `header` is the NAL header's length.
std::int64_t counter_in_sei(std::string_view nal, std::size_t header) {
  const std::string rbsp = unescape(nal.substr(std::min(header, nal.size())));
  std::size_t at = 0;
  // Walks SEI messages until the 0x80 trailing byte or the end. Type and size are each a run of
  // 0xFF bytes worth 255 apiece plus one final byte, so FF 05 reads as 260.
  while (at < rbsp.size() && static_cast<std::uint8_t>(rbsp[at]) != 0x80) {
    std::uint32_t type = 0, size = 0;
    while (at < rbsp.size() && static_cast<std::uint8_t>(rbsp[at]) == 0xFF) type += 255, ++at;
    if (at >= rbsp.size()) break;
    type += static_cast<std::uint8_t>(rbsp[at++]);
    while (at < rbsp.size() && static_cast<std::uint8_t>(rbsp[at]) == 0xFF) size += 255, ++at;
    if (at >= rbsp.size()) break;
    size += static_cast<std::uint8_t>(rbsp[at++]);
    // A message claiming more bytes than remain ends the walk.
    if (at + size > rbsp.size()) break;
    const std::string_view payload = std::string_view(rbsp).substr(at, size);
    // A match needs the user_data_unregistered type, the exact payload size and the 16-byte UUID
    // at the payload's start; the frame number follows in payload bytes 16 to 23, big-endian.
    if (type == stand_in::kSeiUserDataUnregistered && size == stand_in::kFrameCounterPayloadSize &&
        std::equal(stand_in::kFrameCounterUuid.begin(), stand_in::kFrameCounterUuid.end(),
                   payload.begin(),
                   [](std::uint8_t u, char c) { return u == static_cast<std::uint8_t>(c); })) {
      std::int64_t number = 0;
      for (std::size_t i = 16; i < 24; ++i)
        number = number << 8 | static_cast<std::uint8_t>(payload[i]);
      return number;
    }
    at += size;
  }
  return -1;
}

// The parts of an FLV video tag's data this reader needs; payload points into the caller's bytes
// and is valid only while those are.
struct VideoTag {
  FlvVideoForm form = FlvVideoForm::kOther;
  bool header = false;  // a sequence header
  bool frame = false;   // coded frames
  bool keyframe = false;
  std::string_view payload;  // decoder configuration or length-prefixed NAL units
};

VideoTag parse_video_tag(std::string_view data) {
  VideoTag tag;
  if (data.empty()) return tag;
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  // Bits 4 to 6 of the first byte are the frame type, 1 meaning a keyframe; the top bit is left
  // out because it selects the layout.
  tag.keyframe = ((b0 >> 4) & 0x07) == 1;
  // With the top bit set the tag uses the enhanced layout: a four-byte FourCC follows, and only
  // "hvc1" is accepted. The low nibble is the packet type: 0 a sequence start, 1 coded frames with
  // a three-byte composition time (payload from byte 8), 3 coded frames without it (payload from
  // byte 5).
  if (b0 & 0x80) {
    if (data.size() < 5 || data.substr(1, 4) != "hvc1") return tag;
    tag.form = FlvVideoForm::kHevcEnhanced;
    const int packet = b0 & 0x0F;
    tag.header = packet == 0;
    tag.frame = packet == 1 || packet == 3;
    const std::size_t skip = packet == 1 ? 8 : 5;
    tag.payload = data.substr(std::min(skip, data.size()));
    return tag;
  }
  // Legacy layout: the low nibble is the codec id, 7 for AVC and 12 for HEVC; byte 1 is the packet
  // type (0 header, 1 NAL units) and bytes 2 to 4 a composition time, so the payload begins at
  // byte 5.
  const int codec = b0 & 0x0F;
  if ((codec != 7 && codec != 12) || data.size() < 5) return tag;
  tag.form = codec == 7 ? FlvVideoForm::kAvc : FlvVideoForm::kHevc;
  tag.header = data[1] == 0;
  tag.frame = data[1] == 1;
  tag.payload = data.substr(5);
  return tag;
}

bool is_hevc(FlvVideoForm form) {
  return form == FlvVideoForm::kHevc || form == FlvVideoForm::kHevcEnhanced;
}

template <typename Visit>
void for_each_nal(std::string_view units, Visit visit) {
  // Each NAL unit is preceded by a four-byte big-endian length; a length running past the end
  // stops the walk, and a tail shorter than four bytes is ignored.
  std::size_t at = 0;
  while (at + 4 <= units.size()) {
    const std::uint32_t length = be(units, at, 4);
    if (length > units.size() - at - 4) return;
    visit(units.substr(at + 4, length));
    at += 4 + length;
  }
}

std::int64_t frame_counter(const VideoTag& tag) {
  std::int64_t number = -1;
  for_each_nal(tag.payload, [&](std::string_view nal) {
    // Only the first counter found in the tag is kept.
    if (nal.empty() || number >= 0) return;
    const auto b0 = static_cast<std::uint8_t>(nal[0]);
    // For AVC the NAL type is the low five bits of byte 0, 6 being SEI, after a one-byte header;
    // for HEVC it is bits 1 to 6, 39 being a prefix SEI, after a two-byte header.
    if (!is_hevc(tag.form) && (b0 & 0x1F) == 6) number = counter_in_sei(nal, 1);
    if (is_hevc(tag.form) && ((b0 >> 1) & 0x3F) == 39) number = counter_in_sei(nal, 2);
  });
  return number;
}

// The parameter sets a decoder configuration record holds.
std::vector<std::string_view> parameter_sets(const VideoTag& tag) {
  std::vector<std::string_view> sets;
  std::string_view c = tag.payload;
  // AVC configuration record: byte 5's low five bits count the SPS entries from byte 6 on, each a
  // two-byte length and its bytes; one byte then counts the PPS entries that follow. A length
  // overrunning the record ends the list with what was gathered.
  if (!is_hevc(tag.form)) {
    if (c.size() < 6) return sets;
    std::size_t at = 6;
    for (int kind = 0; kind < 2; ++kind) {
      if (kind == 1) {
        if (at >= c.size()) return sets;
        ++at;  // PPS count follows the SPS entries
      }
      const int count = kind == 0 ? (static_cast<std::uint8_t>(c[5]) & 0x1F)
                                  : static_cast<std::uint8_t>(c[at - 1]);
      for (int i = 0; i < count && at + 2 <= c.size(); ++i) {
        const std::uint32_t length = be(c, at, 2);
        if (at + 2 + length > c.size()) return sets;
        sets.push_back(c.substr(at + 2, length));
        at += 2 + length;
      }
    }
    return sets;
  }
  // HEVC configuration record: 22 fixed bytes, then byte 22 counts arrays; each array has a
  // one-byte type, a two-byte unit count and length-prefixed units.
  if (c.size() < 23) return sets;
  std::size_t at = 23;
  for (int a = 0, arrays = static_cast<std::uint8_t>(c[22]); a < arrays && at + 3 <= c.size();
       ++a) {
    const std::uint32_t count = be(c, at + 1, 2);
    at += 3;
    for (std::uint32_t i = 0; i < count && at + 2 <= c.size(); ++i) {
      const std::uint32_t length = be(c, at, 2);
      if (at + 2 + length > c.size()) return sets;
      sets.push_back(c.substr(at + 2, length));
      at += 2 + length;
    }
  }
  return sets;
}

// Calls visit(type, timestamp, data) for every whole tag; returns how many
// bytes were whole tags and says in `error` why reading stopped early.
template <typename Visit>
std::size_t walk_tags(std::string_view bytes, std::string& error, Visit visit) {
  if (bytes.size() < 13 || bytes.substr(0, 3) != "FLV") {
    error = "no FLV header";
    return 0;
  }
  // The header's DataOffset sits in bytes 5 to 8; four bytes of PreviousTagSize0 follow it before
  // the first tag.
  const std::size_t header = be(bytes, 5, 4);
  std::size_t at = header + 4;
  if (header < 9 || at > bytes.size()) {
    error = "bad FLV header";
    return 0;
  }
  while (at < bytes.size()) {
    // Returns the offset of the incomplete tag, so whole_bytes counts only the tags before it.
    if (bytes.size() - at < 11) return error = "ends inside a tag header", at;
    const auto type = static_cast<std::uint8_t>(bytes[at]);
    const std::uint32_t size = be(bytes, at + 1, 3);
    // Three timestamp bytes, with byte 7 of the tag header supplying bits 24 to 31; bytes 8 to 10
    // are the stream id, which must be zero.
    const std::uint32_t timestamp = be(bytes, at + 4, 3) | be(bytes, at + 7, 1) << 24;
    // Only audio (8), video (9) and script data (18) tags are accepted.
    if ((type != 8 && type != 9 && type != 18) || be(bytes, at + 8, 3) != 0) {
      error = "no tag at byte " + std::to_string(at);
      return at;
    }
    if (bytes.size() - at < 11 + std::size_t{size} + 4) return error = "ends inside a tag", at;
    // Each tag is followed by a PreviousTagSize equal to 11 plus its data size; any other value
    // means the framing is lost.
    if (be(bytes, at + 11 + size, 4) != 11 + size) {
      error = "wrong PreviousTagSize after the tag at byte " + std::to_string(at);
      return at;
    }
    visit(type, timestamp, bytes.substr(at + 11, size));
    at += 11 + size + 4;
  }
  return at;
}

}  // namespace

FlvFrames read_flv_frames(std::string_view bytes) {
  FlvFrames out;
  out.whole_bytes = walk_tags(
      bytes, out.error, [&](std::uint8_t type, std::uint32_t timestamp, std::string_view data) {
        // Every whole tag is counted, script data included.
        ++out.tags;
        if (type == 9) {
          const VideoTag tag = parse_video_tag(data);
          if (tag.header) {
            // frames_before is the number of video frames already listed, so a header between
            // frames 10 and 11 records 10.
            out.video_headers.push_back({timestamp, out.frame_numbers.size(),
                                         std::string(tag.payload), tag.form,
                                         static_cast<std::uint8_t>(data[0])});
          } else if (tag.frame) {
            out.frame_numbers.push_back(frame_counter(tag));
            out.video_timestamps.push_back(timestamp);
            out.keyframes.push_back(tag.keyframe);
            out.video_forms.push_back(tag.form);
            out.first_bytes.push_back(static_cast<std::uint8_t>(data[0]));
          }
        } else if (type == 8 && data.size() >= 2 &&
                   (static_cast<std::uint8_t>(data[0]) >> 4) == 10) {
          if (data[1] == 0) {
            out.audio_headers.push_back({timestamp, out.audio_timestamps.size(),
                                         std::string(data.substr(2)), FlvVideoForm::kNone,
                                         static_cast<std::uint8_t>(data[0])});
          } else {
            out.audio_timestamps.push_back(timestamp);
          }
        }
      });
  return out;
}

std::optional<FlvFrames> read_flv_frames_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt; otherwise the whole file is read into memory.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return read_flv_frames(text.str());
}

FrameRun frame_run(const std::vector<std::int64_t>& numbers) {
  FrameRun run;
  if (numbers.empty()) return run;
  // first and last are the numbers at the ends of the input, not its lowest and highest.
  run.first = numbers.front();
  run.last = numbers.back();
  std::map<std::int64_t, int> seen;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0 && numbers[i] < numbers[i - 1]) run.ascending = false;
    // A number goes into doubled once, when its second copy appears, however often it repeats.
    if (++seen[numbers[i]] == 2) run.doubled.push_back(numbers[i]);
  }
  // Gaps are sought between the lowest and highest numbers: 1, 2, 2, 4 gives lost {3} and doubled
  // {2}, while 3, 1, 2 loses nothing but is not ascending.
  const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
  for (std::int64_t n = *low; n <= *high; ++n) {
    if (!seen.count(n)) run.lost.push_back(n);
  }
  return run;
}

std::string video_annex_b(std::string_view flv_bytes) {
  static constexpr char kStartCode[] = {0, 0, 0, 1};
  std::string out;
  std::string error;
  // Whatever stops walk_tags is ignored; the output covers the whole tags before that point.
  walk_tags(flv_bytes, error, [&](std::uint8_t type, std::uint32_t, std::string_view data) {
    if (type != 9) return;
    const VideoTag tag = parse_video_tag(data);
    auto append = [&](std::string_view nal) {
      out.append(kStartCode, sizeof kStartCode);
      out.append(nal);
    };
    if (tag.header) {
      // Parameter sets from each sequence header go out ahead of the frames after it, so a decoder
      // reading the stream meets them first.
      for (std::string_view set : parameter_sets(tag)) append(set);
    } else if (tag.frame) {
      for_each_nal(tag.payload, append);
    }
  });
  return out;
}

namespace {

std::string find_ffmpeg() {
  const char* path = std::getenv("PATH");
  // Searches PATH in order, or /usr/bin:/bin when PATH is unset; an empty entry means the current
  // directory, as for the shell.
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

bool ffmpeg_installed() {
  // Looked up once, on the first call; the answer holds for the rest of the run.
  static const bool installed = !find_ffmpeg().empty();
  return installed;
}

std::optional<std::string> ffmpeg_decode_errors(const std::string& path,
                                                const std::vector<std::string>& input_options) {
  const std::string ffmpeg = find_ffmpeg();
  if (ffmpeg.empty()) return std::nullopt;
  // "-nostdin" keeps ffmpeg off standard input, "-v error" leaves only errors on standard error,
  // and "-f null -" decodes everything without writing output. Input options must precede "-i" to
  // apply to this input.
  std::vector<std::string> args = {ffmpeg, "-nostdin", "-hide_banner", "-v", "error"};
  args.insert(args.end(), input_options.begin(), input_options.end());
  args.insert(args.end(), {"-i", path, "-f", "null", "-"});
  ChildProcess decoder(args);
  if (!decoder.started()) return "ffmpeg did not start";
  // A decode running past 120 seconds yields -1 and is reported like any non-zero exit.
  const int status = decoder.wait_exit(std::chrono::seconds(120));
  std::string errors = decoder.errors();
  if (status != 0) errors += "ffmpeg exited with " + std::to_string(status) + "\n";
  return errors;
}

}  // namespace livekeep::test
