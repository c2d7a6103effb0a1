#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/sha256.h"
#include "package/metadata.h"
#include "package/package_format.h"
#include "pe/pe_image.h"

namespace pelorun {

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
  // All of `source`, whose SHA-256 must be `expected`, which finish()
  // checks. `data_path` names the data file in its error.
  [[nodiscard]] static PayloadStream checked(std::unique_ptr<ByteSource> source, Sha256 hasher,
                                             const Sha256Digest& expected, std::string data_path);

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

  // Payload offsets: position() counts the bytes read so far, and read_at()
  // reads at an offset from the payload's start, within its length, for a
  // stream over a file or memory. read_at() bypasses the digest of a checked
  // stream: what it gives is only vouched for where the file cannot change
  // meanwhile (see WritersWhileOpen).
  [[nodiscard]] std::optional<std::uint64_t> position() const override;
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;

  // A checked stream reads what is left of it, so that its digest covers all
  // of its source, and fails when the digest does not match (its reads never
  // do). Other streams have nothing to check and are not read.
  [[nodiscard]] Status finish();

 private:
  struct DigestCheck;

  PayloadStream(std::unique_ptr<ByteSource> source, std::optional<std::uint64_t> remaining,
                std::unique_ptr<DigestCheck> check);

  [[nodiscard]] Result<std::size_t> read_in_order(std::span<std::byte> buffer);
  [[nodiscard]] Result<std::size_t> read_checked(std::span<std::byte> buffer);

  std::unique_ptr<ByteSource> source_;
  std::optional<std::uint64_t> remaining_;
  std::unique_ptr<DigestCheck> check_;
  std::optional<std::uint64_t> start_;   // the source's position where the payload starts
  // A bounded stream's, fixed: read_at() on other threads reads it, never
  // what read() changes.
  std::optional<std::uint64_t> length_;
  std::uint64_t consumed_ = 0;

 public:
  PayloadStream(PayloadStream&&) noexcept;
  PayloadStream& operator=(PayloadStream&&) noexcept;
  ~PayloadStream() override;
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
  // A signed executable: where its certificate table begins, the end of
  // everything the package reader looks at.
  std::optional<std::uint64_t> certificate_table_offset = std::nullopt;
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

// How far a package in a file may reach. A signing tool appends its
// certificate table after everything else and records it in the PE header;
// the package then ends where that table begins, and nothing inside or after
// the table is read. A security directory that names anything else fails
// (find_certificate_table); any other file is read to its end.
struct PackageBounds {
  std::uint64_t file_size = 0;
  std::uint64_t end = 0;  // the package's last byte is the one before this
  std::optional<CertificateTable> certificate_table = std::nullopt;
  std::optional<std::uint64_t> image_end = std::nullopt;  // a PE image: where its last section's raw data ends

  // A PE image with nothing after its sections but, perhaps, its signature:
  // a launcher that carries no package.
  [[nodiscard]] bool holds_only_the_image() const { return image_end && *image_end == end; }
};

// Reads the PE headers of `file` (of `file_size` bytes), if it has any.
[[nodiscard]] Result<PackageBounds> find_package_bounds(File& file, std::uint64_t file_size);
[[nodiscard]] Result<PackageBounds> read_package_bounds(std::string_view path);

// Finds the package at the end of the file at `executable_path`, checks it and
// reads its metadata. The error's text is the message a user sees after
// "Failed to read payload: ".
[[nodiscard]] Result<Package> read_package(std::string_view executable_path);
// Same, from `file`, already open at `executable_path` (whose name still
// finds a side file's data file).
[[nodiscard]] Result<Package> read_package(std::string_view executable_path, File file);

}  // namespace pelorun
