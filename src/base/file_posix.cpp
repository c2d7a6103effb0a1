/*
 * Reads files through POSIX descriptors. Opening gives a File that owns its descriptor; seek only
 * changes the stored position, and reads go through pread with an explicit offset, so the
 * descriptor's own offset plays no part.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/os_error.h"

namespace pelorun {

void FileHandleTraits::close(Raw descriptor) noexcept { ::close(descriptor); }

Status close_file(FileHandle handle) {
  // On Linux the descriptor is gone even when close() is interrupted, so
  // EINTR is no failure, and closing again could close another file.
  if (::close(handle.release()) != 0 && errno != EINTR) {
    return fail(last_os_error());
  }
  return {};
}

Result<File> File::open_for_reading(std::string_view path, WritersWhileOpen) {
  // open() needs a terminating zero, which a string_view does not promise.
  const std::string terminated(path);
  FileHandle handle(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC));
  if (!handle) {
    return fail(last_os_error());
  }
  return File(std::move(handle));
}

Result<std::uint64_t> File::size() const {
  struct stat status {};
  if (::fstat(handle_.get(), &status) != 0) {
    return fail(last_os_error());
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// No system call is made, so an offset past the end of the file is accepted here and shows up
// later as a read of 0 bytes.
Status File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(os_error(EINVAL));
  }
  position_ = offset;
  return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(os_error(EINVAL));
  }
  for (;;) {
    const ssize_t count = ::pread(handle_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    // Only an interrupted call goes round again, with the same offset and buffer, since nothing
    // was read.
    if (errno != EINTR) {
      return fail(last_os_error());
    }
  }
}

bool attributes_readable(std::string_view path) {
  struct stat status {};
  return ::lstat(std::string(path).c_str(), &status) == 0;
}

}  // namespace pelorun
