/*
 * Gives a test its own directory below the system's temporary folder and deletes it when the
 * object is destroyed. File names go in and come out as UTF-8, converted through char8_t so that
 * they do not depend on the platform's narrow encoding.
 */
#include "support/scratch_directory.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

namespace pelorun::testing {

namespace {

// Shared by all objects in the process; being atomic, it gives constructors on different threads
// different numbers.
std::atomic<unsigned> counter{0};

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    path_ = std::filesystem::temp_directory_path() /
            ("pelorun-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    // Creation itself tests whether the name is free: an existing directory gives false and the
    // next number is tried, while other errors throw and so end the loop.
    if (std::filesystem::create_directory(path_)) {
      return;
    }
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // Tests may leave read-only entries behind; make them writable first. An
  // entry the iterator cannot step over ends the walk rather than looping.
  std::error_code walk_error;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, walk_error);
       !walk_error && it != std::filesystem::recursive_directory_iterator(); it.increment(walk_error)) {
    // Changing permissions follows symbolic links, so a link would alter its target, which may lie
    // outside this directory.
    if (!it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The walk visits only what is inside, so the directory itself needs its own call before its
  // entries can be removed.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::file(std::string_view name) const {
  const auto utf8 = (path_ / std::filesystem::path(std::u8string(name.begin(), name.end()))).u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string ScratchDirectory::write(std::string_view name, std::string_view bytes) const {
  const std::string path = file(name);
  // Binary mode keeps newlines as given on Windows. The stream closes on return, before the caller
  // gets to use the path.
  std::ofstream out(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace pelorun::testing
