/*
 * Answers questions about paths and does the raw file work behind PendingFile with POSIX calls.
 * Output bytes go through write_at into a file that open_new created under a temporary name, which
 * is later moved into place or removed by discard. Failures come back as Result or Status, except
 * that path_type folds them into its answer and discard ignores them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "base/path.h"
#include "base/path_error.h"
#include "pack/file_system.h"

namespace pelorun {

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

}  // namespace

// Follows symbolic links, so a link to a folder is a directory and a dangling link is missing.
// Every other failure of stat, such as denied access, reads as missing too.
PathType path_type(std::string_view path) {
  struct stat status {};
  if (::stat(std::string(path).c_str(), &status) != 0) {
    return PathType::missing;
  }
  if (S_ISDIR(status.st_mode)) {
    return PathType::directory;
  }
  return S_ISREG(status.st_mode) ? PathType::regular_file : PathType::other;
}

Result<std::string> canonical_path(std::string_view path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    return fail(last_os_error());
  }
  return std::string(resolved.get());
}

Status make_directory(std::string_view path) {
  const std::string terminated(path);
  if (::mkdir(terminated.c_str(), 0777) != 0) {
    // Saved before path_type runs, since its stat can overwrite errno. An existing folder counts
    // as success, a regular file of that name does not.
    const Error error = last_os_error();
    if (error.kind() != ErrorKind::already_exists || path_type(path) != PathType::directory) {
      return fail(path_error("Cannot create", terminated, error));
    }
  }
  return {};
}

Result<bool> directory_is_empty(std::string_view path) {
  const std::string terminated(path);
  std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(terminated.c_str()));
  if (!stream) {
    const Error error = last_os_error();
    return fail(path_error("Cannot read", terminated, error));
  }
  for (;;) {
    // readdir returns null both at the end and on error, and sets errno only on error, so a stale
    // value must be cleared before each call.
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) {
        const Error error = last_os_error();
        return fail(path_error("Cannot read", terminated, error));
      }
      return true;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") {
      return false;
    }
  }
}

std::string PendingFile::temporary_base(const std::string& final_path) {
  return directory_of(final_path) + "/." + last_component(final_path) + ".pelorun-" + std::to_string(::getpid());
}

Result<FileHandle> PendingFile::open_new(const std::string& path) {
  // O_EXCL makes an existing name an error, so no other file is ever opened and overwritten here.
  FileHandle handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!handle) {
    return fail(last_os_error());
  }
  return handle;
}

Status PendingFile::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // pwrite may take fewer bytes than asked: if 4096 of 10000 go out at offset 0, the next turn
    // writes 5904 at 4096.
    const ssize_t count = ::pwrite(handle_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const Error error = last_os_error();
      return fail(path_error("Cannot write", final_path_, error));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
    offset += static_cast<std::uint64_t>(count);
  }
  return {};
}

Status PendingFile::replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

// Unlike rename in replace_file, link fails when `to` exists, and `from` stays as a second name.
Status PendingFile::link_file(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status PendingFile::remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

void PendingFile::discard() noexcept {
  handle_.reset();
  if (!temporary_path_.empty()) {
    ::unlink(temporary_path_.c_str());
    temporary_path_.clear();
  }
}

}  // namespace pelorun
