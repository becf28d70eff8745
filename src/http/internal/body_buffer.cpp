/*
 * Holds a body as a vector of separately allocated blocks, so appending never moves earlier bytes.
 * append fills blocks from current_ onward and, when the new bytes would not fit, first adds one
 * block sized by grown_capacity. size_ counts the bytes held and capacity_ the sum of the block
 * sizes, and bytes joins the used parts in block order.
 */
#include "http/internal/body_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace livekeep::http_internal {
namespace {

constexpr std::size_t kBodyStep = 10240;
constexpr std::size_t kBigBodyStep = 1048576;

// The capacity to grow to when `need` bytes must fit: the announced length
// when it is near, else need plus one step.
std::size_t grown_capacity(std::size_t need, long long content_length) {
  if (content_length < 0 || static_cast<std::size_t>(content_length) < need) {
    return need + kBodyStep;
  }
  // Example: with a length of 5,000,000 and need 1,048,577, more than 1 MiB is still to come, so
  // the target is 2,097,153 rather than the whole length.
  if (static_cast<std::size_t>(content_length) - need > kBigBodyStep) return need + kBigBodyStep;
  return static_cast<std::size_t>(content_length);
}

}  // namespace

bool BodyBuffer::add_block(std::size_t capacity) noexcept {
  try {
    Block block;
    block.data.reset(new char[capacity]);
    block.capacity = capacity;
    blocks_.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Counted only after the block is stored, so a failed allocation leaves capacity_ matching the
  // blocks.
  capacity_ += capacity;
  return true;
}

bool BodyBuffer::reserve_first(std::size_t bytes) noexcept {
  if (size_ > 0 || capacity_ >= bytes) return true;
  release();
  return add_block(bytes);
}

bool BodyBuffer::append(const char* data, std::size_t size, long long content_length) noexcept {
  if (size == 0) return true;
  // A first block takes the announced length clamped to 1..1 MiB, or 10240 bytes when the length
  // is unknown.
  if (blocks_.empty() &&
      !add_block(content_length < 0
                     ? kBodyStep
                     : std::clamp<std::size_t>(static_cast<std::size_t>(content_length), 1,
                                               kBigBodyStep))) {
    return false;
  }
  const std::size_t need = size_ + size;
  // The new block covers only the shortfall: with 10240 bytes of capacity, an unknown length and
  // need 15000, the target is 25240 and the new block holds 15000.
  if (need > capacity_ && !add_block(grown_capacity(need, content_length) - capacity_)) {
    return false;
  }
  // Fill the blocks in order: clear() leaves earlier blocks empty for reuse.
  while (size > 0 && current_ < blocks_.size()) {
    Block& block = blocks_[current_];
    const std::size_t part = std::min(block.capacity - block.used, size);
    std::memcpy(block.data.get() + block.used, data, part);
    block.used += part;
    data += part;
    size -= part;
    size_ += part;
    if (block.used == block.capacity) ++current_;
  }
  return true;
}

void BodyBuffer::clear() noexcept {
  for (Block& block : blocks_) block.used = 0;
  size_ = 0;
  current_ = 0;
}

void BodyBuffer::trim() noexcept {
  clear();
  if (blocks_.size() > 1) {
    blocks_.resize(1);
    capacity_ = blocks_.front().capacity;
  }
}

void BodyBuffer::release() noexcept {
  blocks_.clear();
  size_ = 0;
  capacity_ = 0;
  current_ = 0;
}

std::string BodyBuffer::bytes(std::size_t count) const {
  std::string out;
  out.reserve(std::min(count, size_));
  for (const Block& block : blocks_) {
    if (out.size() >= count) break;
    out.append(block.data.get(), std::min(block.used, count - out.size()));
  }
  return out;
}

}  // namespace livekeep::http_internal
