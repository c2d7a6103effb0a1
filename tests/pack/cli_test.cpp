/*
 * Runs the command-line program's commands with argument lists and checks exit status, standard
 * output and standard error. A fixture supplies an input folder, a launcher and an output path;
 * tests pack with them and then read the package back, either directly or through inspect. Status
 * 0 goes with an empty error stream, 1 with work that was refused or failed, and 2 with a command
 * line that could not be understood. The last test covers the parsing of SOURCE_DATE_EPOCH by
 * itself.
 */
#include "pack/cli.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/executable_path.h"
#include "pack/file_system.h"
#include "pack/package_description.h"
#include "pack/pack_fixture.h"
#include "support/pe_builder.h"
#include "package/package.h"

namespace pelorun {
namespace {

using testing::CommandRun;
using testing::PackFixture;
using testing::read_file;
using testing::to_path;

CommandRun run(const std::vector<std::string>& args) { return testing::run_pelorun_command(args); }

// A complete pack command that tests extend at the end. The value of --exec sits at index 3, and a
// test below replaces it by that index, so new options belong after it.
std::vector<std::string> pack_command(const PackFixture& fixture) {
  return {"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output(), "--launcher", fixture.launcher(),
          "--level", "3"};
}

TEST(Cli, ArgumentsAfterTheSeparatorReachTheMetadataUnchanged) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  std::vector<std::string> args = pack_command(fixture);
  // Much of this would mean something to pack itself: a second "--", -o and --exec. Only the first
  // separator may be consumed, and everything after it is kept, including the empty string and the
  // UTF-8 bytes.
  const std::vector<std::string> app_args = {"--", "-o", "x", "", "two words", "say \"hi\"", "--exec", "\xC3\xBC"};
  args.push_back("--");
  args.insert(args.end(), app_args.begin(), app_args.end());
  const CommandRun result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  EXPECT_EQ(package->metadata.args, app_args);
  EXPECT_EQ(package->metadata.exec, "app.exe");
}

TEST(Cli, TitleGivenEmptyIsKept) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  // The second round packs to the same output path as the first, and the title read back must be
  // the new one.
  for (const char* title : {"", "Setup \xE2\x80\x94 Demo"}) {
    std::vector<std::string> args = pack_command(fixture);
    args.insert(args.end(), {"--title", title});
    const CommandRun result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    auto package = read_package(fixture.output());
    ASSERT_TRUE(package);
    // An empty title is a value of its own and must not turn into "no title", so the comparison is
    // with a filled optional even for "".
    EXPECT_EQ(package->metadata.title, std::optional<std::string>(title));
  }
}

// What people try in their first minutes with a command-line tool.
TEST(Cli, FirstCommandsPeopleTry) {
  // The texts are fragments searched for anywhere in the stream, so help can be reworded without
  // touching this table as long as these words remain.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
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
        "\n  list ", "\n  verify ", "pelorun help COMMAND"}},
      {"an unknown command before options", {"unpack", "-o", "x"}, 2, {}, {"unknown command 'unpack'"}},
      {"help of a command", {"help", "pack"}, 0, {"INPUT_DIR", "--exec", "--threads"}, {}},
      {"help of the program", {"help"}, 0, {"pack", "verify", "--version"}, {}},
      {"help of an unknown command", {"help", "frobnicate"}, 2, {}, {"unknown command 'frobnicate'"}},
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
    // A command that succeeds must leave standard error empty, whatever the row lists.
    if (test.status == 0) {
      EXPECT_EQ(result.err, "");
    }
  }
  const CommandRun version = run({"--version"});
  // Exactly one line: the first newline found is also the last character.
  EXPECT_TRUE(version.out.starts_with("pelorun ") && version.out.ends_with("\n") &&
              version.out.find('\n') == version.out.size() - 1)
      << version.out;
}

// Zero is a valid value for --threads and not a mistake like 257 below; the package it produces
// must be readable.
TEST(Cli, ThreadsZeroMeansOnePerCore) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  std::vector<std::string> args = pack_command(fixture);
  args.insert(args.end(), {"--threads", "0"});
  const CommandRun result = run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(read_package(fixture.output()));
}

// Each row is turned down with status 2 and some message, before any output appears. Levels 0 and
// 23 lie just outside zstd's regular range of 1 to 22.
TEST(Cli, CommandLineMistakes) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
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
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

// Asked for with --help, the text goes to standard output with status 0. Each row looks for one
// word that belongs to the command in question.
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
  fixture.add("app.exe", "program");
  std::vector<std::string> args = pack_command(fixture);
  // Index 3 is the value of --exec, here made to climb out of the input folder.
  args[3] = "../app.exe";
  const CommandRun result = run(args);
  // The command line is well formed but its content is refused, hence 1 and not the 2 of a usage
  // mistake.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: --exec must not contain '..': ../app.exe\n");
  EXPECT_EQ(result.out, "");
}

// Without --launcher, pack looks for pelorun-launcher.exe in the folder of the running program,
// which here is the test program.
TEST(Cli, PackWithoutLauncherLooksBesideTheProgram) {
  auto program = running_executable_path();
  ASSERT_TRUE(program);
  const std::string expected = default_launcher_path(*program);
  EXPECT_EQ(std::filesystem::path(to_path(expected)).filename(), "pelorun-launcher.exe");
  EXPECT_EQ(to_path(expected).parent_path(), to_path(*program).parent_path());
  // If that file exists, pack would find it and the error expected below could not occur, so the
  // test is skipped.
  if (path_type(expected) != PathType::missing) {
    GTEST_SKIP() << "a launcher was built beside the tests";
  }
  PackFixture fixture;
  fixture.add("app.exe", "program");
  const CommandRun result = run({"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output()});
  EXPECT_EQ(result.status, 1);
  // The message names the full path that was tried and the option that overrides it.
  EXPECT_EQ(result.err, "Error: Launcher not found: " + expected + "; pass --launcher FILE to name one\n");
}

TEST(Cli, InspectShowsLayoutAndMetadata) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  std::vector<std::string> args = pack_command(fixture);
  args.insert(args.end(), {"--title", "Demo", "--", "a b", ""});
  ASSERT_EQ(run(args).status, 0);
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  // Offsets and lengths depend on the launcher and on how the payload compressed, so the expected
  // values come from reading the package and are not written out. Inspect must agree with the
  // reader.
  const PackageLocation& where = package->location;

  const CommandRun text = run({"inspect", fixture.output()});
  ASSERT_EQ(text.status, 0) << text.err;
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
      "Uncompressed size:  7 bytes\n";
  // Compared whole, so labels, column alignment and line order are all fixed. The uncompressed
  // size is 7 because the only file holds the seven letters of "program".
  EXPECT_EQ(text.out, expected_text);

  const CommandRun json = run({"inspect", "--json", fixture.output()});
  ASSERT_EQ(json.status, 0) << json.err;
  // The JSON form is a single line with fixed key order. Values that an embedded package lacks,
  // the data file and its hash, appear as null and are not left out.
  EXPECT_EQ(json.out, "{\"package\":" + json_quote(fixture.output()) + ",\"layout\":\"embedded\",\"file_size\":" +
                          std::to_string(where.file_size) + ",\"signed\":false,\"metadata_offset\":" +
                          std::to_string(where.metadata_offset) + ",\"metadata_length\":" +
                          std::to_string(where.metadata_length) +
                          ",\"payload_offset\":" + std::to_string(where.payload_offset) +
                          ",\"payload_size\":" + std::to_string(*where.payload_length) +
                          ",\"data_file\":null,\"metadata\":{\"exec\":\"app.exe\",\"args\":[\"a b\",\"\"],"
                          "\"title\":\"Demo\",\"uncompressed_size\":7,\"data_sha256\":null}}\n");
}

TEST(Cli, InspectOfABareLauncherSaysItCarriesNoPackage) {
  PackFixture fixture;
  // The certificate table is appended in place, giving a second launcher that has data after its
  // program image, yet it must get the same answer as the bare one.
  std::string signed_image = testing::minimal_pe_image();
  testing::append_certificate_table(signed_image, 0x48);
  for (const std::string& launcher : {testing::minimal_pe_image(), signed_image}) {
    const std::string path = fixture.scratch().write("launcher.exe", launcher);
    const CommandRun result = run({"inspect", path});
    EXPECT_EQ(result.status, 1);
    // The start and the end of the message are checked separately, because the size quoted between
    // them comes from whatever bytes end the file.
    EXPECT_TRUE(result.err.starts_with("Failed to read payload: Invalid data section size: ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\nThe file carries no package: it ends where its program image ends.\n"))
        << result.err;
  }
}

TEST(Cli, InspectShowsTheDataFileOfASideFilePackage) {
  PackFixture fixture;
  fixture.add("app.exe", "program");
  std::vector<std::string> args = pack_command(fixture);
  args.push_back("--side-file");
  ASSERT_EQ(run(args).status, 0);
  const std::string data_file = data_file_path(fixture.output());
  // Measured on disk, so the size that inspect prints is held against the real data file.
  const std::string data_size = std::to_string(read_file(to_path(data_file)).size());

  const CommandRun text = run({"inspect", fixture.output()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Layout:             side file\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Payload:            data file " + data_file + ", " + data_size + " bytes\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Title:              (none)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Args:               (none)\n"), std::string::npos) << text.out;

  // Here --json follows the path, while the embedded test puts it before: both orders are
  // accepted.
  const CommandRun json = run({"inspect", fixture.output(), "--json"});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"layout\":\"side_file\""), std::string::npos);
  // The offset is 0 because the payload starts at the beginning of its own file and does not
  // follow a launcher.
  EXPECT_NE(json.out.find("\"payload_offset\":0,\"payload_size\":" + data_size + ",\"data_file\":" + json_quote(data_file)),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"title\":null"), std::string::npos);
}

TEST(Cli, InspectFailureIsTheLaunchersMessage) {
  PackFixture fixture;
  // The last row is built by hand: 44 bytes of JSON, then their length as eight little-endian
  // bytes, starting with 0x2c = 44, and one final byte 01. The explicit count of 9 is needed
  // because the literal contains zero bytes, which would otherwise end the string early. No
  // side.data is written, so the lookup beside side.exe fails.
  const struct {
    const char* name;
    std::string path;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"empty file", fixture.scratch().file("empty.exe"), "", "File is empty"},
      {"too small", fixture.scratch().file("small.exe"), std::string(19, '\0'),
       "File too small to be a valid package (19 bytes)"},
      {"side file without its data", fixture.scratch().file("side.exe"),
       std::string("{\"exec\":\"a\",\"args\":[],\"uncompressed_size\":0}") + std::string("\x2c\0\0\0\0\0\0\0\x01", 9),
       "Data file not found: " + fixture.scratch().file("side.data")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The row holds the full path for the command line, but the scratch helper is given just the
    // file name.
    fixture.scratch().write(to_path(test.path).filename().string(), test.bytes);
    const CommandRun result = run({"inspect", test.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Failed to read payload: " + test.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(Cli, SourceDateEpochValues) {
  const struct {
    const char* value;
    // The value expected when parsing succeeds; empty then means that no date was set, which is
    // not an error.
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
    // The unset row has a null pointer, which cannot be printed as text.
    SCOPED_TRACE(test.value == nullptr ? "(unset)" : test.value);
    auto parsed = parse_source_date_epoch(test.value);
    ASSERT_EQ(parsed.has_value(), test.valid);
    if (test.valid) {
      // The result wraps an optional: the outer level says whether the text was valid, the inner
      // one whether a time was given. So "" succeeds with nothing inside, and "0" succeeds with 0.
      EXPECT_EQ(*parsed, test.seconds);
    } else {
      // The value cannot be null here, since the unset row is valid. The rejected rows show that
      // the whole text must be digits, with no sign, space or fraction, and that a number beyond
      // 64 bits is refused and not wrapped.
      EXPECT_EQ(parsed.error().text(),
                std::string("SOURCE_DATE_EPOCH must be a whole number of seconds since 1970: ") + test.value);
    }
  }
}

}  // namespace
}  // namespace pelorun
