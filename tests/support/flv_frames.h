// Reads what an FLV recording holds, for tests: the broadcast frame number
// each video frame carries (the stand-in's frame-counter SEI), the
// timestamps of every track and where sequence headers were. An FLV and NAL
// walk of its own, so that it checks the stand-in and the recorder rather
// than sharing their code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep::test {

// How a video tag was laid out.
enum class FlvVideoForm { kNone, kAvc, kHevc, kHevcEnhanced, kOther };

struct FlvFrames {
  // Per video frame (sequence headers excluded), in file order: the
  // broadcast frame number, or -1 for a frame without a counter.
  std::vector<std::int64_t> frame_numbers;
  std::vector<std::uint32_t> video_timestamps;
  std::vector<bool> keyframes;
  std::vector<std::uint32_t> audio_timestamps;  // per AAC frame
  // The timestamps of the sequence headers, and how many frames of the
  // track came before each.
  struct Header {
    std::uint32_t timestamp = 0;
    std::size_t frames_before = 0;
    std::string payload;  // the decoder configuration after the tag's own header bytes
    FlvVideoForm form = FlvVideoForm::kNone;
    std::uint8_t first_byte = 0;  // the tag's first data byte
  };
  std::vector<Header> video_headers;
  std::vector<Header> audio_headers;
  std::vector<FlvVideoForm> video_forms;  // per video frame
  std::vector<std::uint8_t> first_bytes;  // per video frame: its tag's first data byte
  std::size_t tags = 0;
  // How far the bytes were whole tags. Equal to the size unless the file
  // ends inside a tag or holds bytes that are not a tag (then `error` says
  // what was found there).
  std::size_t whole_bytes = 0;
  std::string error;
};

FlvFrames read_flv_frames(std::string_view bytes);
std::optional<FlvFrames> read_flv_frames_file(const std::string& path);

// Which frames a run of frame numbers holds, lost and doubled.
struct FrameRun {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::vector<std::int64_t> lost;     // missing between first and last
  std::vector<std::int64_t> doubled;  // present more than once
  bool ascending = true;              // never goes back
  bool continuous() const { return lost.empty() && doubled.empty() && ascending; }
};
FrameRun frame_run(const std::vector<std::int64_t>& numbers);

// The video NAL units of an FLV in Annex B (parameter sets from each
// sequence header first), for a decoder that cannot read the FLV itself.
std::string video_annex_b(std::string_view flv_bytes);

// ffmpeg's error output when decoding `path` whole ("ffmpeg -v error -i
// path -f null -", extra input options first): empty when it decoded
// cleanly; nothing when ffmpeg is not installed.
std::optional<std::string> ffmpeg_decode_errors(const std::string& path,
                                                const std::vector<std::string>& input_options = {});
bool ffmpeg_installed();

}  // namespace livekeep::test

// Ends the test as skipped, saying why, when ffmpeg is not installed.
#define LIVEKEEP_SKIP_WITHOUT_FFMPEG()                                                     \
  do {                                                                                     \
    if (!::livekeep::test::ffmpeg_installed())                                             \
      GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh installs it), so " \
                      "decoding cannot be checked";                                        \
  } while (0)
