#include "pack/file_system.h"

#include <string>
#include <utility>

#include "base/windows_path.h"

namespace pelorun {

namespace {

bool is_separator(char c) {
#ifdef _WIN32
  return is_windows_separator(c);
#else
  return c == '/';
#endif
}

std::size_t last_separator(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) {
      return i - 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Error file_error(std::string_view action, std::string_view path, const Error& reason) {
  return reason.with_text(std::string(action) + " " + std::string(path) + ": " + reason.text());
}

bool path_is_within(std::string_view path, std::string_view directory) {
  while (directory.size() > 1 && is_separator(directory.back())) {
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
    if (is_separator(a) && is_separator(b)) {
      continue;
    }
#endif
    if (a != b) {
      return false;
    }
  }
  return path.size() == directory.size() || is_separator(path[directory.size()]) ||
         is_separator(directory.back());
}

std::string directory_of(std::string_view path) {
  const std::size_t separator = last_separator(path);
  if (separator == std::string_view::npos) {
    return ".";
  }
  if (separator == 0) {
    return std::string(path.substr(0, 1));
  }
  return std::string(path.substr(0, separator));
}

std::string last_component(std::string_view path) {
  const std::size_t separator = last_separator(path);
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

Status create_directories(std::string_view path) {
  if (path_type(path) == PathType::directory) {
    return {};
  }
  const std::string parent = directory_of(path);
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
    if (handle.error().kind() != ErrorKind::already_exists || attempt >= 100) {
      return fail(file_error("Cannot create", final_path, handle.error()));
    }
  }
}

Status PendingFile::write(std::span<const std::byte> bytes) {
  PELORUN_TRY(write_at(size_, bytes));
  size_ += bytes.size();
  return {};
}

Status PendingFile::overwrite(std::uint64_t offset, std::span<const std::byte> bytes) {
  return write_at(offset, bytes);
}

Status PendingFile::commit() {
  // Closing reports late write errors (NFS, full disks) that writing did not.
  if (Status closed = close_written(std::move(handle_)); !closed) {
    return fail(file_error("Cannot write", final_path_, closed.error()));
  }
  if (Status replaced = replace_file(temporary_path_, final_path_); !replaced) {
    return fail(file_error("Cannot create", final_path_, replaced.error()));
  }
  temporary_path_.clear();
  return {};
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      temporary_path_(std::exchange(other.temporary_path_, {})),
      final_path_(std::move(other.final_path_)),
      size_(other.size_) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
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
