// Looking at the files a benchmark's recorders wrote.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace livekeep::bench {

// The regular files in `folder`, sorted by name; none when it cannot be read.
inline std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// 0 for a file that cannot be looked at.
inline std::uint64_t size_of(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// Whether the file holds exactly `expected`.
inline bool same_bytes(const std::string& path, const std::string& expected) {
  if (path.empty() || expected.empty() || size_of(path) != expected.size()) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t offset = 0; offset < expected.size();) {
    const std::size_t n = std::min(block.size(), expected.size() - offset);
    if (!in.read(block.data(), static_cast<std::streamsize>(n)) ||
        std::memcmp(block.data(), expected.data() + offset, n) != 0) {
      return false;
    }
    offset += n;
  }
  return true;
}

}  // namespace livekeep::bench
