// A reader of FLV byte streams as they arrive: fed chunks of any size, it
// reports the file header and every whole tag, keeps what a new file part
// must start with (sequence headers, onMetaData), counts per track, and knows
// where the last whole tag ends, which is where a cut recording is trimmed.
//
// It never trusts its input. Memory stays bounded: at most one partial tag is
// buffered, and a tag lying wholly inside a fed chunk is handed on as a view
// into the caller's bytes. Once the stream is damaged or turns out not to be
// FLV, the reader reports nothing more.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace livekeep::flv {

inline constexpr std::uint32_t kFileHeaderSize = 9;
inline constexpr std::uint32_t kTagHeaderSize = 11;
inline constexpr std::uint32_t kPreviousTagSizeField = 4;
// A tag whose data is larger is taken for damage. The size field's 24 bits
// already keep every tag below it; ReaderOptions can set a tighter bound.
inline constexpr std::uint32_t kMaxTagDataSize = 16 * 1024 * 1024;
// Backward timestamp steps kept per track; later ones are only counted.
inline constexpr std::size_t kKeptBackwardSteps = 64;

enum class TagType : std::uint8_t { audio = 8, video = 9, script = 18 };

// A four-character code as it stands in the stream, big-endian: fourcc("hvc1").
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct FileHeader {
  std::uint8_t version = 0;
  bool has_audio = false;
  bool has_video = false;
  std::uint32_t data_offset = 0;              // where the first PreviousTagSize starts
  std::uint32_t first_previous_tag_size = 0;  // 0 in a well-formed file; not checked

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

// `none`: the tag does not say (a command frame, a multitrack packet).
enum class VideoCodec : std::uint8_t { none, avc, hevc, other };
enum class AudioCodec : std::uint8_t { none, aac, other };

// Numbered as the enhanced form's packet types; the legacy AVC and HEVC packet
// types 0, 1 and 2 map onto the first three, other legacy codecs' tags are
// coded frames.
enum class VideoPacket : std::uint8_t {
  sequence_start = 0,
  coded_frames = 1,
  sequence_end = 2,
  coded_frames_x = 3,  // coded frames without a composition time
  metadata = 4,
  mpeg2ts_sequence_start = 5,
  command = 14,  // frame type 5: a command byte instead of a frame
  unknown = 15,  // too short, or a packet type this reader does not take apart
};

struct VideoInfo {
  VideoCodec codec = VideoCodec::none;
  bool enhanced = false;  // the first byte's high bit: frame type, packet type, FourCC
  bool keyframe = false;  // frame type 1
  std::uint8_t frame_type = 0;
  std::uint8_t codec_id = 0;     // legacy form (7 AVC, 12 HEVC); 0 in the enhanced form
  std::uint32_t fourcc = 0;      // enhanced form (fourcc("hvc1"), ...); 0 in the legacy form
  std::uint8_t packet_type = 0;  // as written: AVCPacketType or the enhanced packet type
  VideoPacket packet = VideoPacket::unknown;
  std::int32_t composition_time = 0;  // ms, for coded frames that carry one

  bool sequence_header() const {
    return packet == VideoPacket::sequence_start || packet == VideoPacket::mpeg2ts_sequence_start;
  }
  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

enum class AudioPacket : std::uint8_t {
  sequence_start = 0,  // AACPacketType 0, or the enhanced SequenceStart
  coded_frames = 1,
  sequence_end = 2,
  other = 14,
  unknown = 15,
};

struct AudioInfo {
  AudioCodec codec = AudioCodec::none;
  std::uint8_t sound_format = 0;  // the first byte's high four bits: 10 AAC, 9 enhanced form
  bool enhanced = false;
  std::uint32_t fourcc = 0;  // enhanced form (fourcc("mp4a"), ...)
  AudioPacket packet = AudioPacket::unknown;

  friend bool operator==(const AudioInfo&, const AudioInfo&) = default;
};

// How a sequence header compares, byte for byte in its data, with the
// previous one of its track.
enum class SequenceHeader : std::uint8_t { none, first, repeated, changed };

struct Tag {
  std::uint64_t offset = 0;  // stream offset of the tag's first byte
  TagType type = TagType::script;
  std::uint32_t data_size = 0;
  std::int32_t timestamp = 0;  // 24 bits and the extension byte as the high 8
  // Valid during the callback only: the 11-byte header, the data and the
  // PreviousTagSize; and the data alone. See Buffering for when they are cut.
  std::string_view bytes;
  std::string_view data;
  bool whole = true;  // false: `bytes` and `data` hold only the tag's first bytes
  VideoInfo video;    // video tags
  AudioInfo audio;    // audio tags
  SequenceHeader sequence_header = SequenceHeader::none;
  bool end_of_sequence = false;
  bool on_metadata = false;  // an onMetaData that decoded: FlvReader::metadata() describes it
};

struct TimestampStep {
  std::uint64_t offset = 0;  // the tag that stepped back
  std::int32_t from = 0;
  std::int32_t to = 0;

  friend bool operator==(const TimestampStep&, const TimestampStep&) = default;
};

struct TrackStats {
  std::uint64_t tags = 0;
  std::uint64_t keyframes = 0;       // video only
  std::uint64_t bytes = 0;           // whole tags: header, data and PreviousTagSize
  std::int32_t first_timestamp = 0;  // meaningful once tags > 0
  std::int32_t last_timestamp = 0;
  std::int64_t largest_forward_step = 0;
  std::uint64_t backward_step_count = 0;
  std::vector<TimestampStep> backward_steps;  // the first kKeptBackwardSteps

  friend bool operator==(const TrackStats&, const TrackStats&) = default;
};

// Strings are the stream's bytes as they are (UTF-8 by AMF convention).
using MetaValue = std::variant<double, bool, std::string>;

struct MetaMember {
  std::string key;
  MetaValue value;
  std::uint64_t value_offset = 0;  // numbers: stream offset of the 8-byte big-endian double

  friend bool operator==(const MetaMember&, const MetaMember&) = default;
};

// The top-level numbers, booleans and strings of an onMetaData; nested
// objects and arrays, null and dates are passed over.
struct MetaData {
  std::uint64_t tag_offset = 0;     // value_offset - tag_offset: the offset inside metadata_tag()
  std::vector<MetaMember> members;  // in stream order

  const MetaMember* find(std::string_view key) const;  // the first with that key
  std::optional<double> number(std::string_view key) const;
  std::optional<std::uint64_t> number_offset(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;

  friend bool operator==(const MetaData&, const MetaData&) = default;
};

enum class ReaderState : std::uint8_t {
  reading_header,  // the file header is not whole yet
  reading_tags,
  damaged,  // see damage_offset(); nothing more is read
  not_flv,  // the stream does not start with "FLV"
};

// How much of a tag that arrives split across feeds is gathered. A tag that
// lies wholly inside one fed piece is never copied either way.
enum class Buffering : std::uint8_t {
  // All of it: every tag's views are whole. Costs a copy of most video
  // bytes, as frames are larger than network pieces.
  whole_tags,
  // Only an audio or video frame's first bytes (Tag::whole is false);
  // sequence headers, end-of-sequence and script tags are still gathered
  // whole. For callers that only look at what a tag is, such as a recorder
  // that writes the fed bytes itself.
  frame_heads,
};

// Where a whole tag that arrives split across feeds may be gathered instead
// of in the reader's own buffer. A consumer that writes tags out offers the
// place it will write the tag from, so the tag's bytes are copied once on
// their way to the file, not twice.
class TagRoom {
 public:
  virtual ~TagRoom() = default;
  // Room for a whole tag of `size` bytes (header, data, PreviousTagSize),
  // left alone by its owner until the callback that hands the tag on has
  // returned, the stream turned out damaged or the reader is gone; empty when
  // there is none, and the reader gathers the tag itself.
  virtual std::span<char> room_for(std::size_t size) = 0;
};

struct ReaderOptions {
  Buffering buffering = Buffering::whole_tags;
  std::uint32_t max_tag_data_size = kMaxTagDataSize;
  // Asked for room whenever a whole tag is to be gathered; must outlive the
  // reader. None: the reader's own buffer.
  TagRoom* room = nullptr;
};

class FlvReader {
 public:
  using TagCallback = std::function<void(const Tag&)>;

  // The callback hears each whole tag after the reader has taken it in, so
  // whole_end(), the statistics and the kept tags already include it. It must
  // not throw.
  explicit FlvReader(TagCallback on_tag = {}, ReaderOptions options = {});

  // Takes the next bytes of the stream; false once the stream is damaged or
  // not FLV (later feeds are only counted).
  bool feed(std::string_view bytes);

  // For a consumer that keeps the stream's bytes itself and hands them over
  // in batches: takes the whole tags at the front of `bytes` where they lie
  // (their views point into `bytes`) and returns how many bytes they fill.
  // The rest, a tag not yet whole, is left for a later call with more bytes
  // after it, or for feed(). Takes nothing unless at_tag_boundary(); stops at
  // damage.
  std::size_t take_whole_tags(std::string_view bytes);
  // Tags are being read and none is half taken in.
  bool at_tag_boundary() const;
  // Feeds the front of `bytes` that finishes a tag begun in an earlier feed
  // and returns the rest, which starts at a tag boundary; `bytes` as they
  // are when no tag is begun (or the stream is not read tag by tag).
  std::string_view feed_to_tag_boundary(std::string_view bytes);

  ReaderState state() const { return state_; }
  const std::optional<FileHeader>& header() const { return header_; }
  // Just past the last whole tag's PreviousTagSize; the end of the header and
  // the first PreviousTagSize before a tag is whole; 0 before that.
  std::uint64_t whole_end() const { return whole_end_; }
  // Where a damaged stream's first bad tag (or its file header) starts.
  std::optional<std::uint64_t> damage_offset() const { return damage_offset_; }
  std::uint64_t bytes_fed() const { return bytes_fed_; }

  const TrackStats& video_stats() const { return video_stats_; }
  const TrackStats& audio_stats() const { return audio_stats_; }
  // The last onMetaData that decoded.
  const std::optional<MetaData>& metadata() const { return metadata_; }
  // The codec of the last tag of the track that named one.
  VideoCodec video_codec() const { return video_codec_; }
  AudioCodec audio_codec() const { return audio_codec_; }

  // The last such whole tags with their PreviousTagSize, or empty texts.
  const std::string& video_sequence_header_tag() const { return video_sequence_header_; }
  const std::string& audio_sequence_header_tag() const { return audio_sequence_header_; }
  const std::string& metadata_tag() const { return metadata_tag_; }

 private:
  enum class Split : std::uint8_t { header, body, skip, trailer };

  bool reading() const;
  // How many bytes feed() needs to reach the next tag boundary, as far as
  // the reader knows: the rest of a split tag whose header it has, else the
  // rest of that header (then ask again); 0 at a boundary or not reading.
  std::size_t bytes_to_tag_boundary() const;
  void read_file_header(std::string_view& bytes);
  void take_file_header_fields();
  void finish_file_header();
  void read_whole_tags(std::string_view& bytes);
  void read_split_tag(std::string_view& bytes);
  void gather(std::string_view& bytes, std::size_t size);
  std::size_t gathered_size() const { return room_ != nullptr ? room_used_ : pending_.size(); }
  std::string_view gathered() const;
  void start_split_body();
  void gather_in_room(std::uint64_t size);
  void finish_split_body(std::string_view last_piece);
  bool frame_head_needs_whole_tag() const;
  void finish_split_tag(std::uint32_t previous_tag_size, bool whole);
  void release_split_tag();
  void take_tag(std::uint64_t offset, std::string_view bytes, std::uint32_t data_size, bool whole);
  void take_video(Tag& tag);
  void take_audio(Tag& tag);
  void take_script(Tag& tag);
  void note_sequence_header(Tag& tag, std::string& kept);
  void count_tag(TrackStats& stats, const Tag& tag);
  void mark_damaged(std::uint64_t offset);

  bool tag_header_prefix_is_sound(const char* header, std::size_t available) const;

  TagCallback on_tag_;
  ReaderOptions options_;
  ReaderState state_ = ReaderState::reading_header;
  std::optional<FileHeader> header_;
  std::uint64_t whole_end_ = 0;
  std::optional<std::uint64_t> damage_offset_;
  std::uint64_t bytes_fed_ = 0;
  std::uint64_t position_ = 0;  // stream offset of the next byte to take in

  std::array<char, kFileHeaderSize + kPreviousTagSizeField> file_header_{};
  std::uint32_t data_offset_ = kFileHeaderSize;

  // The tag split across feeds: its bytes so far and how many it is to
  // gather, how much of it is still to be passed over (frame_heads), and
  // its PreviousTagSize being gathered after that.
  Split split_ = Split::header;
  std::string pending_;
  std::uint64_t pending_offset_ = 0;
  std::uint32_t pending_data_size_ = 0;
  std::size_t pending_target_ = 0;
  std::uint32_t skip_left_ = 0;
  std::array<char, kPreviousTagSizeField> trailer_{};
  std::uint32_t trailer_size_ = 0;
  // The consumer's room the split tag is gathered in instead of pending_
  // (which then keeps only its header).
  char* room_ = nullptr;
  std::size_t room_used_ = 0;

  TrackStats video_stats_;
  TrackStats audio_stats_;
  std::optional<MetaData> metadata_;
  VideoCodec video_codec_ = VideoCodec::none;
  AudioCodec audio_codec_ = AudioCodec::none;
  std::string video_sequence_header_;
  std::string audio_sequence_header_;
  std::string metadata_tag_;
};

// What the first bytes of a video or audio tag's data say; short data gives
// what it holds (VideoPacket::unknown, AudioPacket::unknown).
VideoInfo describe_video(std::string_view data);
AudioInfo describe_audio(std::string_view data);

// Decodes a script tag's data when it is an onMetaData (the string, then an
// ECMA array or an object); nothing when it is another script or malformed.
// `data_offset` is the stream offset of the data's first byte.
std::optional<MetaData> decode_on_metadata(std::string_view data, std::uint64_t data_offset);

// An AMF0 number's 8 bytes (big-endian IEEE 754), to write over a value_offset.
std::array<char, 8> encode_amf0_double(double value);
double decode_amf0_double(const char* bytes);

// A file header (version 1, the given flags, data offset 9) and the first
// PreviousTagSize: the 13 bytes a new file part starts with.
std::string flv_file_header(bool audio, bool video);

}  // namespace livekeep::flv
