/*
 * Answers the walk's questions about folders, files and links with POSIX calls. Listing a folder
 * gives bare names, so what each entry is comes from a separate lstat, which fills in the entry's
 * own facts too. The walk uses those facts for whatever is not a link, and needs stat just for the
 * root and the links it follows. Failures carry the system's error without the path, which the
 * walk adds.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "pack/source_tree_system.h"

namespace pelorun::source_system {

namespace {

struct DirectoryCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};

// Sockets, devices and links themselves keep the default type `other`, which the walk refuses
// unless it handles the entry as a link.
FileFacts facts_of(const struct stat& status) {
  FileFacts facts;
  if (S_ISDIR(status.st_mode)) {
    facts.type = FileFacts::Type::directory;
  } else if (S_ISREG(status.st_mode)) {
    facts.type = FileFacts::Type::regular_file;
  }
  facts.writable = (status.st_mode & S_IWUSR) != 0;
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.mtime = static_cast<std::int64_t>(status.st_mtime);
  facts.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return facts;
}

}  // namespace

Result<std::string> system_root(std::string_view root) { return std::string(root); }

Result<FileFacts> read_followed(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return fail(last_os_error());
  }
  return facts_of(status);
}

Result<std::vector<ListedEntry>> list_directory(const std::string& directory) {
  const std::unique_ptr<DIR, DirectoryCloser> stream(::opendir(directory.c_str()));
  if (!stream) {
    return fail(last_os_error());
  }
  std::vector<ListedEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) {
        return fail(last_os_error());
      }
      return entries;
    }
    const std::string name = item->d_name;
    if (name != "." && name != "..") {
      entries.push_back({.name = name, .look = std::nullopt});
    }
  }
}

Result<EntryLook> look_at(const std::string& path, const ListedEntry&) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return fail(last_os_error());
  }
  const bool link = S_ISLNK(status.st_mode);
  return EntryLook{.link = link, .symbolic_link = link, .own = facts_of(status)};
}

Result<LinkFacts> read_symbolic_link(const std::string& path, const EntryLook& look) {
  const std::uint64_t stored_size = look.own ? look.own->size : 0;
  std::string target(stored_size > 0 ? static_cast<std::size_t>(stored_size) : 256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return fail(last_os_error());
    }
    // readlink cuts a long target without an error, so only a result shorter than the buffer is
    // known to be whole. With a stored size of 10, a 10-byte target fills the first buffer; the
    // second call has room for 20, returns 10 and ends the loop.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);  // the link changed meanwhile, or /proc-like size 0
  }
  return LinkFacts{.target = std::move(target), .mtime = look.own ? look.own->mtime : 0};
}

}  // namespace pelorun::source_system
