#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_handle.h"

namespace pelorun {

#ifdef _WIN32
// HANDLE without <windows.h>: files use INVALID_HANDLE_VALUE as "none".
struct FileHandleTraits {
  using Raw = void*;
  static Raw invalid() noexcept { return reinterpret_cast<Raw>(static_cast<std::intptr_t>(-1)); }
  static void close(Raw handle) noexcept;
};
// Processes, threads and other kernel objects use NULL as "none".
struct KernelHandleTraits {
  using Raw = void*;
  static Raw invalid() noexcept { return nullptr; }
  static void close(Raw handle) noexcept;
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;
#else
struct FileHandleTraits {
  using Raw = int;
  static Raw invalid() noexcept { return -1; }
  static void close(Raw descriptor) noexcept;
};
#endif
using FileHandle = UniqueHandle<FileHandleTraits>;

// Closes `handle` and says whether the system did: closing reports late
// write errors (network file systems, full disks) that writing did not.
[[nodiscard]] Status close_file(FileHandle handle);

// Anything that yields bytes front to back: a read returns 1..n bytes, or 0
// at the end of the data, or an error.
//
// Some sources (files, memory) can also read at any offset: from any thread,
// beside read() and without moving the position it goes on from. They say
// so by giving that position.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;

  // Where read() goes on from, for a source that reads at offsets; nothing
  // for one that only reads front to back.
  [[nodiscard]] virtual std::optional<std::uint64_t> position() const { return std::nullopt; }
  // Up to buffer.size() bytes at `offset`, 0 at the end; only for a source
  // that gives a position().
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
};

// Reads exactly buffer.size() bytes; an early end is "failed to fill whole buffer".
[[nodiscard]] Status read_exact(ByteSource& source, std::span<std::byte> buffer);

[[nodiscard]] Error unexpected_end_error();

// Reads everything left in `source`; for files small enough to hold whole.
[[nodiscard]] Result<std::vector<std::byte>> read_to_end(ByteSource& source);

// Who else may write to a file while it is open for reading.
enum class WritersWhileOpen {
  allowed,
  // Windows refuses to open it for writing meanwhile (and refuses this open
  // while a writer has it open), so that what was read once and checked
  // reads the same again. POSIX has no such lock and allows them.
  refused,
};

// A file opened for reading, shared so that other processes may read and
// delete it meanwhile, and by default write it (a running executable is
// opened this way). Reads are made at the file's own offsets, so read() and
// read_at() on other threads do not disturb one another.
class File final : public ByteSource {
 public:
  [[nodiscard]] static Result<File> open_for_reading(std::string_view path,
                                                     WritersWhileOpen writers = WritersWhileOpen::allowed);

  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Status seek(std::uint64_t offset);
  // Reads up to buffer.size() bytes. On POSIX a read cut short by a signal
  // (EINTR) is made again; Windows does not interrupt reads that way.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

  [[nodiscard]] std::optional<std::uint64_t> position() const override { return position_; }
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override;

#ifdef _WIN32
  // Opens its file with sharing of its own and checks the handle (executable_path.h).
  friend Result<File> open_running_executable(const std::string& path);
#endif

 private:
  explicit File(FileHandle handle) : handle_(std::move(handle)) {}
  FileHandle handle_;
  std::uint64_t position_ = 0;
};

// Whether something (of any kind, a link not followed) exists at `path`,
// judged the way the system reads a file's attributes.
[[nodiscard]] bool attributes_readable(std::string_view path);

}  // namespace pelorun
