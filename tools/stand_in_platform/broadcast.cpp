#include "stand_in_platform/broadcast.h"

#include <algorithm>

#include "stand_in_platform/flv_bytes.h"
#include "stand_in_platform/frame_counter.h"

namespace livekeep::stand_in {
namespace {

using namespace flv;

// An AAC frame holds 1024 samples, so at 44100 Hz one lasts about 23.2 ms and about 43 frames fall
// in each second.
constexpr std::int64_t kAacSamplesPerFrame = 1024;
constexpr std::int64_t kAacSampleRate = 44100;
constexpr std::uint8_t kAacHeader = 0xAF;    // AAC; rate, size and channels as FLV asks for AAC
constexpr std::uint32_t kHvc1 = 0x68766331;  // 'hvc1'
constexpr double kEnhancedHevcCodecId = 1752589105.0;  // 'hvc1' read as a number

// FLV's frame types and the enhanced form's packet types.
constexpr int kKeyFrame = 1;
constexpr int kInterFrame = 2;
constexpr int kSequenceStart = 0;
constexpr int kCodedFrames = 1;
// Sequence headers use SequenceStart. Key frames use CodedFrames, which carries a composition
// time; inter frames use CodedFramesX, which does not.
constexpr int kCodedFramesX = 3;

// Both HEVC forms use the same HEVC clips and NAL units; they differ only in the FLV video header
// written for them.
VideoCodec codec_of(VideoForm form) {
  return form == VideoForm::kAvc ? VideoCodec::kAvc : VideoCodec::kHevc;
}

// Header bytes in a frame tag. Legacy forms write flags, packet type and a 3-byte composition
// time. The enhanced form writes flags and the 4-byte FourCC, plus the composition time on key
// frames.
std::size_t video_header_size(VideoForm form, bool key) {
  if (form == VideoForm::kHevcEnhanced) return key ? 8 : 5;  // CodedFrames has a composition time
  return 5;
}

void append_video_header(std::string& out, VideoForm form, bool key, bool config) {
  const int frame_type = key ? kKeyFrame : kInterFrame;
  if (form == VideoForm::kHevcEnhanced) {
    const int packet = config ? kSequenceStart : (key ? kCodedFrames : kCodedFramesX);
    // Bit 7 marks the enhanced header, bits 4 to 6 hold the frame type and the low nibble holds
    // the packet type.
    put_u8(out, 0x80 | (frame_type << 4) | packet);
    put_u32(out, kHvc1);
    // Only CodedFrames has a composition time field. This must stay in step with
    // video_header_size, which tag_targets uses to plan tag sizes.
    if (packet == kCodedFrames) put_u24(out, 0);
    return;
  }
  // Frame type goes in the high nibble, and codec id 7 (AVC) or 12 (HEVC) in the low one.
  put_u8(out, (frame_type << 4) | (form == VideoForm::kAvc ? 7 : 12));
  // Packet type 0 is the sequence header; 1 is a frame of NAL units.
  put_u8(out, config ? 0 : 1);
  put_u24(out, 0);  // composition time: no B-frames
}

// The frame counter SEI: payload type 5, size 24, our UUID, the number.
void append_frame_counter(std::string& out, VideoCodec codec, std::uint64_t frame) {
  // The payload is built unescaped and then escaped as a whole, so emulation prevention bytes can
  // land inside the UUID or the frame number.
  std::string payload;
  put_u8(payload, kSeiUserDataUnregistered);
  put_u8(payload, kFrameCounterPayloadSize);
  payload.append(reinterpret_cast<const char*>(kFrameCounterUuid.data()), kFrameCounterUuid.size());
  put_u64(payload, frame);
  put_u8(payload, 0x80);  // rbsp trailing bits
  const std::string body = escape_rbsp(payload);
  const std::size_t header = codec == VideoCodec::kAvc ? 1 : 2;
  // The 4-byte length counts the NAL header and the escaped body, matching the 4-byte length
  // prefixes of the clip frames.
  put_u32(out, static_cast<std::uint32_t>(header + body.size()));
  if (codec == VideoCodec::kAvc) {
    // SEI is NAL type 6 in AVC.
    put_u8(out, 6);
  } else {
    put_u16(out, (39 << 9) | 1);  // prefix SEI, temporal id 0
  }
  out += body;
}

// Bytes a filler NAL adds beyond its payload: 6 for AVC, 7 for HEVC.
std::size_t filler_overhead(VideoCodec codec) {
  return 4 + (codec == VideoCodec::kAvc ? 1 : 2) + 1;  // length, header, trailing bits
}

// A filler-data NAL unit of `payload` 0xFF bytes, which decoders skip.
void append_filler(std::string& out, VideoCodec codec, std::size_t payload) {
  const std::size_t header = codec == VideoCodec::kAvc ? 1 : 2;
  // The length excludes its own 4 bytes, so the whole unit is 4 + header + payload + 1, which is
  // the payload plus filler_overhead.
  put_u32(out, static_cast<std::uint32_t>(header + payload + 1));
  if (codec == VideoCodec::kAvc) {
    // Filler data is NAL type 12 in AVC.
    put_u8(out, 12);
  } else {
    put_u16(out, (38 << 9) | 1);
  }
  out.append(payload, '\xFF');
  put_u8(out, 0x80);
}

// 35 bytes: the length, the HEVC header size, the SEI type and size bytes, 24 payload bytes, the
// trailing byte and two escape bytes. Only tag_targets uses this figure. append_video_frame
// measures the real size before padding, so a wrong estimate only shifts how much filler is added.
constexpr std::size_t kFrameCounterEstimate = 4 + 2 + 2 + 24 + 1 + 2;  // a couple of escapes

}  // namespace

BroadcastStream::BroadcastStream(const BroadcastSettings& settings, TimelineSource timeline,
                                 std::uint64_t first_frame)
    : settings_(settings), timeline_(std::move(timeline)), next_frame_(first_frame) {
  // Rounds the audio index up, so the first audio frame is not earlier than the first video frame.
  // Example: start_ms 1000 gives ceil(44,100,000 / 1,024,000) = 44, which audio_time puts at 1021
  // ms; index 43 would fall at 998 ms.
  const std::int64_t start_ms = static_cast<std::int64_t>(first_frame) * kBroadcastFrameMs;
  // The first audio frame due at or after the first video frame.
  next_audio_ = static_cast<std::uint64_t>(
      (start_ms * kAacSampleRate + kAacSamplesPerFrame * 1000 - 1) / (kAacSamplesPerFrame * 1000));
}

std::int64_t BroadcastStream::audio_time(std::uint64_t index) const {
  // Truncates to whole milliseconds: index 1 is 1,024,000 / 44100 = 23.2, written as 23.
  return static_cast<std::int64_t>(index) * kAacSamplesPerFrame * 1000 / kAacSampleRate;
}

BroadcastStream::VideoState BroadcastStream::video_state_at(const BroadcastTimeline& timeline,
                                                            std::uint64_t frame) const {
  // A broadcast starts in settings_.form at size 0. Each switch at or before `frame` is applied in
  // order, so two size toggles cancel out.
  VideoState state{settings_.form, 0};
  for (const VideoSwitch& s : timeline.switches) {
    // Stopping at the first later switch is right only because switches are ordered by from_frame;
    // a switch at exactly `frame` already applies.
    if (s.from_frame > frame) break;
    if (s.toggle_size) state.size = 1 - state.size;
    if (s.form) state.form = *s.form;
  }
  return state;
}

std::int64_t BroadcastStream::offset_at(const BroadcastTimeline& timeline, std::uint64_t frame) {
  // Jumps are cumulative: +500 at frame 100 and -200 at frame 300 give +300 from frame 300 on.
  std::int64_t offset = 0;
  for (const TimestampJump& j : timeline.jumps) {
    if (j.from_frame > frame) break;
    offset += j.offset_ms;
  }
  return offset;
}

std::uint32_t BroadcastStream::written_timestamp(std::int64_t broadcast_ms,
                                                 std::int64_t offset_ms) {
  // Negative results clamp to 0: a broadcast time of 500 ms with an offset of -800 ms is written
  // as 0.
  return static_cast<std::uint32_t>(std::max<std::int64_t>(broadcast_ms + offset_ms, 0));
}

void BroadcastStream::append_metadata(std::string& out, const VideoState& state) const {
  // The video clip of the current state gives the width and height; the audio clip of the same
  // size gives the audio fields.
  const VideoClip& clip = video_clip(codec_of(state.form), state.size);
  const AudioClip& audio = audio_clip(state.size);
  double codec_id = 7.0;
  if (state.form == VideoForm::kHevc) codec_id = 12.0;
  if (state.form == VideoForm::kHevcEnhanced) codec_id = kEnhancedHevcCodecId;
  std::string data;
  // 12 is the number of properties written below; it has to change along with them.
  begin_metadata(data, 12);
  put_amf_number(data, "duration", 0.0);  // live
  put_amf_number(data, "width", clip.width);
  put_amf_number(data, "height", clip.height);
  // videodatarate is in kbit/s, so 1,000,000 bps is written as 1000.
  put_amf_number(data, "videodatarate", static_cast<double>(settings_.bitrate_bps) / 1000.0);
  put_amf_number(data, "framerate", 1000.0 / kBroadcastFrameMs);
  put_amf_number(data, "videocodecid", codec_id);
  put_amf_number(data, "audiosamplerate", static_cast<double>(audio.sample_rate));
  put_amf_number(data, "audiosamplesize", 16.0);
  put_amf_bool(data, "stereo", audio.channels == 2);
  put_amf_number(data, "audiocodecid", 10.0);
  put_amf_number(data, "filesize", 0.0);
  put_amf_string(data, "encoder", "stand-in broadcast");
  end_metadata(data);
  // The file header precedes the script tag, so this piece holds the first bytes of the
  // connection.
  append_file_header(out);
  append_tag(out, kTagScript, 0, data);
}

void BroadcastStream::append_video_config(std::string& out, const VideoState& state,
                                          std::uint32_t ts) const {
  std::string data;
  // Key and config both true produce a sequence header whose body is the clip's decoder
  // configuration record.
  append_video_header(data, state.form, true, true);
  data += video_clip(codec_of(state.form), state.size).decoder_config;
  append_tag(out, kTagVideo, ts, data);
}

void BroadcastStream::append_audio_config(std::string& out, int size, std::uint32_t ts) const {
  std::string data;
  put_u8(data, kAacHeader);
  put_u8(data, 0);  // AAC sequence header
  // The sequence header body is the AudioSpecificConfig built from the clip's first ADTS header.
  data += audio_clip(size).audio_specific_config;
  append_tag(out, kTagAudio, ts, data);
}

// Each clip frame's whole tag size once padded, so that the video and audio
// tags together add up to the bitrate. A frame larger than its share (a
// keyframe at a low rate) is paid back by the frames after it.
const std::vector<std::uint32_t>& BroadcastStream::tag_targets(const VideoState& state) {
  // The slot is form * 2 + size, with size 0 or 1. An empty vector means the plan has not been
  // made yet.
  auto& targets = targets_[static_cast<std::size_t>(state.form) * 2 + state.size];
  if (!targets.empty()) return targets;
  const VideoCodec codec = codec_of(state.form);
  const VideoClip& clip = video_clip(codec, state.size);
  const AudioClip& audio = audio_clip(state.size);
  std::size_t audio_bytes = 0;
  // Each audio tag costs its payload, two AAC header bytes, the tag header and the 4-byte previous
  // tag size.
  for (const std::string& f : audio.frames) audio_bytes += f.size() + 2 + kTagHeaderSize + 4;
  // Average tag bytes times about 43 audio frames per second.
  const double audio_per_second = audio.frames.empty()
                                      ? 0.0
                                      : static_cast<double>(audio_bytes) / audio.frames.size() *
                                            kAacSampleRate / kAacSamplesPerFrame;
  // Bytes left for video each second, divided by frames per second. Example: 1,000,000 bps is
  // 125,000 bytes/s; with 5,000 of them for audio and 25 frames per second, each frame's share is
  // 4,800 bytes.
  const double share = (static_cast<double>(settings_.bitrate_bps) / 8.0 - audio_per_second) /
                       (1000.0 / kBroadcastFrameMs);
  double carry = 0;
  for (std::size_t i = 0; i < clip.frames.size(); ++i) {
    const double natural =
        static_cast<double>(kTagHeaderSize + video_header_size(state.form, clip.keyframe[i]) +
                            kFrameCounterEstimate + clip.frames[i].size() + 4);
    // carry holds what earlier frames went over (negative) or a surplus too small for a filler
    // unit (positive).
    const double want = share + carry;
    // A frame is padded only when there is room for a whole filler NAL. Example with a share of
    // 4,800 and AVC: a 12,000-byte keyframe is not padded and leaves a carry of -7,200. A
    // 1,000-byte frame then wants -2,400 and leaves -3,400. The next 1,000-byte frame wants 1,400,
    // which is at least 1,006, so its target is 1,400 and the carry returns to 0.
    const bool padded = want >= natural + static_cast<double>(filler_overhead(codec));
    const double size = padded ? want : natural;
    // 0 marks a frame that is not padded; append_video_frame adds no filler for it.
    targets.push_back(padded ? static_cast<std::uint32_t>(want) : 0);
    carry = want - size;
  }
  return targets;
}

void BroadcastStream::append_video_frame(std::string& out, const VideoState& state,
                                         std::uint64_t frame, std::uint32_t ts) {
  const VideoCodec codec = codec_of(state.form);
  const VideoClip& clip = video_clip(codec, state.size);
  // The clip loops: the broadcast frame number picks the clip frame by remainder, and the same
  // number goes into the frame counter.
  const std::size_t index = frame % clip.frames.size();
  const bool key = clip.keyframe[index];
  const std::size_t tag_start = out.size();
  // Size 0 is a placeholder; the data size is known only after padding and is patched in below.
  append_tag_header(out, kTagVideo, ts, 0);
  append_video_header(out, state.form, key, false);
  append_frame_counter(out, codec, frame);
  out += clip.frames[index];
  const std::uint32_t target = tag_targets(state)[index];
  // The 4 stands for the previous tag size appended after the tag, which the targets include as
  // well.
  const std::size_t so_far = out.size() - tag_start + 4;
  // Filler closes the gap exactly: a target of 1,400, so_far of 990 and AVC overhead of 6 give a
  // 404-byte payload and a 1,400-byte tag.
  if (target > so_far + filler_overhead(codec)) {
    append_filler(out, codec, target - so_far - filler_overhead(codec));
  }
  const std::size_t data_size = out.size() - tag_start - kTagHeaderSize;
  // Writes the 24-bit big-endian data size into bytes 1 to 3 of the tag header.
  for (int i = 0; i < 3; ++i) {
    out[tag_start + 1 + i] = static_cast<char>((data_size >> (16 - 8 * i)) & 0xFF);
  }
  append_previous_tag_size(out, data_size);
}

void BroadcastStream::append_audio_frame(std::string& out, int size, std::uint64_t index,
                                         std::uint32_t ts) const {
  const AudioClip& clip = audio_clip(size);
  const std::string& frame = clip.frames[index % clip.frames.size()];
  append_tag_header(out, kTagAudio, ts, frame.size() + 2);
  put_u8(out, kAacHeader);
  put_u8(out, 1);  // raw AAC frame
  out += frame;
  append_previous_tag_size(out, frame.size() + 2);
}

bool BroadcastStream::next(std::string& bytes, std::int64_t& due_ms) {
  bytes.clear();
  // The timeline is fetched anew on each call; a null snapshot ends the stream.
  const TimelineSnapshot timeline = timeline_();
  if (!timeline) return false;
  // The first call fixes which broadcast this connection belongs to.
  if (stage_ == 0) serial_ = timeline->serial;
  if (timeline->serial != serial_) return false;  // that broadcast is over

  const std::int64_t video_ms = static_cast<std::int64_t>(next_frame_) * kBroadcastFrameMs;
  const std::int64_t audio_ms = audio_time(next_audio_);
  const VideoState video = video_state_at(*timeline, next_frame_);
  // Audio follows the size in force at the video frame due at the audio's own time, so audio and
  // video switch together.
  const int audio_size = video_state_at(*timeline, frame_at(audio_ms)).size;
  switch (stage_) {
    case 0:
      append_metadata(bytes, video);
      // The header and both sequence headers are due with the first frame.
      due_ms = video_ms;
      stage_ = 1;
      return true;
    case 1:
      append_video_config(bytes, video,
                          written_timestamp(video_ms, offset_at(*timeline, next_frame_)));
      sent_video_ = video;
      due_ms = video_ms;
      stage_ = 2;
      return true;
    case 2:
      // The audio sequence header takes the first video frame's timestamp and offset, so it sits
      // beside the video one.
      append_audio_config(bytes, audio_size,
                          written_timestamp(video_ms, offset_at(*timeline, next_frame_)));
      sent_audio_size_ = audio_size;
      due_ms = video_ms;
      stage_ = 3;
      return true;
    default:
      break;
  }
  // Pieces go out in time order; on a tie the video frame goes first.
  const bool video_first = video_ms <= audio_ms;
  const std::int64_t at = video_first ? video_ms : audio_ms;
  // Ends at the first piece due at or after duration_ms; a duration of 0 means no limit.
  if (settings_.duration_ms > 0 && at >= settings_.duration_ms) return false;
  due_ms = at;
  if (video_first) {
    const std::uint32_t ts = written_timestamp(video_ms, offset_at(*timeline, next_frame_));
    // A changed state is sent as a sequence header without advancing next_frame_, so the next call
    // writes the frame itself behind it.
    if (video != sent_video_) {
      // A new size or codec starts at this keyframe, behind its own sequence header.
      append_video_config(bytes, video, ts);
      sent_video_ = video;
      return true;
    }
    append_video_frame(bytes, video, next_frame_++, ts);
    return true;
  }
  // Audio takes the offset of the video frame due at its time, so a jump moves both streams from
  // the same moment.
  const std::uint32_t ts = written_timestamp(audio_ms, offset_at(*timeline, frame_at(audio_ms)));
  // As with video, a changed size sends a new sequence header and keeps next_audio_, so the same
  // audio index follows it.
  if (audio_size != sent_audio_size_) {
    append_audio_config(bytes, audio_size, ts);
    sent_audio_size_ = audio_size;
    return true;
  }
  append_audio_frame(bytes, audio_size, next_audio_++, ts);
  return true;
}

}  // namespace livekeep::stand_in
