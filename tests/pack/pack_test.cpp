/*
 * Packs small folders with pack_package() and checks the result from outside: the bytes on disk,
 * what read_package() finds, the tar entries inside the payload, and the exact text of refusals. A
 * typical test fills a PackFixture, adjusts its options(), packs, and reads back through
 * payload_archive() and read_archive(). Table tests name the running case with SCOPED_TRACE, and
 * refused packs are also checked for files left in the output folder. What needs hard links,
 * symbolic links, pipes, exact modes or GNU tar is built only where _WIN32 is not defined.
 */
#include "pack/pack.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "extract/extract_payload.h"
#include "pack/pack_fixture.h"
#include "support/pe_builder.h"
#include "package/metadata.h"
#include "package/package.h"
#include "pe/pe_image.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelorun {
namespace {

using testing::ArchivedEntry;
using testing::PackFixture;
using testing::payload_archive;
using testing::read_archive;
using testing::read_file;
using testing::to_path;

namespace fs = std::filesystem;

// Works from byte 7 down to byte 0, so the first byte ends up lowest whatever the host's byte
// order: 02 01 and six zeros give 0x0102, or 258. The cast to uint8_t keeps a byte above 0x7F from
// being sign-extended into the higher bits. The view must hold at least 8 bytes.
std::uint64_t read_le64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  }
  return value;
}

// Keeps the order of the archive, so a comparison with a fixed list also checks the order in which
// entries were stored.
std::vector<std::string> paths_of(const std::vector<ArchivedEntry>& entries) {
  std::vector<std::string> paths;
  for (const ArchivedEntry& entry : entries) {
    paths.push_back(entry.path);
  }
  return paths;
}

// The pointer leads into `entries`, so it is good only as long as that vector lives unchanged. A
// path that is not there gives nullptr, and callers that dereference the result at once count on
// the entry being present.
const ArchivedEntry* find(const std::vector<ArchivedEntry>& entries, std::string_view path) {
  for (const ArchivedEntry& entry : entries) {
    if (entry.path == path) {
      return &entry;
    }
  }
  return nullptr;
}

// The epoch of the file clock is left to the library, so seconds since 1970 have to pass through
// from_sys() and cannot be used as a file time directly.
void set_mtime(const std::string& path, std::int64_t since_1970) {
  const std::chrono::sys_seconds time{std::chrono::seconds(since_1970)};
  fs::last_write_time(to_path(path), fs::file_time_type::clock::from_sys(time));
}

// Hashes the whole string in one update, to compare with the digest a side-file package keeps in
// its metadata.
Sha256Digest sha256_of(std::string_view bytes) {
  auto hasher = Sha256::create();
  EXPECT_TRUE(hasher.has_value());
  EXPECT_TRUE(hasher->update(std::as_bytes(std::span(bytes.data(), bytes.size()))).has_value());
  return *hasher->finish();
}

// Checks the layouts piece by piece. Embedded, the file is the launcher, zero padding, 8 bytes,
// the metadata, the payload and a 9-byte trailer. With a side file it is the launcher, padding,
// the metadata and the 9-byte trailer, and the payload lies in app.data.
TEST(Pack, RoundTripsInBothLayouts) {
  for (const bool side_file : {false, true}) {
    SCOPED_TRACE(side_file ? "side file" : "embedded");
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.add("sub/data.txt", std::string(3000, 'd'));
    // A folder with nothing in it can only survive as an entry of its own, which the list of paths
    // below checks.
    fixture.add("empty/");
    PackOptions options = fixture.options();
    options.side_file = side_file;
    options.title = "Demo";
    options.args = {"--flag"};
    auto summary = pack_package(options);
    ASSERT_TRUE(summary) << summary.error().text();

    const std::string bytes = read_file(to_path(fixture.output()));
    ASSERT_TRUE(bytes.starts_with(PackFixture::launcher_bytes));
    auto package = read_package(fixture.output());
    ASSERT_TRUE(package) << package.error().text();
    // 3068 is the 68 bytes of app.exe plus the 3000 of sub/data.txt; folders add nothing.
    Metadata expected{"app.exe", {"--flag"}, "Demo", 3068};
    // The digest covers the data file as it lies on disk, that is, compressed. In the embedded
    // layout the field has to stay at its default for the comparison to hold.
    if (side_file) {
      expected.data_sha256 = sha256_of(read_file(to_path(data_file_path(fixture.output()))));
    }
    EXPECT_EQ(package->metadata, expected);
    const PackageLocation& where = package->location;
    const std::uint64_t launcher_size = PackFixture::launcher_bytes.size();
    EXPECT_EQ(summary->output_size, bytes.size());
    // Zero bytes after the launcher make the file a multiple of 8 long, so
    // a signing tool appends its table right after the trailer.
    EXPECT_EQ(bytes.size() % 8, 0u);
    // Embedded, 8 bytes stand between the padding and the metadata, so the package starts 8 before
    // metadata_offset. In the side-file layout it starts with the metadata itself.
    const std::uint64_t package_start = side_file ? where.metadata_offset : where.metadata_offset - 8;
    // The offsets are unsigned: if the package began inside the launcher, the subtractions below
    // would wrap to huge values, so the test stops here.
    ASSERT_GE(package_start, launcher_size);
    // Reaching a multiple of 8 takes at most 7 bytes. If launcher, package and trailer came to 203
    // bytes, 5 zeros would make it 208.
    EXPECT_LT(package_start - launcher_size, 8u);
    EXPECT_EQ(bytes.substr(launcher_size, package_start - launcher_size),
              std::string(package_start - launcher_size, '\0'));
    if (side_file) {
      EXPECT_EQ(where.layout, PackageLayout::side_file);
      // The trailer is 9 bytes long in both layouts. Its last byte differs, 1 here and 0 when the
      // payload is embedded.
      EXPECT_EQ(bytes.size(), package_start + where.metadata_length + 9);
      EXPECT_EQ(bytes.back(), '\x01');
      EXPECT_EQ(where.data_file, data_file_path(fixture.output()));
      EXPECT_EQ(summary->data_file, where.data_file);
      EXPECT_EQ(read_file(to_path(where.data_file)).size(), summary->payload_size);
      EXPECT_EQ(fixture.output_names(), (std::vector<std::string>{"app.data", "app.exe"}));
    } else {
      EXPECT_EQ(where.layout, PackageLayout::embedded);
      EXPECT_EQ(where.payload_offset, where.metadata_offset + where.metadata_length);
      EXPECT_EQ(where.payload_length, summary->payload_size);
      EXPECT_EQ(where.payload_offset + summary->payload_size + 9, bytes.size());
      // The first 8 bytes of the trailer hold, lowest byte first, the length of all that lies
      // between the padding and the trailer. With 100 bytes of metadata and a payload of 500 that
      // would be 8 + 100 + 500 = 608.
      EXPECT_EQ(read_le64(std::string_view(bytes).substr(bytes.size() - 9, 8)),
                8 + where.metadata_length + summary->payload_size);
      EXPECT_EQ(bytes.back(), '\0');
      // The listing includes temporary files, so this also shows that none was left and that no
      // data file was written.
      EXPECT_EQ(fixture.output_names(), (std::vector<std::string>{"app.exe"}));
    }

    const std::string tar = payload_archive(fixture.output());
    EXPECT_EQ(tar.size(), summary->archive_size);
    // A tar archive ends with two blocks of 512 zero bytes.
    EXPECT_TRUE(tar.ends_with(std::string(1024, '\0')));
    const auto entries = read_archive(tar);
    // Entries are sorted by path, and a folder, written with a trailing slash, comes before what
    // it holds. An unpacker can therefore create folders as it meets them.
    EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"app.exe", "empty/", "sub/", "sub/data.txt"}));
    // Stops the test before the fixed indexes below could reach past the end.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].data, testing::program_bytes);
    EXPECT_EQ(entries[1].type, '5');
    EXPECT_EQ(entries[3].data, std::string(3000, 'd'));
  }
}

// Runs the whole way round: the input tree is packed, unpacked by extract_payload() and compared
// file by file. The inputs include an empty file, nested folders, non-ASCII names and a path too
// long for a plain tar header.
TEST(Pack, ExtractsToTheSameTree) {
  PackFixture fixture;
  // The folder path is 181 characters, and 207 with the file name. A ustar header splits a path
  // into at most 155 and 100 bytes, and neither split fits here: 90 and 116, or 181 and 25.
  const std::string long_dir = std::string(90, 'l') + "/" + std::string(90, 'm');
  const std::map<std::string, std::string> files = {
      {"app.exe", testing::program_bytes},
      {"empty.txt", ""},
      {"sub/deeper/data.bin", std::string(100'000, '\x01')},
      {long_dir + "/file-with-a-long-name.txt", "long"},
      {"gr\xC3\xBCn/\xE6\x97\xA5\xE6\x9C\xAC.txt", "unicode"},
  };
  for (const auto& [path, content] : files) {
    fixture.add(path, content);
  }
  fixture.add("empty-dir/");
  auto summary = pack_package(fixture.options());
  ASSERT_TRUE(summary) << summary.error().text();

  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  const std::string destination = fixture.scratch().file("extracted");
  fs::create_directory(to_path(destination));
  std::uint64_t counted = 0;
  // The payload is moved out of the package, so `package` must not be used for reading it again.
  // The sizes passed to entry_done have to add up to the uncompressed_size the packer gave in its
  // summary.
  auto outcome = extract_payload(std::move(package->payload), destination,
                                 {.cancel_requested = [] { return false; },
                                  .entry_done = [&](std::uint64_t size) { counted += size; }});
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(counted, summary->uncompressed_size);

  std::map<std::string, std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(to_path(destination))) {
    // generic_u8string() gives forward slashes and UTF-8 on each platform, which makes the paths
    // comparable with the keys of `files`.
    const auto relative = fs::relative(item.path(), to_path(destination)).generic_u8string();
    const std::string path(relative.begin(), relative.end());
    // Folders are left out of the map, so comparing it proves nothing about empty ones; empty-dir
    // gets its own check at the end.
    if (item.is_regular_file()) {
      found[path] = read_file(item.path());
    }
  }
  EXPECT_EQ(found, files);
  EXPECT_TRUE(fs::is_directory(to_path(destination + "/empty-dir")));
}

// Neither the number of threads nor the name of the output may leave a trace in the bytes. The
// input is written once, before the loops, because the archive stores file times and writing the
// files again could change them.
TEST(Pack, SameInputGivesIdenticalBytes) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  for (int i = 0; i < 40; ++i) {
    // The files differ in length and the letter changes with each, 26 letters in turn. Together
    // they are 40 times 20,000 plus 0 to 39, or 800,780 bytes.
    fixture.add("lib/file" + std::to_string(i) + ".txt", std::string(20'000 + i, static_cast<char>('a' + i % 26)));
  }
  for (const bool side_file : {false, true}) {
    SCOPED_TRACE(side_file ? "side file" : "embedded");
    std::vector<std::string> packages;
    for (const int threads : {1, 2, 3}) {
      PackOptions options = fixture.options();
      options.side_file = side_file;
      options.threads = threads;
      options.output = fixture.scratch().file("out/t" + std::to_string(threads) + ".exe");
      ASSERT_TRUE(pack_package(options));
      std::string bytes = read_file(to_path(options.output));
      if (side_file) {
        // Appending the data file lets one comparison cover both halves of the pair.
        bytes += read_file(to_path(data_file_path(options.output)));
      }
      // A failed pack ends the test above, so all three packages are present when they are indexed
      // after the loop.
      packages.push_back(std::move(bytes));
    }
    EXPECT_EQ(packages[0], packages[1]);
    EXPECT_EQ(packages[0], packages[2]);
  }
}

// Times later than the epoch are lowered to it and earlier ones are kept. app.exe and dir/ were
// made just now and so become 1,000,000, while old.txt stays at 500,000.
TEST(Pack, SourceDateEpochClampsLaterTimes) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("old.txt", "old");
  fixture.add("dir/");
  // Set after add(), since writing the file gives it the current time.
  set_mtime(fixture.input() + "/old.txt", 500'000);
  PackOptions options = fixture.options();
  options.source_date_epoch = 1'000'000;
  ASSERT_TRUE(pack_package(options));
  const std::string first = read_file(to_path(fixture.output()));
  const auto entries = read_archive(payload_archive(fixture.output()));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(find(entries, "app.exe")->mtime, 1'000'000u);
  EXPECT_EQ(find(entries, "dir/")->mtime, 1'000'000u);
  EXPECT_EQ(find(entries, "old.txt")->mtime, 500'000u);

  // Touching files after the epoch changes nothing in the package.
  set_mtime(fixture.input() + "/app.exe", 2'000'000'000);
  // Packs over the first output without `force`: an output that is itself a package may be
  // replaced, unlike the foreign files in LateFailureKeepsTheOldOutputUntouched.
  ASSERT_TRUE(pack_package(options));
  EXPECT_EQ(read_file(to_path(fixture.output())), first);
}

// One way to spoil a pack that would otherwise succeed. `change` alters the fixture's good
// options, and `message` returns the full text expected. The text comes from a function because it
// may hold scratch paths, which exist only once the case has its fixture.
struct RefusalCase {
  const char* name;
  std::function<void(PackOptions&, const PackFixture&)> change;
  std::function<std::string(const PackFixture&)> message;
};

// The messages repeat a path as the user spelled it, even where it is understood differently:
// "..\\in\\app.exe" is refused for its '..' part but quoted with its backslashes. A byte that is
// not UTF-8 is the exception and appears as U+FFFD, the bytes EF BF BD.
const RefusalCase refusal_cases[] = {
    {"missing input folder", [](PackOptions& o, const PackFixture& f) { o.input_dir = f.scratch().file("nope"); },
     [](const PackFixture& f) { return "Input folder not found: " + f.scratch().file("nope"); }},
    {"input is a file", [](PackOptions& o, const PackFixture& f) { o.input_dir = f.launcher(); },
     [](const PackFixture& f) { return "Input is not a folder: " + f.launcher(); }},
    {"absolute exec", [](PackOptions& o, const PackFixture&) { o.exec = "/app.exe"; },
     [](const PackFixture&) { return std::string("--exec must be a path relative to the input folder: /app.exe"); }},
    {"exec with a drive", [](PackOptions& o, const PackFixture&) { o.exec = "C:\\app.exe"; },
     [](const PackFixture&) {
       // A drive letter or a leading backslash is refused on other systems too, although a file
       // could have such a name there.
       return std::string("--exec must be a path relative to the input folder: C:\\app.exe");
     }},
    {"exec from the root of the drive", [](PackOptions& o, const PackFixture&) { o.exec = "\\app.exe"; },
     [](const PackFixture&) { return std::string("--exec must be a path relative to the input folder: \\app.exe"); }},
    {"exec with ..", [](PackOptions& o, const PackFixture&) { o.exec = "sub/../app.exe"; },
     [](const PackFixture&) { return std::string("--exec must not contain '..': sub/../app.exe"); }},
    {"exec with .. and backslashes", [](PackOptions& o, const PackFixture&) { o.exec = "..\\in\\app.exe"; },
     [](const PackFixture&) { return std::string("--exec must not contain '..': ..\\in\\app.exe"); }},
    {"exec names nothing", [](PackOptions& o, const PackFixture&) { o.exec = "nope.exe"; },
     [](const PackFixture&) { return std::string("--exec names no regular file in the input folder: nope.exe"); }},
    {"exec names a folder", [](PackOptions& o, const PackFixture&) { o.exec = "sub"; },
     [](const PackFixture&) { return std::string("--exec names a folder, not a program: sub"); }},
    {"exec differs from a file only in case", [](PackOptions& o, const PackFixture&) { o.exec = "App.EXE"; },
     [](const PackFixture&) {
       // Names are matched with their letter case even on a file system that ignores it. The near
       // match is offered as a hint and is not used in place of the given name.
       return std::string("--exec names no regular file in the input folder: App.EXE; did you mean app.exe?");
     }},
    {"exec in a folder differing in case", [](PackOptions& o, const PackFixture&) { o.exec = "SUB\\X.txt"; },
     [](const PackFixture&) {
       // The backslash counts as a folder separator, and the hint comes with the forward slashes
       // of the archive. sub/x.txt is no program either, so this also shows that the name is
       // looked up before the content is judged.
       return std::string("--exec names no regular file in the input folder: SUB\\X.txt; did you mean sub/x.txt?");
     }},
    {"exec is not a program", [](PackOptions& o, const PackFixture&) { o.exec = "sub/x.txt"; },
     [](const PackFixture&) {
       // The file exists and is regular, but it holds "x" and has neither batch extension, so the
       // refusal comes from its content.
       return std::string(
           "--exec must name a program Windows can start (a PE image, or a .bat or .cmd file): sub/x.txt");
     }},
    {"launcher is not a program",
     [](PackOptions& o, const PackFixture& f) { o.launcher = f.scratch().write("text.exe", "MZ but no more"); },
     [](const PackFixture& f) { return "Launcher is not a Windows program (a PE image): " + f.scratch().file("text.exe"); }},
    {"launcher already carries a package",
     [](PackOptions& o, const PackFixture& f) {
       // Packs once with the good options and then offers the result as the launcher. It goes to
       // the top of the scratch directory and not into "out", which the test expects to be empty
       // afterwards. ASSERT_TRUE may be used here because the lambda returns void.
       PackOptions first = f.options();
       first.output = f.scratch().file("packed.exe");
       ASSERT_TRUE(pack_package(first));
       o.launcher = first.output;
     },
     [](const PackFixture& f) {
       return "Launcher already carries a package: " + f.scratch().file("packed.exe") +
              "; pass the launcher itself, not a packed application";
     }},
    {"empty exec", [](PackOptions& o, const PackFixture&) { o.exec = ""; },
     [](const PackFixture&) { return std::string("--exec names no regular file in the input folder: "); }},
    {"exec is not UTF-8", [](PackOptions& o, const PackFixture&) { o.exec = "app\xFF.exe"; },
     [](const PackFixture&) { return std::string("--exec is not valid UTF-8: app\xEF\xBF\xBD.exe"); }},
    {"output inside the input folder",
     [](PackOptions& o, const PackFixture& f) { o.output = f.input() + "/setup.exe"; },
     [](const PackFixture& f) { return "Output must not be inside the input folder: " + f.input() + "/setup.exe"; }},
    {"output deeper inside the input folder",
     [](PackOptions& o, const PackFixture& f) { o.output = f.input() + "/sub/setup.exe"; },
     [](const PackFixture& f) {
       // The folder "sub" exists in the input, so this refusal is about the place and not about a
       // missing folder.
       return "Output must not be inside the input folder: " + f.input() + "/sub/setup.exe";
     }},
    {"output folder missing",
     [](PackOptions& o, const PackFixture& f) { o.output = f.scratch().file("nowhere") + "/setup.exe"; },
     [](const PackFixture& f) { return "Output folder not found: " + f.scratch().file("nowhere"); }},
    {"output is a folder", [](PackOptions& o, const PackFixture& f) { o.output = f.scratch().file("out"); },
     [](const PackFixture& f) { return "Output is a folder: " + f.scratch().file("out"); }},
    {"side-file output named like its data file",
     [](PackOptions& o, const PackFixture& f) {
       // The data file takes the output's name with .data as the extension, as app.exe gives
       // app.data. An output called app.data would share its name with its own data file.
       o.side_file = true;
       o.output = f.scratch().file("out/app.data");
     },
     [](const PackFixture& f) {
       return "With --side-file the output must not end in .data: " + f.scratch().file("out/app.data");
     }},
    {"launcher missing", [](PackOptions& o, const PackFixture& f) { o.launcher = f.scratch().file("nope.exe"); },
     [](const PackFixture& f) { return "Launcher not found: " + f.scratch().file("nope.exe"); }},
    {"embedded payload too large", [](PackOptions& o, const PackFixture&) { o.embedded_payload_limit = 10; },
     [](const PackFixture&) {
       // The limit is an option, which lets a tiny payload reach this error, and the number in the
       // text is the one that was set.
       return std::string(
           "The compressed payload is larger than 10 bytes, the most a package can hold inside the launcher; "
           "pass --side-file to write it to a data file beside the output");
     }},
};

// Each case gets a new fixture with a program and a text file in a folder, enough for the
// unchanged options to succeed. What `change` does is then the only reason for the refusal.
TEST(Pack, RefusesWithAClearMessageAndLeavesNoOutput) {
  for (const RefusalCase& test : refusal_cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.add("sub/x.txt", "x");
    PackOptions options = fixture.options();
    test.change(options, fixture);
    auto summary = pack_package(options);
    ASSERT_FALSE(summary);
    // The same fixture that was packed builds the expected text, so the scratch paths in both
    // agree.
    EXPECT_EQ(summary.error().text(), test.message(fixture));
    // Temporary files are listed as well, so a refused pack has to clean up whatever it had begun.
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

// What CreateProcessW starts: a PE image, whatever its name, or a batch file.
TEST(Pack, ExecNamesAProgramWindowsCanStart) {
  // The four bytes at 0x3C are 00 01 00 00, lowest first, so the signature is expected at 0x100,
  // or 256. Zeros fill 64 to 255 and "PE\0\0" takes 256 to 259, 260 bytes in all.
  std::string pe_far_on = std::string("MZ") + std::string(58, '\0') + std::string("\x00\x01\0\0", 4);
  pe_far_on += std::string(0x100 - pe_far_on.size(), '\0') + std::string("PE\0\0", 4);
  // With 259 bytes only the last zero of the signature is missing, so a check that reads four
  // bytes at 256 would run past the end.
  std::string short_of_signature = pe_far_on.substr(0, pe_far_on.size() - 1);
  std::string wrong_signature = pe_far_on;
  // Byte 0x101 is the second of the signature, which turns "PE" into "PX" while the length and the
  // offset stay right.
  wrong_signature[0x101] = 'X';
  // In the case "MZ alone" the offset at 0x3C is 0. It leads back to the "MZ" at the start, which
  // is not a PE signature, so the file is refused although it is long enough for a DOS header.
  const struct {
    const char* name;
    std::string exec;
    std::string content;
    bool accepted;
  } cases[] = {
      {"PE image", "bin/tool.exe", testing::program_bytes, true},
      {"PE image without the extension", "bin/tool", testing::program_bytes, true},
      {"PE signature further on", "far.exe", pe_far_on, true},
      {"batch file", "start.bat", "@echo off\r\n", true},
      {"command script in capitals", "START.CMD", "@echo off\r\n", true},
      {"text named .exe", "notes.exe", "just text", false},
      {"MZ alone", "mz.exe", std::string("MZ") + std::string(62, '\0'), false},
      {"signature past the end", "cut.exe", short_of_signature, false},
      {"wrong signature", "wrong.exe", wrong_signature, false},
      {"shorter than a DOS header", "tiny.exe", "MZ", false},
      {"empty", "empty.exe", "", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add(test.exec, test.content);
    PackOptions options = fixture.options();
    options.exec = test.exec;
    const auto summary = pack_package(options);
    // There is an error to read only when there is no summary, so the failure text has to check
    // first.
    EXPECT_EQ(summary.has_value(), test.accepted) << (summary ? "" : summary.error().text());
  }
}

// --console and the launcher's Subsystem field must agree, either way; a
// launcher whose headers cannot be read counts as windowed.
TEST(Pack, ConsoleNeedsAConsoleLauncherAndAConsoleLauncherNeedsConsole) {
  // These images have headers the packer can read. launcher_bytes, used in two cases below, has
  // just the two signatures and some text after them.
  const std::string windowed = testing::minimal_pe_image({.subsystem = pe_subsystem_windows_gui});
  const std::string console = testing::minimal_pe_image({.subsystem = pe_subsystem_windows_console});
  const struct {
    const char* name;
    std::string launcher;
    bool console_option;
    const char* refusal;  // after the launcher's path; nullptr: packed
  } cases[] = {
      {"windowed launcher", windowed, false, nullptr},
      {"console launcher with --console", console, true, nullptr},
      {"bare signatures", testing::PackFixture::launcher_bytes, false, nullptr},
      {"windowed launcher with --console", windowed, true, " is not a console program"},
      {"bare signatures with --console", testing::PackFixture::launcher_bytes, true, " is not a console program"},
      {"console launcher without --console", console, false, "; pass --console to pack with it"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    // Overwrites the launcher.bin written by the fixture's constructor; options() already points
    // to that path.
    fixture.scratch().write("launcher.bin", test.launcher);
    PackOptions options = fixture.options();
    options.console = test.console_option;
    const auto summary = pack_package(options);
    if (test.refusal == nullptr) {
      EXPECT_TRUE(summary) << summary.error().text();
      // An accepted case ends here, as the rest deals with the refusal only.
      continue;
    }
    ASSERT_FALSE(summary);
    // The two kinds of disagreement have different openings: with --console the message asks for
    // the console launcher, without it the message says what the launcher is. The path and the
    // ending from the table follow.
    const std::string prefix = test.console_option
                                   ? "--console needs the console launcher (pelorun-launcher-console.exe), and "
                                   : "Launcher is a console program: ";
    EXPECT_EQ(summary.error().text(), prefix + fixture.launcher() + test.refusal);
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

// What --exec starts decides the note about the launcher's kind.
TEST(Pack, TellsWhatKindOfProgramExecNames) {
  // The kind comes with the summary of a successful pack, so `other` is no refusal. A PE image
  // gets it when its headers cannot be read or when its subsystem is neither the windowed nor the
  // console one. A batch file has no headers and counts as console.
  const struct {
    const char* name;
    std::string exec;
    std::string content;
    ExecKind kind;
  } cases[] = {
      {"console program", "tool.exe", testing::minimal_pe_image({.subsystem = pe_subsystem_windows_console}),
       ExecKind::console},
      {"windowed program", "app.exe", testing::minimal_pe_image({.subsystem = pe_subsystem_windows_gui}),
       ExecKind::windowed},
      {"32-bit console program", "tool32.exe",
       testing::minimal_pe_image({.pe32 = true, .subsystem = pe_subsystem_windows_console}), ExecKind::console},
      {"a batch file runs in cmd.exe", "run.cmd", "@echo off\r\n", ExecKind::console},
      {"headers that cannot be read", "bare.exe", testing::program_bytes, ExecKind::other},
      {"another subsystem", "driver.exe", testing::minimal_pe_image({.subsystem = 1}), ExecKind::other},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add(test.exec, test.content);
    PackOptions options = fixture.options();
    options.exec = test.exec;
    const auto summary = pack_package(options);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->exec_kind, test.kind);
  }
}

// A note appears only when the program's kind is known and does not match the package. Console
// with console, windowed with windowed, and `other` with either setting give none.
TEST(Pack, NotesALauncherThatDoesNotSuitTheProgram) {
  const struct {
    const char* name;
    ExecKind kind;
    bool console;
    const char* note;  // nullptr: none
  } cases[] = {
      {"console program, windowed package", ExecKind::console, false,
       "Note: bin\\tool.exe is a console program, and the package is a windowed one: cmd.exe and PowerShell do "
       "not wait for it, its output lands on the next prompt and its exit status is lost; pack with --console "
       "for a command-line tool"},
      {"windowed program, console package", ExecKind::windowed, true,
       "Note: bin\\tool.exe is a windowed program, and --console makes the package a console one: started from "
       "Explorer it opens a console window that stays while the application runs; leave out --console for a "
       "windowed application"},
      {"console program, console package", ExecKind::console, true, nullptr},
      {"windowed program, windowed package", ExecKind::windowed, false, nullptr},
      {"unknown program, windowed package", ExecKind::other, false, nullptr},
      {"unknown program, console package", ExecKind::other, true, nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Called directly, with no package made: the note depends on the three arguments alone, and
    // the name is quoted in it as given, backslash included.
    const std::optional<std::string> note = launcher_choice_note(test.kind, test.console, "bin\\tool.exe");
    if (test.note == nullptr) {
      EXPECT_EQ(note, std::nullopt);
    } else {
      // Compared as an optional, so a missing note shows up as a mismatch and is not dereferenced.
      EXPECT_EQ(note, std::optional<std::string>(test.note));
    }
  }
}

// The launcher starts a batch file through cmd.exe, which cannot be given a
// double quote or a line break unchanged: such recorded arguments are refused.
TEST(Pack, RecordedArgumentsOfABatchFileMustReachItUnchanged) {
  // In the double-quote case a harmless argument comes first, which shows that the message names
  // the offending one. Quotes and line breaks appear escaped in the text, so it stays on one line.
  // The last case has the same characters but names an .exe, which does not go through cmd.exe.
  const struct {
    const char* name;
    std::string exec;
    std::vector<std::string> args;
    const char* error;  // nullptr: packed
  } cases[] = {
      {"cmd syntax, percent, empty, trailing backslash", "start.bat",
       {"a&b", "%PATH%", "", "^", "!x!", "C:\\my dir\\"}, nullptr},
      {"double quote", "start.bat", {"fine", "x\" & calc & \""},
       "Argument \"x\\\" & calc & \\\"\" cannot be passed to a batch file unchanged: cmd.exe has no escape for a "
       "double quote"},
      {"line break, command script in capitals", "sub/START.CMD", {"a\nb"},
       "Argument \"a\\nb\" cannot be passed to a batch file unchanged: cmd.exe ends the command at a line break"},
      {"a program is given them as they are", "app.exe", {"x\"y", "a\nb"}, nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    // The content has to suit the name: a program is recognized by its PE signature, a batch file
    // by its extension.
    fixture.add(test.exec, test.exec.ends_with(".exe") ? testing::program_bytes : "@echo off\r\n");
    PackOptions options = fixture.options();
    options.exec = test.exec;
    options.args = test.args;
    const auto summary = pack_package(options);
    if (test.error == nullptr) {
      EXPECT_TRUE(summary) << summary.error().text();
      // The metadata holds the arguments exactly as given. Any quoting cmd.exe needs must not show
      // up here.
      EXPECT_EQ(read_package(fixture.output()).value().metadata.args, test.args);
    } else {
      ASSERT_FALSE(summary);
      EXPECT_EQ(summary.error().text(), test.error);
      EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
    }
  }
}

// Once the old files are known to be replaceable, a failure later on must still leave both of them
// as they were, with no temporary file beside them.
TEST(Pack, LateFailureKeepsTheOldOutputUntouched) {
  for (const bool side_file : {false, true}) {
    SCOPED_TRACE(side_file ? "side file" : "embedded");
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.scratch().write("out/app.exe", "old package");
    fixture.scratch().write("out/app.data", "old data");
    PackOptions options = fixture.options();
    options.side_file = side_file;
    // The old files are no package: only --force gets past the early check.
    options.force = true;
    // Fails once the payload is being written: too large for the embedded
    // layout, or (side file) a launcher that is a folder and cannot be read.
    if (side_file) {
      options.launcher = fixture.input();
    } else {
      options.embedded_payload_limit = 10;
    }
    ASSERT_FALSE(pack_package(options));
    EXPECT_EQ(read_file(to_path(fixture.output())), "old package");
    // Checked in the embedded layout too, where the pack has no data file of its own and must
    // leave this one alone.
    EXPECT_EQ(read_file(fixture.scratch().path() / "out" / "app.data"), "old data");
    // The listing would show a half-written temporary file, so exactly the two old names may
    // remain.
    EXPECT_EQ(fixture.output_names(), (std::vector<std::string>{"app.data", "app.exe"}));
  }
}

// A signed launcher loses its signature; the packed file, signed as a
// signing tool does (a table appended, the directory pointed at it), reads
// back with the same payload in both layouts.
// A side-file package works only as a pair: when the executable cannot be
// moved into place after its new data file was, the old data file comes
// back, beside the old executable whose digest names it.
TEST(Pack, SideFilePairIsReplacedWhole) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.scratch().write("out/app.exe", "old package");
  fixture.scratch().write("out/app.data", "old data");
  PackOptions options = fixture.options();
  options.side_file = true;
  options.force = true;
  const fs::path executable = fixture.scratch().path() / "out" / "app.exe";
  // The executable's final name turns into a folder at the last moment, so
  // moving the new executable there fails once the data file is in place.
  options.progress.committing = [&] {
    fs::remove(executable);
    // The folder inside keeps app.exe from being empty, so a plain remove cannot clear it out of
    // the way.
    fs::create_directories(executable / "in the way");
  };
  auto summary = pack_package(options);
  ASSERT_FALSE(summary);
  // Only the start of the text is compared, enough to tell that the failure came from creating a
  // file and not from an earlier check.
  EXPECT_TRUE(summary.error().text().starts_with("Cannot create")) << summary.error().text();
  EXPECT_EQ(read_file(fixture.scratch().path() / "out" / "app.data"), "old data");
  // Here app.exe is the folder made by the callback. The list also shows that neither the new
  // files nor a saved copy of the old data file stayed behind.
  EXPECT_EQ(fixture.output_names(), (std::vector<std::string>{"app.data", "app.exe"}));
  EXPECT_TRUE(fs::is_directory(executable / "in the way"));
}

// Packs the same image unsigned and signed, in each layout, then signs the result. This covers the
// two moments when a certificate table matters: coming off the launcher and going onto the
// finished package.
TEST(Pack, SignatureComesOffTheLauncherAndGoesOnThePackedFile) {
  const std::string image = testing::minimal_pe_image();
  std::string signed_launcher = image;
  // Adds a table of 0x48, or 72, bytes to the image. Packing has to report the same 72 as removed,
  // and 0 for the unsigned launcher.
  testing::append_certificate_table(signed_launcher, 0x48);
  const struct {
    std::string name;
    std::string launcher;
    std::uint64_t removed;
  } launchers[] = {
      {"unsigned", image, 0},
      {"signed", signed_launcher, 0x48},
  };
  for (const auto& launcher : launchers) {
    for (const bool side_file : {false, true}) {
      SCOPED_TRACE(launcher.name + (side_file ? ", side file" : ", embedded"));
      PackFixture fixture;
      fixture.add("app.exe", testing::program_bytes);
      fixture.scratch().write("launcher.bin", launcher.launcher);
      PackOptions options = fixture.options();
      options.side_file = side_file;
      auto summary = pack_package(options);
      ASSERT_TRUE(summary) << summary.error().text();
      EXPECT_EQ(summary->removed_signature_size, launcher.removed);

      // What goes in is the image with an empty security directory.
      std::string packed = read_file(to_path(fixture.output()));
      EXPECT_TRUE(packed.starts_with(image));
      // Read before the signed copy takes the place of app.exe further down, so that the payload
      // can be compared with and without the signature.
      const std::string payload_before = payload_archive(fixture.output());

      // The packed file is already a multiple of 8 long, so the table of 0x100 bytes can start
      // right where the trailer ends.
      testing::append_certificate_table(packed, 0x100);
      EXPECT_EQ(packed.size() % 8, 0u);
      // Only the executable is written again. In the side-file layout app.data stays as it was and
      // must still match the digest in the metadata.
      fixture.scratch().write("out/app.exe", packed);
      auto package = read_package(fixture.output());
      ASSERT_TRUE(package) << package.error().text();
      // With 0x100 bytes added at the end, the table has to be found exactly 0x100 before the new
      // end of the file. The reader needs this offset, because the trailer is no longer the last
      // thing in the file.
      EXPECT_EQ(package->location.certificate_table_offset, packed.size() - 0x100);
      EXPECT_EQ(payload_archive(fixture.output()), payload_before);
    }
  }
}

// A template whose security directory names no well-placed table would make
// a packed file that no launcher reads: it is refused, and nothing is written.
TEST(Pack, LauncherWithAMalformedCertificateTableIsRefused) {
  std::string launcher = testing::minimal_pe_image();
  testing::append_certificate_table(launcher, 0x48);
  // These 28 bytes push the end of the file past the end of the table, while the security
  // directory still names the old place and size.
  launcher += "appended after the signature";
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.scratch().write("launcher.bin", launcher);
  auto summary = pack_package(fixture.options());
  ASSERT_FALSE(summary);
  // Only the start and the end of the message are fixed here; what stands between them is left
  // open.
  EXPECT_TRUE(summary.error().text().starts_with("Cannot read launcher")) << summary.error().text();
  EXPECT_TRUE(summary.error().text().ends_with("Malformed certificate table: it does not end at the end of the file"))
      << summary.error().text();
  EXPECT_FALSE(fs::exists(to_path(fixture.output())));
}

// The limit binds the embedded layout alone: the 10 bytes that make a pack fail in refusal_cases
// are no obstacle with a side file.
TEST(Pack, SideFileLayoutHasNoEmbeddedLimit) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes + std::string(10'000, 'x'));
  PackOptions options = fixture.options();
  options.side_file = true;
  options.embedded_payload_limit = 10;
  auto summary = pack_package(options);
  ASSERT_TRUE(summary) << summary.error().text();
  // Makes sure the payload did go over the limit, without which the success above would prove
  // nothing.
  EXPECT_GT(summary->payload_size, 10u);
}

// Uses arguments that splitting, quoting or option parsing could change: an empty one, a lone
// space, "--", one that looks like an option, quotes, backslashes at the end, a tab and a
// non-ASCII letter.
TEST(Pack, KeepsArgumentsUnchangedAndInOrder) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  const std::vector<std::string> args = {"a b",         "",         "say \"hi\"", "--",          "-x",
                                         "back\\slash\\", "\xC3\xBC", "tab\there",  "trailing\\\"", " "};
  PackOptions options = fixture.options();
  options.args = args;
  ASSERT_TRUE(pack_package(options));
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  EXPECT_EQ(package->metadata.args, args);
  // No title was set, and it has to read back as absent, not as an empty string.
  EXPECT_EQ(package->metadata.title, std::nullopt);
}

// The same total has to appear in three places: the summary, the metadata, and the sum of the
// sizes declared by the entries in the archive.
TEST(Pack, UncompressedSizeIsWhatTheUnpackerCounts) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes + std::string(1234, 'a'));
  fixture.add("empty.txt");
  fixture.add("dir/sub/");
  // The file name alone is 124 bytes, over the 100 of the name field in a tar header, so the path
  // needs extra records, which must not count. The 513 bytes fill one block and a single byte of
  // the next, and the padding must not count either.
  fixture.add(std::string(120, 'p') + "/" + std::string(120, 'q') + ".txt", std::string(513, 'b'));
  fixture.add("\xC3\xA9t\xC3\xA9.txt", "summer");
#ifndef _WIN32
  // A second name for app.exe is stored as a link of size 0, so the expected total is the same
  // where this step is left out.
  ASSERT_EQ(::link((fixture.input() + "/app.exe").c_str(), (fixture.input() + "/same.exe").c_str()), 0);
#endif
  auto summary = pack_package(fixture.options());
  ASSERT_TRUE(summary) << summary.error().text();
  std::uint64_t counted = 0;
  for (const ArchivedEntry& entry : read_archive(payload_archive(fixture.output()))) {
    counted += entry.size;
  }
  // 68 + 1234 + 513 + 6 = 1821, with "summer" as the 6. The folders, the empty file and the link
  // add 0.
  EXPECT_EQ(counted, testing::program_bytes.size() + 1234u + 513u + 6u);
  EXPECT_EQ(summary->uncompressed_size, counted);
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  EXPECT_EQ(package->metadata.uncompressed_size, counted);
}

// High levels let zstd use larger windows, and a decompressor has to hold the whole window in
// memory. The frame header tells how much this payload would ask for.
TEST(Pack, PayloadWindowStaysWithinTheLauncherLimitAtLevel22) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("data.txt", std::string(200'000, 'z'));
  PackOptions options = fixture.options();
  options.level = 22;
  ASSERT_TRUE(pack_package(options));
  auto package = read_package(fixture.output());
  ASSERT_TRUE(package);
  const std::string bytes = read_file(to_path(fixture.output()));
  // The view runs on to the end of the file, trailer included. That does not matter, as only the
  // header at the start of the frame is parsed.
  const std::string_view payload = std::string_view(bytes).substr(package->location.payload_offset);
  ZSTD_frameHeader header{};
  // 0 means the header was read in full; another value is either the number of bytes needed or an
  // error code.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, payload.data(), payload.size()), 0u);
  // 1 << 27 bytes are 128 MiB.
  EXPECT_LE(header.windowSize, std::uint64_t{1} << 27);
  // The frame must carry a checksum of its content, so that damage is noticed when it is
  // decompressed.
  EXPECT_TRUE(header.checksumFlag);
}

TEST(Pack, ReadOnlyFilesStayReadOnly) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("locked.txt", "locked");
  // Takes the write permission from owner, group and others and leaves the read bits alone.
  fs::permissions(to_path(fixture.input() + "/locked.txt"),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  ASSERT_TRUE(pack_package(fixture.options()));
  const auto entries = read_archive(payload_archive(fixture.output()));
  ASSERT_NE(find(entries, "locked.txt"), nullptr);
  // Compares masked bits, not whole modes: no write bit may be left, and the read bits must all be
  // there. The exact modes are checked in StoresOneModeForFilesAndOneForFolders, where chmod is at
  // hand.
  EXPECT_EQ(find(entries, "locked.txt")->mode & 0222, 0u);
  EXPECT_EQ(find(entries, "locked.txt")->mode & 0444, 0444u);
  EXPECT_EQ(find(entries, "app.exe")->mode & 0200, 0200u);
}

#ifndef _WIN32

// With --utc the listed times do not depend on the time zone of the machine, and the single quotes
// keep the shell from splitting the path. run_shell() adds a test failure when tar exits with an
// error, and it mixes tar's warnings into the text, so a complaint breaks the comparison.
std::string tar_listing(const PackFixture& fixture) {
  const std::string tar_path = fixture.scratch().write("payload.tar", payload_archive(fixture.output()));
  return testing::run_shell("tar --utc -tvf '" + tar_path + "'");
}

// Has a second, independent program read the archive, so that a mistake shared by the project's
// writer and reader would show. The listing covers types, modes, owners, sizes, times, names and
// order in one comparison.
TEST(Pack, GnuTarReadsThePayload) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("bin/tool", "#!/bin/sh\n");
  ::chmod((fixture.input() + "/bin/tool").c_str(), 0755);
  fixture.add("ro.txt", "r");
  ::chmod((fixture.input() + "/ro.txt").c_str(), 0444);
  // The folder name is 110 characters, too long for the 100-byte name field by itself, so the
  // folder entry needs a long name as well as the file, whose path has 155.
  const std::string long_path = std::string(110, 'l') + "/" + std::string(40, 'n') + ".txt";
  fixture.add(long_path, "long");
  fixture.add("gr\xC3\xBCn.txt", "green");
  // copy.exe sorts after app.exe, so app.exe carries the 68 bytes and copy.exe becomes a link to
  // it with size 0.
  ASSERT_EQ(::link((fixture.input() + "/app.exe").c_str(), (fixture.input() + "/copy.exe").c_str()), 0);
  ASSERT_EQ(::symlink("app.exe", (fixture.input() + "/link.exe").c_str()), 0);
  PackOptions options = fixture.options();
  options.keep_symlinks = true;
  // All files were made just now, later than this, so each entry gets this one time and the text
  // can be fixed.
  options.source_date_epoch = 1'700'000'000;  // 2023-11-14 22:13 UTC
  ASSERT_TRUE(pack_package(options));
  // bin/tool was set to 0755 but is listed without execute bits, while ro.txt keeps its read-only
  // mode. Owner and group are 0, not those of the user running the test.
  EXPECT_EQ(tar_listing(fixture),
            "-rw-r--r-- 0/0              68 2023-11-14 22:13 app.exe\n"
            "drwxr-xr-x 0/0               0 2023-11-14 22:13 bin/\n"
            "-rw-r--r-- 0/0              10 2023-11-14 22:13 bin/tool\n"
            "hrw-r--r-- 0/0               0 2023-11-14 22:13 copy.exe link to app.exe\n"
            "-rw-r--r-- 0/0               5 2023-11-14 22:13 gr\xC3\xBCn.txt\n"
            "lrwxrwxrwx 0/0               0 2023-11-14 22:13 link.exe -> app.exe\n"
            "drwxr-xr-x 0/0               0 2023-11-14 22:13 " + std::string(110, 'l') + "/\n"
            "-rw-r--r-- 0/0               4 2023-11-14 22:13 " + long_path + "\n"
            "-r--r--r-- 0/0               1 2023-11-14 22:13 ro.txt\n");
}

// Packs the same links twice, first followed and then kept. One leads to a file outside the input
// by an absolute path, the other to a folder inside it by a relative one.
TEST(Pack, SymbolicLinksAreFollowedUnlessKept) {
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("real/data.txt", "data");
  const std::string outside = fixture.scratch().write("outside.txt", "from outside");
  ASSERT_EQ(::symlink(outside.c_str(), (fixture.input() + "/outside.txt").c_str()), 0);
  ASSERT_EQ(::symlink("real", (fixture.input() + "/alias").c_str()), 0);
  ASSERT_TRUE(pack_package(fixture.options()));
  const auto followed = read_archive(payload_archive(fixture.output()));
  // Followed, alias is walked like a real folder. It sorts before real, so alias/data.txt is met
  // first and carries the data.
  EXPECT_EQ(paths_of(followed),
            (std::vector<std::string>{"alias/", "alias/data.txt", "app.exe", "outside.txt", "real/", "real/data.txt"}));
  // A file reached twice is stored once; the second path links to the first.
  EXPECT_EQ(find(followed, "alias/data.txt")->data, "data");
  EXPECT_EQ(find(followed, "real/data.txt")->type, '1');
  EXPECT_EQ(find(followed, "real/data.txt")->link, "alias/data.txt");
  EXPECT_EQ(find(followed, "outside.txt")->data, "from outside");

  // Kept as a link, the one that leads out of the folder would point
  // elsewhere once unpacked.
  PackOptions options = fixture.options();
  options.keep_symlinks = true;
  const auto refused = pack_package(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Cannot pack " + fixture.input() +
                                        ": the launcher could not unpack these entries on Windows: "
                                        "\"outside.txt\": the link's target \"" + outside + "\" is absolute");
  // Removes the link itself; the file it leads to stays where it is.
  fs::remove(to_path(fixture.input() + "/outside.txt"));
  // Replaces the package from the first pack, which needs no `force`.
  ASSERT_TRUE(pack_package(options));
  const auto kept = read_archive(payload_archive(fixture.output()));
  // Kept, alias is a single entry without a trailing slash and nothing below it is listed.
  EXPECT_EQ(paths_of(kept), (std::vector<std::string>{"alias", "app.exe", "real/", "real/data.txt"}));
  EXPECT_EQ(find(kept, "alias")->type, '2');
  EXPECT_EQ(find(kept, "alias")->link, "real");
}

// b.exe comes after a.exe in the archive and is stored as a link entry. The check on --exec must
// accept it all the same, because the file it names is a regular one with a PE signature.
TEST(Pack, ExecMayBeAHardLinkToAProgram) {
  PackFixture fixture;
  fixture.add("a.exe", testing::program_bytes);
  ASSERT_EQ(::link((fixture.input() + "/a.exe").c_str(), (fixture.input() + "/b.exe").c_str()), 0);
  PackOptions options = fixture.options();
  options.exec = "b.exe";
  const auto summary = pack_package(options);
  EXPECT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(find(read_archive(payload_archive(fixture.output())), "b.exe")->type, '1');
}

// Execute bits and group or other permissions go; read-only stays.
TEST(Pack, StoresOneModeForFilesAndOneForFolders) {
  // For files the owner's write bit alone decides: set gives 0644, clear gives 0444. So 0600 and
  // 0641 become 0644, and 0466 becomes 0444 although others may write to it. Folders get 0755 in
  // each case, even the read-only one.
  const struct {
    const char* name;
    std::string path;
    mode_t mode;
    std::uint32_t stored;
  } cases[] = {
      {"plain file", "plain.txt", 0644, 0644},
      {"private file", "private.txt", 0600, 0644},
      {"executable", "tool.sh", 0755, 0644},
      {"executable for others only", "odd", 0641, 0644},
      {"read-only", "locked.txt", 0444, 0444},
      {"read-only executable", "locked.sh", 0555, 0444},
      {"writable by others only", "others.txt", 0466, 0444},
      {"folder", "dir/", 0755, 0755},
      {"private folder", "private/", 0700, 0755},
      {"read-only folder", "sealed/", 0555, 0755},
  };
  PackFixture fixture;
  fixture.add("app.exe", testing::program_bytes);
  for (const auto& test : cases) {
    fixture.add(test.path, test.path.ends_with('/') ? "" : "x");
  }
  for (const auto& test : cases) {
    // chmod sets the bits exactly, whatever the umask made of them when the file was created. It
    // runs as a second pass, once all the entries exist.
    ASSERT_EQ(::chmod((fixture.input() + "/" + test.path).c_str(), test.mode), 0);
  }
  ASSERT_TRUE(pack_package(fixture.options()));
  const auto entries = read_archive(payload_archive(fixture.output()));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const ArchivedEntry* entry = find(entries, test.path);
    // Stops before a missing entry would be dereferenced.
    ASSERT_NE(entry, nullptr);
    // The mode is printed in octal on a failure, since the decimal form is hard to read as
    // permissions.
    EXPECT_EQ(entry->mode, test.stored) << std::oct << entry->mode;
  }
  for (const auto& test : cases) {
    ::chmod((fixture.input() + "/" + test.path).c_str(), 0755);  // so the scratch folder can go
  }
}

// Names the launcher could not create on Windows are refused before anything
// is written, every one of them named.
TEST(Pack, RefusesNamesWindowsCannotHold) {
  const std::string same_case = "the names differ only in letter case, and Windows takes them for one";
  // The message lists each fault in a fixed order. "Data.txt" and "data.txt" are reported as one
  // pair, placed after "a<b", where "data.txt" falls in byte order. When two folders clash, the
  // files below them are not named again. The link sub/inside is missing from the list because
  // "../app.exe" ends inside the input, while "../../x" climbs one level too far.
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> links;  // kept: path, target
    std::string faults;
  } cases[] = {
      {"reserved character", {"colon:x.txt"}, {}, " \"colon:x.txt\": Windows does not allow ':' in a name"},
      {"every offending path",
       {"a<b", "sub/q?", "sub/ok.txt", "Data.txt", "data.txt", "new\nline"},
       {},
       " \"a<b\": Windows does not allow '<' in a name; \"Data.txt\" and \"data.txt\": " + same_case +
           "; \"new\\nline\": Windows does not allow control characters (such as a line break) in a name" +
           "; \"sub/q?\": Windows does not allow '?' in a name"},
      {"folders differing in case, named once", {"Docs/a.txt", "docs/a.txt", "docs/b.txt"}, {},
       " \"Docs\" and \"docs\": " + same_case},
      {"kept links that leave the folder",
       {"sub/x.txt"},
       {{"sub/inside", "../app.exe"}, {"sub/up", "../../x"}, {"abs", "/etc/hostname"}},
       " \"abs\": the link's target \"/etc/hostname\" is absolute;"
       " \"sub/up\": the link's target \"../../x\" leads outside the folder"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    for (const std::string& file : test.files) {
      fixture.add(file, "x");
    }
    PackOptions options = fixture.options();
    for (const auto& [path, target] : test.links) {
      // The links come after the files, so the folder "sub" they are placed in already exists.
      ASSERT_EQ(::symlink(target.c_str(), (fixture.input() + "/" + path).c_str()), 0);
      // Without this the links would be followed and packed as what they lead to, and their
      // targets would not be judged.
      options.keep_symlinks = true;
    }
    const auto summary = pack_package(options);
    ASSERT_FALSE(summary);
    // The whole text is compared, so a fault too many, one missing or a different order fails the
    // test.
    EXPECT_EQ(summary.error().text(),
              "Cannot pack " + fixture.input() + ": the launcher could not unpack these entries on Windows:" +
                  test.faults);
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

// Covers entries that have no place in the archive, whatever their names would mean on Windows:
// broken or circular links, pipes, and names that are not UTF-8 or hold a backslash.
TEST(Pack, RefusesWhatCannotBeStored) {
  const struct {
    const char* name;
    // May add something to the input folder, change the options, or do both. It takes the fixture
    // first, the other way round from RefusalCase::change.
    std::function<void(const PackFixture&, PackOptions&)> make;
    std::function<std::string(const PackFixture&)> message;
  } cases[] = {
      {"link leading nowhere",
       [](const PackFixture& f, PackOptions&) { ::symlink("missing", (f.input() + "/dangling").c_str()); },
       [](const PackFixture& f) {
         // Links are followed by default, so a link without a target leaves nothing to store. The
         // system's own error text is part of the message.
         return "Cannot pack " + f.input() +
                "/dangling: the symbolic link leads nowhere (No such file or directory (os error 2)); pass "
                "--keep-symlinks to store links as links";
       }},
      {"link back into its own folder",
       [](const PackFixture& f, PackOptions&) { ::symlink("..", (f.input() + "/sub/up").c_str()); },
       [](const PackFixture& f) {
         // Following ".." from sub would lead to sub/up/sub/up and on without end, so the walk has
         // to notice that the target is a folder it is already inside.
         return "Cannot pack " + f.input() +
                "/sub/up: a symbolic link leads back into a folder that contains it; pass --keep-symlinks to "
                "store links as links";
       }},
      {"exec is a kept link",
       [](const PackFixture& f, PackOptions& o) {
         ::symlink("app.exe", (f.input() + "/start.exe").c_str());
         // The target is a good program, but a kept link is stored as a link, and --exec has to
         // name a regular file. A hard link is accepted, as ExecMayBeAHardLinkToAProgram shows.
         o.keep_symlinks = true;
         o.exec = "start.exe";
       },
       [](const PackFixture&) { return std::string("--exec names no regular file in the input folder: start.exe"); }},
      {"named pipe", [](const PackFixture& f, PackOptions&) { ::mkfifo((f.input() + "/fifo").c_str(), 0644); },
       [](const PackFixture& f) {
         // Opening a pipe for reading can wait forever for a writer, so the kind of the entry has
         // to be checked before it is opened.
         return "Cannot pack " + f.input() + "/fifo: only folders, regular files and links can be packed";
       }},
      {"name that is not UTF-8",
       [](const PackFixture& f, PackOptions&) { f.scratch().write("in/bad\xFF.txt", "x"); },
       [](const PackFixture&) { return std::string("Cannot pack bad\xEF\xBF\xBD.txt: the name is not valid UTF-8"); }},
      {"name with a backslash",
       [](const PackFixture& f, PackOptions&) { f.scratch().write("in/a\\b.txt", "x"); },
       [](const PackFixture&) { return std::string("Cannot pack a\\b.txt: the name contains a backslash"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.add("sub/");
    // Taken before make() runs, so that a case can still change them.
    PackOptions options = fixture.options();
    test.make(fixture, options);
    auto summary = pack_package(options);
    ASSERT_FALSE(summary);
    // Faults of a name show just the path inside the input folder, the others the full path. The
    // byte FF appears as U+FFFD, which keeps the message itself valid UTF-8.
    EXPECT_EQ(summary.error().text(), test.message(fixture));
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace pelorun
