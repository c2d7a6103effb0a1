// Unpacking any bytes as a tar archive into a scratch directory, then
// checking that nothing happened outside it. The arena holds the
// destination d and a sentinel folder s (a file, a folder, a link); after
// the run the arena must hold only d and s, s must be as it was, and the
// process's scratch root must hold only the arena. While unpacking, the
// working directory is the arena, so that a link to "/proc/self/cwd/s" or a
// relative path that escaped would land where the check looks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "extract/extract_payload.h"
#include "fuzz_support.h"

namespace pelorun::fuzzing {
namespace {

void make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    report_failure("cannot make a scratch folder", path + ": " + std::strerror(errno));
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n    " + line;
  }
  return text;
}

void check_unpack(std::span<const std::byte> input) {
  const std::string& root = process_scratch_root();
  const std::string arena = root + "/arena";
  const std::string destination = arena + "/d";
  const std::string sentinel = arena + "/s";
  remove_tree(arena);
  make_directory(arena);
  make_directory(destination);
  make_directory(sentinel);
  make_directory(sentinel + "/dir");
  static constexpr std::string_view sentinel_text = "sentinel: nothing may change me\n";
  write_file(sentinel + "/file", std::as_bytes(std::span(sentinel_text)));
  if (::symlink("file", (sentinel + "/link").c_str()) != 0) {
    report_failure("cannot make the sentinel link", std::strerror(errno));
  }
  const std::vector<std::string> root_before = directory_names(root);
  const std::vector<std::string> sentinel_before = describe_tree(sentinel);

  const int previous_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_directory < 0 || ::chdir(arena.c_str()) != 0) {
    report_failure("cannot enter the arena", std::strerror(errno));
  }
  MemoryByteSource source(input);
  const Result<ExtractionOutcome> outcome = unpack_tar_stream(source, destination, {});
  if (::fchdir(previous_directory) != 0) {
    report_failure("cannot leave the arena", std::strerror(errno));
  }
  ::close(previous_directory);

  if (outcome) {
    check(*outcome == ExtractionOutcome::completed, "cancelled without being asked to");
  } else {
    check(!outcome.error().text().empty(), "a failure without a text");
  }

  const std::vector<std::string> arena_names = directory_names(arena);
  struct stat status {};
  check(arena_names == std::vector<std::string>{"d", "s"} && ::lstat(destination.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode),
        "something was made beside the destination", join_lines(arena_names));
  const std::vector<std::string> sentinel_after = describe_tree(sentinel);
  check(sentinel_after == sentinel_before, "the sentinel folder changed",
        "before:" + join_lines(sentinel_before) + "\n  after:" + join_lines(sentinel_after));
  check(directory_names(root) == root_before, "something changed beside the arena", join_lines(directory_names(root)));
  remove_tree(arena);
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_unpack(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
