/*
 * Checks how exclude patterns match entry paths, and that a scan of a source folder drops what
 * they match. One test runs a table of patterns, paths and folder flags through is_excluded; the
 * other builds a folder with PackFixture and compares the paths scan_source_tree returns.
 */
#include "pack/source_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "pack/pack_fixture.h"

namespace pelorun {
namespace {

using testing::PackFixture;

TEST(Exclude, MatchesAsTarDoesByDefault) {
  const struct {
    const char* name;
    std::vector<std::string> patterns;
    const char* path;
    // Only the two "logs/" rows differ by this flag alone: the same pattern and path match a
    // folder and miss a plain file.
    bool directory;
    bool excluded;
  } cases[] = {
      {"a name at the top", {"cache"}, "cache", true, true},
      {"a name at any depth", {"cache"}, "lib/python/cache", true, true},
      {"only whole components", {"cache"}, "lib/mycache", true, false},
      {"a glob at any depth", {"*.pyc"}, "lib/x/mod.pyc", false, true},
      {"a path below any folder", {"build/tmp"}, "src/build/tmp", true, true},
      {"a path is not a name", {"build/tmp"}, "tmp", true, false},
      {"from the top", {"lib/x"}, "lib/x", true, true},
      {"'*' crosses folders", {"lib/*.pyc"}, "lib/a/b.pyc", false, true},
      {"./ is the top", {"./cache"}, "cache", true, true},
      {"a trailing / matches a folder", {"logs/"}, "logs", true, true},
      {"a trailing / skips a file", {"logs/"}, "logs", false, false},
      {"any of several", {"*.tmp", "*.log"}, "a.log", false, true},
      {"none", {}, "a.log", false, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(is_excluded(test.patterns, test.path, test.directory), test.excluded) << test.name;
  }
}

TEST(Exclude, LeftOutEntriesAreNeverRead) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  fixture.add("cache/a.bin", "a");
  fixture.add("cache/deep/b.bin", "b");
  fixture.add("notes.log", "n");
  std::vector<std::string> patterns = {"cache", "*.log"};
#ifndef _WIN32
  // What cannot be packed can be left out: the scan never looks into it.
  ASSERT_EQ(::mkfifo((fixture.input() + "/queue").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink("nowhere", fixture.input() + "/dangling");
  // The same folder without patterns must fail first. That shows the success further down comes
  // from the patterns and not from a scan that tolerates a FIFO or a dangling link.
  const auto refused = scan_source_tree(fixture.input(), {});
  ASSERT_FALSE(refused);
  patterns.insert(patterns.end(), {"queue", "dangling"});
#endif
  const auto entries = scan_source_tree(fixture.input(), {.exclude = patterns});
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> paths;
  for (const SourceEntry& entry : *entries) {
    paths.push_back(entry.path);
  }
  // "cache" is the only pattern for that folder, so its absence here, together with both files
  // below it, shows that excluding a folder removes its whole subtree.
  EXPECT_EQ(paths, std::vector<std::string>{"app.exe"});
}

}  // namespace
}  // namespace pelorun
