#include "temporary_directory/temporary_directory.h"

#include <utility>

#include "unpack/unpack_file_system.h"
#include "temporary_directory/name_generator.h"
#include "base/path_error.h"
#include "temporary_directory/temporary_directory_internal.h"

namespace pelorun {

Result<std::string> create_unique_directory(const std::string& base, std::uint64_t state,
                                            const CreationHooks& hooks) {
  NameGenerator generator(state);
  for (std::uint32_t attempt = 0; attempt < max_creation_attempts; ++attempt) {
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
    if (*outcome == CreateOutcome::created) {
      return path;
    }
  }
  return fail(path_error(base, Error(ErrorKind::already_exists, "too many temporary files exist")));
}

Result<TemporaryDirectory> TemporaryDirectory::create() {
  PELORUN_TRY_ASSIGN(const std::string base, system_temporary_path());
  return create_in(base);
}

Result<TemporaryDirectory> TemporaryDirectory::create_in(const std::string& base) {
  PELORUN_TRY_ASSIGN(const std::string absolute, make_absolute(base));
  PELORUN_TRY_ASSIGN(std::string path, create_unique_directory(absolute, next_creation_state()));
  return TemporaryDirectory(std::move(path));
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      (void)remove_directory_tree(path_);
    }
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TemporaryDirectory::~TemporaryDirectory() {
  if (!path_.empty()) {
    // Nobody is left to tell: a failure here is dropped.
    (void)remove_directory_tree(path_);
  }
}

Status TemporaryDirectory::close() && {
  const std::string path = std::exchange(path_, std::string());
  if (path.empty()) {
    return {};  // moved from: it owns nothing
  }
  if (auto removed = remove_directory_tree(path); !removed) {
    return fail(path_error(path, std::move(removed).error()));
  }
  return {};
}

}  // namespace pelorun
