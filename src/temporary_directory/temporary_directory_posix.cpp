#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "base/path.h"
#include "temporary_directory/temporary_directory.h"
#include "temporary_directory/temporary_directory_internal.h"

namespace pelorun {

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryCloser>;

constexpr mode_t permission_bits = 07777;

// What is found when a name is opened as a directory.
struct OpenedDirectory {
  DirectoryStream stream;  // null when the name is gone or is no directory
  bool vanished = false;
};

// Opens `name` in `parent` for listing, never through a link. The unpacker
// may have left directories that their owner cannot list or change; they
// are given read, write and search permission for the owner first.
Result<OpenedDirectory> open_directory(int parent, const char* name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileHandle handle(::openat(parent, name, flags));
  if (!handle && errno == EACCES) {
    const int code = errno;
    struct stat status {};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        ::fchmodat(parent, name, (status.st_mode & permission_bits) | S_IRWXU, 0) != 0) {
      return fail(os_error(static_cast<std::uint32_t>(code)));
    }
    handle.reset(::openat(parent, name, flags));
  }
  if (!handle) {
    if (errno == ENOENT) {
      return OpenedDirectory{nullptr, true};
    }
    if (errno == ENOTDIR || errno == ELOOP) {
      return OpenedDirectory{};  // a file or a link (ELOOP from O_NOFOLLOW)
    }
    return fail(last_os_error());
  }
  struct stat status {};
  if (::fstat(handle.get(), &status) != 0) {
    return fail(last_os_error());
  }
  if ((status.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmod(handle.get(), (status.st_mode & permission_bits) | S_IRWXU) != 0) {
    return fail(last_os_error());
  }
  DirectoryStream stream(::fdopendir(handle.get()));
  if (!stream) {
    return fail(last_os_error());
  }
  (void)handle.release();  // the stream owns the descriptor now
  return OpenedDirectory{std::move(stream), false};
}

// Removes one name; one that is already gone counts as removed.
Status remove_name(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) != 0 && errno != ENOENT) {
    return fail(last_os_error());
  }
  return {};
}

enum class EntryKind { directory, other, vanished };

Result<EntryKind> kind_of(int parent, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) {
    return entry.d_type == DT_DIR ? EntryKind::directory : EntryKind::other;
  }
  // Some file systems leave d_type unknown.
  struct stat status {};
  if (::fstatat(parent, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return EntryKind::vanished;
    }
    return fail(last_os_error());
  }
  return S_ISDIR(status.st_mode) ? EntryKind::directory : EntryKind::other;
}

}  // namespace

MonotonicTime read_monotonic_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::optional<std::uint64_t> read_system_random() {
  std::uint64_t value = 0;
  for (;;) {
    const ssize_t count = ::getrandom(&value, sizeof value, 0);
    if (count == static_cast<ssize_t>(sizeof value)) {
      return value;
    }
    if (count < 0 && errno != EINTR) {
      break;
    }
  }
  // Kernels before getrandom(2), or a sandbox that forbids it.
  FileHandle urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (urandom && ::read(urandom.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  return std::nullopt;
}

Result<std::string> system_temporary_path() {
  const char* configured = std::getenv("TMPDIR");
  if (configured != nullptr && *configured != '\0') {
    return std::string(configured);
  }
  return std::string("/tmp");
}

Result<std::string> make_absolute(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) {
      return fail(last_os_error());
    }
    directory.resize(directory.size() * 2);
  }
  directory.resize(directory.find('\0'));
  return join_path(directory, path);
}

// Only the Windows launcher sweeps leftovers: no marker here.
Result<std::optional<DirectoryMarker>> mark_directory(const std::string&) {
  return std::optional<DirectoryMarker>(DirectoryMarker());
}

void DirectoryMarker::remove() && {}

Result<bool> TemporaryDirectory::is_private() const {
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    return fail(last_os_error());
  }
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

Result<CreateOutcome> create_one_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) {
      return CreateOutcome::name_taken;
    }
    return fail(last_os_error());
  }
  return CreateOutcome::created;
}

Status remove_directory_tree(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return fail(last_os_error());
  }
  if (S_ISLNK(status.st_mode)) {
    return remove_name(AT_FDCWD, path.c_str(), 0);  // the link, never its target
  }
  PELORUN_TRY_ASSIGN(OpenedDirectory root, open_directory(AT_FDCWD, path.c_str()));
  if (root.vanished) {
    return {};
  }
  if (!root.stream) {
    return fail(os_error(ENOTDIR));
  }

  // The open directories from the root down; a loop rather than recursion,
  // so a deep tree costs heap, not stack.
  struct Level {
    DirectoryStream stream;
    std::string name;  // in the level above (the whole path for the root)
  };
  std::vector<Level> levels;
  levels.push_back({std::move(root.stream), path});
  while (!levels.empty()) {
    DIR* const directory = levels.back().stream.get();
    const int descriptor = ::dirfd(directory);
    errno = 0;
    const dirent* const entry = ::readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(last_os_error());
      }
      const std::string name = std::move(levels.back().name);
      levels.pop_back();
      const int parent = levels.empty() ? AT_FDCWD : ::dirfd(levels.back().stream.get());
      PELORUN_TRY(remove_name(parent, name.c_str(), AT_REMOVEDIR));
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    PELORUN_TRY_ASSIGN(const EntryKind kind, kind_of(descriptor, *entry));
    if (kind == EntryKind::vanished) {
      continue;
    }
    if (kind == EntryKind::other) {
      PELORUN_TRY(remove_name(descriptor, entry->d_name, 0));
      continue;
    }
    std::string child_name(name);
    PELORUN_TRY_ASSIGN(OpenedDirectory child, open_directory(descriptor, child_name.c_str()));
    if (child.vanished) {
      continue;
    }
    if (!child.stream) {
      PELORUN_TRY(remove_name(descriptor, child_name.c_str(), 0));  // replaced by a file or link meanwhile
      continue;
    }
    levels.push_back({std::move(child.stream), std::move(child_name)});
  }
  return {};
}

}  // namespace pelorun
