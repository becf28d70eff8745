/*
 * Turns the embedded sample clips into the forms the broadcast needs. Annex B H.264/H.265 streams
 * become per-picture frames of 4-byte length-prefixed NAL units, each with a keyframe flag, plus a
 * decoder configuration record. ADTS AAC becomes raw frames plus an AudioSpecificConfig. clips()
 * parses all six clips on first use and keeps them in a function-local static. video_clip and
 * audio_clip return references into it: size 1 gives the larger video and mono audio, and any
 * other size gives the smaller video and stereo audio. escape_rbsp and unescape_rbsp add and
 * remove emulation prevention bytes, for writing the frame-counter SEI and reading the HEVC SPS.
 */
#include "stand_in_platform/broadcast_media.h"

#include <array>
#include <string_view>

#include "stand_in_platform/embedded_media.h"
#include "stand_in_platform/flv_bytes.h"

namespace livekeep::stand_in {
namespace {

using flv::put_u16;
using flv::put_u32;
using flv::put_u8;

// The NAL units of an Annex B stream, without start codes or the zero
// bytes that may pad them.
std::vector<std::string> split_annex_b(std::string_view bytes) {
  // start stays npos until the first start code, so any bytes before it are dropped.
  std::vector<std::string> units;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  // Closes the open unit at `end` and drops its trailing zeros. This also removes the extra
  // leading zero of a 4-byte start code, which would otherwise end the previous unit. Empty units
  // are skipped.
  auto finish = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && bytes[end - 1] == 0) --end;
    if (end > start) units.emplace_back(bytes.substr(start, end - start));
  };
  // Example: 00 00 00 01 67 AA 00 00 01 68 BB finds start codes at offsets 1 and 6, yielding 67 AA
  // and then, at the end, 68 BB.
  while (i + 3 <= bytes.size()) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  finish(bytes.size());
  return units;
}

// Reads past the end as 0, so short or empty NAL units parse without going out of range.
std::uint8_t byte_at(const std::string& text, std::size_t i) {
  return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}

struct NalKind {
  int type = 0;
  bool slice = false;
  bool first_slice = false;  // the first slice of a picture
  bool keyframe = false;
};

NalKind avc_kind(const std::string& nal) {
  NalKind kind;
  // The AVC NAL type is the low 5 bits of the one-byte header; 1 is a non-IDR slice and 5 an IDR
  // slice.
  kind.type = byte_at(nal, 0) & 0x1F;
  kind.slice = kind.type == 1 || kind.type == 5;
  // The value is Exp-Golomb coded at the start of the slice header; a set top bit is the one-bit
  // code.
  kind.first_slice = kind.slice && (byte_at(nal, 1) & 0x80) != 0;  // first_mb_in_slice == 0
  kind.keyframe = kind.type == 5;
  return kind;
}

NalKind hevc_kind(const std::string& nal) {
  NalKind kind;
  // HEVC has a two-byte NAL header with the type in bits 1 to 6 of the first byte, so the slice
  // header begins at byte 2.
  kind.type = (byte_at(nal, 0) >> 1) & 0x3F;
  kind.slice = kind.type < 32;
  kind.first_slice = kind.slice && (byte_at(nal, 2) & 0x80) != 0;  // first_slice_segment_in_pic
  // Types below 32 are slices; 16 to 21 are the IRAP types, which include IDR and CRA pictures.
  kind.keyframe = kind.type >= 16 && kind.type <= 21;
  return kind;
}

void append_length_prefixed(std::string& out, const std::string& nal) {
  put_u32(out, static_cast<std::uint32_t>(nal.size()));
  out += nal;
}

// Builds an AVCDecoderConfigurationRecord. Profile, compatibility and level are the three SPS
// bytes after its one-byte NAL header.
std::string avc_decoder_config(const std::string& sps, const std::string& pps) {
  std::string out;
  put_u8(out, 0x01);
  put_u8(out, byte_at(sps, 1));  // profile
  put_u8(out, byte_at(sps, 2));  // compatibility
  put_u8(out, byte_at(sps, 3));  // level
  put_u8(out, 0xFF);             // 4-byte NAL unit lengths
  put_u8(out, 0xE1);             // one SPS
  // Parameter set lengths are 16-bit here, while frame NAL units use 4-byte lengths.
  put_u16(out, static_cast<std::uint32_t>(sps.size()));
  out += sps;
  put_u8(out, 0x01);  // one PPS
  put_u16(out, static_cast<std::uint32_t>(pps.size()));
  out += pps;
  return out;
}

// The record's profile fields come from the SPS's profile_tier_level (the
// clips have one sub-layer); the rest describe 8-bit 4:2:0 video.
std::string hevc_decoder_config(const std::string& vps, const std::string& sps,
                                const std::string& pps) {
  // Skips the two-byte NAL header and removes emulation prevention bytes, so the bytes line up
  // with the SPS syntax.
  const std::string rbsp = unescape_rbsp(sps.substr(std::min<std::size_t>(2, sps.size())));
  std::string out;
  put_u8(out, 0x01);
  // Byte 0 holds the VPS id, sub-layer count and nesting flag. Bytes 1 to 12 are the general
  // profile space, tier, profile, compatibility flags, constraint flags and level, copied as they
  // are.
  for (std::size_t i = 1; i <= 12; ++i) put_u8(out, byte_at(rbsp, i));
  put_u16(out, 0xF000);  // min_spatial_segmentation_idc 0
  put_u8(out, 0xFC);     // parallelismType 0
  put_u8(out, 0xFD);     // chroma_format_idc 1
  put_u8(out, 0xF8);     // bit depth luma 8
  put_u8(out, 0xF8);     // bit depth chroma 8
  put_u16(out, 0);       // avgFrameRate unknown
  put_u8(out, 0x0F);     // one temporal layer, nested, 4-byte NAL unit lengths
  // Three arrays follow, VPS, SPS and PPS, each with one NAL unit.
  put_u8(out, 3);
  for (const auto& [type, nal] : {std::pair{32, &vps}, {33, &sps}, {34, &pps}}) {
    put_u8(out, 0x80 | type);  // array_completeness
    put_u16(out, 1);
    put_u16(out, static_cast<std::uint32_t>(nal->size()));
    out += *nal;
  }
  return out;
}

// Width and height come from the caller, not from the SPS.
VideoClip parse_video(std::string_view bytes, VideoCodec codec, int width, int height) {
  VideoClip clip;
  clip.codec = codec;
  clip.width = width;
  clip.height = height;
  std::string vps, sps, pps;
  for (const std::string& nal : split_annex_b(bytes)) {
    const NalKind kind = codec == VideoCodec::kAvc ? avc_kind(nal) : hevc_kind(nal);
    if (kind.slice) {
      // A picture starts at its first slice. The very first slice starts one even without that
      // flag, so no slice is lost. The keyframe flag comes from that starting slice.
      if (kind.first_slice || clip.frames.empty()) {
        clip.frames.emplace_back();
        clip.keyframe.push_back(kind.keyframe);
      }
      // Slices of one picture go into one frame, each with a 4-byte length, as the decoder
      // configuration declares.
      append_length_prefixed(clip.frames.back(), nal);
      continue;
    }
    // Parameter sets go into the decoder configuration; the encoder's own
    // SEI messages and anything else are left out.
    const bool avc = codec == VideoCodec::kAvc;
    // When a parameter set repeats, the last one seen is kept.
    if (avc ? kind.type == 7 : kind.type == 33) sps = nal;
    if (avc ? kind.type == 8 : kind.type == 34) pps = nal;
    if (!avc && kind.type == 32) vps = nal;
  }
  clip.decoder_config =
      codec == VideoCodec::kAvc ? avc_decoder_config(sps, pps) : hevc_decoder_config(vps, sps, pps);
  return clip;
}

constexpr std::array<int, 13> kAdtsRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};

AudioClip parse_adts(std::string_view bytes) {
  AudioClip clip;
  std::size_t at = 0;
  // 7 bytes are needed to read a header; anything shorter at the end is ignored.
  while (at + 7 <= bytes.size()) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    // Parsing stops at the first position without the 12-bit sync word, keeping the frames found
    // so far.
    if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
    // Without protection_absent a 2-byte CRC follows, making the header 9 bytes.
    const bool protection_absent = b(1) & 0x01;
    const int profile = b(2) >> 6;
    const int rate_index = (b(2) >> 2) & 0x0F;
    const int channels = ((b(2) & 0x01) << 2) | (b(3) >> 6);
    // The 13-bit frame length covers both header and payload.
    const std::size_t length = ((b(3) & 0x03) << 11) | (b(4) << 3) | (b(5) >> 5);
    const std::size_t header = protection_absent ? 7 : 9;
    // A truncated frame, or one no longer than its header, also ends parsing.
    if (length <= header || at + length > bytes.size()) break;
    // The AudioSpecificConfig, channels and rate come from the first frame only. Example: profile
    // 1, rate index 4 and 2 channels give object type 2 and the bytes 0x12 0x10.
    if (clip.frames.empty()) {
      const int object_type = profile + 1;
      clip.channels = channels;
      clip.sample_rate =
          rate_index < static_cast<int>(kAdtsRates.size()) ? kAdtsRates[rate_index] : 0;
      put_u8(clip.audio_specific_config, (object_type << 3) | (rate_index >> 1));
      put_u8(clip.audio_specific_config, ((rate_index & 1) << 7) | (channels << 3));
    }
    // Each frame keeps only the raw AAC payload, without its ADTS header.
    clip.frames.emplace_back(bytes.substr(at + header, length - header));
    at += length;
  }
  return clip;
}

struct Clips {
  std::array<VideoClip, kClipSizes> avc;
  std::array<VideoClip, kClipSizes> hevc;
  std::array<AudioClip, kClipSizes> audio;
};

const Clips& clips() {
  // As a function-local static, the clips are parsed once on first use, and the language runs that
  // initialization only once even with several threads.
  static const Clips all = [] {
    Clips c;
    c.avc[0] = parse_video(embedded_media("avc_320x180.h264"), VideoCodec::kAvc, 320, 180);
    c.avc[1] = parse_video(embedded_media("avc_640x360.h264"), VideoCodec::kAvc, 640, 360);
    c.hevc[0] = parse_video(embedded_media("hevc_320x180.h265"), VideoCodec::kHevc, 320, 180);
    c.hevc[1] = parse_video(embedded_media("hevc_640x360.h265"), VideoCodec::kHevc, 640, 360);
    c.audio[0] = parse_adts(embedded_media("aac_stereo.aac"));
    c.audio[1] = parse_adts(embedded_media("aac_mono.aac"));
    return c;
  }();
  return all;
}

}  // namespace

const VideoClip& video_clip(VideoCodec codec, int size) {
  // Any size other than 1 maps to the small clips.
  const int index = size == 1 ? 1 : 0;
  return codec == VideoCodec::kAvc ? clips().avc[index] : clips().hevc[index];
}

const AudioClip& audio_clip(int size) {
  return clips().audio[size == 1 ? 1 : 0];
}

// Inserts 0x03 before any byte from 0 to 3 that follows two zeros, then restarts the zero count.
// Example: 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00 00.
std::string escape_rbsp(const std::string& payload) {
  std::string out;
  // Reserves a little extra room for inserted bytes; the string still grows past it if needed.
  out.reserve(payload.size() + payload.size() / 64 + 4);
  int zeros = 0;
  for (char c : payload) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (zeros >= 2 && byte <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(c);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Drops a 0x03 that follows two zeros and restarts the count, undoing escape_rbsp: 00 00 03 01
// becomes 00 00 01.
std::string unescape_rbsp(const std::string& nal) {
  std::string out;
  out.reserve(nal.size());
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

}  // namespace livekeep::stand_in
