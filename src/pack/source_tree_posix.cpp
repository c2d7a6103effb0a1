#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "pack/file_system.h"
#include "pack/source_tree.h"

namespace pelorun {

namespace {

using Identity = std::pair<std::uint64_t, std::uint64_t>;

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

Identity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::uint32_t mode_of(const struct stat& status) {
  const bool writable = (status.st_mode & S_IWUSR) != 0;
  const bool executable = S_ISDIR(status.st_mode) || (status.st_mode & S_IXUSR) != 0;
  if (executable) {
    return writable ? 0755 : 0555;
  }
  return writable ? 0644 : 0444;
}

Error path_failure(const std::string& path, const Error& cause) {
  return file_error("Cannot read", path, cause);
}

class Walker {
 public:
  Walker(const ScanOptions& options, std::vector<ScannedItem>& items) : options_(options), items_(items) {}

  Status walk_root(const std::string& root) {
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) {
      return fail(path_failure(root, last_os_error()));
    }
    return walk_directory(root, "", identity_of(status));
  }

 private:
  Status walk(const std::string& directory, const std::string& prefix) {
    std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(directory.c_str()));
    if (!stream) {
      return fail(path_failure(directory, last_os_error()));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(stream.get());
      if (item == nullptr) {
        if (errno != 0) {
          return fail(path_failure(directory, last_os_error()));
        }
        break;
      }
      const std::string name = item->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    stream.reset();
    for (const std::string& name : names) {
      PELORUN_TRY(add(directory + "/" + name, prefix.empty() ? name : prefix + "/" + name));
    }
    return {};
  }

  Status add(const std::string& system_path, const std::string& path) {
    struct stat status {};
    if (::lstat(system_path.c_str(), &status) != 0) {
      return fail(path_failure(system_path, last_os_error()));
    }
    if (S_ISLNK(status.st_mode)) {
      if (options_.keep_symlinks) {
        return add_symlink(system_path, path, status);
      }
      if (::stat(system_path.c_str(), &status) != 0) {
        const Error cause = last_os_error();
        return fail(cause.wrapped("Cannot pack " + system_path +
                                  ": the symbolic link leads nowhere (" + cause.text() +
                                  "); pass --keep-symlinks to store links as links"));
      }
    }
    ScannedItem item;
    item.entry.path = path;
    item.entry.mode = mode_of(status);
    item.entry.mtime = static_cast<std::int64_t>(status.st_mtime);
    if (S_ISDIR(status.st_mode)) {
      item.entry.kind = SourceKind::directory;
      items_.push_back(std::move(item));
      return walk_directory(system_path, path, identity_of(status));
    }
    if (S_ISREG(status.st_mode)) {
      item.entry.kind = SourceKind::regular_file;
      item.entry.size = static_cast<std::uint64_t>(status.st_size);
      item.entry.system_path = system_path;
      item.identity = identity_of(status);
      items_.push_back(std::move(item));
      return {};
    }
    return fail(ErrorKind::invalid_data, "Cannot pack " + system_path +
                                             ": only folders, regular files and links can be packed");
  }

  Status add_symlink(const std::string& system_path, const std::string& path, const struct stat& status) {
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 256), '\0');
    for (;;) {
      const ssize_t length = ::readlink(system_path.c_str(), target.data(), target.size());
      if (length < 0) {
        return fail(path_failure(system_path, last_os_error()));
      }
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      target.resize(target.size() * 2);  // the link changed meanwhile, or /proc-like size 0
    }
    ScannedItem item;
    item.entry.path = path;
    item.entry.kind = SourceKind::symbolic_link;
    item.entry.mode = 0777;
    item.entry.mtime = static_cast<std::int64_t>(status.st_mtime);
    item.entry.link_target = std::move(target);
    items_.push_back(std::move(item));
    return {};
  }

  // Followed links can lead back into a folder being walked; that would
  // never end.
  Status walk_directory(const std::string& system_path, const std::string& path, Identity identity) {
    for (const Identity& open : open_directories_) {
      if (open == identity) {
        return fail(ErrorKind::invalid_data,
                    "Cannot pack " + system_path +
                        ": a symbolic link leads back into a folder that contains it; pass "
                        "--keep-symlinks to store links as links");
      }
    }
    open_directories_.push_back(identity);
    Status result = walk(system_path, path);
    open_directories_.pop_back();
    return result;
  }

  const ScanOptions& options_;
  std::vector<ScannedItem>& items_;
  std::vector<Identity> open_directories_;
};

}  // namespace

Result<std::vector<ScannedItem>> scan_items(std::string_view root, const ScanOptions& options) {
  std::vector<ScannedItem> items;
  Walker walker(options, items);
  PELORUN_TRY(walker.walk_root(std::string(root)));
  return items;
}

}  // namespace pelorun
