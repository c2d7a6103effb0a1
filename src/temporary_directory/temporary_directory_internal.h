#pragma once

// The pieces behind TemporaryDirectory: the system calls (one file per
// platform) and the attempt loop, which the tests drive with their own
// generator state and hooks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "temporary_directory/directory_marker.h"

namespace pelorun {

struct MonotonicTime {
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
};

// The system's monotonic clock.
[[nodiscard]] MonotonicTime read_monotonic_clock();

// 64 bits from the system's random source, or nothing when it has none.
[[nodiscard]] std::optional<std::uint64_t> read_system_random();

// The system's temporary path, as the system reports it.
[[nodiscard]] Result<std::string> system_temporary_path();

// `path` if it is absolute, otherwise joined onto the current directory.
[[nodiscard]] Result<std::string> make_absolute(const std::string& path);

enum class CreateOutcome {
  created,
  name_taken,  // something of any kind already has that name; it is left alone
};

// Creates one directory (not its parents): on Windows private to the
// process's user (private_security.h), elsewhere with mode 0700.
[[nodiscard]] Result<CreateOutcome> create_one_directory(const std::string& path);

// The system calls the attempt loop uses; tests replace them.
struct CreationHooks {
  std::function<std::optional<std::uint64_t>()> read_system_random = pelorun::read_system_random;
  std::function<Result<CreateOutcome>(const std::string&)> create_directory = create_one_directory;
  std::function<Result<std::optional<DirectoryMarker>>(const std::string&)> mark_directory = pelorun::mark_directory;
};

inline constexpr std::uint32_t max_creation_attempts = 65536;
// After this many taken names the generator is reseeded from the system.
inline constexpr std::uint32_t attempts_before_reseed = 3;

struct ClaimedDirectory {
  std::string path;
  DirectoryMarker marker;
};

// Creates a directory with a fresh name under the absolute path `base`, and
// its marker, drawing names from a generator that starts at `state`. A name
// counts as taken when either the directory's or the marker's name is: a
// marker without its directory is an orphan or was planted by someone who
// predicts names, and both are answered alike (reseeding, then giving up).
[[nodiscard]] Result<ClaimedDirectory> create_unique_directory(const std::string& base, std::uint64_t state,
                                                               const CreationHooks& hooks = {});

}  // namespace pelorun
