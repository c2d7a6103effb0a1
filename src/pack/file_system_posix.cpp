#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/os_error.h"
#include "pack/file_system.h"

namespace pelorun {

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

}  // namespace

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
    const Error error = last_os_error();
    if (error.kind() != ErrorKind::already_exists || path_type(path) != PathType::directory) {
      return fail(file_error("Cannot create", terminated, error));
    }
  }
  return {};
}

Result<bool> directory_is_empty(std::string_view path) {
  const std::string terminated(path);
  std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(terminated.c_str()));
  if (!stream) {
    const Error error = last_os_error();
    return fail(file_error("Cannot read", terminated, error));
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) {
        const Error error = last_os_error();
        return fail(file_error("Cannot read", terminated, error));
      }
      return true;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") {
      return false;
    }
  }
}

Result<PendingFile> PendingFile::create(std::string final_path) {
  // The temporary name is hidden and unique to this process; a taken one
  // (a leftover of a killed run) is skipped.
  const std::string directory = directory_of(final_path);
  const std::string base = directory + "/." + last_component(final_path) + ".pelorun-" + std::to_string(::getpid());
  for (int attempt = 0;; ++attempt) {
    std::string temporary = base + "-" + std::to_string(attempt);
    FileHandle handle(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (handle) {
      return PendingFile(std::move(handle), std::move(temporary), std::move(final_path));
    }
    const Error error = last_os_error();
    if (error.kind() != ErrorKind::already_exists || attempt >= 100) {
      return fail(file_error("Cannot create", final_path, error));
    }
  }
}

Status PendingFile::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(handle_.get(), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const Error error = last_os_error();
      return fail(file_error("Cannot write", final_path_, error));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
    size_ += static_cast<std::uint64_t>(count);
  }
  return {};
}

Status PendingFile::commit() {
  // close() reports late write errors (NFS, full disks) that write() did not.
  const int descriptor = handle_.release();
  if (::close(descriptor) != 0) {
    const Error error = last_os_error();
    return fail(file_error("Cannot write", final_path_, error));
  }
  if (::rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
    const Error error = last_os_error();
    return fail(file_error("Cannot create", final_path_, error));
  }
  temporary_path_.clear();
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
