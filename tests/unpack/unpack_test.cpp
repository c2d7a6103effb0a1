/*
 * Runs archives through the tar reader and the unpacker into a scratch directory, then compares
 * the outcome letters, the error text and the tree on disk with what is expected. Most archives
 * are built in memory, and the rows of one large table run twice, with ordinary and with delayed
 * closes. Separate helpers for Windows and POSIX look at the disk without following links, and
 * list_tree turns what they see into sorted lines. Unpacker::finish() has to come after the last
 * entry and before a successful result is compared, since pending closes and read-only directories
 * are settled there. On POSIX, archives written by GNU tar and bsdtar are also unpacked and
 * compared with GNU tar's own result.
 */
#include "unpack/unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/path.h"
#include "unpack/unpack_file_system.h"
#include "tar/tar_reader.h"
#include "support/close_delay.h"
#include "support/scratch_directory.h"
#include "support/tar_builder.h"

#ifdef _WIN32
#include "base/find_handle.h"
#include "base/utf.h"
#include "base/win32.h"
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelorun {
namespace {

using testing::MemorySource;
using testing::ScratchDirectory;
using testing::TarBuilder;
using testing::TarFormat;
using testing::TarHeader;

// ---------------------------------------------------------------------------
// Looking at what an unpacking left behind.

enum class Kind { missing, file, directory, link };

// A default value means that nothing could be looked at: inspect returns it for every failure of
// the system call, not only for a path that does not exist.
struct Inspected {
  Kind kind = Kind::missing;
  bool read_only = false;
  std::int64_t modified = 0;  // seconds since 1970
  std::int64_t accessed = 0;
};

#ifdef _WIN32
// The prefix switches off Windows' own path clean-up, including the special meaning of device
// names and the loss of trailing dots. In exchange the path must already be absolute and use
// backslashes.
std::wstring extended_path(const std::string& path) { return L"\\\\?\\" + *widen(path); }

// FILETIME counts 100-nanosecond intervals from 1601, ten million to the second. The two epochs
// lie 134774 days apart, and 134774 * 86400 = 11644473600 seconds. Fractions of a second are cut
// off.
std::int64_t unix_seconds(FILETIME time) {
  const std::uint64_t intervals = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(intervals / 10'000'000) - 11644473600;
}

// Links are not followed.
Inspected inspect(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(extended_path(path).c_str(), GetFileExInfoStandard, &data)) {
    return {};
  }
  Inspected result;
  // The reparse bit is tested first because a link to a directory carries the directory bit too.
  // Taken for a directory, it would be entered by list_into and empty_directory, which would then
  // work on the link's target.
  result.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::link
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0  ? Kind::directory
                                                                            : Kind::file;
  result.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  result.modified = unix_seconds(data.ftLastWriteTime);
  result.accessed = unix_seconds(data.ftLastAccessTime);
  return result;
}

// Through the extended-length form, so that "CON" or "a." are plain names.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  const FindHandle search(FindFirstFileW((extended_path(directory) + L"\\*").c_str(), &data));
  // A directory that cannot be searched gives the same empty list as one without entries.
  if (!search) {
    return names;
  }
  // FindFirstFileW has already put the first entry into `data`, so the body must run once before
  // FindNextFileW overwrites it.
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(utf16_to_wtf8(name));
    }
  } while (FindNextFileW(search.get(), &data));
  return names;
}

// Sharing is granted for reading only, so a file that is still open for writing elsewhere cannot
// be opened here and reads as "(unreadable)". That text then shows up in the compared tree line
// instead of stopping the test.
std::string read_whole(const std::string& path) {
  const HANDLE file = CreateFileW(extended_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string content;
  if (file == INVALID_HANDLE_VALUE) {
    return "(unreadable)";
  }
  char buffer[65536];
  DWORD count = 0;
  // End of file is a successful read of zero bytes. A failed read ends the loop as well and leaves
  // the content gathered so far.
  while (ReadFile(file, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    content.append(buffer, count);
  }
  CloseHandle(file);
  return content;
}

std::string link_target(const std::string&) { return "?"; }

// Empties `directory` through the extended-length form: names such as "CON"
// or "a." defeat ordinary tree removal.
void empty_directory(const std::string& directory) {
  // The names are collected before anything is deleted, so removing entries cannot disturb the
  // search that finds them.
  for (const std::string& name : names_in(directory)) {
    const std::string path = join_path(directory, name);
    const std::wstring wide = extended_path(path);
    // Windows refuses to delete files and directories that carry the read-only attribute, which
    // several rows set, so it has to go first.
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (inspect(path).kind == Kind::directory) {
      empty_directory(path);
      RemoveDirectoryW(wide.c_str());
    } else if (!DeleteFileW(wide.c_str())) {
      // DeleteFileW does not remove a link made as a directory link; RemoveDirectoryW does, and
      // takes away the link itself while its target stays.
      RemoveDirectoryW(wide.c_str());
    }
  }
}
#else
Inspected inspect(const std::string& path) {
  struct stat status {};
  // lstat describes a link itself where stat would describe its target, so a dangling link still
  // counts as present.
  if (::lstat(path.c_str(), &status) != 0) {
    return {};
  }
  Inspected result;
  result.kind = S_ISLNK(status.st_mode) ? Kind::link : S_ISDIR(status.st_mode) ? Kind::directory : Kind::file;
  // This looks at the owner's write bit, not at whether the process could write. Root can write
  // without the bit, and the result must be the same for root.
  result.read_only = (status.st_mode & S_IWUSR) == 0;
  result.modified = status.st_mtim.tv_sec;
  result.accessed = status.st_atim.tv_sec;
  return result;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(directory.c_str());
  if (stream == nullptr) {
    return names;
  }
  // readdir gives no particular order, which is why list_tree sorts. Each name is copied, because
  // the entry it points into may be overwritten by the next call.
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(stream);
  return names;
}

std::string read_whole(const std::string& path) { return testing::read_file(path); }

void empty_directory(const std::string&) {}  // the scratch directory's own removal does it

std::string link_target(const std::string& path) {
  char buffer[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. A target
  // longer than the buffer would arrive cut to 4096 bytes.
  const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "(unreadable)" : std::string(buffer, static_cast<std::size_t>(length));
}
#endif

// Only describe_tree calls this, and that is compiled on POSIX alone; the attribute keeps the
// Windows build free of an unused-function warning.
[[maybe_unused]] std::string generic_relative(const std::filesystem::path& path, const std::filesystem::path& base) {
  const std::u8string text = path.lexically_relative(base).generic_u8string();
  return {text.begin(), text.end()};
}

// u8string gives UTF-8 on every system, whereas string() on Windows would convert to the active
// code page. The bytes are copied over because char8_t strings do not convert to std::string.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// Appends to `lines` in the order the system lists names and calls itself for each directory.
// `prefix` is the path below the root with its trailing slash, so for "a/b/c.txt" the innermost
// call gets "a/b/".
void list_into(const std::string& directory, const std::string& prefix, std::vector<std::string>& lines) {
  for (const std::string& name : names_in(directory)) {
    const std::string path = join_path(directory, name);
    const Inspected entry = inspect(path);
    std::string line = prefix + name;
    switch (entry.kind) {
      case Kind::directory:
        line += '/';
        break;
      case Kind::file:
        line += ':' + read_whole(path);
        break;
      case Kind::link:
        line += " -> " + link_target(path);
        break;
      case Kind::missing:
        // The name was listed a moment ago but inspect could not look at it. The line stays in the
        // listing, so the comparison fails visibly.
        line += " (vanished)";
        break;
    }
    // A link's own mode says nothing about whether its target can be written, so links get no
    // mark.
    if (entry.read_only && entry.kind != Kind::link) {
      line += " (ro)";
    }
    lines.push_back(line);
    // A link to a directory has the kind `link` and is not entered. Files reached through it
    // therefore do not appear a second time, and links that form a loop cannot make the recursion
    // endless.
    if (entry.kind == Kind::directory) {
      list_into(path, prefix + name + "/", lines);
    }
  }
}

// One line per entry below `root`, links not followed: "dir/", "file:content",
// "link -> target", with " (ro)" after read-only files and directories.
std::vector<std::string> list_tree(const std::string& root) {
  std::vector<std::string> lines;
  list_into(root, "", lines);
  // Whole lines are sorted by their bytes, content and marks included, so expected trees have to
  // be sorted in the same way before comparing.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ---------------------------------------------------------------------------
// Running archives through the reader and the unpacker, as the worker does.

struct UnpackRun {
  std::string outcomes;  // one letter per unpacked entry: h handled, l left out
  std::string error;     // the first error's text, as a user sees it
};

// Stops at the first failure, whether from the reader, from an entry or from finish(). The letters
// gathered until then are kept and the failing entry adds none: in link_swapped_after_use four
// entries succeed and the fifth fails, giving "hhhh" together with an error.
UnpackRun unpack_archive(const std::string& archive, const std::string& destination) {
  MemorySource source(archive);
  TarReader reader(source);
  Unpacker unpacker(destination);
  UnpackRun run;
  for (;;) {
    Result<std::optional<TarEntry>> entry = reader.next();
    if (!entry) {
      run.error = entry.error().text();
      return run;
    }
    // A good result that holds no entry is the end of the archive, as opposed to the failed result
    // handled above.
    if (!*entry) {
      break;
    }
    const Result<UnpackOutcome> outcome = unpacker.unpack(reader, **entry);
    if (!outcome) {
      run.error = outcome.error().text();
      return run;
    }
    run.outcomes += *outcome == UnpackOutcome::handled ? 'h' : 'l';
  }
  // Reached only when every entry went through. A close that fails late can still turn the run
  // into an error here, with a letter already written for its entry.
  if (const Status finished = unpacker.finish(); !finished) {
    run.error = finished.error().text();
  }
  return run;
}

// A successful return is not proof enough, so the probe is also inspected. Its target does not
// exist, which a symbolic link allows. The probe is removed so that it cannot appear in later
// listings, and the result of that is ignored because there may be nothing to remove.
bool can_create_symbolic_links(const ScratchDirectory& scratch) {
  const std::string probe = scratch.file("probe-link");
  const bool created = create_symbolic_link("target", probe) && inspect(probe).kind == Kind::link;
  (void)remove_file(probe);
  return created;
}

// Wine takes the read-only attribute for a directory without keeping it.
bool keeps_read_only_directories(const ScratchDirectory& scratch) {
  // The mark is read back from the disk, since setting it can succeed without lasting.
  const std::string probe = scratch.file("probe-directory");
  const bool kept = create_directory(probe) && set_read_only(probe) && inspect(probe).read_only;
#ifdef _WIN32
  // A read-only directory cannot be removed on Windows, so the attribute is cleared before the
  // removal.
  SetFileAttributesW(extended_path(probe).c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(extended_path(probe).c_str());
#else
  ::chmod(probe.c_str(), 0700);
  ::rmdir(probe.c_str());
#endif
  return kept;
}

// The scratch layout: the destination D, and beside it a directory that
// entries must never reach.
struct Layout {
  std::string destination;
  std::string outside;
  // The same directory with links in its path resolved, so it can differ from `destination` where
  // the scratch directory lies behind a link. The "outside of destination path" error names this
  // form, while the other errors name the path as it was given.
  std::string canonical_destination;
};

Layout make_layout(const ScratchDirectory& scratch) {
  Layout layout{scratch.file("dest"), scratch.file("outside"), {}};
  std::filesystem::create_directory(testing::to_path(layout.destination));
  std::filesystem::create_directory(testing::to_path(layout.outside));
  // The rows about hard links and links leading out aim at this file. Its content is part of the
  // listing of the scratch directory, so a write through such a link would show.
  scratch.write("outside/secret.txt", "secret");
  // Taken only now, when the directory exists and has a path that can be resolved.
  layout.canonical_destination = *canonicalize_trusted(layout.destination);
  return layout;
}

// Expected texts name paths with '/', D as {D}, the canonical D as {C}, the
// outside directory as {O} and the system's "not found" text as {ENOENT}. On
// Windows the slashes after a placeholder become backslashes.
std::string expand(std::string_view text, const Layout& layout) {
  // The number 2 means "not found" both as a POSIX errno and as a Windows error code, so one
  // placeholder serves both systems.
  const std::pair<std::string_view, std::string> names[] = {
      {"{D}", layout.destination},
      {"{C}", layout.canonical_destination},
      {"{O}", layout.outside},
      {"{ENOENT}", os_error(2).text()},
  };
  std::string result;
  // True from a path placeholder up to the next backquote or space. On Windows "failed to unpack
  // `{D}/a/b`" thus gets backslashes before "a" and "b", while a tree line such as "etc/x:1" holds
  // no placeholder and keeps the slash that list_tree writes.
  bool in_path = false;
  while (!text.empty()) {
    bool replaced = false;
    // Placeholders are looked for only at the front of the remaining text. An inserted value goes
    // straight to the result and is not searched again, so braces in a real path do no harm.
    for (const auto& [name, value] : names) {
      if (text.starts_with(name)) {
        result += value;
        text.remove_prefix(name.size());
        // The system's error text is a sentence, not a path, so slashes after it stay as they are.
        in_path = name != "{ENOENT}";
        replaced = true;
        break;
      }
    }
    if (replaced) {
      continue;
    }
    const char c = text.front();
    text.remove_prefix(1);
    if (c == '`' || c == ' ') {
      in_path = false;
    }
    result += in_path && c == '/' ? path_separator : c;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Hand-built archives: paths, kinds, errors and edge cases.

enum class Needs { nothing, symbolic_links, windows, posix };

// One archive and all that is expected of it. `build` is a plain function pointer, so the lambdas
// in the table cannot capture anything; paths that are known only at run time reach them through
// `layout`.
struct UnpackCase {
  const char* name;
  void (*build)(TarBuilder& tar, const Layout& layout);
  // Letters as in UnpackRun, one for each entry before the first failure.
  const char* outcomes;
  // Lines in list_tree's form, in any order: placeholders are filled in and the lines sorted
  // before the comparison.
  std::vector<std::string> tree;
  // Empty when the whole run must succeed, finish() included.
  std::string error;
  Needs needs = Needs::nothing;
};

// Test names and failure messages show the case by its name.
void PrintTo(const UnpackCase& c, std::ostream* out) { *out << c.name; }

// `size` goes into the header only; the caller has to append that many bytes with data(). Where a
// long-name or pax entry comes first, `name` is just a filler that the longer name overrides.
TarHeader file_header(std::string_view name, std::uint64_t size, std::uint32_t mode = 0644) {
  TarHeader header(TarFormat::ustar, name, tar_type::regular, size);
  header.mode(mode);
  return header;
}

// Both exceed the 100 bytes of a tar header's name field, so such a name has to travel in a GNU
// long-name entry or a pax record.
const std::string long_directory(120, 'd');
const std::string long_file(120, 'f');
// A path of more than 260 characters, the old Windows limit.
const std::string deep_path = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c') + ".txt";
// What the sparse row must produce: 512 bytes and a hole of 1536 reach offset 2048, where "cd"
// begins, and 2 + 950 more bytes fill the declared size of 3000.
const std::string sparse_content =
    std::string(512, 'a') + std::string(1536, '\0') + "cd" + std::string(950, '\0');
// Names past every system's limits: one component of 300 bytes, and one of
// over 64 KiB as a pax or GNU long name.
const std::string overlong_component(300, 'n');
const std::string huge_name(70000, 'h');
// 100 levels: past the old Windows limit, within both systems' own.
constexpr int very_deep_levels = 100;
// Each level adds five characters, which makes 500 for the directories alone, while every single
// component stays short.
const std::string very_deep_directory = [] {
  std::string path;
  for (int level = 0; level < very_deep_levels; ++level) {
    path += "deep/";
  }
  return path;
}();
// Each level is a directory of its own in the listing, from "deep/" down to the 100th, followed by
// the file: 101 lines.
std::vector<std::string> very_deep_tree() {
  std::vector<std::string> tree;
  std::string path;
  for (int level = 0; level < very_deep_levels; ++level) {
    path += "deep/";
    tree.push_back(path);
  }
  tree.push_back(path + "f:1");
  return tree;
}

// To read a row, follow its entries one by one: in dot_dot_first_is_left_out "../x" gives 'l' and
// "y" gives 'h', hence "lh" and a tree with only "y:2". In cut_inside_data the archive ends after
// 612 bytes, the 512-byte header and 100 bytes of data; those 100 bytes stay on disk although the
// entry fails.
const std::vector<UnpackCase>& unpack_cases() {
  static const std::vector<UnpackCase> cases = {
      // Paths.
      {"dot_dot_first_is_left_out", [](TarBuilder& t, const Layout&) { t.file("../x", "1").file("y", "2"); },
       "lh", {"y:2"}, ""},
      {"dot_dot_deeper_is_left_out", [](TarBuilder& t, const Layout&) { t.file("a/../../x", "1"); }, "l", {}, ""},
      {"dot_dot_anywhere_is_left_out", [](TarBuilder& t, const Layout&) { t.file("a/../x", "1"); }, "l", {}, ""},
      {"dot_dot_after_backslash", [](TarBuilder& t, const Layout&) { t.file("a\\..\\..\\x", "1"); }, "l", {}, ""},
      {"absolute_path_is_rooted_in_d", [](TarBuilder& t, const Layout&) { t.file("/etc/x", "1"); }, "h",
       {"etc/", "etc/x:1"}, ""},
      {"dot_slash_prefix", [](TarBuilder& t, const Layout&) { t.file("./etc/x", "1"); }, "h", {"etc/", "etc/x:1"}, ""},
      {"plain_path", [](TarBuilder& t, const Layout&) { t.file("etc/x", "1"); }, "h", {"etc/", "etc/x:1"}, ""},
      {"drive_and_backslash", [](TarBuilder& t, const Layout&) { t.file("C:\\x", "1"); }, "h", {"x:1"}, ""},
      {"drive_relative", [](TarBuilder& t, const Layout&) { t.file("C:x", "1"); }, "h", {"x:1"}, ""},
      {"share_prefix", [](TarBuilder& t, const Layout&) { t.file("\\\\server\\share\\x", "1"); }, "h", {"x:1"}, ""},
      {"share_prefix_with_slashes", [](TarBuilder& t, const Layout&) { t.file("//server/share/x", "1"); }, "h",
       {"x:1"}, ""},
      {"verbatim_drive_prefix", [](TarBuilder& t, const Layout&) { t.file("\\\\?\\C:\\x", "1"); }, "h", {"x:1"}, ""},
      {"verbatim_share_prefix", [](TarBuilder& t, const Layout&) { t.file("\\\\?\\UNC\\srv\\shr\\x", "1"); }, "h",
       {"x:1"}, ""},
      {"device_prefix", [](TarBuilder& t, const Layout&) { t.file("\\\\.\\COM1\\x", "1"); }, "h", {"x:1"}, ""},
      {"backslash_separates", [](TarBuilder& t, const Layout&) { t.file("a\\b.txt", "1"); }, "h",
       {"a/", "a/b.txt:1"}, ""},
      {"only_roots_and_dots_write_nothing",
       [](TarBuilder& t, const Layout&) { t.directory("./").directory("/").file(".", "1").file("//./", "2"); },
       "hhhh", {}, ""},
      {"missing_parents_are_created", [](TarBuilder& t, const Layout&) { t.file("a/b/c.txt", "1"); }, "h",
       {"a/", "a/b/", "a/b/c.txt:1"}, ""},
      {"invalid_utf8_path", [](TarBuilder& t, const Layout&) { t.file("a\xff", "1"); }, "", {},
       "invalid path in entry header: a\xEF\xBF\xBD"},
      {"long_names", [](TarBuilder& t, const Layout&) {
         // The headers say "short" both times, so the names on disk show that the GNU entry and
         // the pax record won. Neither of these counts as an entry of its own: two files give two
         // letters.
         t.gnu_long_name(long_directory + "/" + long_file).header(file_header("short", 1)).data("1");
         t.pax({{"path", long_directory + "/p" + long_file}}).header(file_header("short", 1)).data("2");
       },
       "hh", {long_directory + "/", long_directory + "/" + long_file + ":1", long_directory + "/p" + long_file + ":2"},
       ""},
      {"long_path", [](TarBuilder& t, const Layout&) { t.gnu_long_name(deep_path).header(file_header("x", 1)).data("1"); },
       "h", {deep_path.substr(0, 100) + "/", deep_path.substr(0, 201) + "/", deep_path + ":1"}, ""},

      // Kinds.
      {"same_path_twice_second_wins", [](TarBuilder& t, const Layout&) { t.file("f", "one").file("f", "two"); },
       "hh", {"f:two"}, ""},
      {"read_only_mode", [](TarBuilder& t, const Layout&) {
         t.header(file_header("ro", 1, 0444)).data("1").header(file_header("rw", 1, 0644)).data("2");
       },
       "hh", {"ro:1 (ro)", "rw:2"}, ""},
      {"unreadable_mode_is_skipped", [](TarBuilder& t, const Layout&) {
         // "zz" is not an octal number. The entry is still unpacked, and the file stays writable.
         t.header(file_header("f", 1).raw(testing::tar_field::mode, "zz")).data("1");
       },
       "h", {"f:1"}, ""},
      {"read_only_file_replaced", [](TarBuilder& t, const Layout&) {
         // Windows refuses to overwrite or delete a file while its read-only attribute is set, so
         // the first file's mark must not block the second entry. The second mode, 0644, is the
         // one that remains.
         t.header(file_header("f", 3, 0444)).data("one").header(file_header("f", 3, 0644)).data("two");
       },
       "hh", {"f:two"}, ""},
      {"read_only_directory_still_takes_entries", [](TarBuilder& t, const Layout&) {
         // The directory comes before its content in the archive. If its mode were applied at
         // once, "d/f" could no longer be created in it by an ordinary user.
         t.header(TarHeader(TarFormat::ustar, "d/", tar_type::directory).mode(0555)).file("d/f", "1");
       },
       "hh", {"d/ (ro)", "d/f:1"}, ""},
      {"directory_twice", [](TarBuilder& t, const Layout&) { t.directory("d/").directory("d/").file("d/f", "1"); },
       "hhh", {"d/", "d/f:1"}, ""},
      {"cut_inside_data", [](TarBuilder& t, const Layout&) { t.header(file_header("f", 1000)).data(std::string(1000, 'x')).cut(612); },
       "", {"f:" + std::string(100, 'x')}, "failed to unpack `{D}/f`"},
      {"old_header_trailing_slash_is_directory", [](TarBuilder& t, const Layout&) {
         // The v7 format has no type for directories; the trailing slash of the name is the only
         // sign.
         t.header(TarHeader(TarFormat::v7, "d/", tar_type::regular_old)).file("d/f", "1");
       },
       "hh", {"d/", "d/f:1"}, ""},
      {"gnu_header_trailing_slash_is_directory", [](TarBuilder& t, const Layout&) {
         // The type says regular file, yet with a GNU header the slash still makes a directory.
         // The next row has the same type and slash in a ustar header and gives a file.
         t.header(TarHeader(TarFormat::gnu, "g/", tar_type::regular));
       },
       "h", {"g/"}, ""},
      {"ustar_trailing_slash_is_file", [](TarBuilder& t, const Layout&) { t.header(file_header("u/", 1)).data("1"); },
       "h", {"u:1"}, ""},
      {"other_kinds_are_files", [](TarBuilder& t, const Layout&) {
         // Hard-to-recreate kinds such as devices ('3', '4') and FIFOs ('6') are written as
         // ordinary files, as is the unknown type 'Z'. Each file holds its own type character, so
         // a mix-up between them would show.
         for (const char kind : {'3', '4', '6', '7', 'Z'}) {
           t.header(TarHeader(TarFormat::ustar, std::string("k") + kind, kind, 1)).data(std::string(1, kind));
         }
       },
       "hhhhh", {"k3:3", "k4:4", "k6:6", "k7:7", "kZ:Z"}, ""},
      {"metadata_entries_write_nothing", [](TarBuilder& t, const Layout&) {
         // Both reach the unpacker as entries, hence two letters, but leave nothing on disk.
         t.pax({{"comment", "x"}}, 'g').header(TarHeader(TarFormat::v7, "x", tar_type::pax_local, 0));
       },
       "hh", {}, ""},
      {"sparse_file_holes_are_zeros", [](TarBuilder& t, const Layout&) {
         // The last run, empty, marks where the trailing hole ends.
         t.gnu_sparse_file("s", 3000, {{0, std::string(512, 'a')}, {2048, "cd"}, {3000, ""}});
       },
       "h", {"s:" + sparse_content}, ""},
      {"sparse_file_starting_with_a_hole", [](TarBuilder& t, const Layout&) {
         // Holes before, between and after the runs, each marking the file
         // sparse again.
         t.gnu_sparse_file("s", 5000, {{1024, std::string(512, 'a')}, {2048, std::string(512, 'b')}, {5000, ""}});
       },
       "h", {"s:" + std::string(1024, '\0') + std::string(512, 'a') + std::string(512, '\0') + std::string(512, 'b') +
             std::string(2440, '\0')},
       ""},
      {"directory_over_file", [](TarBuilder& t, const Layout&) { t.file("d", "1").directory("d/"); }, "h", {"d:1"},
       "failed to unpack `{D}/d`"},
      {"file_over_directory", [](TarBuilder& t, const Layout&) { t.directory("d/").file("d", "1"); }, "h", {"d/"},
       "failed to unpack `{D}/d`"},
      {"file_below_a_file", [](TarBuilder& t, const Layout&) { t.file("a", "1").file("a/b", "2"); }, "h", {"a:1"},
       "failed to unpack `{D}/a/b`"},
      {"hard_link", [](TarBuilder& t, const Layout&) { t.file("a", "1").hard_link("sub/b", "a"); }, "hh",
       {"a:1", "sub/", "sub/b:1"}, ""},
      {"hard_link_through_dot_dot_inside", [](TarBuilder& t, const Layout&) {
         // A hard link's target may contain ".." as long as it resolves to a place inside D. That
         // differs from an entry's own path, where any ".." leaves the entry out.
         t.file("d/a", "1").hard_link("b", "d/../d/a");
       },
       "hh", {"b:1", "d/", "d/a:1"}, ""},
      {"hard_link_to_missing_file", [](TarBuilder& t, const Layout&) { t.hard_link("b", "later").file("later", "1"); },
       "", {}, "failed to unpack `{D}/b`"},
      {"hard_link_out_by_dot_dot", [](TarBuilder& t, const Layout&) { t.hard_link("b", "../outside/secret.txt"); },
       "", {}, "failed to unpack `{D}/b`"},
      {"hard_link_out_by_absolute_name", [](TarBuilder& t, const Layout& l) { t.hard_link("b", l.outside + "/secret.txt"); },
       "", {}, "failed to unpack `{D}/b`"},
      {"hard_link_without_name", [](TarBuilder& t, const Layout&) { t.header(TarHeader(TarFormat::ustar, "b", tar_type::hard_link)); },
       "", {}, "failed to unpack `{D}/b`"},
      {"symbolic_link_without_name", [](TarBuilder& t, const Layout&) {
         t.header(TarHeader(TarFormat::ustar, "l", tar_type::symbolic_link));
       },
       "", {}, "failed to unpack `{D}/l`"},
      {"symbolic_link_with_empty_pax_name", [](TarBuilder& t, const Layout&) {
         // The empty pax value takes the place of the header's "t". If it were ignored, the link
         // would be made and the row would fail.
         t.pax({{"linkpath", ""}}).symlink("l", "t");
       },
       "", {}, "failed to unpack `{D}/l`"},

      // Symbolic links.
      {"link_out_then_entry_through_it", [](TarBuilder& t, const Layout& l) { t.symlink("lnk", l.outside).file("lnk/x", "1"); },
       "h", {"lnk -> {O}"}, "trying to unpack outside of destination path: {C}", Needs::symbolic_links},
      {"relative_link_out_then_entry_through_it", [](TarBuilder& t, const Layout&) {
         // The target counts from the directory that holds the link, which is D, and so leads to
         // the directory beside it.
         t.symlink("lnk", "../outside").file("lnk/x", "1");
       },
       "h", {"lnk -> ../outside"}, "trying to unpack outside of destination path: {C}", Needs::symbolic_links},
      {"dangling_link_then_entry_through_it", [](TarBuilder& t, const Layout& l) {
         // The parent "lnk" cannot be resolved because its target does not exist. Creating the
         // missing directory would have made something outside D.
         t.symlink("lnk", l.outside + "/missing").file("lnk/x", "1");
       },
       "h", {"lnk -> {O}/missing"}, "{ENOENT} while canonicalizing {D}/lnk", Needs::symbolic_links},
      {"link_out_then_entry_below_it", [](TarBuilder& t, const Layout& l) { t.symlink("lnk", l.outside).file("lnk/sub/x", "1"); },
       "h", {"lnk -> {O}"}, "failed to create `{D}/lnk/sub`", Needs::symbolic_links},
      {"link_inside_is_followed", [](TarBuilder& t, const Layout&) {
         // A link that stays inside D may be used as a parent. The file lands in "real/", and
         // because the listing does not enter "lnk" it is shown once.
         t.directory("real/").symlink("lnk", "real").file("lnk/x", "1");
       },
       "hhh", {"lnk -> real", "real/", "real/x:1"}, "", Needs::symbolic_links},
      {"link_swapped_after_use", [](TarBuilder& t, const Layout& l) {
         // By the time "lnk" is replaced, it has already been accepted as a parent for "lnk/x". An
         // unpacker that remembers checked directories must forget this one when the link changes,
         // or "lnk/y" would be written outside D.
         t.directory("real/").symlink("lnk", "real").file("lnk/x", "1").symlink("lnk", l.outside).file("lnk/y", "2");
       },
       "hhhh", {"lnk -> {O}", "real/", "real/x:1"}, "trying to unpack outside of destination path: {C}",
       Needs::symbolic_links},
      {"file_replaces_link_to_outside_file", [](TarBuilder& t, const Layout& l) {
         // The link itself has to give way. Opening "f" for writing through it would overwrite the
         // secret file.
         t.symlink("f", l.outside + "/secret.txt").file("f", "new");
       },
       "hh", {"f:new"}, "", Needs::symbolic_links},
      {"file_replaces_dangling_link", [](TarBuilder& t, const Layout& l) {
         // Here the danger is creation: opening through the dangling link would make a new file in
         // the outside directory.
         t.symlink("f", l.outside + "/created").file("f", "new");
       },
       "hh", {"f:new"}, "", Needs::symbolic_links},
      {"link_replaces_file", [](TarBuilder& t, const Layout&) { t.file("l", "1").symlink("l", "t"); }, "hh",
       {"l -> t"}, "", Needs::symbolic_links},
      {"link_does_not_replace_directory", [](TarBuilder& t, const Layout&) { t.directory("d/").symlink("d", "t"); },
       "h", {"d/"}, "failed to unpack `{D}/d`", Needs::symbolic_links},
      {"directory_entry_over_link_to_directory", [](TarBuilder& t, const Layout&) {
         t.directory("real/").symlink("lnk", "real");
         // The link already leads to a directory, so the entry is satisfied and the link stays.
         // The mode is not passed on to the target, which is why "real/" has no mark in the
         // expected tree.
         t.header(TarHeader(TarFormat::ustar, "lnk/", tar_type::directory).mode(0555));
       },
       "hhh", {"lnk -> real", "real/"}, "", Needs::symbolic_links},
      {"directory_entry_over_link_to_outside", [](TarBuilder& t, const Layout& l) {
         t.symlink("lnk", l.outside);
         // Mode 0555 must not reach the outside directory through the link; the listing taken
         // before and after would show the added mark.
         t.header(TarHeader(TarFormat::ustar, "lnk/", tar_type::directory).mode(0555));
       },
       "hh", {"lnk -> {O}"}, "", Needs::symbolic_links},
      {"hard_link_through_link_out", [](TarBuilder& t, const Layout& l) {
         // The name looks local, but its first component leads out. A hard link made from it would
         // share the secret file's data with a name inside D.
         t.symlink("lnk", l.outside).hard_link("h", "lnk/secret.txt");
       },
       "h", {"lnk -> {O}"}, "failed to unpack `{D}/h`", Needs::symbolic_links},

      // Names only some systems take.
      // "a:" starts the path like a drive, and is dropped like one.
      {"drive_like_start", [](TarBuilder& t, const Layout&) { t.file("a:b", "1"); }, "h", {"b:1"}, ""},
      {"colon_in_name", [](TarBuilder& t, const Layout&) { t.file("x/ab:c", "1"); }, "h", {"x/", "x/ab:c:1"}, "",
       Needs::posix},
      // On Windows "ab:c" would name a stream of "ab"; nothing is created, not even "x".
      {"colon_in_name", [](TarBuilder& t, const Layout&) { t.file("x/ab:c", "1"); }, "", {},
       "failed to unpack `{D}/x/ab:c`", Needs::windows},
      {"forbidden_character_in_directory", [](TarBuilder& t, const Layout&) { t.file("x?y/f", "1"); }, "", {},
       "failed to unpack `{D}/x?y/f`", Needs::windows},
      {"forbidden_characters", [](TarBuilder& t, const Layout&) { t.file("a*", "1"); }, "", {},
       "failed to unpack `{D}/a*`", Needs::windows},
      {"control_character", [](TarBuilder& t, const Layout&) { t.file("a\x01", "1"); }, "", {},
       "failed to unpack `{D}/a\x01`", Needs::windows},
      {"angle_quote_and_bar", [](TarBuilder& t, const Layout&) { t.file("d/<\">|", "1"); }, "", {},
       "failed to unpack `{D}/d/<\">|`", Needs::windows},
      // Never looked up: the share could be anyone's.
      {"hard_link_to_share", [](TarBuilder& t, const Layout&) { t.hard_link("b", "\\\\server\\share\\x"); }, "", {},
       "failed to unpack `{D}/b`", Needs::windows},
      {"hard_link_with_forward_slashes", [](TarBuilder& t, const Layout&) { t.file("d/a", "1").hard_link("b", "d/a"); },
       "hh", {"b:1", "d/", "d/a:1"}, ""},
      {"device_names_are_plain_files", [](TarBuilder& t, const Layout&) {
         // In an ordinary Windows path these names mean devices, with or without an extension, in
         // any directory. Only a path in the extended-length form makes files of them.
         t.file("CON", "1").file("nul.txt", "2").file("COM1", "3").file("aux/LPT1.log", "4");
       },
       "hhhh", {"CON:1", "COM1:3", "aux/", "aux/LPT1.log:4", "nul.txt:2"}, "", Needs::windows},
      {"trailing_dots_and_spaces_are_kept", [](TarBuilder& t, const Layout&) {
         // Ordinary Windows path handling strips dots and spaces at the end of a name, which would
         // turn "a." into "a" and "b " into "b".
         t.file("a.", "1").file("b ", "2").file("c. ./d", "3");
       },
       "hhh", {"a.:1", "b :2", "c. ./", "c. ./d:3"}, "", Needs::windows},

      // Hostile archives: whatever they hold, nothing is written beside D.
      {"dot_dot_last_is_left_out", [](TarBuilder& t, const Layout&) { t.file("a/b/..", "1").directory("x/.."); },
       "ll", {}, ""},
      {"dot_dot_alone_is_left_out", [](TarBuilder& t, const Layout&) { t.file("..", "1").directory("../"); }, "ll", {},
       ""},
      {"mixed_separators", [](TarBuilder& t, const Layout&) { t.file("a\\b/c\\d", "1"); }, "h",
       {"a/", "a/b/", "a/b/c/", "a/b/c/d:1"}, ""},
      {"link_out_then_directory_through_it", [](TarBuilder& t, const Layout& l) {
         // Making a directory needs the same check of its parent as writing a file.
         t.symlink("lnk", l.outside).directory("lnk/sub/");
       },
       "h", {"lnk -> {O}"}, "trying to unpack outside of destination path: {C}", Needs::symbolic_links},
      // The link's target is resolved like any other path, and it is outside.
      {"hard_link_to_link_pointing_outside", [](TarBuilder& t, const Layout& l) {
         t.symlink("lnk", l.outside + "/secret.txt").hard_link("h", "lnk");
       },
       "h", {"lnk -> {O}/secret.txt"}, "failed to unpack `{D}/h`", Needs::symbolic_links},
      {"names_differing_in_case", [](TarBuilder& t, const Layout&) { t.file("Name", "1").file("name", "2"); }, "hh",
       {"Name:1", "name:2"}, "", Needs::posix},
      // One file on Windows: the second entry replaces the first.
      {"names_differing_in_case", [](TarBuilder& t, const Layout&) { t.file("Name", "1").file("name", "2"); }, "hh",
       {"name:2"}, "", Needs::windows},
      {"component_over_255_bytes", [](TarBuilder& t, const Layout&) {
         // The parent "d/" is created before the system rejects the 300-byte name, so it remains.
         // On Windows, names with forbidden characters fail earlier and leave no parents behind.
         t.gnu_long_name("d/" + overlong_component).header(file_header("x", 1)).data("1");
       },
       "", {"d/"}, "failed to unpack `{D}/d/" + overlong_component + "`"},
      {"very_deep_path", [](TarBuilder& t, const Layout&) {
         t.gnu_long_name(very_deep_directory + "f").header(file_header("x", 1)).data("1");
       },
       "h", very_deep_tree(), ""},
      {"pax_path_wins_over_header", [](TarBuilder& t, const Layout&) { t.pax({{"path", "p.txt"}}).file("h.txt", "1"); },
       "h", {"p.txt:1"}, ""},
      {"pax_name_over_64_kib", [](TarBuilder& t, const Layout&) { t.pax({{"path", huge_name}}).file("h.txt", "1"); },
       "", {}, "failed to unpack `{D}/" + huge_name + "`"},
      {"gnu_long_name_over_64_kib", [](TarBuilder& t, const Layout&) {
         t.gnu_long_name(huge_name).header(file_header("x", 1)).data("1");
       },
       "", {}, "failed to unpack `{D}/" + huge_name + "`"},
      {"size_near_2_64", [](TarBuilder& t, const Layout&) {
         // Rounding this size up to whole 512-byte blocks passes 2^64. A sum that wrapped around
         // would look like a small, harmless size, so the overflow has to be reported. The size is
         // written in binary because the octal field has no room for it.
         t.header(file_header("big", 0).binary(testing::tar_field::size, UINT64_MAX - 100)).data("1");
       },
       "", {}, "size overflow"},
      {"sparse_map_past_declared_size", [](TarBuilder& t, const Layout&) {
         // The runs end at 512 and 4098, both past the declared 100 bytes.
         t.gnu_sparse_file("s", 100, {{0, std::string(512, 'a')}, {4096, "cd"}});
       },
       "", {}, "mismatch in sparse file chunks and size in header"},
      {"sparse_map_past_stored_data", [](TarBuilder& t, const Layout&) {
         // The map lists two runs of 512 bytes, but the entry stores only 512 in all. The second
         // run ends at 1536 + 512 = 2048, exactly the real size, so the stored amount is the only
         // thing that does not fit.
         t.header(TarHeader(TarFormat::gnu, "s", 'S', 512).real_size(2048).sparse(0, 0, 512).sparse(1, 1536, 512))
             .data(std::string(512, 'a'));
       },
       "", {}, "sparse file consumed more data than the header listed"},
  };
  return cases;
}

// GTEST_SKIP returns only from the function it stands in. Both tests therefore call this function
// as their last step, so that a skipped row does nothing more.
void check_unpack_case(const UnpackCase& row) {
  ScratchDirectory scratch;
  // Decided at run time instead of by the preprocessor, so the rows for both systems are compiled
  // everywhere.
  const bool windows = path_separator == '\\';
  if ((row.needs == Needs::windows && !windows) || (row.needs == Needs::posix && windows)) {
    GTEST_SKIP() << "not on this system";
  }
  if (row.needs == Needs::symbolic_links && !can_create_symbolic_links(scratch)) {
    GTEST_SKIP() << "symbolic links cannot be made here";
  }
  const Layout layout = make_layout(scratch);
  const bool read_only_directories = keeps_read_only_directories(scratch);
  // Taken after the probes have been removed and the layout made, but before anything is unpacked.
  // Differences found later can then only come from the unpacking.
  const std::vector<std::string> outside_before = list_tree(utf8(scratch.path()));

  TarBuilder tar;
  row.build(tar, layout);
  const UnpackRun run = unpack_archive(tar.bytes(), layout.destination);

  EXPECT_EQ(run.error, expand(row.error, layout));
  EXPECT_EQ(run.outcomes, row.outcomes);
  std::vector<std::string> tree;
  for (std::string line : row.tree) {
    // Where directories do not keep the mark, the last five characters, " (ro)", are dropped and
    // "d/ (ro)" becomes "d/". The slash in the pattern leaves the marks of files alone.
    if (!read_only_directories && line.ends_with("/ (ro)")) {
      line.resize(line.size() - 5);
    }
    tree.push_back(expand(line, layout));
  }
  // Sorted after the placeholders are filled in, because the real paths can change the order.
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(list_tree(layout.destination), tree);

  // Nothing changed beside the destination.
  std::vector<std::string> outside_after = list_tree(utf8(scratch.path()));
  // The line for the destination itself, "dest/", matches as well, so nothing about that directory
  // enters this comparison.
  const auto in_destination = [](const std::string& line) { return line.starts_with("dest/"); };
  std::vector<std::string> before = outside_before;
  std::erase_if(before, in_destination);
  std::erase_if(outside_after, in_destination);
  EXPECT_EQ(outside_after, before);
  // Runs before the scratch directory is destroyed, whose ordinary removal would fail on some of
  // the names made here.
  empty_directory(layout.destination);
}

class UnpackCaseTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackCaseTest, UnpacksAsTheRulesSay) { check_unpack_case(GetParam()); }

// Every rule holds the same while files are still being closed: times and
// the read-only mark set before the close stay, and a link to a file or an
// entry in its place waits for it.
TEST_P(UnpackCaseTest, UnpacksAsTheRulesSayWhileClosesLag) {
  // Stays in force until the check has returned, so it covers finish() too. The empty name means
  // that closes are slow but none is made to fail.
  const testing::ScopedCloseSeam slow_closes({.delay = std::chrono::milliseconds(15), .failing_name = {}});
  check_unpack_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Entries, UnpackCaseTest, ::testing::ValuesIn(unpack_cases()),
                         [](const ::testing::TestParamInfo<UnpackCase>& info) {
                           // Test names must be unique, and two names occur twice in the table,
                           // once for each system: colon_in_name and names_differing_in_case.
                           const char* system = info.param.needs == Needs::windows ? "_windows"
                                                : info.param.needs == Needs::posix ? "_posix"
                                                                                    : "";
                           return std::string(info.param.name) + system;
                         });

// ---------------------------------------------------------------------------
// Times: files and links get the entry's time (0 becomes 1 s), directories
// none.

TEST(UnpackTimes, FilesAndLinksGetTheEntryTime) {
  // The second round keeps files open for a while after their data is written. Closing a file late
  // must not replace the entry's time with the current one.
  for (const int delay : {0, 30}) {
  SCOPED_TRACE("close delay " + std::to_string(delay) + " ms");
  const testing::ScopedCloseSeam closes({.delay = std::chrono::milliseconds(delay), .failing_name = {}});
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  const bool links = can_create_symbolic_links(scratch);
  TarBuilder tar;
  tar.header(file_header("f", 1).mtime(1234567890)).data("1");
  tar.header(file_header("zero", 1).mtime(0)).data("1");
  tar.header(file_header("unreadable", 1).raw(testing::tar_field::mtime, "zz")).data("1");
  tar.header(TarHeader(TarFormat::ustar, "d/", tar_type::directory).mtime(1234567890));
  if (links) {
    // The link and its target "f" get different times, so setting the target's time instead of the
    // link's would spoil both checks.
    tar.header(TarHeader(TarFormat::ustar, "l", tar_type::symbolic_link).link_name("f").mtime(1111111111));
  }
  ASSERT_EQ(unpack_archive(tar.bytes(), layout.destination).error, "");

  const struct {
    const char* name;
    std::int64_t seconds;
  } expected[] = {{"f", 1234567890}, {"zero", 1}, {"l", 1111111111}};
  for (const auto& [name, seconds] : expected) {
    if (std::string_view(name) == "l" && !links) {
      continue;
    }
    const Inspected entry = inspect(join_path(layout.destination, name));
    EXPECT_EQ(entry.modified, seconds) << name;
    // The access time can be compared because inspect never opens the file; reading the content
    // first could have moved it.
    EXPECT_EQ(entry.accessed, seconds) << name;
  }
  // Not set: the time of the unpacking, far from the entry's.
  EXPECT_GT(inspect(join_path(layout.destination, "unreadable")).modified, 1600000000);
  EXPECT_GT(inspect(join_path(layout.destination, "d")).modified, 1600000000);
  }
}

// Where no symbolic link can be made (Windows without the privilege; Wine,
// whose call makes nothing), the entry fails rather than vanishing.
TEST(UnpackSymbolicLinks, FailWhereTheyCannotBeMade) {
  ScratchDirectory scratch;
  if (can_create_symbolic_links(scratch)) {
    GTEST_SKIP() << "symbolic links can be made here";
  }
  const Layout layout = make_layout(scratch);
  TarBuilder tar;
  tar.symlink("l", "t").file("after", "1");
  const UnpackRun run = unpack_archive(tar.bytes(), layout.destination);
  EXPECT_EQ(run.error, expand("failed to unpack `{D}/l`", layout));
  // The run stops at the failing link, so the entry after it is not written either.
  EXPECT_EQ(list_tree(layout.destination), std::vector<std::string>{});
}

// Hard links share the file: a later write to one shows in the other.
TEST(UnpackHardLinks, ShareOneFile) {
  // With the delay, "a" is usually still waiting to be closed when the link to it is made.
  for (const int delay : {0, 30}) {
    SCOPED_TRACE("close delay " + std::to_string(delay) + " ms");
    const testing::ScopedCloseSeam closes({.delay = std::chrono::milliseconds(delay), .failing_name = {}});
    ScratchDirectory scratch;
    const Layout layout = make_layout(scratch);
    TarBuilder tar;
    tar.file("a", "1").hard_link("b", "a");
    ASSERT_EQ(unpack_archive(tar.bytes(), layout.destination).error, "");
    // Compares the identity of the files, not their content, so a copy with the same bytes would
    // not pass.
    EXPECT_TRUE(std::filesystem::equivalent(testing::to_path(join_path(layout.destination, "a")),
                                            testing::to_path(join_path(layout.destination, "b"))));
  }
}

// ---------------------------------------------------------------------------
// Files are closed on threads of their own while later entries are written.

// A failed close fails its own entry, and it comes first: before any later
// entry's failure, and also when it is noticed only at the end.
TEST(UnpackCloses, AFailedCloseFailsItsOwnEntryFirst) {
  // `failing` names the file whose close is made to fail, and `error` is the text that must come
  // out first, even where a later entry fails for reasons of its own. In before_a_failing_entry
  // the hard link to "missing" cannot succeed either, yet "a" has to be reported.
  const struct {
    const char* name;
    std::function<void(TarBuilder&)> build;
    const char* failing;
    const char* error;
  } cases[] = {
      {"among_files", [](TarBuilder& t) { t.file("a", "1").file("b", "2").file("c", "3").file("d", "4"); }, "b",
       "failed to unpack `{D}/b`"},
      {"last_file_noticed_at_finish", [](TarBuilder& t) { t.file("a", "1").file("b", "2"); }, "b",
       "failed to unpack `{D}/b`"},
      {"before_a_failing_entry", [](TarBuilder& t) { t.file("a", "1").file("b", "2").hard_link("h", "missing"); },
       "a", "failed to unpack `{D}/a`"},
      {"before_a_replaced_file", [](TarBuilder& t) { t.file("a", "1").file("a", "2"); }, "a",
       "failed to unpack `{D}/a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScopedCloseSeam closes({.delay = std::chrono::milliseconds(20), .failing_name = c.failing});
    ScratchDirectory scratch;
    const Layout layout = make_layout(scratch);
    TarBuilder tar;
    c.build(tar);
    MemorySource source(tar.end().bytes());
    TarReader reader(source);
    Unpacker unpacker(layout.destination);
    // The loop of unpack_archive is repeated here because that function keeps only the error's
    // text, and this test also needs its cause.
    std::optional<Error> failure;
    for (;;) {
      Result<std::optional<TarEntry>> entry = reader.next();
      ASSERT_TRUE(entry);
      if (!*entry) {
        break;
      }
      if (Result<UnpackOutcome> outcome = unpacker.unpack(reader, **entry); !outcome) {
        failure = std::move(outcome).error();
        break;
      }
    }
    // With only two files the failure may not be noticed while entries are still coming; then
    // finish() has to deliver it.
    if (!failure) {
      if (Status finished = unpacker.finish(); !finished) {
        failure = std::move(finished).error();
      }
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), expand(c.error, layout));
    // The outer error names the entry and the cause holds the reason, so a message about the close
    // is not lost.
    ASSERT_NE(failure->cause(), nullptr);
    EXPECT_EQ(failure->cause()->text(), "the close failed on purpose");
    // Every close is over once the failure is out.
    const testing::CloseCounts counts = closes.counts();
    // The unpacker is still alive at this point, so its destructor cannot have done the waiting:
    // the call that returned the error did.
    EXPECT_EQ(counts.begun, counts.ended);
  }
}

// Writing goes on while earlier files wait to be closed: 200 closes of
// 20 ms each would take 4 s one after another.
TEST(UnpackCloses, SlowClosesOverlap) {
  const testing::ScopedCloseSeam closes({.delay = std::chrono::milliseconds(20), .failing_name = {}});
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  TarBuilder tar;
  for (int i = 0; i < 200; ++i) {
    tar.file("f" + std::to_string(i), std::to_string(i));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(unpack_archive(tar.bytes(), layout.destination).error, "");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Half of what closes in sequence would need, which leaves room for a slow machine while still
  // ruling out one close at a time.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  // unpack_archive has returned, so finish() must have waited for every file, not just started the
  // closes.
  EXPECT_EQ(closes.counts().ended, 200);
}

// An error from the stream below while file data is read fails the entry.
TEST(UnpackData, StreamFailureInsideDataFailsTheEntry) {
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  TarBuilder tar;
  tar.file("f", std::string(5000, 'x')).end();
  MemorySource source(tar.bytes(), 700);
  // Offset 2000 lies behind the 512-byte header and within the 5000 bytes of data. The header is
  // therefore read without trouble, and the failure comes out of unpack(), not next().
  source.fail_at(2000, Error(ErrorKind::other, "disk gone"));
  TarReader reader(source);
  Unpacker unpacker(layout.destination);
  Result<std::optional<TarEntry>> entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  const Result<UnpackOutcome> outcome = unpacker.unpack(reader, **entry);
  ASSERT_FALSE(outcome);
  // The text names the file that could not be written and not the stream's own message, "disk
  // gone".
  EXPECT_EQ(outcome.error().text(), expand("failed to unpack `{D}/f`", layout));
}

// A few hundred bytes of archive name a path thousands of levels deep. Each
// level is resolved once, not again for every level made below it (which
// took 16 s for 1000 levels and grew with the cube of the depth).
TEST(UnpackPaths, DeepPathsTakeLinearTime) {
#ifdef _WIN32
  // Wine alone takes minutes for the system calls on paths this long; the
  // table's very_deep_path row unpacks a deep path there.
  GTEST_SKIP() << "too slow under Wine";
#endif
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  std::string path;
  // 1500 levels of two characters make 3000, which together with a short scratch path stays below
  // Linux's limit of 4096 bytes for one path.
  for (int level = 0; level < 1500; ++level) {
    path += "d/";
  }
  TarBuilder tar;
  tar.gnu_long_name(path + "f").header(file_header("x", 1)).data("1").end();
  const auto started = std::chrono::steady_clock::now();
  const UnpackRun run = unpack_archive(tar.bytes(), layout.destination);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.outcomes, "h");
  // A generous bound: it is meant to catch the cost growing faster than the depth, not to measure
  // speed.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(testing::read_file(testing::to_path(layout.destination + "/" + path + "f")), "1");
  empty_directory(layout.destination);
}

// The data of a large file arrives whole, through reads of any size.
TEST(UnpackData, LargeFileArrivesWhole) {
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  // Not a multiple of 512, so the last block of the archive is only partly data and the padding
  // must not end up in the file.
  std::string content(1'000'003, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes on,
    // so a block that is lost, repeated or swapped changes the content.
    content[i] = static_cast<char>(i * 7 + i / 251);
  }
  TarBuilder tar;
  tar.file("big", content).end();
  // Reads of 99'999 bytes do not line up with 512-byte blocks, so their borders fall at changing
  // places within the blocks.
  MemorySource source(tar.bytes(), 99'999);
  TarReader reader(source);
  Unpacker unpacker(layout.destination);
  Result<std::optional<TarEntry>> entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  ASSERT_TRUE(unpacker.unpack(reader, **entry));
  ASSERT_TRUE(unpacker.finish());  // the file is closed by then
  EXPECT_EQ(read_whole(join_path(layout.destination, "big")), content);
}

#ifdef _WIN32
// A file that gets a hole is marked sparse first, so that the hole takes no
// space on the disk. Only a volume with sparse files shows the mark (NTFS and
// ReFS do, Wine's drives do not).
TEST(UnpackData, FileWithHolesIsSparse) {
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  TarBuilder tar;
  // Only 512 of the 64 MiB are stored. The empty run at the end marks the file's full size, as in
  // the table's sparse rows.
  tar.gnu_sparse_file("s", 64 * 1024 * 1024, {{0, std::string(512, 'a')}, {64 * 1024 * 1024, ""}}).end();
  const UnpackRun run = unpack_archive(tar.bytes(), layout.destination);
  ASSERT_EQ(run.error, "");
  const FileHandle file(CreateFileW(extended_path(join_path(layout.destination, "s")).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  DWORD volume_flags = 0;
  ASSERT_TRUE(GetVolumeInformationByHandleW(file.get(), nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0));
  BY_HANDLE_FILE_INFORMATION information{};
  ASSERT_TRUE(GetFileInformationByHandle(file.get(), &information));
  // Checked before the skip below, so the size is tested on volumes without sparse files too.
  EXPECT_EQ((std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow, 64u * 1024 * 1024);
  if ((volume_flags & FILE_SUPPORTS_SPARSE_FILES) == 0) {
    GTEST_SKIP() << "this volume has no sparse files";
  }
  EXPECT_NE(information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
}
#endif

#ifndef _WIN32
// Without write bits a directory takes no new entries (root aside, so the
// rows above cannot show it): the mark waits for finish().
TEST(UnpackReadOnly, DirectoryTurnsReadOnlyAtFinish) {
  ScratchDirectory scratch;
  const Layout layout = make_layout(scratch);
  TarBuilder tar;
  tar.header(TarHeader(TarFormat::ustar, "d/", tar_type::directory).mode(0555)).end();
  MemorySource source(tar.bytes());
  TarReader reader(source);
  Unpacker unpacker(layout.destination);
  // The steps are made by hand because the directory has to be looked at between unpack() and
  // finish(), which unpack_archive does not allow.
  Result<std::optional<TarEntry>> entry = reader.next();
  ASSERT_TRUE(entry && *entry);
  ASSERT_TRUE(unpacker.unpack(reader, **entry));
  const std::string directory = join_path(layout.destination, "d");
  // The mode bit itself is read, so this holds for root as well, who could create files in the
  // directory either way.
  EXPECT_FALSE(inspect(directory).read_only);
  ASSERT_TRUE(unpacker.finish());
  EXPECT_TRUE(inspect(directory).read_only);
}

// ---------------------------------------------------------------------------
// Archives that GNU tar and bsdtar write, unpacked by us and by GNU tar: the
// same files, kinds, link targets, times and read-only marks.

struct ToolFormat {
  const char* name;
  const char* command;  // {src} and {out} are filled in
  bool long_names;      // paths over 100 bytes
  bool long_links;      // link targets over 100 bytes
  bool holes;           // a file with holes (only GNU sparse entries keep them as such)
};

// A flag is false where the format cannot carry such a name: v7 has only the 100-byte name field,
// and ustar can split a long path but not a link target. `holes` describes the source file, not
// the archive; without --sparse GNU tar writes the holes out as zeros.
constexpr ToolFormat tool_formats[] = {
    {"gnu_ustar", "tar --format=ustar -cf {out} -C {src} .", true, false, true},
    {"gnu_pax", "tar --format=pax -cf {out} -C {src} .", true, true, true},
    {"gnu_gnu_sparse", "tar --format=gnu --sparse -cf {out} -C {src} .", true, true, true},
    {"gnu_oldgnu_sparse", "tar --format=oldgnu --sparse -cf {out} -C {src} .", true, true, true},
    {"bsd_ustar", "bsdtar --format=ustar -cf {out} -C {src} .", true, false, true},
    // bsdtar keeps holes as pax "GNU.sparse" records, which are not read.
    {"bsd_pax", "bsdtar --format=pax -cf {out} -C {src} .", true, true, false},
    {"bsd_gnutar", "bsdtar --format=gnutar -cf {out} -C {src} .", true, true, true},
    {"bsd_v7", "bsdtar --format=v7 -cf {out} -C {src} .", false, false, true},
};

// Each placeholder has to occur in the command, since replace throws when find returns npos.
std::string fill(std::string text, const std::string& source, const std::string& out) {
  text.replace(text.find("{src}"), 5, source);
  text.replace(text.find("{out}"), 5, out);
  return text;
}

// Everything but directory times, which only GNU tar sets; hard links as the
// group of names that share one file.
std::map<std::string, std::string> describe_tree(const std::string& root) {
  std::map<std::string, std::string> entries;
  // Device and inode number together identify a file, so names that share both are hard links to
  // each other. Only the last branch below adds to it, which leaves directories and symbolic links
  // out.
  std::map<std::pair<dev_t, ino_t>, std::set<std::string>> names_of_file;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = generic_relative(item.path(), root);
    struct stat status {};
    if (::lstat(item.path().c_str(), &status) != 0) {
      // Records the failure and goes on, so the remaining entries are still described and
      // compared.
      ADD_FAILURE() << relative;
      continue;
    }
    std::string description = (status.st_mode & S_IWUSR) == 0 ? "ro " : "rw ";
    if (S_ISDIR(status.st_mode)) {
      description += "dir";
    } else if (S_ISLNK(status.st_mode)) {
      description += "link " + std::filesystem::read_symlink(item.path()).string() + " @" +
                     std::to_string(status.st_mtim.tv_sec);
    } else {
      // Size and hash stand in for the content, which keeps a failed comparison readable.
      // std::hash need not give the same value in another run, but both trees are described in
      // this one.
      description += "file " + std::to_string(testing::read_file(item.path()).size()) + " bytes, hash " +
                     std::to_string(std::hash<std::string>{}(testing::read_file(item.path()))) + " @" +
                     std::to_string(status.st_mtim.tv_sec);
      names_of_file[{status.st_dev, status.st_ino}].insert(relative);
    }
    entries[relative] = description;
  }
  // Each name lists its whole group, itself included. "dir/file.txt" and "hard" both end in "
  // =dir/file.txt =hard", while a file without further links names only itself. The set keeps the
  // order the same for both trees.
  for (const auto& [file, names] : names_of_file) {
    for (const std::string& name : names) {
      for (const std::string& other : names) {
        entries[name] += " =" + other;
      }
    }
  }
  return entries;
}

void make_source_tree(const std::string& source, const ToolFormat& format) {
  // Over 100 bytes, yet within what ustar can split into prefix and name.
  const std::string long_directory(98, 'd');
  // 98 + 1 + 90 = 189 bytes. Split at the slash, the parts fit ustar's 155-byte prefix and
  // 100-byte name.
  const std::string long_name = format.long_names ? long_directory + "/" + std::string(90, 'f') : "short";
  // 'a', zeros up to 300000, 'b', zeros up to 900000: as holes or written out.
  const std::string sparse_file =
      format.holes ? "printf a > sparse.bin; truncate -s 300000 sparse.bin; printf b >> sparse.bin;"
                     "truncate -s 900000 sparse.bin;"
                   : "{ printf a; head -c 299999 /dev/zero; printf b; head -c 599999 /dev/zero; } > sparse.bin;";
  // The order counts: times are set after all content is written, since writing changes them, and
  // "rodir" loses its write bit only after "x" is inside. "dir/file.txt" gets its own time last,
  // which "hard" shares as the same file. With -h, touch changes the links themselves. Without
  // long names mkdir is given ".", which already exists and changes nothing.
  std::string script = "set -e; cd '" + source + "'; mkdir -p dir empty rodir " +
                       (format.long_names ? long_directory : std::string(".")) +
                       "; printf hello > dir/file.txt; printf ro > dir/ro.txt; chmod 0444 dir/ro.txt;"
                       "printf inside > rodir/x; printf deep > " + long_name + ";"
                       "ln -s dir/file.txt link; ln -s nowhere dangling; ln dir/file.txt hard;" + sparse_file +
                       "find . -exec touch -h -d @1600000000 {} +; touch -d @1234567890 dir/file.txt;"
                       "chmod 0555 rodir;";
  if (format.long_links) {
    // 150 characters exceed the header's 100-byte link field. The link is made after the general
    // touch, so it needs its own to get a fixed time.
    script += "ln -s " + std::string(150, 't') + " long_link; touch -h -d @1600000000 long_link;";
  }
  // The script is passed to bash within double quotes, so it must not contain double quotes,
  // dollar signs or backquotes; the shell around it would interpret them.
  ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << script;
}

class ToolArchiveTest : public ::testing::TestWithParam<ToolFormat> {};

TEST_P(ToolArchiveTest, UnpacksLikeGnuTar) {
  const ToolFormat& format = GetParam();
  ScratchDirectory scratch;
  const std::string source = scratch.file("src");
  const std::string archive = scratch.file("archive.tar");
  const std::string expected = scratch.file("expected");
  const std::string actual = scratch.file("actual");
  for (const std::string& directory : {source, expected, actual}) {
    std::filesystem::create_directory(directory);
  }
  make_source_tree(source, format);
  ASSERT_EQ(std::system(fill(format.command, source, archive).c_str()), 0);
  // GNU tar's own extraction is the yardstick, not the source tree, because a format may not keep
  // everything the source has.
  ASSERT_EQ(std::system(("tar -xf '" + archive + "' -C '" + expected + "'").c_str()), 0);

  const UnpackRun run = unpack_archive(testing::read_file(archive), actual);
  EXPECT_EQ(run.error, "");
  const std::map<std::string, std::string> want = describe_tree(expected);
  EXPECT_EQ(describe_tree(actual), want);
  // Two empty trees would be equal as well; this shows that the archive really held the files.
  EXPECT_TRUE(want.contains("sparse.bin"));

  // Without this check the comparison would also pass if tar had written the file out in full, and
  // the reading of sparse entries would go untested.
  if (std::string_view(format.command).find("--sparse") != std::string_view::npos) {
    // The holes really travelled as a GNU sparse entry.
    MemorySource bytes(testing::read_file(archive));
    TarReader reader(bytes);
    bool sparse = false;
    for (Result<std::optional<TarEntry>> entry = reader.next(); entry && *entry; entry = reader.next()) {
      sparse = sparse || (*entry)->type_flag() == tar_type::gnu_sparse;
    }
    EXPECT_TRUE(sparse);
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolArchiveTest, ::testing::ValuesIn(tool_formats),
                         [](const ::testing::TestParamInfo<ToolFormat>& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace pelorun
