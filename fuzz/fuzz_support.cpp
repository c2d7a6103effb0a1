/*
 * Gives the fuzz targets their failure exit, an in-memory source with short reads, and scratch
 * directories they can fill, describe and remove. Describing and removing a tree both recurse over
 * the same sorted name listing and look at entries with lstat, so neither walks through a symbolic
 * link. The scratch root lives in a function-local static whose destructor removes the tree. A
 * failed check aborts, which skips that destructor and leaves the directory in place.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pelorun::fuzzing {

void report_failure(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

// Each call moves to the next size in the cycle, even at the end of the data. With sizes {4, 1}
// and 6 bytes, large buffers receive 4, 1, 1 and then 0.
Result<std::size_t> MemoryByteSource::read(std::span<std::byte> buffer) {
  std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
  if (!read_sizes_.empty()) {
    // A listed size of 0 counts as 1, since a read of 0 bytes would look like the end of the data.
    count = std::min(count, std::max<std::size_t>(read_sizes_[next_size_], 1));
    next_size_ = (next_size_ + 1) % read_sizes_.size();
  }
  if (count > 0) {
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
  }
  position_ += count;
  return count;
}

namespace {

class ScratchRoot {
 public:
  ScratchRoot() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    std::string pattern = base + "/pelorun-fuzz-XXXXXX";
    // mkdtemp replaces the X characters inside `pattern` itself, so afterwards it holds the real
    // path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      report_failure("cannot create a scratch directory", std::strerror(errno));
    }
    path_ = pattern;
  }
  ~ScratchRoot() { remove_tree(path_); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Passing the previous result as `hash` continues it, so a file hashed in pieces gives the same
// value as in one go.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = 1469598103934665603ull) {
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and change
    // the upper bits too.
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash;
}

std::string hash_file(const std::string& path) {
  // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the open from waiting
  // on a FIFO.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return "unreadable";
  }
  std::uint64_t hash = 1469598103934665603ull;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    hash = fnv1a(std::string_view(buffer, static_cast<std::size_t>(count)), hash);
  }
  ::close(descriptor);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

// Reads the whole listing and closes the directory before returning, so callers can recurse or
// delete entries without disturbing a running scan. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  struct Closer {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  const std::unique_ptr<DIR, Closer> directory(::opendir(path.c_str()));
  if (!directory) {
    return names;
  }
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  // readdir's order is unspecified; sorting makes two descriptions of the same tree comparable.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

void describe_into(const std::string& path, const std::string& relative, std::vector<std::string>& lines) {
  for (const std::string& name : directory_names(path)) {
    const std::string child = path + "/" + name;
    const std::string child_relative = relative.empty() ? name : relative + "/" + name;
    struct stat status {};
    if (::lstat(child.c_str(), &status) != 0) {
      lines.push_back(child_relative + " vanished");
      continue;
    }
    char mode[16];
    // The mask drops the file type bits: 0100644 is printed as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    std::string line = child_relative + " mode=" + mode;
    if (S_ISDIR(status.st_mode)) {
      lines.push_back(line + " dir");
      describe_into(child, child_relative, lines);
    } else if (S_ISLNK(status.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t length = ::readlink(child.c_str(), target.data(), target.size());
      // readlink writes no terminator, so its return value sets the length; a failure leaves an
      // empty target.
      target.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
      lines.push_back(line + " link -> " + target);
    } else if (S_ISREG(status.st_mode)) {
      lines.push_back(line + " file size=" + std::to_string(status.st_size) +
                      " mtime=" + std::to_string(status.st_mtime) + " hash=" + hash_file(child));
    } else {
      lines.push_back(line + " other");
    }
  }
}

}  // namespace

const std::string& process_scratch_root() {
  static const ScratchRoot root;
  return root.path();
}

void write_file(const std::string& path, std::span<const std::byte> bytes) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    report_failure("cannot write a scratch file", path + ": " + std::strerror(errno));
  }
  // write may take only part of the bytes, so the loop goes on with the remainder and retries
  // after a signal.
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      report_failure("cannot write a scratch file", path + ": " + std::strerror(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  ::close(descriptor);
}

void remove_tree(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return;
  }
  // Permissions are opened before listing, because an unreadable directory would list as empty and
  // rmdir would then fail on its contents. A link to a directory is not S_ISDIR under lstat, so
  // only the link is unlinked.
  if (S_ISDIR(status.st_mode)) {
    ::chmod(path.c_str(), 0700);
    for (const std::string& name : directory_names(path)) {
      remove_tree(path + "/" + name);
    }
    ::rmdir(path.c_str());
    return;
  }
  ::unlink(path.c_str());
}

std::vector<std::string> describe_tree(const std::string& path) {
  std::vector<std::string> lines;
  describe_into(path, "", lines);
  return lines;
}

}  // namespace pelorun::fuzzing
