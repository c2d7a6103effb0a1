#pragma once

#include <string>

#include "base/error.h"
#include "temporary_directory/directory_marker.h"

namespace pelorun {

// A fresh directory ".tmp" + six random letters/digits under the system's
// temporary path. One handle owns one directory; destroying a handle that was
// not closed removes the directory and ignores failures. On Windows the
// directory is private to the process's user from its creation, and a marker
// beside it (directory_marker.h) is held for as long as the handle lives.
class TemporaryDirectory {
 public:
  // Creates the directory: names are drawn as name_generator.h describes,
  // and retried as create_unique_directory (temporary_directory_internal.h) does.
  [[nodiscard]] static Result<TemporaryDirectory> create();
  // Same, under `base` instead of the system's temporary path (tests, tools).
  [[nodiscard]] static Result<TemporaryDirectory> create_in(const std::string& base);

  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();

  // The directory's full path (UTF-8, WTF-8 on Windows).
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Whether the directory, read back now, is private to the process's user as
  // it was created. A file system that keeps no security (FAT, exFAT, some
  // network shares) drops the private security without an error.
  [[nodiscard]] Result<bool> is_private() const;

  // Removes the directory with all its contents; links are removed as links,
  // never followed. A failure is a path_error naming the directory.
  [[nodiscard]] Status close() &&;

 private:
  TemporaryDirectory(std::string path, DirectoryMarker marker)
      : path_(std::move(path)), marker_(std::move(marker)) {}
  // Removes the directory, then its marker; a directory left behind keeps
  // its marker, so a later launcher can sweep it.
  [[nodiscard]] Status remove();

  std::string path_;  // empty once moved from or closed
  DirectoryMarker marker_;
};

// Removes `path` and everything below it without following links; read-only
// entries are removed too. An entry that vanishes meanwhile is no failure.
[[nodiscard]] Status remove_directory_tree(const std::string& path);

}  // namespace pelorun
