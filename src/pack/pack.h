#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "package/package.h"

namespace pelorun {

// Chosen by measurement (README.md has the table): past 9 the ratio barely
// moves until 19, which packs 20 to 30 times slower and unpacks a third
// slower for about 15 % less.
inline constexpr int default_compression_level = 9;

struct PackOptions {
  std::string input_dir;
  std::string exec;  // relative to input_dir; stored in the metadata as given
  std::string output;
  std::string launcher;  // the file the package is appended to
  std::vector<std::string> args;
  std::optional<std::string> title;
  bool side_file = false;
  bool keep_symlinks = false;
  int level = default_compression_level;
  int threads = 1;
  // Modification times later than this are stored as this (reproducible
  // builds' SOURCE_DATE_EPOCH).
  std::optional<std::int64_t> source_date_epoch;
  // The most compressed bytes the embedded layout may hold; tests lower it.
  std::uint64_t embedded_payload_limit = max_embedded_payload;
};

struct PackSummary {
  PackageLayout layout = PackageLayout::embedded;
  std::uint64_t entries = 0;
  std::uint64_t uncompressed_size = 0;  // as recorded in the metadata
  std::uint64_t archive_size = 0;       // the tar, before compression
  std::uint64_t payload_size = 0;       // compressed
  std::uint64_t output_size = 0;
  std::string data_file;  // side-file layout
  // The size of the certificate table cut from a signed launcher; 0 when the
  // launcher was not signed.
  std::uint64_t removed_signature_size = 0;
};

// Writes the package: the launcher, then the metadata and the compressed tar
// of the input folder, in the embedded or side-file layout. Either every
// output file is complete and in place, or none was touched.
[[nodiscard]] Result<PackSummary> pack_package(const PackOptions& options);

}  // namespace pelorun
