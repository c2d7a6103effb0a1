/*
 * Path checks, directory creation and the platform-independent half of writing a file under a
 * temporary name. A PendingFile is created, appended to or patched, then committed, which closes
 * the handle and renames the file into place. A non-empty temporary path marks a file that still
 * has to be removed, so moves and commit() keep that field exact.
 */
#include "pack/file_system.h"

#include <string>
#include <utility>

#include "base/path.h"
#include "base/path_error.h"
#include "base/windows_path.h"

namespace pelorun {

bool path_is_within(std::string_view path, std::string_view directory) {
  // A lone separator is kept, so the root directory does not shrink to an empty string.
  while (directory.size() > 1 && is_path_separator(directory.back())) {
    directory.remove_suffix(1);
  }
  if (path.size() < directory.size()) {
    return false;
  }
  for (std::size_t i = 0; i < directory.size(); ++i) {
    char a = path[i];
    char b = directory[i];
#ifdef _WIN32
    // Windows file names compare without regard to case.
    a = fold_ascii_case(a);
    b = fold_ascii_case(b);
    if (is_path_separator(a) && is_path_separator(b)) {
      continue;
    }
#endif
    if (a != b) {
      return false;
    }
  }
  // A match must end at a component boundary: "/a/b" is within "/a", but "/ab" is not. The last
  // test serves the root "/", whose separator is already part of the matched prefix.
  return path.size() == directory.size() || is_path_separator(path[directory.size()]) ||
         is_path_separator(directory.back());
}

Status create_directories(std::string_view path) {
  if (path_type(path) == PathType::directory) {
    return {};
  }
  const std::string parent = directory_of(path);
  // A parent equal to the path itself, or ".", ends the recursion.
  if (parent != path && parent != "." && path_type(parent) != PathType::directory) {
    PELORUN_TRY(create_directories(parent));
  }
  return make_directory(path);
}

Result<PendingFile> PendingFile::create(std::string final_path) {
  // A taken name (a leftover of a killed run) is skipped.
  const std::string base = temporary_base(final_path);
  for (int attempt = 0;; ++attempt) {
    std::string temporary = base + "-" + std::to_string(attempt);
    Result<FileHandle> handle = open_new(temporary);
    if (handle) {
      return PendingFile(std::move(*handle), std::move(temporary), std::move(final_path));
    }
    // Only a taken name leads to another try, with suffixes 0 to 100; other errors end the loop at
    // once.
    if (handle.error().kind() != ErrorKind::already_exists || attempt >= 100) {
      return fail(path_error("Cannot create", final_path, handle.error()));
    }
  }
}

Status PendingFile::write(std::span<const std::byte> bytes) {
  PELORUN_TRY(write_at(size_, bytes));
  // Advances only after a successful write, so size_ stays the offset of the next append.
  size_ += bytes.size();
  return {};
}

Status PendingFile::overwrite(std::uint64_t offset, std::span<const std::byte> bytes) {
  return write_at(offset, bytes);
}

Status PendingFile::commit() {
  // Closing comes first, so an error reported only at close stops the old file from being
  // replaced.
  if (Status closed = close_file(std::move(handle_)); !closed) {
    return fail(path_error("Cannot write", final_path_, closed.error()));
  }
  if (Status replaced = replace_file(temporary_path_, final_path_); !replaced) {
    return fail(path_error("Cannot create", final_path_, replaced.error()));
  }
  temporary_path_.clear();
  return {};
}

Status commit_together(PendingFile& first, PendingFile& second) {
  std::string previous;  // the file `first` replaces, by a second name
  if (path_type(first.final_path()) == PathType::regular_file) {
    const std::string name = first.temporary_path() + ".previous";
    // A failed link is not an error: `previous` stays empty, and a later rollback removes the
    // first file instead of restoring the old one.
    if (PendingFile::link_file(first.final_path(), name)) {
      previous = name;
    }
  }
  const auto forget_previous = [&] {
    if (!previous.empty()) {
      (void)PendingFile::remove_file(previous);
    }
  };
  const std::string first_path = first.final_path();
  if (Status committed = first.commit(); !committed) {
    forget_previous();
    return committed;
  }
  if (Status committed = second.commit(); !committed) {
    // Moving the old file back also uses up its second name, so no forget_previous() is needed
    // here.
    if (previous.empty() || !PendingFile::replace_file(previous, first_path)) {
      (void)PendingFile::remove_file(first_path);
    }
    return committed;
  }
  forget_previous();
  return {};
}

// The source's temporary path must be emptied explicitly, since a moved-from string has
// unspecified contents and its destructor could remove the file that now belongs here.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      temporary_path_(std::exchange(other.temporary_path_, {})),
      final_path_(std::move(other.final_path_)),
      size_(other.size_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // Gives up this object's own uncommitted file before its handle and name are overwritten.
    discard();
    handle_ = std::move(other.handle_);
    temporary_path_ = std::exchange(other.temporary_path_, {});
    final_path_ = std::move(other.final_path_);
    size_ = other.size_;
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

}  // namespace pelorun
