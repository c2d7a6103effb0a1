#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelorun::testing {

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The path of `name` inside, as UTF-8.
  [[nodiscard]] std::string file(std::string_view name) const;
  // Writes `bytes` to `name` inside and returns its UTF-8 path.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// A UTF-8 path as a filesystem path (wide on Windows).
[[nodiscard]] inline std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace pelorun::testing
