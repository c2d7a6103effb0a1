/*
 * Runs the pelorun command line in process and checks status, standard output and standard error
 * as a user would meet them. Most tests build a small input tree in a PackFixture, pack it with
 * the arguments from pack_command, then read the package back or inspect it. One large table goes
 * through everyday uses of pack, extract, verify, list and inspect, including interrupts and
 * damaged input. Status 0 means success, 1 a command that failed, 2 a mistake in the command line
 * and 130 an interrupt.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/os_error.h"
#include "cli/environment_variable.h"
#include "pack/file_system.h"
#include "cli/launcher_lookup.h"
#include "inspect/package_description.h"
#include "cli/command_run.h"
#include "pack/pack_fixture.h"
#include "support/pe_builder.h"
#include "package/package.h"
#include "pe/pe_image.h"

namespace pelorun {
namespace {

using testing::CommandRun;
using testing::PackFixture;
using testing::read_file;
using testing::to_path;

CommandRun run(const std::vector<std::string>& args) { return testing::run_pelorun_command(args); }

// The order of the arguments matters to callers: PackReportsRefusalsOnStandardError replaces
// element 3, the value of --exec. Tests append further options at the end, and "--" with the
// program's own arguments must come after those. The launcher is named outright, so the result
// does not depend on one lying beside the tests.
std::vector<std::string> pack_command(const PackFixture& fixture) {
  return {"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output(), "--launcher", fixture.launcher(),
          "--level", "3"};
}

TEST(Cli, ArgumentsAfterTheSeparatorReachTheMetadataUnchanged) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  std::vector<std::string> args = pack_command(fixture);
  // These look like options of pack on purpose: a second "--", -o, --exec, an empty argument, one
  // with a space and one with quotes. If parsing went on past the first "--", -o x would change
  // the output and --exec would lack its value.
  const std::vector<std::string> app_args = {"--", "-o", "x", "", "two words", "say \"hi\"", "--exec", "\xC3\xBC"};
  args.push_back("--");
  args.insert(args.end(), app_args.begin(), app_args.end());
  const CommandRun result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  // The separator pushed above is gone from the metadata, while the "--" that opens app_args is
  // kept as an ordinary argument.
  EXPECT_EQ(package->metadata.args, app_args);
  EXPECT_EQ(package->metadata.exec, "app.exe");
}

// --console takes the console launcher; a program of the other kind than the
// package gets a note on standard error (not with -q), and the package is
// written all the same.
TEST(Cli, PackNotesAProgramOfTheOtherKind) {
  const std::string console_program = testing::minimal_pe_image({.subsystem = pe_subsystem_windows_console});
  const std::string windowed_program = testing::minimal_pe_image({.subsystem = pe_subsystem_windows_gui});
  const struct {
    const char* name;
    // A reference to one of the two images built above, which therefore have to be declared before
    // the table and outlive it.
    const std::string& app;
    std::vector<std::string> options;
    const char* note;  // found in standard error; nullptr: nothing there
  } cases[] = {
      {"console program, windowed package", console_program, {}, "Note: app.exe is a console program"},
      {"console program, windowed package, -q", console_program, {"-q"}, nullptr},
      {"windowed program, console package", windowed_program, {"--console"},
       "Note: app.exe is a windowed program, and --console makes the package a console one"},
      {"console program, console package", console_program, {"--console"}, nullptr},
      {"windowed program, windowed package", windowed_program, {}, nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add("app.exe", test.app);
    const bool console = std::ranges::find(test.options, "--console") != test.options.end();
    // The launcher's subsystem follows --console, so it fits the kind of package asked for and the
    // program alone can be of the other kind. It has to be in place before the command runs.
    fixture.scratch().write("launcher.bin", testing::minimal_pe_image(
                                                {.subsystem = console ? pe_subsystem_windows_console
                                                                      : pe_subsystem_windows_gui}));
    std::vector<std::string> args = pack_command(fixture);
    args.insert(args.end(), test.options.begin(), test.options.end());
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    // A null note asks for empty standard error, which is stricter than the absence of a note.
    // Otherwise a part of the text is enough, as the rows give just its start.
    if (test.note == nullptr) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(test.note), std::string::npos) << result.err;
    }
    EXPECT_TRUE(read_package(fixture.output()));
  }
}

// The launcher's own header tells a console package; inspect says so.
TEST(Cli, InspectTellsAConsolePackage) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.scratch().write("launcher.bin", testing::minimal_pe_image({.subsystem = pe_subsystem_windows_console}));
  std::vector<std::string> args = pack_command(fixture);
  args.push_back("--console");
  ASSERT_EQ(run(args).status, 0);

  const CommandRun text = run({"inspect", fixture.output()});
  ASSERT_EQ(text.status, 0) << text.err;
  // The text starts at the Signed line and runs into the Metadata line, so it also fixes where the
  // Console line stands. InspectShowsLayoutAndMetadata covers the other case, in which that line
  // is left out altogether.
  EXPECT_NE(text.out.find("\nSigned:             no\n"
                          "Console:            yes (pack --console: a shell waits for it and gets its status)\n"
                          "Metadata:  "),
            std::string::npos)
      << text.out;
  const CommandRun json = run({"inspect", "--json", fixture.output()});
  ASSERT_EQ(json.status, 0) << json.err;
  // Unlike the text form, the JSON has this key for every package, with false for a windowed one.
  EXPECT_NE(json.out.find(",\"signed\":false,\"console\":true,"), std::string::npos) << json.out;
}

TEST(Cli, ForwardArgsIsRecordedOnlyWhenGiven) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  // Both rounds write to the same output. The second replaces the first without --force, because
  // what stands there is already a package.
  for (const bool forward : {false, true}) {
    SCOPED_TRACE(forward ? "--forward-args" : "without");
    std::vector<std::string> args = pack_command(fixture);
    if (forward) {
      args.push_back("--forward-args");
    }
    // The recorded arguments are there in both rounds, so --forward-args is seen to leave them
    // alone.
    args.insert(args.end(), {"--", "recorded"});
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    auto package = read_package(fixture.output());
    ASSERT_TRUE(package);
    EXPECT_EQ(package->metadata.forward_args, forward);
    EXPECT_EQ(package->metadata.args, std::vector<std::string>{"recorded"});
    // Without the flag the metadata is exactly what it was before the key existed.
    EXPECT_EQ(read_file(to_path(fixture.output())).find("forward_args") != std::string::npos, forward);
  }
}

TEST(Cli, TitleGivenEmptyIsKept) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  // An empty title is a title: it must come back as an optional holding "", not as an empty
  // optional, which stands for no --title at all.
  for (const char* title : {"", "Setup \xE2\x80\x94 Demo"}) {
    std::vector<std::string> args = pack_command(fixture);
    args.insert(args.end(), {"--title", title});
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    auto package = read_package(fixture.output());
    ASSERT_TRUE(package);
    EXPECT_EQ(package->metadata.title, std::optional<std::string>(title));
  }
}

// What people try in their first minutes with a command-line tool.
TEST(Cli, FirstCommandsPeopleTry) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    // An empty list checks nothing in this table, whereas in HabitsOfCommandLineTools it asks for
    // no output at all.
    std::vector<std::string> out;  // each found in standard output
    std::vector<std::string> err;  // each found in standard error
  } cases[] = {
      {"--version", {"--version"}, 0, {"pelorun 0."}, {}},
      {"-V", {"-V"}, 0, {"pelorun 0."}, {}},
      {"an unknown command is named, then the commands listed",
       {"frobnicate"},
       2,
       {},
       {"Error: unknown command 'frobnicate'\nCommands:", "\n  pack ", "\n  inspect ", "\n  extract ",
        "\n  list ", "\n  verify ", "\n  notices ", "pelorun help COMMAND"}},
      {"an unknown command before options", {"unpack", "-o", "x"}, 2, {}, {"unknown command 'unpack'"}},
      {"help of a command", {"help", "pack"}, 0, {"INPUT_DIR", "--exec", "--threads"}, {}},
      {"help of the program", {"help"}, 0, {"pack", "verify", "--version"}, {}},
      {"help of an unknown command", {"help", "frobnicate"}, 2, {}, {"unknown command 'frobnicate'"}},
      // The licenses a packed application must carry: the launcher's zstd and MinGW-w64 runtime.
      {"notices",
       {"notices"},
       0,
       {"Third-party software in Pelorun's programs", "[1] Zstandard", "[3] MinGW-w64 runtime",
        "GCC RUNTIME LIBRARY EXCEPTION", "[7] CLI11"},
       {}},
      {"notices takes no arguments", {"notices", "extra"}, 2, {}, {"extra"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const CommandRun result = run(test.args);
    EXPECT_EQ(result.status, test.status) << result.err;
    for (const std::string& text : test.out) {
      EXPECT_NE(result.out.find(text), std::string::npos) << text << " in\n" << result.out;
    }
    for (const std::string& text : test.err) {
      EXPECT_NE(result.err.find(text), std::string::npos) << text << " in\n" << result.err;
    }
    // A command that succeeds must leave standard error empty, also in rows that list no text for
    // it.
    if (test.status == 0) {
      EXPECT_EQ(result.err, "");
    }
  }
  const CommandRun version = run({"--version"});
  // The first line feed is the last character, so the version is exactly one line that a script
  // can read whole.
  EXPECT_TRUE(version.out.starts_with("pelorun ") && version.out.ends_with("\n") &&
              version.out.find('\n') == version.out.size() - 1)
      << version.out;
}

// The habits people bring from tar, zstd and git, on a small tree: each row
// runs one command in a fresh scratch folder. Placeholders in braces stand
// for the folder's paths: {in} the tree (app.exe, logs/debug.log,
// sub/x.txt), {out} out/app.exe (out/app.data holds somebody's notes),
// {pkg} a package, {damaged} a side-file package whose data file is cut
// short, {precious} a text file, {other} another program's .exe, {new} a
// folder that does not exist yet (nor its parent), {existing} a folder with
// a file of its own, {missing} nothing.
TEST(Cli, HabitsOfCommandLineTools) {
#ifdef _WIN32
  // ERROR_FILE_NOT_FOUND's text, which Wine words its own way.
  const std::string not_found = system_message(2);
#else
  // Both systems number this error 2, so the rows can spell out "(os error 2)" and take just the
  // words from here.
  const std::string not_found = "No such file or directory";
#endif
  // Options are appended to this text in the rows. {in} and {launcher} are filled in for each row
  // later, as every row has a folder of its own.
  const std::string pack = "pack {in} --exec app.exe --launcher {launcher} --level 3";
  const struct {
    const char* name;
    // Since it is split at spaces and knows no quoting, a row cannot hold an argument that
    // contains a space or is empty.
    std::string command;  // split at spaces
    // Sets what the command sees of its console: whether it is a terminal, and after how many
    // polls an interrupt arrives. Counting polls rather than time makes the interrupt land at the
    // same poll in each run.
    testing::ConsoleSetup console;
    int status;
    std::vector<std::string> out;  // each found in standard output; {} for nothing at all
    std::vector<std::string> err;  // each found in standard error; {} for nothing at all
    // Extraction to {new} has to create both new and new/deeper. Rows therefore name {scratch}/new
    // here, which shows that the created parent is removed as well and not just the target folder.
    std::vector<std::string> gone = {};     // paths that must not exist afterwards
    std::vector<std::string> kept = {};     // files that must be as they were
    std::vector<std::string> made = {};     // paths that must exist afterwards
  } cases[] = {
      // A progress bar on a terminal only; -q silences it and the note.
      {"pack on a terminal", pack + " -o {out}", {.terminal = true}, 0, {"Packed 5 entries"},
       {"\r[########################] 100%", "5 of 5 entries", "/s"}},
      {"pack elsewhere", pack + " -o {out}", {}, 0, {"Packed 5 entries"}, {}},
      {"pack -q on a terminal", pack + " -q -o {out}", {.terminal = true}, 0, {}, {}},
      {"extract -q on a terminal", "extract -q {pkg} {new}", {.terminal = true}, 0, {}, {}},
      {"verify -q", "verify -q {pkg}", {}, 0, {}, {}},
      {"-q and -v together", pack + " -q -v -o {out}", {}, 2, {}, {"Error: --quiet and --verbose exclude each other\n"}},
      // -v lists each entry as tar -v does.
      {"pack -v", pack + " -v -o {out}", {}, 0,
       {"app.exe\nlogs/\nlogs/debug.log\nsub/\nsub/x.txt\nPacked 5 entries"}, {}},
      {"pack -v on a terminal", pack + " --verbose -o {out}", {.terminal = true}, 0, {"sub/x.txt\nPacked"},
       {"100%"}},
      {"extract -v", "extract -v {pkg} {new}", {}, 0, {"app.exe\nlogs/\nlogs/debug.log\nsub/\nsub/x.txt\n"}, {}},
      {"verify -v", "verify --verbose {pkg}", {}, 0, {"app.exe\nlogs/\nlogs/debug.log\nsub/\nsub/x.txt\nOK: 5"}, {}},
      {"list -v", "list -v {pkg}", {}, 0, {" sub/x.txt\n"}, {}},
      // An interrupt removes the partial output; status 128 + SIGINT.
      {"Ctrl-C during pack", pack + " -o {out}", {.interrupt_after_polls = 5}, 130, {}, {}, {"{out}"}},
      {"Ctrl-C during pack --side-file", pack + " --side-file -o {pkg}", {.interrupt_after_polls = 5}, 130, {}, {},
       {}, {"{pkg}"}},
      {"Ctrl-C during extract", "extract {pkg} {new}", {.interrupt_after_polls = 1}, 130, {}, {}, {"{scratch}/new"}},
      // Only an earlier package is replaced without --force.
      {"-o over a text file", pack + " -o {precious}", {}, 1, {},
       {"Error: Output exists and is not a package: {precious}; pass --force to replace it\n"}, {}, {"{precious}"}},
      {"-o over another program", pack + " -o {other}", {}, 1, {}, {"Output exists and is not a package: {other}"},
       {}, {"{other}"}},
      {"--side-file over somebody's data file", pack + " --side-file -o {out}", {}, 1, {},
       {"The data file exists and is not the data of a package at the output: {out_data}; pass --force"}, {},
       {"{out_data}"}},
      {"-o over an earlier package", pack + " -o {pkg}", {}, 0, {"Packed"}, {}},
      {"--force over a text file", pack + " --force -o {precious}", {}, 0, {"Packed"}, {}},
      // --exclude as tar's: at any depth, folders skipped whole.
      {"--exclude", pack + " -v --exclude *.log --exclude sub -o {out}", {}, 0, {"app.exe\nlogs/\nPacked 2"}, {}},
      {"--exclude folders only", pack + " -v --exclude logs/ --exclude x.txt/ -o {out}", {}, 0,
       {"app.exe\nsub/\nsub/x.txt\nPacked 3"}, {}},
      {"--exclude the program", pack + " --exclude app.exe -o {out}", {}, 1, {},
       {"--exec names no regular file in the input folder: app.exe"}},
      // A file that cannot be opened is named, after the launcher's line.
      {"inspect a missing file", "inspect {missing}", {}, 1, {},
       {"Failed to read payload: " + not_found + " (os error 2)\npelorun: {missing}: Cannot open: " + not_found +
        "\n"}},
      {"list a missing file", "list {missing}", {}, 1, {}, {"\npelorun: {missing}: Cannot open: " + not_found}},
      {"verify a missing file", "verify {missing}", {}, 1, {}, {"\npelorun: {missing}: Cannot open: "}},
      {"extract a missing file", "extract {missing} {new}", {}, 1, {}, {"\npelorun: {missing}: Cannot open: "},
       {"{scratch}/new"}},
      // A failed extract removes what it created, and only that.
      {"extract a damaged package", "extract {damaged} {new}", {}, 1, {}, {"Extraction error: "},
       {"{scratch}/new"}},
      {"extract --keep-partial", "extract --keep-partial {damaged} {new}", {}, 1, {}, {"Extraction error: "}, {}, {},
       {"{new}"}},
      {"extract --force into a folder", "extract --force {damaged} {existing}", {}, 1, {}, {"Extraction error: "},
       {}, {"{existing}/mine.txt"}, {"{existing}"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh fixture for each row, since rows overwrite, damage or remove files that others count
    // on.
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.add("sub/x.txt", "x");
    // With the two folders this makes five entries: app.exe, logs/, logs/debug.log, sub/ and
    // sub/x.txt. The counts in the rows, such as "Packed 5 entries" and "OK: 5", rest on this
    // tree.
    fixture.add("logs/debug.log", "noise");
    const auto& scratch = fixture.scratch();
    // Building the map also writes precious.txt and other.exe, through scratch.write. Entries made
    // with scratch.file are just names at this point; some are filled below, and {new} and
    // {missing} must stay absent.
    const std::map<std::string, std::string> places = {
        {"{in}", fixture.input()},
        {"{out}", fixture.output()},
        {"{out_data}", scratch.file("out/app.data")},
        {"{launcher}", fixture.launcher()},
        {"{pkg}", scratch.file("pkg.exe")},
        {"{damaged}", scratch.file("damaged.exe")},
        {"{precious}", scratch.write("precious.txt", "keep me")},
        {"{other}", scratch.write("other.exe", "MZ another program")},
        {"{new}", scratch.file("new/deeper")},
        {"{existing}", scratch.file("existing")},
        {"{missing}", scratch.file("missing.exe")},
        {"{scratch}", scratch.path().string()},
    };
    const auto expand = [&places](std::string text) {
      for (const auto& [name, place] : places) {
        // The search goes on behind the inserted path, so a replacement is not searched again for
        // the same name and the loop ends. The closing brace is part of each name, so {out} does
        // not match within {out_data}.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + place.size())) {
          text.replace(at, name.size(), place);
        }
      }
      return text;
    };
    const auto split = [&expand](const std::string& command) {
      std::vector<std::string> words;
      std::istringstream stream(command);
      // Words are split first and expanded afterwards, so a scratch path with spaces in it still
      // arrives as one argument.
      for (std::string word; stream >> word;) {
        words.push_back(expand(word));
      }
      return words;
    };
    // Both packages come from the command under test itself, hence the asserts: without them a row
    // would report a missing file instead of the real trouble.
    ASSERT_EQ(run(split(pack + " -o {pkg}")).status, 0);
    ASSERT_EQ(run(split(pack + " --side-file -o {damaged}")).status, 0);
    const std::filesystem::path damaged_data = scratch.path() / "damaged.data";
    // Half of the data is cut away while the .exe keeps its metadata, so the package can still be
    // found and extraction fails later, on the payload.
    std::filesystem::resize_file(damaged_data, std::filesystem::file_size(damaged_data) / 2);
    // Takes the very name that pack --side-file would use for the data of {out}. The content is
    // not package data, so the command has to refuse rather than overwrite it. The loop at the end
    // also needs the out folder to exist.
    scratch.write("out/app.data", "my notes");
    std::filesystem::create_directories(scratch.path() / "existing");
    scratch.write("existing/mine.txt", "mine");

    std::map<std::string, std::string> before;
    for (const std::string& path : test.kept) {
      // Read after the setup and before the command, so a later difference can come from the
      // command alone. The key is the unexpanded name from the row, as in the comparison below.
      before[path] = read_file(to_path(expand(path)));
    }
    const CommandRun result = testing::run_pelorun_command(split(test.command), test.console);
    EXPECT_EQ(result.status, test.status) << result.err;
    // This is what makes the -q rows strict: an empty list means silence, not that nothing is
    // checked.
    if (test.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    for (const std::string& text : test.out) {
      // Expected texts are expanded too, because messages name the real paths.
      EXPECT_NE(result.out.find(expand(text)), std::string::npos) << expand(text) << " in\n" << result.out;
    }
    if (test.err.empty()) {
      EXPECT_EQ(result.err, "");
    }
    for (const std::string& text : test.err) {
      EXPECT_NE(result.err.find(expand(text)), std::string::npos) << expand(text) << " in\n" << result.err;
    }
    for (const std::string& path : test.gone) {
      EXPECT_FALSE(std::filesystem::exists(to_path(expand(path)))) << expand(path);
    }
    for (const std::string& path : test.made) {
      EXPECT_TRUE(std::filesystem::exists(to_path(expand(path)))) << expand(path);
    }
    for (const std::string& path : test.kept) {
      EXPECT_EQ(read_file(to_path(expand(path))), before[path]) << expand(path);
    }
    // No hidden partial file is ever left beside an output.
    for (const std::filesystem::path& folder : {scratch.path(), scratch.path() / "out"}) {
      // Looks at the top of the scratch folder and at out, the two places where rows write
      // packages. It runs for each row, so an interrupted or refused command is held to it as much
      // as one that succeeds.
      for (const auto& item : std::filesystem::directory_iterator(folder)) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
      }
    }
  }
}

TEST(Cli, ThreadsZeroMeansOnePerCore) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  std::vector<std::string> args = pack_command(fixture);
  // Zero is a valid value here, unlike 257 in CommandLineMistakes. The test shows that it is
  // accepted and yields a readable package; the number of threads really used is not looked at.
  args.insert(args.end(), {"--threads", "0"});
  const CommandRun result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_package(fixture.output()));
}

TEST(Cli, CommandLineMistakes) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no command", {}, 2},
      {"unknown command", {"unpack"}, 2},
      {"pack without --exec", {"pack", fixture.input(), "-o", fixture.output()}, 2},
      {"pack with two input folders", {"pack", fixture.input(), fixture.input(), "--exec", "a", "-o", "b"}, 2},
      {"level 0", {"pack", fixture.input(), "--exec", "a", "-o", "b", "--level", "0"}, 2},
      {"level 23", {"pack", fixture.input(), "--exec", "a", "-o", "b", "--level", "23"}, 2},
      {"threads 257", {"pack", fixture.input(), "--exec", "a", "-o", "b", "--threads", "257"}, 2},
      {"inspect without a package", {"inspect"}, 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const CommandRun result = run(test.args);
    EXPECT_EQ(result.status, test.status);
    EXPECT_NE(result.err, "");
    // A command line that is refused must not have created anything, so the output folder has to
    // be empty. All rows share one fixture, hence a file left by one row would fail the later ones
    // too.
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

TEST(Cli, HelpForEachCommand) {
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--help"}, "inspect"},
      {{"pack", "--help"}, "--keep-symlinks"},
      {{"inspect", "--help"}, "--json"},
  };
  for (const auto& test : cases) {
    const CommandRun result = run(test.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find(test.mentions), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST(Cli, PackReportsRefusalsOnStandardError) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  std::vector<std::string> args = pack_command(fixture);
  // Element 3 is the value after --exec in pack_command.
  args[3] = "../app.exe";
  const CommandRun result = run(args);
  // Status 1, not 2: the command line itself is well formed, and it is pack that refuses the
  // value.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: --exec must not contain '..': ../app.exe\n");
  EXPECT_EQ(result.out, "");
}

TEST(Cli, PackWithoutLauncherNamesEveryPlaceLookedAt) {
  const LauncherSearch search = launcher_search_of_this_process();
  // The test needs a search that finds nothing. With PELORUN_LAUNCHER set, or a launcher at one of
  // the places, pack would take another way and the message below could not appear.
  if (find_launcher(search) || search.environment_value) {
    GTEST_SKIP() << "a launcher is at hand (PELORUN_LAUNCHER, or built beside the tests)";
  }
  const std::vector<std::string> places = launcher_candidates(search);
  ASSERT_EQ(places.size(), 2u);
  // The first place is beside the running program, so it changes with where the tests are built.
  // The expected message is therefore put together from the search's own list.
  EXPECT_EQ(to_path(places[0]).parent_path(), to_path(*search.program_path).parent_path());
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  // Written out rather than taken from pack_command, which would pass --launcher and so skip the
  // search.
  const CommandRun result = run({"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: Launcher not found: " + places[0] + ", " + places[1] +
                            "; pass --launcher FILE or set PELORUN_LAUNCHER to name one\n");
}

// PELORUN_LAUNCHER stands in for --launcher; a wrong name there fails
// rather than falling back to a launcher found elsewhere.
TEST(Cli, PackTakesTheLauncherNamedInTheEnvironment) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  const std::string missing = fixture.scratch().file("missing.exe");
  const struct {
    const char* name;
    std::string variable;
    int status;
    std::string err;
  } cases[] = {
      {"an existing file", fixture.launcher(), 0, ""},
      {"a missing file", missing, 1, "Error: Launcher not found: " + missing + ", named by PELORUN_LAUNCHER\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing::set_environment_variable("PELORUN_LAUNCHER", test.variable);
    const CommandRun result = run({"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output()});
    // The variable belongs to the whole process, so it is unset straight after the run, ahead of
    // the checks. Left set, it would steer later tests that pack without --launcher.
    testing::set_environment_variable("PELORUN_LAUNCHER", std::nullopt);
    EXPECT_EQ(result.status, test.status);
    EXPECT_EQ(result.err, test.err);
    if (test.status == 0) {
      // The package begins with the launcher's bytes, which shows that the file named by the
      // variable was used and not another one found elsewhere.
      EXPECT_TRUE(read_file(to_path(fixture.output())).starts_with(PackFixture::launcher_bytes));
    }
  }
}

TEST(Cli, InspectShowsLayoutAndMetadata) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  std::vector<std::string> args = pack_command(fixture);
  args.insert(args.end(), {"--title", "Demo", "--", "a b", ""});
  ASSERT_EQ(run(args).status, 0);
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  // Offsets and lengths are taken from the package as read back, since the payload's size depends
  // on the compressor. The test thus checks how inspect presents them, not the numbers themselves.
  const PackageLocation& where = package->location;

  const CommandRun text = run({"inspect", fixture.output()});
  ASSERT_EQ(text.status, 0) << text.err;
  // The whole text is compared, so a new line in the output or a change of order has to be made
  // here too. The empty argument shows as "" and stays visible, unlike a missing list, which is
  // printed as (none).
  const std::string expected_text =
      "Package:            " + fixture.output() + "\n" +
      "Layout:             embedded\n" +
      "File size:          " + std::to_string(where.file_size) + " bytes\n" +
      "Signed:             no\n" +
      "Metadata:           offset " + std::to_string(where.metadata_offset) + ", " + std::to_string(where.metadata_length) + " bytes\n" +
      "Payload:            offset " + std::to_string(where.payload_offset) + ", " +
      std::to_string(*where.payload_length) + " bytes\n" +
      "Exec:               \"app.exe\"\n"
      "Args:               \"a b\" \"\"\n"
      "Title:              \"Demo\"\n"
      "Uncompressed size:  68 bytes\n";
  EXPECT_EQ(text.out, expected_text);

  const CommandRun json = run({"inspect", "--json", fixture.output()});
  ASSERT_EQ(json.status, 0) << json.err;
  // Here too the whole text is compared, with the order of the keys. data_file and data_sha256 are
  // present as null for an embedded package instead of being left out.
  EXPECT_EQ(json.out, "{\"format\":1,\"package\":" + json_quote(fixture.output()) + ",\"layout\":\"embedded\",\"file_size\":" +
                          std::to_string(where.file_size) + ",\"signed\":false,\"console\":false,\"metadata_offset\":" +
                          std::to_string(where.metadata_offset) + ",\"metadata_length\":" +
                          std::to_string(where.metadata_length) +
                          ",\"payload_offset\":" + std::to_string(where.payload_offset) +
                          ",\"payload_size\":" + std::to_string(*where.payload_length) +
                          ",\"data_file\":null,\"metadata\":{\"exec\":\"app.exe\",\"args\":[\"a b\",\"\"],"
                          "\"title\":\"Demo\",\"uncompressed_size\":68,\"forward_args\":false,\"data_sha256\":null}}\n");
}

TEST(Cli, InspectOfABareLauncherSaysItCarriesNoPackage) {
  PackFixture fixture;
  std::string signed_image = testing::minimal_pe_image();
  testing::append_certificate_table(signed_image, 0x48);
  // Signed or not, a bare launcher gets the same explanation: the certificate table counts as part
  // of the image, so a file that ends with it has nothing after the image.
  for (const std::string& launcher : {testing::minimal_pe_image(), signed_image}) {
    const std::string path = fixture.scratch().write("launcher.exe", launcher);
    const CommandRun result = run({"inspect", path});
    EXPECT_EQ(result.status, 1);
    // The size named in the message is left open, since it comes from reading the launcher's last
    // bytes as if they described a package and differs between the two images.
    EXPECT_TRUE(result.err.starts_with("Failed to read payload: Invalid data section size: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nThe file carries no package: it ends where its program image ends.\n"))
        << result.err;
  }
}

TEST(Cli, InspectShowsTheDataFileOfASideFilePackage) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  std::vector<std::string> args = pack_command(fixture);
  args.push_back("--side-file");
  ASSERT_EQ(run(args).status, 0);
  const std::string data_file = data_file_path(fixture.output());
  // The payload is the data file as a whole, so its size on disk is the size that inspect must
  // show.
  const std::string data_size = std::to_string(read_file(to_path(data_file)).size());

  const CommandRun text = run({"inspect", fixture.output()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Layout:             side file\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Payload:            data file " + data_file + ", " + data_size + " bytes\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Title:              (none)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Args:               (none)\n"), std::string::npos) << text.out;

  // The option stands behind the path here and before it in the other tests; both orders must
  // work.
  const CommandRun json = run({"inspect", fixture.output(), "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"layout\":\"side_file\""), std::string::npos);
  // The offset counts from the start of the data file, not of the .exe, and is therefore 0.
  EXPECT_NE(json.out.find("\"payload_offset\":0,\"payload_size\":" + data_size + ",\"data_file\":" + json_quote(data_file)),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"title\":null"), std::string::npos);
}

// A signed image with `tail` appended after its certificate table.
std::string signed_image_then(std::string_view tail) {
  std::string file = testing::minimal_pe_image();
  testing::append_certificate_table(file, 0x48);
  return file + std::string(tail);
}

TEST(Cli, InspectFailureIsTheLaunchersMessage) {
  PackFixture fixture;
  const struct {
    const char* name;
    std::string path;
    // The side-file row is built by hand: 44 bytes of JSON, then that length as eight
    // little-endian bytes starting with 0x2c, then one byte 1. Editing the JSON means changing
    // 0x2c as well. The explicit 9 is needed because the literal contains NULs.
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty file", fixture.scratch().file("empty.exe"), "", "File is empty"},
      {"too small", fixture.scratch().file("small.exe"), std::string(19, '\0'),
       "File too small to be a valid package (19 bytes)"},
      {"side file without its data", fixture.scratch().file("side.exe"),
       std::string("{\"exec\":\"a\",\"args\":[],\"uncompressed_size\":0}") + std::string("\x2c\0\0\0\0\0\0\0\x01", 9),
       "Data file not found: " + fixture.scratch().file("side.data")},
      {"package after a signature", fixture.scratch().file("resigned.exe"), signed_image_then("a package"),
       "Malformed certificate table: it does not end at the end of the file"},
  };
  for (const auto& test : cases) {
    // The path was fixed in the table, as one message has to name the data file beside it; only
    // the last component goes to write. side.data is deliberately not created.
    fixture.scratch().write(to_path(test.path).filename().string(), test.bytes);
    for (const char* command : {"inspect", "verify"}) {
      SCOPED_TRACE(std::string(test.name) + ", " + command);
      const CommandRun result = run({command, test.path});
      EXPECT_EQ(result.status, 1);
      // Compared whole, so both commands must give exactly this one line and add nothing of their
      // own.
      EXPECT_EQ(result.err, "Failed to read payload: " + test.message + "\n");
      EXPECT_EQ(result.out, "");
    }
  }
}

TEST(Cli, SourceDateEpochValues) {
  const struct {
    const char* value;
    // Empty in two situations: for a valid value that sets no time (unset or empty) and for an
    // invalid one. `valid` tells them apart.
    std::optional<std::int64_t> seconds;
    bool valid;
  } cases[] = {
      {nullptr, std::nullopt, true},       // unset
      {"", std::nullopt, true},            // set but empty, as CI systems often export it
      {"0", 0, true},
      {"1700000000", 1700000000, true},
      {"-1", std::nullopt, false},
      {"12abc", std::nullopt, false},
      {" 12", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"99999999999999999999", std::nullopt, false},
  };
  for (const auto& test : cases) {
    // The unset case is a null pointer, which must not be turned into a string, so it gets a name
    // of its own.
    SCOPED_TRACE(test.value == nullptr ? "(unset)" : test.value);
    auto parsed = parse_source_date_epoch(test.value);
    // An assert, because the branches below read either the value or the error, and each exists
    // only if this holds. The row 99999999999999999999 is all digits but above the largest 64-bit
    // value, 9223372036854775807, so it is refused like the malformed ones.
    ASSERT_EQ(parsed.has_value(), test.valid);
    if (test.valid) {
      EXPECT_EQ(*parsed, test.seconds);
    } else {
      // Appending test.value is fine here, since the one null row is valid and takes the other
      // branch. The message repeats the value as given, including a leading space.
      EXPECT_EQ(parsed.error().text(),
                std::string("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970: ") + test.value);
    }
  }
}

}  // namespace
}  // namespace pelorun
