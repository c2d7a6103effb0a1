#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/pack.h"
#include "support/scratch_directory.h"

namespace pelorun::testing {

// One archive entry as the project's tar reader sees it.
struct ArchivedEntry {
  std::string path;
  char type = '0';
  std::uint64_t size = 0;  // the declared size the unpacker counts
  std::uint32_t mode = 0;
  std::uint64_t mtime = 0;
  std::string link;
  std::string data;
};

// Reads every entry of a tar archive with the project's reader.
[[nodiscard]] std::vector<ArchivedEntry> read_archive(const std::string& tar);

// The decompressed payload of the package at `path`, read as the launcher
// reads it.
[[nodiscard]] std::string payload_archive(const std::string& path);

#ifndef _WIN32
// Runs `command` with the shell; its standard output and error together.
[[nodiscard]] std::string run_shell(const std::string& command);
#endif

// The smallest file the packer takes for a Windows program: "MZ", and
// "PE\0\0" at the offset the DOS header keeps at 0x3C (64 here).
inline const std::string program_bytes = std::string("MZ") + std::string(58, '\0') + std::string("\x40\0\0\0PE\0\0", 8);

// A folder "in" with a few files, a launcher file and an empty folder "out"
// for the package, in one scratch directory.
class PackFixture {
 public:
  PackFixture();

  // Writes files below "in"; a path ending in '/' makes a directory.
  void add(std::string_view path, std::string_view content = {}) const;

  // Options that pack "in" with --exec app.exe into out/app.exe.
  [[nodiscard]] PackOptions options() const;

  [[nodiscard]] const ScratchDirectory& scratch() const { return scratch_; }
  [[nodiscard]] std::string input() const { return scratch_.file("in"); }
  [[nodiscard]] std::string output() const { return scratch_.file("out/app.exe"); }
  [[nodiscard]] std::string launcher() const { return scratch_.file("launcher.bin"); }
  // The launcher's bytes.
  static inline const std::string launcher_bytes = program_bytes + "not-really-a-launcher\n";

  // Names in "out" (temporary leftovers included).
  [[nodiscard]] std::vector<std::string> output_names() const;

 private:
  ScratchDirectory scratch_;
};

}  // namespace pelorun::testing
