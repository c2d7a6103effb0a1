/*
 * Checks, on real files in a scratch tree, where a launcher is searched for and what is reported
 * when none is found. A test fills a LauncherSearch by hand and passes it to find_launcher, so the
 * outcome depends neither on the real environment nor on where the test program lies. The last two
 * tests also set variables of this process, which later tests would see, so they remove them at
 * the end. Error texts are compared in full, so a reworded message has to be changed here too.
 */
#include "cli/launcher_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/environment_variable.h"
#include "support/scratch_directory.h"

namespace pelorun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::to_path;

// The UTF-8 path of `relative` in the scratch tree, with the platform's
// separators, as the running program's own path has them.
std::string native_path(const ScratchDirectory& scratch, std::string_view relative) {
  // The results are compared as strings, so the separators must match exactly. u8string() yields
  // char8_t, hence the copy into a plain string below.
  const std::u8string text = to_path(scratch.file(relative)).make_preferred().u8string();
  return std::string(text.begin(), text.end());
}

// Makes the parent folders first, so that a case can name a file at any depth. The two bytes are
// the whole file: the search succeeds without a complete executable.
void make_file(const ScratchDirectory& scratch, std::string_view relative) {
  fs::create_directories(to_path(scratch.file(relative)).parent_path());
  scratch.write(relative, "MZ");
}

// The first two paths follow from a program at prefix/bin/pelorun: its own folder, then
// share/pelorun one level up. The third lies outside prefix, so only an environment value can lead
// to it.
constexpr std::string_view beside = "prefix/bin/pelorun-launcher.exe";
constexpr std::string_view shared = "prefix/share/pelorun/pelorun-launcher.exe";
constexpr std::string_view custom = "elsewhere/custom.exe";

TEST(LauncherLookup, FindsTheFirstPlaceThatHoldsALauncher) {
  const struct {
    const char* name;
    std::vector<std::string_view> files;
    std::vector<std::string_view> folders;
    std::optional<std::string_view> environment;  // relative to the scratch tree
    std::optional<std::string_view> found;        // nothing: not found
  } cases[] = {
      {"beside the program comes first", {beside, shared}, {}, std::nullopt, beside},
      {"the installed layout", {shared}, {}, std::nullopt, shared},
      {"the environment over both", {beside, shared, custom}, {}, custom, custom},
      {"an empty environment value counts as unset", {shared}, {}, "", shared},
      {"a folder of the launcher's name is skipped", {shared}, {beside}, std::nullopt, shared},
      {"nowhere", {}, {}, std::nullopt, std::nullopt},
      // A wrong name there is reported, not replaced by another launcher.
      {"the environment names a missing file", {beside, shared}, {}, custom, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A new tree for each case, so that a launcher made for one case can't be found by the next.
    ScratchDirectory scratch;
    for (std::string_view file : test.files) {
      make_file(scratch, file);
    }
    for (std::string_view folder : test.folders) {
      fs::create_directories(to_path(scratch.file(folder)));
    }
    // The program itself is not created in the tree; its path alone gives the places to search.
    LauncherSearch search{.environment_value = std::nullopt,
                          .program_path = native_path(scratch, "prefix/bin/pelorun")};
    if (test.environment) {
      // An empty value is passed on as it is. Joined to the scratch tree it would become a real
      // path, and the case would no longer test an empty value.
      search.environment_value = test.environment->empty() ? "" : native_path(scratch, *test.environment);
    }

    const Result<std::string> launcher = find_launcher(search);
    if (test.found) {
      ASSERT_TRUE(launcher) << launcher.error().text();
      EXPECT_EQ(*launcher, native_path(scratch, *test.found));
      continue;
    }
    ASSERT_FALSE(launcher);
    EXPECT_EQ(launcher.error().kind(), ErrorKind::not_found);
    // With an environment value the message names that one path and the variable. Without one it
    // lists both places in the order of the search.
    if (test.environment) {
      EXPECT_EQ(launcher.error().text(), "Launcher not found: " + native_path(scratch, *test.environment) +
                                             ", named by PELORUN_LAUNCHER");
    } else {
      EXPECT_EQ(launcher.error().text(), "Launcher not found: " + native_path(scratch, beside) + ", " +
                                             native_path(scratch, shared) +
                                             "; pass --launcher FILE or set PELORUN_LAUNCHER to name one");
    }
  }
}

#ifndef _WIN32
// The native build tree links share/pelorun/pelorun-launcher.exe to the
// Windows build's output, which may not exist yet.
TEST(LauncherLookup, FollowsALinkAndSkipsADanglingOne) {
  ScratchDirectory scratch;
  make_file(scratch, "windows/pelorun-launcher.exe");
  // prefix/bin is not made, so only the link in share can lead to a launcher.
  fs::create_directories(to_path(scratch.file("prefix/share/pelorun")));
  const LauncherSearch search{.environment_value = std::nullopt,
                              .program_path = scratch.file("prefix/bin/pelorun")};

  // A relative target is resolved from the link's own folder: three levels up from
  // prefix/share/pelorun is the scratch root, which holds windows.
  fs::create_symlink("../../../windows/missing.exe", to_path(scratch.file(shared)));
  EXPECT_FALSE(find_launcher(search));

  // create_symlink fails if the name is taken, even by a dangling link.
  fs::remove(to_path(scratch.file(shared)));
  fs::create_symlink("../../../windows/pelorun-launcher.exe", to_path(scratch.file(shared)));
  const Result<std::string> launcher = find_launcher(search);
  ASSERT_TRUE(launcher) << launcher.error().text();
  // The result is the path of the link, not of the file it points to.
  EXPECT_EQ(*launcher, scratch.file(shared));
}

// The parent of the root folder is the root itself, and joining must not double the slash.
// Comparing the candidates instead of searching spares the test from needing files in the real
// root.
TEST(LauncherLookup, AProgramInTheRootFolderLooksInTheRootsShare) {
  const LauncherSearch search{.environment_value = std::nullopt, .program_path = std::string("/pelorun")};
  EXPECT_EQ(launcher_candidates(search),
            (std::vector<std::string>{"/pelorun-launcher.exe", "/share/pelorun/pelorun-launcher.exe"}));
}
#endif

TEST(LauncherLookup, AnUnknownProgramPathIsReported) {
  // program_path holds either a path or the error met in finding it. The error's text must
  // reappear in the message, in parentheses.
  const LauncherSearch search{.environment_value = std::nullopt,
                              .program_path = fail(ErrorKind::other, "no /proc")};
  const Result<std::string> launcher = find_launcher(search);
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error().text(),
            "Launcher not found: the packer's own path is not known (no /proc); pass --launcher FILE or set "
            "PELORUN_LAUNCHER to name one");
}

// The console launcher is looked for in the same places under its own name,
// and its own variable names it.
TEST(LauncherLookup, TheConsoleLauncherHasItsOwnNameAndVariable) {
  ScratchDirectory scratch;
  make_file(scratch, beside);
  LauncherSearch search{.environment_value = std::nullopt,
                        .program_path = native_path(scratch, "prefix/bin/pelorun"),
                        .kind = console_launcher};
  // The windowed launcher beside the program is not the console one.
  Result<std::string> launcher = find_launcher(search);
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error().text(),
            "Launcher not found: " + native_path(scratch, "prefix/bin/pelorun-launcher-console.exe") + ", " +
                native_path(scratch, "prefix/share/pelorun/pelorun-launcher-console.exe") +
                "; pass --launcher FILE or set PELORUN_CONSOLE_LAUNCHER to name one");

  // The same search now succeeds, so the earlier failure was not remembered.
  make_file(scratch, "prefix/share/pelorun/pelorun-launcher-console.exe");
  launcher = find_launcher(search);
  ASSERT_TRUE(launcher) << launcher.error().text();
  EXPECT_EQ(*launcher, native_path(scratch, "prefix/share/pelorun/pelorun-launcher-console.exe"));

  // No file is made at this path, so the search must fail and name the console launcher's
  // variable, although a console launcher exists in share.
  search.environment_value = native_path(scratch, custom);
  launcher = find_launcher(search);
  ASSERT_FALSE(launcher);
  EXPECT_EQ(launcher.error().text(),
            "Launcher not found: " + native_path(scratch, custom) + ", named by PELORUN_CONSOLE_LAUNCHER");

  // The two values differ, so reading the wrong variable would show. They are only read back,
  // never searched for, so no such files are needed.
  testing::set_environment_variable("PELORUN_CONSOLE_LAUNCHER", "console.exe");
  testing::set_environment_variable("PELORUN_LAUNCHER", "windowed.exe");
  EXPECT_EQ(launcher_search_of_this_process(console_launcher).environment_value, "console.exe");
  EXPECT_EQ(launcher_search_of_this_process().environment_value, "windowed.exe");
  // A failed EXPECT above does not leave the test, so the variables are removed in that case too.
  testing::set_environment_variable("PELORUN_CONSOLE_LAUNCHER", std::nullopt);
  testing::set_environment_variable("PELORUN_LAUNCHER", std::nullopt);
}

// The variable's value in UTF-8 whatever the system's code page; unset and
// empty read alike.
TEST(LauncherLookup, ReadsTheEnvironmentVariableAsUtf8) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::string read;
  } cases[] = {
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      {"non-ASCII", "/opt/\xC3\xBC\xE2\x82\xAC/pelorun-launcher.exe",
       "/opt/\xC3\xBC\xE2\x82\xAC/pelorun-launcher.exe"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing::set_environment_variable("PELORUN_LAUNCHER", test.value);
    EXPECT_EQ(read_launcher_environment_variable(), test.read);
  }
  // Each case overwrites the value of the one before; the last one's would otherwise remain set
  // after the test.
  testing::set_environment_variable("PELORUN_LAUNCHER", std::nullopt);
}

}  // namespace
}  // namespace pelorun
