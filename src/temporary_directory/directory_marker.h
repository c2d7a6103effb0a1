#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace pelorun {

// The marker of an extraction directory: a file beside it, named after it
// with this suffix, that says "a launcher made this directory". It lies
// beside the directory, not in it, so no archive entry can write or replace
// it and the application never sees it.
inline constexpr std::string_view marker_suffix = ".pelorun-lock";

// The marker file's whole content.
inline constexpr std::string_view marker_content = "pelorun extraction directory\n";

// Held open, without delete sharing, for as long as the directory's owner
// lives: a later launcher that can open it exclusively knows the owner has
// gone (ended, killed, or the machine lost power) and may sweep the directory
// (leftover_sweep.h). On Windows only; elsewhere a marker is empty.
class DirectoryMarker {
 public:
  DirectoryMarker() = default;  // none
  DirectoryMarker(std::string path, FileHandle handle) : path_(std::move(path)), handle_(std::move(handle)) {}

  DirectoryMarker(DirectoryMarker&&) noexcept = default;
  DirectoryMarker& operator=(DirectoryMarker&&) noexcept = default;

  // Deletes the marker file, once its directory has gone. A failure is
  // dropped: an orphaned marker is swept by the next launcher.
  void remove() &&;

  // Destroying a marker closes it and leaves the file: its directory is still
  // there (it could not be removed), and a later launcher will sweep both.
  ~DirectoryMarker() = default;

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  FileHandle handle_;
};

// The marker's path for the directory at `directory`.
[[nodiscard]] inline std::string marker_path_of(std::string_view directory) {
  return std::string(directory) + std::string(marker_suffix);
}

// Creates and holds the marker of the freshly made directory `directory`
// (Windows; elsewhere an empty marker). Nothing when something of the
// marker's name exists already: it is left alone.
[[nodiscard]] Result<std::optional<DirectoryMarker>> mark_directory(const std::string& directory);

}  // namespace pelorun
