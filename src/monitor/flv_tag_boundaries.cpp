/*
 * Tracks an FLV stream fed in chunks of any size. consume collects the 9-byte file header or an
 * 11-byte tag header in pending_. finish_header or finish_tag_header then sets skip_until_ past
 * the body and its 4-byte size field, and reaching that point records complete_. A bad signature
 * or data offset switches to not_flv, and all later input is ignored.
 */
#include "monitor/internal/flv_tag_boundaries.h"

#include <algorithm>

namespace livekeep::monitor_internal {
namespace {

constexpr std::uint32_t kFileHeaderSize = 9;
constexpr std::uint32_t kTagHeaderSize = 11;
constexpr std::uint32_t kPreviousTagSizeField = 4;

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void FlvTagBoundaries::consume(std::string_view bytes) {
  while (!bytes.empty() && phase_ != Phase::not_flv) {
    if (phase_ == Phase::skip) {
      // In skip, position_ never passes skip_until_, so this cannot underflow.
      const std::uint64_t left = skip_until_ - position_;
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
      position_ += step;
      bytes.remove_prefix(step);
      if (position_ == skip_until_) {
        complete_ = position_;
        phase_ = Phase::tag_header;
      }
      continue;
    }
    const std::uint32_t wanted = phase_ == Phase::header ? kFileHeaderSize : kTagHeaderSize;
    // A header split across chunks resumes here, because pending_size_ keeps its count between
    // calls.
    const std::size_t step = std::min<std::size_t>(wanted - pending_size_, bytes.size());
    std::copy_n(bytes.data(), step, pending_ + pending_size_);
    pending_size_ += static_cast<std::uint32_t>(step);
    position_ += step;
    bytes.remove_prefix(step);
    if (pending_size_ < wanted) continue;
    pending_size_ = 0;
    if (phase_ == Phase::header) {
      finish_header();
    } else {
      finish_tag_header();
    }
  }
}

void FlvTagBoundaries::finish_header() {
  // The data offset is big-endian in bytes 5 to 8. The usual offset of 9 gives skip_until_ 13.
  const std::uint32_t data_offset = big_endian(pending_ + 5, 4);
  if (pending_[0] != 'F' || pending_[1] != 'L' || pending_[2] != 'V' ||
      data_offset < kFileHeaderSize) {
    phase_ = Phase::not_flv;
    return;
  }
  // The header, any extension of it, and the first (zero) tag size field.
  skip_until_ = std::uint64_t{data_offset} + kPreviousTagSizeField;
  phase_ = Phase::skip;
}

void FlvTagBoundaries::finish_tag_header() {
  // The body size is in bytes 1 to 3. A 100-byte body whose header ends at position 24 skips to
  // 128.
  const std::uint32_t data_size = big_endian(pending_ + 1, 3);
  skip_until_ = position_ + data_size + kPreviousTagSizeField;
  phase_ = Phase::skip;
}

std::optional<std::uint64_t> FlvTagBoundaries::complete_bytes() const {
  if (phase_ == Phase::not_flv) return std::nullopt;
  // Before the first skip ends, complete_ is empty and 0 is reported.
  return complete_.value_or(0);
}

}  // namespace livekeep::monitor_internal
