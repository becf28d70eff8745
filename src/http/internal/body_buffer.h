// A reply body held in memory as a chain of blocks. Growing it never moves
// the bytes already read, so a body of many megabytes costs no copies and no
// transient second buffer; the capacity still follows the client's growth
// rule (first block, then steps of 10240 bytes or 1 MiB).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace livekeep::http_internal {

class BodyBuffer {
 public:
  // Makes sure there is a first block of at least `bytes` when nothing is
  // held yet. False when memory ran out.
  bool reserve_first(std::size_t bytes) noexcept;
  // Appends; `content_length` is the announced length (-1: unknown). False
  // when memory ran out; what was appended before stays.
  bool append(const char* data, std::size_t size, long long content_length) noexcept;
  // Forgets the bytes, keeps the blocks for the next reply.
  void clear() noexcept;
  // Forgets the bytes and frees every block but the first.
  void trim() noexcept;
  // Frees everything.
  void release() noexcept;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // The first `count` bytes (all of them when count is larger) in one text.
  std::string bytes(std::size_t count) const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  bool add_block(std::size_t capacity) noexcept;

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t current_ = 0;  // the first block with room
};

}  // namespace livekeep::http_internal
