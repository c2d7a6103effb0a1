#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/byte_sink.h"

namespace pelorun {

enum class PathType { missing, directory, regular_file, other };

// What is at `path`, links followed; missing also when it cannot be looked at.
[[nodiscard]] PathType path_type(std::string_view path);

// The absolute path of an existing file or directory with every link
// resolved.
[[nodiscard]] Result<std::string> canonical_path(std::string_view path);

// Whether `path` equals `directory` or lies below it; both canonical.
[[nodiscard]] bool path_is_within(std::string_view path, std::string_view directory);

// Creates one directory; one that exists already (made meanwhile) is fine.
[[nodiscard]] Status make_directory(std::string_view path);

// Creates the directory `path` and any missing parents; an existing
// directory is fine.
[[nodiscard]] Status create_directories(std::string_view path);

// Whether the directory at `path` holds no entries.
[[nodiscard]] Result<bool> directory_is_empty(std::string_view path);

// A new file written under a temporary name in the directory of its final
// path and moved into place by commit(), replacing what was there. Until
// then the final path is untouched; dropped uncommitted, the temporary file
// is removed, so a failed run leaves nothing behind.
class PendingFile final : public ByteSink {
 public:
  [[nodiscard]] static Result<PendingFile> create(std::string final_path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  ~PendingFile() override;

  [[nodiscard]] Status write(std::span<const std::byte> bytes) override;
  // Writes over bytes already written, at `offset`; later writes still go
  // to the end.
  [[nodiscard]] Status overwrite(std::uint64_t offset, std::span<const std::byte> bytes);
  [[nodiscard]] Status commit();

  [[nodiscard]] const std::string& final_path() const noexcept { return final_path_; }
  // Where the file is written until commit(), readable meanwhile; empty after it.
  [[nodiscard]] const std::string& temporary_path() const noexcept { return temporary_path_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  // Writes all of `bytes` at `offset`. Every write is positioned, so the
  // handle's own file pointer never matters.
  [[nodiscard]] Status write_at(std::uint64_t offset, std::span<const std::byte> bytes);

  PendingFile(FileHandle handle, std::string temporary_path, std::string final_path)
      : handle_(std::move(handle)),
        temporary_path_(std::move(temporary_path)),
        final_path_(std::move(final_path)) {}
  void discard() noexcept;

  // The platform part of create(): a hidden name beside `final_path`, unique
  // to this process, to which create() adds the attempt's number; and a new
  // file opened there for writing, already_exists when the name is taken.
  [[nodiscard]] static std::string temporary_base(const std::string& final_path);
  [[nodiscard]] static Result<FileHandle> open_new(const std::string& path);
  // The platform part of commit(): moves the written file over whatever is
  // at `to`.
  [[nodiscard]] static Status replace_file(const std::string& from, const std::string& to);
  // A second name, `to` (which must not exist), for the file at `from`.
  [[nodiscard]] static Status link_file(const std::string& from, const std::string& to);
  [[nodiscard]] static Status remove_file(const std::string& path);

  friend Status commit_together(PendingFile& first, PendingFile& second);

  FileHandle handle_;
  std::string temporary_path_;  // empty once committed or discarded
  std::string final_path_;
  std::uint64_t size_ = 0;
};

// Moves `first` and then `second` into place as one change, for two files
// that work only together (a side-file package's data file and executable).
// If `second` cannot be moved, the file that `first` replaced is put back
// (it is kept under a hard link until then), so the old pair or the new one
// is in place, never one of each. Where the file system has no hard links,
// `first` is removed instead, so no file is left beside a partner it does
// not belong to.
[[nodiscard]] Status commit_together(PendingFile& first, PendingFile& second);

}  // namespace pelorun
