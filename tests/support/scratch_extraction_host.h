#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "extract/extraction_worker.h"
#include "temporary_directory/temporary_directory.h"

namespace pelorun::testing {

// An extraction host that makes its directories in a scratch folder and
// remembers the last one; with `directory_failure` set, it fails instead.
// Tests add the notices they want to see.
class ScratchExtractionHost : public ExtractionHost {
 public:
  explicit ScratchExtractionHost(std::string base) : base_(std::move(base)) {}

  Result<TemporaryDirectory> create_directory() override {
    if (directory_failure) {
      return fail(*directory_failure);
    }
    Result<TemporaryDirectory> directory = TemporaryDirectory::create_in(base_);
    if (directory) {
      created_path = directory->path();
    }
    return directory;
  }

  std::optional<Error> directory_failure;
  std::string created_path;

 private:
  std::string base_;
};

}  // namespace pelorun::testing
