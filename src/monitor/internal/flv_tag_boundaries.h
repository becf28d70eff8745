// Follows an FLV byte stream as it is written and remembers where its last
// whole tag ends, so a recording that is stopped or cut in the middle of a tag
// can be trimmed back to a well-formed file.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace livekeep::monitor_internal {

class FlvTagBoundaries {
 public:
  void consume(std::string_view bytes);

  // The length of the stream up to the end of its last whole tag (with the
  // size field after it), or of the file header when no tag is whole yet, or
  // 0 before the header is whole; nothing once the stream turned out not to
  // be FLV.
  std::optional<std::uint64_t> complete_bytes() const;

 private:
  enum class Phase { header, skip, tag_header, not_flv };

  void finish_header();
  void finish_tag_header();

  Phase phase_ = Phase::header;
  std::uint64_t position_ = 0;    // bytes consumed
  std::uint64_t skip_until_ = 0;  // Phase::skip: where the next boundary lies
  std::optional<std::uint64_t> complete_;
  unsigned char pending_[11] = {};  // the header being gathered
  std::uint32_t pending_size_ = 0;
};

}  // namespace livekeep::monitor_internal
