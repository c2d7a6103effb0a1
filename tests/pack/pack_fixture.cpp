/*
 * Gives the pack tests a scratch folder to pack from and into, and the means to read a package
 * back. The PackFixture constructor lays out the folders and a small launcher, add() fills the
 * input, and options() points a pack at them. Afterwards payload_archive() decompresses the
 * payload to tar bytes, and read_archive() turns those into entries. A read error is recorded as a
 * test failure, and the helper returns what it has so far.
 */
#include "pack/pack_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "zstd/decompressing_reader.h"
#include "tar/tar_reader.h"
#include "package/package.h"
#include "support/tar_builder.h"

namespace pelorun::testing {

std::vector<ArchivedEntry> read_archive(const std::string& tar) {
  MemorySource source(tar);
  TarReader reader(source);
  std::vector<ArchivedEntry> entries;
  for (;;) {
    auto next = reader.next();
    EXPECT_TRUE(next.has_value()) << next.error().text();
    // There are two layers: no outer value is a read error, an outer value holding nothing is the
    // end of the archive. Either way the entries read so far are returned.
    if (!next || !next->has_value()) {
      return entries;
    }
    const TarEntry& entry = **next;
    ArchivedEntry archived;
    archived.path = entry.path_bytes();
    archived.type = entry.type_flag();
    archived.size = entry.size;
    // A mode, time or link name the reader cannot give becomes 0 or an empty string here instead
    // of ending the walk.
    archived.mode = entry.mode().value_or(0);
    archived.mtime = entry.mtime().value_or(0);
    archived.link = entry.link_name_bytes().value_or("");
    std::string buffer(4096, '\0');
    for (;;) {
      auto count = reader.read_data(std::as_writable_bytes(std::span(buffer)));
      EXPECT_TRUE(count.has_value());
      if (!count || *count == 0) {
        break;
      }
      archived.data.append(buffer.data(), *count);
    }
    entries.push_back(std::move(archived));
  }
}

std::string payload_archive(const std::string& path) {
  auto package = read_package(path);
  EXPECT_TRUE(package.has_value()) << package.error().text();
  if (!package) {
    return {};
  }
  auto reader = DecompressingReader::create(std::make_unique<PayloadStream>(std::move(package->payload)));
  EXPECT_TRUE(reader.has_value());
  if (!reader) {
    return {};
  }
  std::string tar;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    auto count = reader->read(std::as_writable_bytes(std::span(buffer)));
    EXPECT_TRUE(count.has_value()) << count.error().text();
    if (!count || *count == 0) {
      return tar;
    }
    tar.append(buffer.data(), *count);
  }
}

#ifndef _WIN32
std::string run_shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, count);
  }
  // pclose() gives the command's wait status, so 0 means it ran and exited with success.
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
  return output;
}
#endif

PackFixture::PackFixture() {
  std::filesystem::create_directories(scratch_.path() / "in");
  std::filesystem::create_directories(scratch_.path() / "out");
  scratch_.write("launcher.bin", launcher_bytes);
}

void PackFixture::add(std::string_view path, std::string_view content) const {
  const std::filesystem::path target = to_path(input() + "/" + std::string(path));
  if (path.ends_with('/')) {
    std::filesystem::create_directories(target);
    return;
  }
  std::filesystem::create_directories(target.parent_path());
  scratch_.write("in/" + std::string(path), content);
}

PackOptions PackFixture::options() const {
  PackOptions options;
  options.input_dir = input();
  options.exec = "app.exe";
  options.output = output();
  options.launcher = launcher();
  options.level = 3;
  options.threads = 2;
  return options;
}

std::vector<std::string> PackFixture::output_names() const {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(scratch_.path() / "out")) {
    // u8string() gives UTF-8 on each platform, but as char8_t, so the bytes are copied into a
    // plain string.
    const auto name = item.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  // A directory iterator promises no order, so the names are sorted to compare with fixed lists.
  std::ranges::sort(names);
  return names;
}

}  // namespace pelorun::testing
