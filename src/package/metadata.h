#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "package/json_error.h"

namespace pelorun {

// The package's metadata record: what to start once the archive is unpacked,
// with which arguments, the progress window's title and the unpacked size.
struct Metadata {
  std::string exec;
  std::vector<std::string> args;
  std::optional<std::string> title;  // absent or JSON null: no title
  std::uint64_t uncompressed_size = 0;
  // The launcher passes its own command-line arguments on after `args`.
  // Object form only (key `forward_args`, a JSON boolean); absent is false.
  bool forward_args = false;
  // Side-file layout: the SHA-256 of the whole data file, which the package's
  // signature does not cover. Key "data_sha256", 64 hex digits; optional.
  std::optional<Sha256Digest> data_sha256 = std::nullopt;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The longest metadata text a package may declare: far beyond any real
// record (a command line cannot pass even a tenth of it), small enough to read
// into memory whole.
inline constexpr std::uint64_t max_metadata_length = 1024 * 1024;

// Why a metadata text was refused, and where: the JSON reader's fault, or
// the record's, with the same position rules.
using MetadataError = JsonError;

// Reads the metadata JSON text, which may be any bytes. The record is either a
// JSON object with the keys exec, args, title (optional), uncompressed_size,
// forward_args (optional) and data_sha256 (optional), or a JSON array of the
// first four values in that order. Other keys are skipped.
// Failures carry the reader's exact message and position.
[[nodiscard]] std::expected<Metadata, MetadataError> parse_metadata(std::string_view bytes);

// Writes `metadata` as compact JSON (keys exec, args, title only when present,
// uncompressed_size, forward_args only when true, data_sha256 only when present) that parse_metadata reads back to the same record. The
// texts must be UTF-8; they are written as they are, only '"', '\' and control
// characters escaped.
[[nodiscard]] std::string format_metadata(const Metadata& metadata);

// Appends `text` as a JSON string: quoted, with quotes, backslashes and
// control characters escaped; everything else, non-ASCII UTF-8 included, as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace pelorun
