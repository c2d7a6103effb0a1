/*
 * Carries out the unpacker's file-system operations with POSIX calls. Path arguments that reach
 * the system pass through c_path first, so a name with a NUL inside fails before any call is made.
 * Failures come back as the error in errno, except in the two yes-or-no queries, which fold them
 * into false. A NewFile owns its descriptor from create() until into_handle() gives it away;
 * writing, skipping, times and the read-only mark all go through that descriptor, not the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/os_error.h"
#include "base/path.h"
#include "unpack/unpack_file_system.h"

namespace pelorun {

namespace {

// The path as a C string; an embedded NUL would silently cut it short.
Result<std::string> c_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::invalid_input, "file name contained an unexpected NUL byte");
  }
  // A string_view need not end in a NUL, so the system calls get a terminated copy.
  return std::string(path);
}

timespec to_timespec(std::uint64_t seconds) {
  timespec time{};
  // A plain cast of a value above INT64_MAX would come out negative, a time before 1970, so such
  // values are held at the maximum. The nanoseconds stay zero.
  time.tv_sec = seconds > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<time_t>(seconds);
  return time;
}

Status clear_write_bits(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return fail(last_os_error());
  }
  // The 07777 mask drops the file-type bits that st_mode also carries; set-id and sticky bits are
  // kept. Mode 0755 becomes 0555, and 0644 becomes 0444.
  if (::fchmod(descriptor, status.st_mode & 07777 & ~static_cast<mode_t>(0222)) != 0) {
    return fail(last_os_error());
  }
  return {};
}

}  // namespace

// Works on the text alone, without looking at the disk. "a//b/" gives "a", "/x" gives "/", and
// "x", "/" or an empty path give nothing.
std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t last = path.rfind('/');
  if (path == "/" || last == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view parent = path.substr(0, last);
  while (parent.size() > 1 && parent.back() == '/') {
    parent.remove_suffix(1);
  }
  return std::string(parent.empty() ? "/" : parent);
}

// A component here can hold anything but a slash and a NUL, and c_path refuses the NUL.
bool is_portable_name(std::string_view) { return true; }

bool names_network_or_device(std::string_view) { return false; }

std::string join_link_name(std::string_view base, std::string_view link_name) {
  if (link_name.starts_with('/')) {
    return std::string(link_name);
  }
  return join_path(base, link_name);
}

Result<std::string> canonicalize_trusted(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. Every
  // component must exist, or the call fails.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(terminated.c_str(), nullptr), &std::free);
  if (!resolved) {
    return fail(last_os_error());
  }
  return std::string(resolved.get());
}

// The result always holds a value on success: realpath follows every link itself, so the known
// directory is not needed.
Result<std::optional<std::string>> canonicalize(std::string_view path, const KnownDirectory*) {
  PELORUN_TRY_ASSIGN(std::string canonical, canonicalize_trusted(path));
  return std::optional<std::string>(std::move(canonical));
}

// Any failure reads as "not there", including a directory on the way that may not be searched.
bool exists_without_following(std::string_view path, const KnownDirectory*) {
  const Result<std::string> terminated = c_path(path);
  struct stat status {};
  return terminated && ::lstat(terminated->c_str(), &status) == 0;
}

bool is_directory(std::string_view path, const KnownDirectory*) {
  const Result<std::string> terminated = c_path(path);
  struct stat status {};
  return terminated && ::stat(terminated->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Status create_directory(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  // The process umask takes bits off 0777. An existing link at the path counts as an existing
  // entry too, even a dangling one.
  if (::mkdir(terminated.c_str(), 0777) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status create_hard_link(std::string_view source, std::string_view link) {
  PELORUN_TRY_ASSIGN(const std::string from, c_path(source));
  PELORUN_TRY_ASSIGN(const std::string to, c_path(link));
  // No AT_SYMLINK_FOLLOW: a link at `source` is linked itself.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status create_symbolic_link(std::string_view target, std::string_view link) {
  PELORUN_TRY_ASSIGN(const std::string from, c_path(target));
  PELORUN_TRY_ASSIGN(const std::string to, c_path(link));
  // The target is stored as text and not looked up, so it may name something that does not exist
  // yet.
  if (::symlink(from.c_str(), to.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status remove_file(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  // Unlinking needs write permission on the containing directory, not on the file, so a read-only
  // file needs no preparation.
  if (::unlink(terminated.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status set_link_times(std::string_view path, std::uint64_t seconds) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  const timespec times[2] = {to_timespec(seconds), to_timespec(seconds)};
  if (::utimensat(AT_FDCWD, terminated.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status set_read_only(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const FileHandle handle(::open(terminated.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!handle) {
    if (errno == ELOOP) {
      return {};  // a link: its own permissions mean nothing here
    }
    return fail(last_os_error());
  }
  // Changing the mode through the descriptor makes it apply to the entry that was opened, even if
  // the path names another by now.
  return clear_write_bits(handle.get());
}

Result<NewFile> NewFile::create(std::string_view path) {
  PELORUN_TRY_ASSIGN(const std::string terminated, c_path(path));
  // O_EXCL also refuses a dangling link, so nothing is written through one.
  FileHandle handle(::open(terminated.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!handle) {
    return fail(last_os_error());
  }
  return NewFile(std::move(handle));
}

Status NewFile::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(handle_.get(), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(last_os_error());
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

Status NewFile::skip(std::uint64_t length) {
  const off_t position = ::lseek(handle_.get(), 0, SEEK_CUR);
  if (position < 0) {
    return fail(last_os_error());
  }
  // The position is not negative here, so the subtraction cannot overflow, and passing this check
  // means the sum below cannot either.
  if (length > static_cast<std::uint64_t>(INT64_MAX - position)) {
    return fail(os_error(EFBIG));
  }
  const off_t end = position + static_cast<off_t>(length);
  // Both calls are needed: seeking alone does not lengthen the file, and ftruncate does not move
  // the position. From position 512, skipping 4096 puts both at 4608.
  if (::lseek(handle_.get(), end, SEEK_SET) < 0 || ::ftruncate(handle_.get(), end) != 0) {
    return fail(last_os_error());
  }
  return {};
}

// A later write would move the last-write time again, so this belongs after the data.
Status NewFile::set_times(std::uint64_t seconds) {
  const timespec times[2] = {to_timespec(seconds), to_timespec(seconds)};
  if (::futimens(handle_.get(), times) != 0) {
    return fail(last_os_error());
  }
  return {};
}

// Permissions are checked when a file is opened, so this descriptor can still write afterwards.
Status NewFile::set_read_only() { return clear_write_bits(handle_.get()); }

}  // namespace pelorun
