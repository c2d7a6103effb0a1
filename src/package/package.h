#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "package/metadata.h"

namespace pelorun {

// The last nine bytes of a launcher file: a little-endian 64-bit length and
// the layout flag.
struct PackageTrailer {
  static constexpr std::uint64_t size = 9;
  std::uint64_t length = 0;
  std::uint8_t flag = 0;
};

enum class PackageLayout : std::uint8_t {
  embedded = 0,   // metadata and payload inside the executable
  side_file = 1,  // metadata inside, payload in the ".data" file beside it
};

// The largest embedded payload a package may declare (exactly this many is allowed).
inline constexpr std::uint64_t max_embedded_payload = 10'000'000'000;

// The compressed payload, read front to back once. Owns what it reads from
// and may be moved to another thread.
class PayloadStream final : public ByteSource {
 public:
  // All of `source` from its current position to its end.
  [[nodiscard]] static PayloadStream whole(std::unique_ptr<ByteSource> source);
  // Exactly `length` bytes from the current position of `source`; an earlier
  // end is an unexpected-end error.
  [[nodiscard]] static PayloadStream bounded(std::unique_ptr<ByteSource> source, std::uint64_t length);
  [[nodiscard]] static PayloadStream from_memory(std::vector<std::byte> bytes);

  PayloadStream(PayloadStream&&) noexcept = default;
  PayloadStream& operator=(PayloadStream&&) noexcept = default;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  PayloadStream(std::unique_ptr<ByteSource> source, std::optional<std::uint64_t> remaining)
      : source_(std::move(source)), remaining_(remaining) {}

  std::unique_ptr<ByteSource> source_;
  std::optional<std::uint64_t> remaining_;
};

// Where the parts of a package sit, for tools that describe it.
struct PackageLocation {
  PackageLayout layout = PackageLayout::embedded;
  std::uint64_t file_size = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t payload_offset = 0;  // in the executable, or 0 in the data file
  std::optional<std::uint64_t> payload_length;  // embedded only; a data file is not measured
  std::string data_file;                        // side file only
};

struct Package {
  Metadata metadata;
  PayloadStream payload;
  PackageLocation location;
};

// The data file of a side-file package: the executable's path with the
// extension of its file name replaced by "data" (setup.exe -> setup.data,
// setup -> setup.data, .hidden -> .hidden.data).
[[nodiscard]] std::string data_file_path(std::string_view executable_path);

// Finds the package at the end of the file at `executable_path`, checks it and
// reads its metadata. The error's text is the message a user sees after
// "Failed to read payload: ".
[[nodiscard]] Result<Package> read_package(std::string_view executable_path);

}  // namespace pelorun
