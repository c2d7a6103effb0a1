/*
 * Runs the extract, list and verify commands on packages in a scratch folder and compares exit
 * status, output and unpacked files with exact expectations. pack_sample() makes the usual package
 * with fixed times and modes, so that its listing never varies. Tests that need a damaged or
 * foreign archive use a side-file package and overwrite out/app.data, leaving the metadata in
 * out/app.exe alone or writing it by hand. Two list tests skip the command and pass entries from
 * TarReader straight to format_list_line(). Where GNU tar is at hand, its own listing of the same
 * archive is the expected text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "cli/command_run.h"
#include "inspect/listing.h"
#include "inspect/verification.h"
#include "pack/pack.h"
#include "pack/pack_fixture.h"
#include "package/metadata.h"
#include "package/package.h"
#include "support/tar_builder.h"
#include "support/zstd_frames.h"
#include "tar/tar_reader.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace pelorun {
namespace {

using testing::CommandRun;
using testing::PackFixture;
using testing::read_file;
using testing::to_path;

namespace fs = std::filesystem;

CommandRun run(const std::vector<std::string>& args) { return testing::run_pelorun_command(args); }

// A small package in out/app.exe: app.exe, docs/readme.txt (read-only) and
// a non-ASCII name, all dated 2023-11-14 22:13:20 UTC.
void pack_sample(const PackFixture& fixture, bool side_file = false) {
  // This program is 68 bytes long, as the listing test shows; the byte totals expected further
  // down build on it.
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("docs/readme.txt", "read me now");
  // Taking all three write bits away gives the -r--r--r-- that list must show and that extract
  // must restore.
  fs::permissions(to_path(fixture.input() + "/docs/readme.txt"),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  // The name is spelled as UTF-8 bytes, so it does not depend on how the compiler reads this
  // source.
  fixture.add("gr\xC3\xBCn.txt", "green");
  PackOptions options = fixture.options();
  // With a side file the payload lies in out/app.data, where a test can replace it without
  // touching the program.
  options.side_file = side_file;
  // Fixes the times in the archive; otherwise the dates in the listing would follow the moment the
  // test files were made.
  options.source_date_epoch = 1'700'000'000;
  auto packed = pack_package(options);
  // ASSERT_TRUE returns from the function it stands in, so this helper has to return void.
  ASSERT_TRUE(packed) << packed.error().text();
}

// Maps each path below root to its contents, or to "<dir>" for whatever is not a regular file.
// Paths are relative, in UTF-8 and with forward slashes, so one expected map serves on every
// platform, and the map's sorting hides the order in which the folder is walked.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(to_path(root))) {
    const auto relative = fs::relative(item.path(), to_path(root)).generic_u8string();
    // generic_u8string() gives char8_t characters, which do not convert to std::string; they are
    // copied one by one.
    files[std::string(relative.begin(), relative.end())] =
        item.is_regular_file() ? read_file(item.path()) : std::string("<dir>");
  }
  return files;
}

// What pack_sample() should unpack to: four entries, the folder included, with 68 + 11 + 5 = 84
// bytes of file data.
const std::map<std::string, std::string> sample_files = {
    {"app.exe", testing::program_bytes},
    {"docs", "<dir>"},
    {"docs/readme.txt", "read me now"},
    {"gr\xC3\xBCn.txt", "green"},
};

TEST(ExtractCommand, UnpacksIntoAFolderItCreates) {
  PackFixture fixture;
  pack_sample(fixture);
  // Neither "new" nor "deeper" exists yet, so extract has to make the parent folder as well.
  const std::string destination = fixture.scratch().file("new/deeper");
  const CommandRun first = run({"extract", fixture.output(), destination});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");  // no terminal, no progress bar
  EXPECT_EQ(files_below(destination), sample_files);
  EXPECT_EQ(fs::status(to_path(destination + "/docs/readme.txt")).permissions() & fs::perms::owner_write,
            fs::perms::none);

  // The same command is refused the second time because the first run filled the folder.
  const CommandRun again = run({"extract", fixture.output(), destination});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: " + destination + " is not empty; pass --force to extract into it anyway\n");
}

TEST(ExtractCommand, ForceUnpacksBesideOtherFiles) {
  PackFixture fixture;
  // Packed with a side file, so this also covers extracting from a package whose payload is a
  // separate file.
  pack_sample(fixture, true);
  const std::string destination = fixture.scratch().file("dest");
  fs::create_directory(to_path(destination));
  fixture.scratch().write("dest/stray.txt", "stray");
  const CommandRun result = run({"extract", "--force", fixture.output(), destination});
  ASSERT_EQ(result.status, 0) << result.err;
  // The stray file must survive beside the unpacked ones, so it is added to a copy of the usual
  // map.
  std::map<std::string, std::string> expected = sample_files;
  expected["stray.txt"] = "stray";
  EXPECT_EQ(files_below(destination), expected);
}

TEST(ExtractCommand, Failures) {
  PackFixture fixture;
  pack_sample(fixture);
  fixture.scratch().write("empty.exe", "");
  // A folder where the archive has a file: the file cannot be written.
  const std::string blocked = fixture.scratch().file("blocked");
  // This also makes the destination non-empty, which is why the rows that use it pass --force:
  // without it they would stop at the "is not empty" check and never reach the entry.
  fs::create_directories(to_path(blocked + "/app.exe/inside"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err_start;
    // 1 asks for exactly one line of error text; 2 asks for at least two, with a "caused by:" line
    // among them, as --verbose gives.
    std::size_t lines;
  } cases[] = {
      {"package unreadable", {"extract", fixture.scratch().file("empty.exe"), fixture.scratch().file("d1")},
       "Failed to read payload: File is empty\n", 1},
      {"DIR is a file", {"extract", fixture.output(), fixture.launcher()},
       "Error: " + fixture.launcher() + " is not a folder\n", 1},
      {"entry cannot be written", {"extract", "--force", fixture.output(), blocked},
       "Extraction error: failed to unpack `", 1},
      {"the same with its causes", {"extract", "--force", "--verbose", fixture.output(), blocked},
       "Extraction error: failed to unpack `", 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const CommandRun result = run(test.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(test.err_start)) << result.err;
    EXPECT_GE(std::count(result.err.begin(), result.err.end(), '\n'), static_cast<std::ptrdiff_t>(test.lines));
    if (test.lines == 1) {
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    } else {
      EXPECT_NE(result.err.find("\ncaused by: "), std::string::npos) << result.err;
    }
  }
  // A package that cannot be read must not leave an empty destination folder behind.
  EXPECT_FALSE(fs::exists(to_path(fixture.scratch().file("d1"))));
}

TEST(ListCommand, ShowsEntriesAsTarDoes) {
  PackFixture fixture;
  pack_sample(fixture);
  const CommandRun result = run({"list", fixture.output()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The columns are mode, owner/group, size, time and name. The time is in UTC and leaves out the
  // seconds, so 22:13:20 shows as 22:13, and a folder's name ends in a slash.
  EXPECT_EQ(result.out,
            "-rw-r--r-- 0/0              68 2023-11-14 22:13 app.exe\n"
            "drwxr-xr-x 0/0               0 2023-11-14 22:13 docs/\n"
            "-r--r--r-- 0/0              11 2023-11-14 22:13 docs/readme.txt\n"
            "-rw-r--r-- 0/0               5 2023-11-14 22:13 gr\xC3\xBCn.txt\n");
  EXPECT_EQ(result.err, "");

  const CommandRun broken = run({"list", fixture.launcher()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Failed to read payload: ")) << broken.err;
}

#ifndef _WIN32
TEST(ListCommand, MatchesGnuTarWithLinksAndLongNames) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  // The path has 120 + 1 + 30 = 151 bytes, more than the 100 that the name field of a tar header
  // holds.
  fixture.add(std::string(120, 'd') + "/" + std::string(30, 'f'), "long");
  // A second hard link to app.exe, to see that list shows such a pair as tar does, whichever way
  // the packer stored it.
  ASSERT_EQ(::link((fixture.input() + "/app.exe").c_str(), (fixture.input() + "/copy.exe").c_str()), 0);
  ASSERT_EQ(::symlink("app.exe", (fixture.input() + "/link").c_str()), 0);
  PackOptions options = fixture.options();
  // Asks the packer to store the symbolic link as a link, so the listing has a link target to
  // show.
  options.keep_symlinks = true;
  ASSERT_TRUE(pack_package(options));
  const std::string tar = fixture.scratch().write("payload.tar", testing::payload_archive(fixture.output()));
  const CommandRun result = run({"list", fixture.output()});
  ASSERT_EQ(result.status, 0);
  // Both programs read the same archive. tar is given --utc because list prints UTC whatever the
  // local time zone is.
  EXPECT_EQ(result.out, testing::run_shell("tar --utc -tvf '" + tar + "'"));
}

TEST(ListCommand, EscapesNamesAsGnuTarDoes) {
  // The packer refuses control characters in names (Windows cannot hold
  // them), so the payload is GNU tar's archive of the names, put in place of
  // a packed one.
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  PackOptions options = fixture.options();
  // The payload must be a file of its own, since it is overwritten below.
  options.side_file = true;
  const auto packed = pack_package(options);
  ASSERT_TRUE(packed) << packed.error().text();
  fs::create_directory(to_path(fixture.scratch().file("names")));
  // The valid UTF-8 name must come through unchanged, while the control characters, including the
  // two-byte one in the last name, must be escaped.
  for (const char* name : {"tab\tand\rreturn", "bell\a", "escape\x1B[0m",
                           "delete\x7F", "gr\xC3\xBCn", "c1\xC2\x85"}) {
    fixture.scratch().write(std::string("names/") + name, "x");
  }
  // The link's target has control characters too, as a target is printed after the arrow and needs
  // the same escaping.
  ASSERT_EQ(::symlink("tab\tand\rreturn", fixture.scratch().file("names/link").c_str()), 0);
  const std::string tar = fixture.scratch().file("payload.tar");
  // --numeric-owner keeps user and group names out of the archive, so tar's listing shows numbers
  // as list does. -C makes the stored names start with "names/" instead of the scratch path.
  EXPECT_EQ(testing::run_shell("tar --format=pax --numeric-owner -C '" + fixture.scratch().file("") + "' -cf '" +
                               tar + "' names"),
            "");
  // The metadata still describes the payload that was packed first; list is expected to show the
  // new archive all the same.
  fixture.scratch().write("out/app.data", testing::compress_frame(read_file(to_path(tar))));
  const CommandRun result = run({"list", fixture.output()});
  ASSERT_EQ(result.status, 0);
  // Checked against a literal text first, so the escaping of a link's target does not rest on
  // tar's output alone.
  EXPECT_NE(result.out.find(" names/link -> tab\\tand\\rreturn\n"), std::string::npos) << result.out;
  // The UTF-8 locale matters: in the plain C locale tar would escape the bytes of the non-ASCII
  // name as well.
  EXPECT_EQ(result.out, testing::run_shell("LC_ALL=C.UTF-8 tar --utc -tvf '" + tar + "'"));
}
#endif

// Names the packer never writes, as other tools' archives may hold them;
// the expected texts are GNU tar's (tar -tv in a UTF-8 locale).
TEST(ListCommand, EscapesNamesFromOtherArchives) {
  const struct {
    const char* name;
    std::string stored;
    // Line breaks and backslashes get a two-character escape. Other bytes that cannot be shown
    // become three octal digits each: 0xFF is 377, and the pair 0xC2 0x85 becomes \302\205.
    std::string shown;
  } cases[] = {
      {"line break", "new\nline.txt", "new\\nline.txt"},
      {"backslash", "back\\slash", "back\\\\slash"},
      {"byte that is not UTF-8", "bad\xFF", "bad\\377"},
      {"cut UTF-8 sequence", "cut\xC3", "cut\\303"},
      {"C1 control character", "c1\xC2\x85", "c1\\302\\205"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing::TarBuilder tar;
    tar.file(test.stored, "x").end();
    testing::MemorySource source(tar.bytes());
    TarReader reader(source);
    auto entry = reader.next();
    // There are two things to test: whether the read succeeded, and whether it gave an entry at
    // all and not the end of the archive.
    ASSERT_TRUE(entry && *entry);
    const std::string line = format_list_line(**entry);
    // The space before the name makes the whole name count; without it, stray characters in front
    // would go unnoticed.
    EXPECT_TRUE(line.ends_with(" " + test.shown)) << line;
  }
}

// Owner and group as the tar reader reads numeric fields: octal with spaces
// around it, or base-256; an unreadable field shows as 0.
TEST(ListCommand, ShowsOwnersAsTheTarReaderReadsThem) {
  const struct {
    const char* name;
    // Changes only the fields that the row is about; an owner or group left alone is expected to
    // show as 0.
    std::function<void(testing::TarHeader&)> set;
    // The owner, a slash and the group. Octal 1750 is 512 + 448 + 40 = 1000, and 4,000,000,000 is
    // beyond what eight octal digits can hold (16,777,215), so that row needs base-256.
    const char* owner;
  } cases[] = {
      {"octal", [](testing::TarHeader& h) { h.octal(tar_field::uid, 1000).octal(tar_field::gid, 100); }, "1000/100"},
      {"spaces around the digits", [](testing::TarHeader& h) { h.raw(tar_field::uid, "  1750 "); }, "1000/0"},
      {"base-256", [](testing::TarHeader& h) { h.binary(tar_field::gid, 4'000'000'000); }, "0/4000000000"},
      {"unreadable", [](testing::TarHeader& h) { h.raw(tar_field::uid, "zz").octal(tar_field::gid, 7); }, "0/7"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    testing::TarHeader header(testing::TarFormat::ustar, "f", tar_type::regular, 0);
    test.set(header);
    testing::TarBuilder tar;
    tar.header(header).end();
    testing::MemorySource source(tar.bytes());
    TarReader reader(source);
    auto entry = reader.next();
    ASSERT_TRUE(entry && *entry);
    const std::string line = format_list_line(**entry);
    // The space after the group ends the number, so a group of 1000 would not pass for 100.
    EXPECT_TRUE(line.starts_with("-rw-r--r-- " + std::string(test.owner) + " ")) << line;
  }
}

// Replaces the side-file package's payload (its data file) by `change(payload)`.
void change_payload(const PackFixture& fixture, const std::function<void(std::string&)>& change) {
  // Works only for a package with a side file. For the fixture's out/app.exe this path is the
  // out/app.data written below. The digest in the metadata stays that of the old payload, which is
  // what extract's mismatch message comes from.
  const std::string data_file = data_file_path(fixture.output());
  std::string payload = read_file(to_path(data_file));
  change(payload);
  fixture.scratch().write("out/app.data", payload);
}

TEST(VerifyCommand, ReportsEntriesAndBytes) {
  PackFixture fixture;
  pack_sample(fixture);
  const CommandRun result = run({"verify", fixture.output()});
  EXPECT_EQ(result.status, 0) << result.err;
  // The four entries include the folder docs/, which adds no bytes: 68 + 0 + 11 + 5 = 84.
  EXPECT_EQ(result.out, "OK: 4 entries, 84 bytes\n");
  EXPECT_EQ(result.err, "");
}

// Stands for the digest mismatch text, which names the fixture's data file.
const std::string data_file_mismatch = "(data file mismatch)";

TEST(VerifyCommand, FindsTheFirstFault) {
  const struct {
    const char* name;
    // Edits the payload in place. A zstd frame's checksum is its last four bytes, so flipping the
    // last byte spoils only the checksum, dropping 2 bytes cuts into it, and dropping 6 removes it
    // together with 2 bytes of the data before it.
    std::function<void(std::string&)> change;
    std::string message;
    // What extract says: it checks the frame that holds the archive's end,
    // and reads nothing after that frame.
    std::string extract_message;
  } cases[] = {
      // The frame's checksum lies after the archive's end.
      {"checksum of the last frame", [](std::string& p) { p.back() ^= 0x55; },
       "Restored data doesn't match checksum", "Restored data doesn't match checksum"},
      {"checksum cut", [](std::string& p) { p.resize(p.size() - 2); }, "incomplete frame", "incomplete frame"},
      // Extract reads the data file to its end for its digest.
      {"bytes after the last frame", [](std::string& p) { p += "stray bytes"; }, "Unknown frame descriptor",
       data_file_mismatch},
      {"a second, cut frame", [](std::string& p) { p += p.substr(0, p.size() / 2); }, "incomplete frame",
       data_file_mismatch},
      {"payload cut", [](std::string& p) { p.resize(p.size() - 6); }, "incomplete frame", "incomplete frame"},
      {"no payload", [](std::string& p) { p.clear(); }, "incomplete frame", "incomplete frame"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    // Packed anew for each row, so that one row's damage cannot reach the next.
    pack_sample(fixture, true);
    change_payload(fixture, test.change);
    const CommandRun result = run({"verify", fixture.output()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Extraction error: " + test.message + "\n");
    EXPECT_EQ(result.out, "");
    // The destination is new with each fixture, so extract cannot be refused for a folder that is
    // not empty.
    const CommandRun extracted = run({"extract", fixture.output(), fixture.scratch().file("unpacked")});
    // The mismatch text names the data file, whose path is known only once the fixture exists, so
    // the table's marker is replaced here.
    const std::string extract_message = test.extract_message == data_file_mismatch
                                            ? "the data file does not match its package: " +
                                                  data_file_path(fixture.output())
                                            : test.extract_message;
    EXPECT_EQ(extracted.status, extract_message.empty() ? 0 : 1);
    EXPECT_EQ(extracted.err, extract_message.empty() ? "" : "Extraction error: " + extract_message + "\n");
  }
}

// Packages from other tools, or from packers that did not check, are held
// to the rules the packer applies.
TEST(VerifyCommand, NamesEveryEntryWindowsCannotHold) {
  testing::TarBuilder tar;
  // app.exe and ok.txt break no rule and must not be named. The pax record gives the path of the
  // entry after it, so "short" is really "sub/" and 256 letters, one more than Windows allows.
  tar.file("app.exe", "x")
      .file("a:b", "x")
      .file("Readme", "x")
      .file("ok.txt", "x")
      .file("README", "x")
      .symlink("link", "/etc/passwd")
      .pax({{"path", "sub/" + std::string(256, 'p')}})
      .file("short", "x")
      .end();
  // A side-file package as another packer writes it: no digest of the data.
  PackFixture fixture;
  const std::string metadata = R"({"exec":"app.exe","args":[],"uncompressed_size":0})";
  std::string trailer = metadata;
  // Appends the metadata's length as eight bytes, lowest first. The text above is 50 characters
  // long, so the bytes are 0x32 and seven zeros.
  for (int shift = 0; shift < 64; shift += 8) {
    trailer.push_back(static_cast<char>((metadata.size() >> shift) & 0xFF));
  }
  trailer.push_back('\x01');
  // The order within the file is program, metadata, length, final byte.
  fixture.scratch().write("out/app.exe", testing::program_bytes + trailer);
  fixture.scratch().write("out/app.data", testing::compress_frame(tar.bytes()));
  const CommandRun result = run({"verify", fixture.output()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // Every fault is told in one message, separated by semicolons, and the two names that differ
  // only in case are reported together as one fault.
  EXPECT_EQ(result.err,
            "Error: These entries cannot be unpacked on Windows: "
            "\"a:b\": Windows does not allow ':' in a name; "
            "\"Readme\" and \"README\": the names differ only in letter case, and Windows takes them for one; "
            "\"link\": the link's target \"/etc/passwd\" is absolute; "
            "\"sub/" + std::string(256, 'p') + "\": the name \"" + std::string(256, 'p') +
                "\" is longer than 255 UTF-16 units, the most Windows allows\n");
}

TEST(VerifyCommand, NotesAnUncompressedSizeThatDoesNotMatch) {
  PackFixture fixture;
  pack_sample(fixture, true);
  // Starts from the metadata of a good package and changes the one field, so nothing else can be
  // the cause of the note.
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  Metadata metadata = package->metadata;
  metadata.uncompressed_size = 99;
  // Builds the package's program file again from the bare launcher, because the changed metadata
  // text may differ in length from the one already attached.
  std::string bytes(PackFixture::launcher_bytes);
  const std::string text = format_metadata(metadata);
  bytes += text;
  // The length goes in as eight bytes, lowest first: the shift by 8 * i picks byte i.
  for (int i = 0; i < 8; ++i) {
    bytes.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
  }
  bytes.push_back('\x01');
  // Only the program file is replaced; the data file stays as it was packed.
  fixture.scratch().write("out/app.exe", bytes);
  const CommandRun result = run({"verify", fixture.output()});
  // A wrong size is only a note: the status stays 0, and the text goes to standard output after
  // the OK line.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "OK: 4 entries, 84 bytes\n"
            "Note: the metadata gives uncompressed_size 99, the archive holds 84 bytes\n");
}

}  // namespace
}  // namespace pelorun
