// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace livekeep::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "livekeep-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder as a UTF-8 (and, for ASCII names, GBK) path without a trailing "/".
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string operator/(std::string_view name) const { return file(name); }

 private:
  std::string path_;
};

}  // namespace livekeep::test
