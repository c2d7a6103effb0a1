#pragma once

#include <cstddef>
#include <cstdint>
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

// Anything that yields bytes front to back: a read returns 1..n bytes, or 0
// at the end of the data, or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
};

// Reads exactly buffer.size() bytes; an early end is "failed to fill whole buffer".
[[nodiscard]] Status read_exact(ByteSource& source, std::span<std::byte> buffer);

[[nodiscard]] Error unexpected_end_error();

// Reads everything left in `source`; for files small enough to hold whole.
[[nodiscard]] Result<std::vector<std::byte>> read_to_end(ByteSource& source);

// A file opened for reading, shared so that other processes may read, write
// and delete it meanwhile (a running executable is opened this way).
class File final : public ByteSource {
 public:
  [[nodiscard]] static Result<File> open_for_reading(std::string_view path);

  [[nodiscard]] Result<std::uint64_t> size() const;
  [[nodiscard]] Status seek(std::uint64_t offset);
  // Reads up to buffer.size() bytes. On POSIX a read cut short by a signal
  // (EINTR) is made again; Windows does not interrupt reads that way.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer) override;

 private:
  explicit File(FileHandle handle) : handle_(std::move(handle)) {}
  FileHandle handle_;
};

// Whether something (of any kind, a link not followed) exists at `path`,
// judged the way the system reads a file's attributes.
[[nodiscard]] bool attributes_readable(std::string_view path);

}  // namespace pelorun
