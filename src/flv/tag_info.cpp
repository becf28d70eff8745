// What the first bytes of an audio or video tag's data say, in the legacy
// form and in the enhanced one (a FourCC instead of a codec number).
#include <cstdint>
#include <string>

#include "flv/flv_reader.h"

namespace livekeep::flv {
namespace {

// Frame-type values from the high bits of the first video byte. describe_video sets keyframe only
// for 1, and 5 marks a command frame, which carries no media.
constexpr std::uint8_t kKeyframe = 1;
constexpr std::uint8_t kCommandFrame = 5;
constexpr std::uint8_t kCodecAvc = 7;
constexpr std::uint8_t kCodecHevc = 12;
constexpr std::uint8_t kSoundFormatAac = 10;
// A sound format of 9 in the top nibble of the first audio byte selects the enhanced layout, where
// bytes 1 to 4 hold a FourCC instead of a codec number.
constexpr std::uint8_t kSoundFormatEnhanced = 9;
constexpr std::uint8_t kLegacySequenceEnd = 2;
constexpr std::uint8_t kEnhancedLastKnownPacket = 5;
constexpr std::uint8_t kEnhancedAudioSequenceEnd = 2;

// The byte is cast through uint8_t so values above 0x7F stay positive. data[i] is not
// bounds-checked, and every caller in this file checks the length first.
std::uint8_t byte_at(std::string_view data, std::size_t i) {
  return static_cast<std::uint8_t>(data[i]);
}

// Packs four bytes big-endian with the first byte highest: bytes 01 02 03 04 give 0x01020304.
std::uint32_t read_fourcc(std::string_view data, std::size_t at) {
  return static_cast<std::uint32_t>(byte_at(data, at)) << 24 |
         static_cast<std::uint32_t>(byte_at(data, at + 1)) << 16 |
         static_cast<std::uint32_t>(byte_at(data, at + 2)) << 8 | byte_at(data, at + 3);
}

// A signed 24-bit big-endian value.
std::int32_t read_si24(std::string_view data, std::size_t at) {
  std::int32_t value = static_cast<std::int32_t>(byte_at(data, at)) << 16 |
                       static_cast<std::int32_t>(byte_at(data, at + 1)) << 8 |
                       byte_at(data, at + 2);
  // Sign extension from 24 bits: 0xFFFFFE is 16777214, and subtracting 0x1000000 gives -2.
  if (value & 0x800000) value -= 0x1000000;
  return value;
}

VideoCodec video_codec_of_fourcc(std::uint32_t code) {
  if (code == fourcc("avc1")) return VideoCodec::avc;
  if (code == fourcc("hvc1")) return VideoCodec::hevc;
  return VideoCodec::other;
}

void describe_enhanced_video(std::string_view data, VideoInfo& info) {
  const std::uint8_t first = byte_at(data, 0);
  info.enhanced = true;
  // Bit 7 is the enhanced flag tested in describe_video, so only bits 4 to 6 remain for the frame
  // type.
  info.frame_type = (first >> 4) & 0x07;
  info.packet_type = first & 0x0F;
  const bool is_metadata = info.packet_type == static_cast<std::uint8_t>(VideoPacket::metadata);
  // A command frame carries no FourCC or media unless its packet type is metadata, so nothing else
  // is read.
  if (info.frame_type == kCommandFrame && !is_metadata) {
    info.packet = VideoPacket::command;
    return;
  }
  // Multitrack and modifier packets put more before the FourCC; they are
  // left as unknown rather than misread.
  if (info.packet_type > kEnhancedLastKnownPacket || data.size() < 5) return;
  info.fourcc = read_fourcc(data, 1);
  info.codec = video_codec_of_fourcc(info.fourcc);
  info.packet = static_cast<VideoPacket>(info.packet_type);
  const bool carries_composition_time =
      info.packet == VideoPacket::coded_frames &&
      (info.codec == VideoCodec::avc || info.codec == VideoCodec::hevc);
  // Bytes 5 to 7 are read only when at least eight bytes exist; otherwise composition_time keeps
  // its default.
  if (carries_composition_time && data.size() >= 8) info.composition_time = read_si24(data, 5);
}

// In the legacy layout only AVC and HEVC have a packet-type byte and a composition time at bytes 2
// to 4. Any other codec's payload counts as coded frames.
void describe_legacy_video(std::string_view data, VideoInfo& info) {
  const std::uint8_t first = byte_at(data, 0);
  info.frame_type = first >> 4;
  info.codec_id = first & 0x0F;
  if (info.codec_id == kCodecAvc) {
    info.codec = VideoCodec::avc;
  } else if (info.codec_id == kCodecHevc) {
    info.codec = VideoCodec::hevc;
  } else {
    info.codec = VideoCodec::other;
  }
  if (info.frame_type == kCommandFrame) {
    info.packet = VideoPacket::command;
    return;
  }
  if (info.codec == VideoCodec::other) {
    info.packet = VideoPacket::coded_frames;
    return;
  }
  if (data.size() < 2) return;
  info.packet_type = byte_at(data, 1);
  // Types above sequence end (2) leave packet at its default.
  if (info.packet_type > kLegacySequenceEnd) return;
  info.packet = static_cast<VideoPacket>(info.packet_type);
  if (data.size() >= 5) info.composition_time = read_si24(data, 2);
}

AudioCodec audio_codec_of_fourcc(std::uint32_t code) {
  return code == fourcc("mp4a") ? AudioCodec::aac : AudioCodec::other;
}

void describe_enhanced_audio(std::string_view data, AudioInfo& info) {
  info.enhanced = true;
  const std::uint8_t packet_type = byte_at(data, 0) & 0x0F;
  // Multichannel configuration, multitrack and modifier packets.
  if (packet_type > kEnhancedAudioSequenceEnd) {
    info.packet = AudioPacket::other;
    return;
  }
  // Shorter data leaves codec and packet at their defaults, with enhanced already set.
  if (data.size() < 5) return;
  info.fourcc = read_fourcc(data, 1);
  info.codec = audio_codec_of_fourcc(info.fourcc);
  info.packet = static_cast<AudioPacket>(packet_type);
}

}  // namespace

VideoInfo describe_video(std::string_view data) {
  VideoInfo info;
  if (data.empty()) return info;
  // Bit 7 of the first byte chooses the layout. keyframe is then derived from frame_type the same
  // way for both.
  if (byte_at(data, 0) & 0x80) {
    describe_enhanced_video(data, info);
  } else {
    describe_legacy_video(data, info);
  }
  info.keyframe = info.frame_type == kKeyframe;
  return info;
}

AudioInfo describe_audio(std::string_view data) {
  AudioInfo info;
  if (data.empty()) return info;
  info.sound_format = byte_at(data, 0) >> 4;
  if (info.sound_format == kSoundFormatEnhanced) {
    describe_enhanced_audio(data, info);
    return info;
  }
  // Only AAC has a packet-type byte. For every other legacy format the whole payload counts as
  // coded frames.
  if (info.sound_format != kSoundFormatAac) {
    info.codec = AudioCodec::other;
    info.packet = AudioPacket::coded_frames;
    return info;
  }
  info.codec = AudioCodec::aac;
  if (data.size() < 2) return info;
  const std::uint8_t packet_type = byte_at(data, 1);
  // Byte 1 selects the packet: 0 is sequence start, 1 is coded frames, and anything else is other.
  info.packet = packet_type == 0   ? AudioPacket::sequence_start
                : packet_type == 1 ? AudioPacket::coded_frames
                                   : AudioPacket::other;
  return info;
}

std::string flv_file_header(bool audio, bool video) {
  // Flags 0x04 mark audio and 0x01 marks video, so both together give 0x05. The 13 bytes are the
  // 9-byte header (data offset 9) followed by a zero first previous-tag size.
  const char flags = static_cast<char>((audio ? 0x04 : 0) | (video ? 0x01 : 0));
  return std::string{'F',  'L',    'V',  '\x01', flags, '\0', '\0',
                     '\0', '\x09', '\0', '\0',   '\0',  '\0'};
}

}  // namespace livekeep::flv
