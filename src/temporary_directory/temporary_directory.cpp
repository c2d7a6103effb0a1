/*
 * Claims a new directory by drawing names until both the directory and its marker can be created,
 * then hands the pair to a handle that removes them. The path alone tells whether a handle owns
 * anything: moving from it or removing empties the path, and remove() on an empty path does
 * nothing.
 */
#include "temporary_directory/temporary_directory.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/path.h"
#include "base/path_error.h"
#include "temporary_directory/name_generator.h"
#include "temporary_directory/temporary_directory_internal.h"

namespace pelorun {

Result<ClaimedDirectory> create_unique_directory(const std::string& base, std::uint64_t state,
                                                 const CreationHooks& hooks) {
  NameGenerator generator(state);
  for (std::uint32_t attempt = 0; attempt < max_creation_attempts; ++attempt) {
    // Attempts 0, 1 and 2 draw from the caller's state; the fourth reseeds, once. Without system
    // randomness the old generator carries on.
    if (attempt == attempts_before_reseed) {
      // Names keep colliding: someone may be predicting this generator.
      if (const auto fresh = hooks.read_system_random()) {
        generator = NameGenerator(*fresh);
      }
    }
    std::string path = join_path(base, generator.draw_name());
    auto outcome = hooks.create_directory(path);
    if (!outcome) {
      return fail(path_error(path, std::move(outcome).error()));
    }
    if (*outcome == CreateOutcome::name_taken) {
      continue;
    }
    Result<std::optional<DirectoryMarker>> marker = hooks.mark_directory(path);
    // A marker ends the search, an empty optional means its name is taken and leads to the next
    // attempt, and an error is returned. The last two first remove the directory just made.
    if (marker && *marker) {
      return ClaimedDirectory{std::move(path), std::move(**marker)};
    }
    (void)remove_directory_tree(path);  // still empty
    if (!marker) {
      return fail(path_error(marker_path_of(path), std::move(marker).error()));
    }
  }
  return fail(path_error(base, Error(ErrorKind::already_exists, "too many temporary files exist")));
}

Result<TemporaryDirectory> TemporaryDirectory::create() {
  PELORUN_TRY_ASSIGN(const std::string base, system_temporary_path());
  return create_in(base);
}

Result<TemporaryDirectory> TemporaryDirectory::create_in(const std::string& base) {
  // An absolute path keeps later removal on the same directory if the current directory changes.
  PELORUN_TRY_ASSIGN(const std::string absolute, make_absolute(base));
  PELORUN_TRY_ASSIGN(ClaimedDirectory claimed, create_unique_directory(absolute, next_creation_state()));
  return TemporaryDirectory(std::move(claimed.path), std::move(claimed.marker));
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), marker_(std::move(other.marker_)) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  // Without this test, self-assignment would delete the directory the handle should keep.
  if (this != &other) {
    (void)remove();
    path_ = std::exchange(other.path_, std::string());
    marker_ = std::move(other.marker_);
  }
  return *this;
}

TemporaryDirectory::~TemporaryDirectory() {
  // Nobody is left to tell: a failure here is dropped.
  (void)remove();
}

Status TemporaryDirectory::remove() {
  // path_ is emptied before anything can fail, so the destructor does not repeat a failed removal.
  const std::string path = std::exchange(path_, std::string());
  DirectoryMarker marker = std::move(marker_);
  if (path.empty()) {
    return {};  // moved from: it owns nothing
  }
  PELORUN_TRY(remove_directory_tree(path));
  std::move(marker).remove();
  return {};
}

Status TemporaryDirectory::close() && {
  // remove() empties path_, and the error still needs it.
  const std::string path = path_;
  if (auto removed = remove(); !removed) {
    return fail(path_error(path, std::move(removed).error()));
  }
  return {};
}

}  // namespace pelorun
