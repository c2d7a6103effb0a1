/*
 * Checks temporary directories from the choice of a name to their removal, on real folders where
 * possible and through CreationHooks where an outcome has to be forced. names_from replays the
 * name sequence of a known start state, so a test can occupy names in advance and predict which
 * one creation ends up with. The removal tests fill a directory with awkward content, close or
 * destroy its handle and look at what is left on disk. The Windows part also covers the private
 * access list and the marker file held beside each directory, by which a later sweep tells
 * abandoned directories from those in use.
 */
#include "temporary_directory/temporary_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/path.h"
#include "temporary_directory/name_generator.h"
#include "temporary_directory/temporary_directory_internal.h"
#include "support/scratch_directory.h"

#ifdef _WIN32
#include "base/file.h"
#include "base/utf.h"
#include "base/win32.h"
#include "temporary_directory/leftover_sweep.h"
#include "temporary_directory/private_security.h"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pelorun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::to_path;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The quoted form of an ASCII path, written out by hand.
std::string quoted_by_hand(std::string_view path) {
  // Backslash and quote each get a backslash in front: C:\base comes out as "C:\\base", quotes
  // included. Building it here keeps the expected error texts independent of the code under test.
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  return out + '"';
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. A failure
// other than a missing entry yields some other type and counts as existing too, which makes a
// removal check fail rather than pass.
bool exists_no_follow(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(to_path(path), error).type() != fs::file_type::not_found;
}

std::string os_text(std::uint32_t code) { return system_message(code) + " (os error " + std::to_string(code) + ")"; }

// Four characters of prefix and six from the alphabet make ten. The size test has to come before
// substr(4), which throws on a text shorter than four characters.
bool is_valid_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         name.substr(4).find_first_not_of(alphabet) == std::string_view::npos;
}

// The names a creation generator starting at `state` tries first.
std::vector<std::string> names_from(std::uint64_t state, std::size_t count) {
  // Given the same state, create_unique_directory tries these names in this order, until it
  // reseeds after the third.
  NameGenerator generator(state);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(generator.draw_name());
  }
  return names;
}

// ---------------------------------------------------------------------------
// The name generator

struct SeedCase {
  const char* name;
  std::uint64_t seconds;
  std::uint32_t nanoseconds;
  std::uint64_t thread_id;
  std::uint64_t digest;
  std::uint64_t creation_state;
  const char* first_name;
};

// Follows the whole chain for fixed inputs: the time and thread id are hashed to a digest, the
// digest seeds a per-thread generator, the first output of that becomes the state of a creation
// generator, and this one draws the names. Each step is compared by itself, so a failure shows
// where the chain changed.
TEST(NameGenerator, SeedsAndFirstNames) {
  const SeedCase cases[] = {
      {"clock at zero, first thread", 0, 0, 1, 0x2d2a85f072ef0251, 0xdadc6094f76a2062, ".tmpANmKoZ"},
      {"all three fields in use", 12345, 678901234, 2, 0xa880fbc2ac5af48f, 0x798ab2a4fc4a90d6, ".tmp0IoV6W"},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t digest = thread_generator_seed(c.seconds, c.nanoseconds, c.thread_id);
    EXPECT_EQ(digest, c.digest);
    NameGenerator thread_generator(digest);
    const std::uint64_t creation_state = thread_generator.next();
    EXPECT_EQ(creation_state, c.creation_state);
    EXPECT_EQ(NameGenerator(creation_state).draw_name(), c.first_name);
  }
}

// The output and the state after one step are compared separately, which tells a change in how the
// state advances from a change in how the output is mixed.
TEST(NameGenerator, Steps) {
  NameGenerator from_zero(0);
  EXPECT_EQ(from_zero.next(), 0x9a45cd888d59f0d6u);
  EXPECT_EQ(from_zero.state(), 0x2d358dccaa6c78a5u);
  EXPECT_EQ(NameGenerator(0).draw_name(), ".tmplAFSES");

  EXPECT_EQ(NameGenerator(0x0123456789abcdef).next(), 0x368d5c952174cc4du);
  EXPECT_EQ(NameGenerator(0x0123456789abcdef).draw_name(), ".tmpNCNk9C");
}

TEST(NameGenerator, SipHashOfEveryTailLength) {
  // Digests of the bytes 0, 1, ..., n-1 by CPython's own SipHash-1-3
  // (hash() of bytes under PYTHONHASHSEED=0, which zeroes the key), for
  // n = 1..16: every tail length, with and without whole blocks before it.
  const std::uint64_t expected[] = {
      0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad, 0x7cc43f98813e4dbd,
      0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a, 0xead411e67ebe2eea,
      0x75927f9d95124362, 0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff, 0xa6baf4fb0f9fe1c2,
      0xa0cf3211850f8e0d, 0x7f86049379fbfe67, 0xf30eb725bb91c9ea, 0x8972188433a5c5b7,
  };
  // Grows by one byte per round and is hashed afresh, so round n covers the bytes 0 to n-1.
  // SipHash takes eight bytes at a time: length 11 is one whole block and a tail of three, while 8
  // and 16 leave an empty tail.
  std::vector<std::byte> bytes;
  for (const std::uint64_t digest : expected) {
    bytes.push_back(static_cast<std::byte>(bytes.size()));
    EXPECT_EQ(siphash13(bytes), digest) << "length " << bytes.size();
  }
}

// The id goes into the seed, so it has to differ between threads, even if one has ended before the
// next one starts. Four started threads and the calling one must give five ids, none of them zero.
TEST(NameGenerator, ThreadIdsAreUniqueAndStable) {
  const std::uint64_t mine = current_thread_id();
  EXPECT_EQ(current_thread_id(), mine);
  std::vector<std::uint64_t> ids(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes its own element, so no lock is needed, and the ids are read after join.
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&ids, i] { ids[i] = current_thread_id(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> distinct(ids.begin(), ids.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), ids.size() + 1);
  EXPECT_EQ(distinct.count(0), 0u);
}

// ---------------------------------------------------------------------------
// Creating

TEST(TemporaryDirectoryCreate, SystemRandomSourceAnswers) {
  const auto first = read_system_random();
  const auto second = read_system_random();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // equal with a chance of 2^-64
}

TEST(TemporaryDirectoryCreate, LiesDirectlyInTheSystemTemporaryPath) {
  auto system_path = system_temporary_path();
  ASSERT_TRUE(system_path) << system_path.error().text();
  // The system's setting may be a relative path while path() is expected to be absolute, so the
  // base is made absolute before the comparison.
  auto base = make_absolute(*system_path);
  ASSERT_TRUE(base) << base.error().text();
  auto directory = TemporaryDirectory::create();
  ASSERT_TRUE(directory) << directory.error().text();
  const fs::path path = to_path(directory->path());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_TRUE(is_valid_name(utf8(path.filename()))) << directory->path();
  EXPECT_EQ(directory->path(), join_path(*base, utf8(path.filename())));
  EXPECT_TRUE(std::move(*directory).close());
}

TEST(TemporaryDirectoryCreate, UnderAGivenBase) {
  ScratchDirectory scratch;
  // Holding the handles keeps all 20 directories on disk at once. Declared after scratch and
  // therefore destroyed first, they remove their directories before the scratch folder goes.
  std::vector<TemporaryDirectory> directories;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
    ASSERT_TRUE(directory) << directory.error().text();
    const fs::path path = to_path(directory->path());
    EXPECT_EQ(path.parent_path(), scratch.path());
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(is_valid_name(utf8(path.filename()))) << directory->path();
    paths.insert(directory->path());
    directories.push_back(std::move(*directory));
  }
  EXPECT_EQ(paths.size(), 20u);
}

// Occupies the first name the generator will produce, once with a folder and once with a file.
// Creation has to treat both as taken and move on to the second name, without replacing or
// emptying what is there.
TEST(TemporaryDirectoryCreate, TakenNameIsSkippedAndLeftAlone) {
  struct Case {
    const char* name;
    bool as_directory;
  };
  for (const Case c : {Case{"a directory", true}, Case{"a file", false}}) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    const std::uint64_t state = 0x5eed;
    const std::vector<std::string> names = names_from(state, 2);
    const std::string taken = scratch.file(names[0]);
    if (c.as_directory) {
      fs::create_directory(to_path(taken));
      scratch.write(names[0] + path_separator + "keep", "inside");
    } else {
      scratch.write(names[0], "contents");
    }

    auto path = create_unique_directory(utf8(scratch.path()), state);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(path->path, scratch.file(names[1]));
    EXPECT_TRUE(fs::is_directory(to_path(path->path)));
    if (c.as_directory) {
      EXPECT_EQ(testing::read_file(to_path(taken) / "keep"), "inside");
    } else {
      EXPECT_EQ(testing::read_file(to_path(taken)), "contents");
    }
  }
}

// The first three names come from the given state; if all are taken, one value from the system
// replaces it and the rest come from there. With two names taken the third succeeds without a
// system read. With three, order[3] is the first name after the reseed, and with five there is
// still a single read.
TEST(TemporaryDirectoryCreate, ReseedsFromTheSystemAfterThreeTakenNames) {
  const std::uint64_t state = 42;
  const std::uint64_t system_state = 0x0123456789abcdef;
  // The names tried: three from `state`, then all from the system's value.
  std::vector<std::string> order = names_from(state, 3);
  for (const std::string& name : names_from(system_state, 3)) {
    order.push_back(name);
  }
  EXPECT_EQ(order[3], ".tmpNCNk9C");

  for (const std::size_t taken : {0u, 2u, 3u, 5u}) {
    SCOPED_TRACE("taken names: " + std::to_string(taken));
    ScratchDirectory scratch;
    for (std::size_t i = 0; i < taken; ++i) {
      fs::create_directory(to_path(scratch.file(order[i])));
    }
    int system_reads = 0;
    CreationHooks hooks;
    hooks.read_system_random = [&]() -> std::optional<std::uint64_t> {
      ++system_reads;
      return system_state;
    };
    auto path = create_unique_directory(utf8(scratch.path()), state, hooks);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(path->path, scratch.file(order[taken]));
    EXPECT_EQ(system_reads, taken >= 3 ? 1 : 0);
  }
}

// Someone who predicts names plants markers, not folders: each planted
// marker costs one name, as a taken folder does, and cannot stop creation.
TEST(TemporaryDirectoryCreate, TakenMarkerNameIsSkippedAsATakenFolderName) {
  const std::uint64_t state = 42;
  const std::uint64_t system_state = 0x0123456789abcdef;
  std::vector<std::string> order = names_from(state, 3);
  // Thirty names are enough for the largest case: with 20 planted, three from the first state and
  // 17 from the system's value are taken, and order[20] is the 18th of the latter.
  for (const std::string& name : names_from(system_state, 30)) {
    order.push_back(name);
  }
  for (const std::size_t planted : {1u, 3u, 20u}) {
    SCOPED_TRACE("planted markers: " + std::to_string(planted));
    ScratchDirectory scratch;
    std::set<std::string> planted_paths;
    for (std::size_t i = 0; i < planted; ++i) {
      planted_paths.insert(scratch.file(order[i]));
    }
    int system_reads = 0;
    CreationHooks hooks;
    hooks.read_system_random = [&]() -> std::optional<std::uint64_t> {
      ++system_reads;
      return system_state;
    };
    // An empty optional reports that the marker name is taken, and a value means that the claim is
    // complete. The default DirectoryMarker reports that success without a file on disk.
    hooks.mark_directory = [&](const std::string& directory) -> Result<std::optional<DirectoryMarker>> {
      if (planted_paths.contains(directory)) {
        return std::optional<DirectoryMarker>();
      }
      return std::optional<DirectoryMarker>(DirectoryMarker());
    };
    auto claimed = create_unique_directory(utf8(scratch.path()), state, hooks);
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_EQ(claimed->path, scratch.file(order[planted]));
    EXPECT_EQ(system_reads, planted >= 3 ? 1 : 0);
    // The folder is made before its marker is tried, so giving up a name for its marker means
    // removing the folder again. Otherwise every planted marker would leave an empty folder
    // behind.
    for (const std::string& given_up : planted_paths) {
      EXPECT_FALSE(fs::exists(to_path(given_up))) << "the folder made for a taken marker name stays";
    }
  }

  // Every marker name taken: the same limit and error as for folders.
  ScratchDirectory scratch;
  int marks = 0;
  CreationHooks hooks;
  // Reports success without touching the disk, so the 65536 rounds make no real folders and each
  // one goes on to the marker step.
  hooks.create_directory = [](const std::string&) -> Result<CreateOutcome> { return CreateOutcome::created; };
  hooks.mark_directory = [&](const std::string&) -> Result<std::optional<DirectoryMarker>> {
    ++marks;
    return std::optional<DirectoryMarker>();
  };
  auto claimed = create_unique_directory(utf8(scratch.path()), state, hooks);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(marks, 65536);
  EXPECT_EQ(claimed.error().cause()->text(), "too many temporary files exist");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(TemporaryDirectoryCreate, GivesUpAfter65536TakenNames) {
  // Need not exist, as the create_directory hook below replaces every real attempt. The Windows
  // form has a backslash, so the quoting in the error text is covered as well.
  const std::string base = path_separator == '/' ? "/base" : R"(C:\base)";
  int attempts = 0;
  int system_reads = 0;
  std::set<std::string> tried;
  CreationHooks hooks;
  hooks.read_system_random = [&]() -> std::optional<std::uint64_t> {
    ++system_reads;
    return 7;
  };
  hooks.create_directory = [&](const std::string& path) -> Result<CreateOutcome> {
    ++attempts;
    tried.insert(path);
    return CreateOutcome::name_taken;
  };
  auto path = create_unique_directory(base, 1, hooks);
  ASSERT_FALSE(path);
  EXPECT_EQ(attempts, 65536);
  EXPECT_EQ(system_reads, 1);
  // Six characters out of 62 give about 57 billion names, so 65536 draws hardly ever repeat one.
  // The bound leaves room for a few repeats.
  EXPECT_GT(tried.size(), 65000u);  // fresh names, not one name over and over
  EXPECT_EQ(path.error().kind(), ErrorKind::already_exists);
  EXPECT_EQ(path.error().text(), "too many temporary files exist at path " + quoted_by_hand(base));
  ASSERT_NE(path.error().cause(), nullptr);
  EXPECT_EQ(path.error().cause()->text(), "too many temporary files exist");
}

TEST(TemporaryDirectoryCreate, OtherFailureEndsAtTheFirstAttempt) {
  ScratchDirectory scratch;
  const std::string missing = scratch.file("missing");
#ifdef _WIN32
  const std::uint32_t code = ERROR_PATH_NOT_FOUND;
#else
  const std::uint32_t code = ENOENT;
#endif
  int attempts = 0;
  CreationHooks hooks;
  // Counts the attempt and then makes the real call, so the failure comes from the operating
  // system and not from the hook.
  hooks.create_directory = [&](const std::string& path) {
    ++attempts;
    return create_one_directory(path);
  };
  const std::uint64_t state = 99;
  // The error names the folder that was attempted, not the base, so the expected text needs the
  // first generated name.
  const std::string attempted = missing + path_separator + names_from(state, 1)[0];
  auto path = create_unique_directory(missing, state, hooks);
  ASSERT_FALSE(path);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(path.error().kind(), ErrorKind::not_found);
  EXPECT_EQ(path.error().text(), os_text(code) + " at path " + quoted_by_hand(attempted));
  ASSERT_NE(path.error().cause(), nullptr);
  EXPECT_EQ(path.error().cause()->os_code(), code);

  // The same through the public entry point; nothing is left behind.
  auto directory = TemporaryDirectory::create_in(missing);
  ASSERT_FALSE(directory);
  // create_in picks its own start state, so the name is unknown and the text can be compared only
  // up to the separator. On Windows the doubled backslash before the dropped quote stays.
  std::string prefix = os_text(code) + " at path " + quoted_by_hand(missing + path_separator);
  prefix.pop_back();  // the closing quote
  EXPECT_TRUE(directory.error().text().starts_with(prefix)) << directory.error().text();
  EXPECT_FALSE(fs::exists(to_path(missing)));
}

#ifndef _WIN32
TEST(TemporaryDirectoryCreate, UnwritableBaseFailsAtOnce) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write anywhere";
  }
  ScratchDirectory scratch;
  // Without write permission the folder can be entered and listed but takes no new entry. That is
  // a different failure from a taken name, so the error has to carry the first name tried.
  fs::permissions(scratch.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::uint64_t state = 7;
  const std::string attempted = scratch.file(names_from(state, 1)[0]);
  auto path = create_unique_directory(utf8(scratch.path()), state);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), ErrorKind::permission_denied);
  EXPECT_EQ(path.error().text(), "Permission denied (os error 13) at path " + quoted_by_hand(attempted));
}
#endif

TEST(TemporaryDirectoryCreate, RelativeBaseIsMadeAbsolute) {
  const std::string current = utf8(fs::current_path());
  auto absolute = make_absolute("some dir");
  ASSERT_TRUE(absolute) << absolute.error().text();
  EXPECT_EQ(*absolute, join_path(current, "some dir"));
#ifdef _WIN32
  struct Case {
    const char* name;
    std::string path;
  };
  // Paths that are absolute already come back unchanged.
  for (const Case& c : {Case{"drive", R"(C:\x)"}, Case{"drive, slash", "C:/x"}, Case{"share", R"(\\server\share\x)"},
                        Case{"verbatim", R"(\\?\C:\x)"}}) {
    // value_or turns a failure into "?", which matches none of the paths, so an error shows up as
    // an ordinary mismatch.
    EXPECT_EQ(make_absolute(c.path).value_or("?"), c.path) << c.name;
  }
  // "\x" is on the current drive.
  EXPECT_EQ(make_absolute(R"(\x)").value_or("?"), current.substr(0, 2) + R"(\x)");
#else
  EXPECT_EQ(make_absolute("/x/y").value_or("?"), "/x/y");
#endif
}

// ---------------------------------------------------------------------------
// Removing

void make_read_only(const fs::path& path) {
#ifdef _WIN32
  // The C library's chmod leaves directories as they are.
  SetFileAttributesW(path.c_str(), GetFileAttributesW(path.c_str()) | FILE_ATTRIBUTE_READONLY);
#else
  // On a folder this forbids adding or removing entries for anyone but root, so a tree holding one
  // cannot be deleted until the permission is given back.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
#endif
}

#ifdef _WIN32
// A junction (mount point) at the empty directory `link`: what unprivileged
// users get when symbolic links need a privilege.
bool make_junction(const fs::path& target, const fs::path& link) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) {
    return false;
  }
  // Backup semantics are what allows a folder to be opened at all. No sharing is granted, so other
  // openers are kept out while the folder is turned into a junction.
  FileHandle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // REPARSE_DATA_BUFFER for a mount point: tag, data length, reserved, then
  // the substitute and print names' offsets and lengths, then the names.
  const std::wstring substitute = LR"(\??\)" + target.wstring();
  const std::size_t name_bytes = (substitute.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> buffer(16 + name_bytes + sizeof(wchar_t));
  const auto put16 = [&](std::size_t at, std::size_t value) {
    buffer[at] = static_cast<std::byte>(value);
    buffer[at + 1] = static_cast<std::byte>(value >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, buffer.size() - 8);
  // The substitute's offset at 8 and the print name's length at 14 are not written: both are zero,
  // and the vector starts out zeroed.
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, name_bytes);  // an empty print name after the substitute's NUL
  std::memcpy(buffer.data() + 16, substitute.c_str(), name_bytes);
  DWORD returned = 0;
  if (!handle || !DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr)) {
    // The handle shares nothing, so it has to be closed before the folder can be removed. Without
    // the removal a plain folder would stay where the caller expects a link or nothing.
    handle.reset();
    RemoveDirectoryW(link.c_str());
    return false;
  }
  return true;
}

bool is_link(const fs::path& path) {
  // Reads the attributes of the entry itself, not of a link's target. The failure value has all
  // bits set, the reparse bit among them, so it must be ruled out or a missing path would pass for
  // a link.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
#endif

// Makes a link at `link` to the directory or file `target`; false when the
// system cannot.
bool make_link(const fs::path& target, const fs::path& link, bool directory) {
#ifdef _WIN32
  // Wine 8 answers TRUE without making anything, so the result is checked.
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  // Junctions exist for folders only, so a file link that fails here has no fallback. A call that
  // answered TRUE without making anything leaves the name free for make_junction to create its
  // folder.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_link(link)) {
    return true;
  }
  return directory && make_junction(target, link) && is_link(link);
#else
  std::error_code error;
  if (directory) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return !error;
#endif
}

// A file system without security drops the private permissions silently;
// the directory read back says so, and so does one opened up afterwards.
TEST(TemporaryDirectoryCreate, PrivacyIsReadBackFromTheDirectory) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory) << directory.error().text();
  auto is_private = directory->is_private();
  ASSERT_TRUE(is_private) << is_private.error().text();
  EXPECT_TRUE(*is_private);

#ifdef _WIN32
  // A NULL DACL, as a file system that keeps none reports it: anyone may do anything.
  std::wstring wide = widen(directory->path()).value();
  // Naming the access list in the flags while passing null for it is what sets a NULL DACL. Owner
  // and group are not named, so their null pointers leave them as they are.
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
#else
  fs::permissions(to_path(directory->path()), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec,
                  fs::perm_options::add);
#endif
  is_private = directory->is_private();
  ASSERT_TRUE(is_private) << is_private.error().text();
  EXPECT_FALSE(*is_private);
}

// Builds a tree with things that tend to stop a removal: nested folders, read-only files, a
// read-only folder and links that lead out of it. The files outside show afterwards whether a link
// was removed as a link or followed.
TEST(TemporaryDirectoryClose, RemovesEverythingButWhatLinksPointTo) {
  ScratchDirectory scratch;
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(outside / "inner");
  // The unnamed stream is destroyed at the end of the statement, so the file is written out and
  // closed before anything else touches it.
  std::ofstream(outside / "inner" / "kept.txt") << "kept";
  std::ofstream(outside / "kept-file.txt") << "kept too";

  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory) << directory.error().text();
  const fs::path root = to_path(directory->path());
  fs::create_directories(root / "a" / "b" / "c");
  std::ofstream(root / "a" / "b" / "c" / "deep.txt") << "deep";
  std::ofstream(root / "a" / "read-only.txt") << "ro";
  make_read_only(root / "a" / "read-only.txt");
  fs::create_directories(root / "locked");
  std::ofstream(root / "locked" / "inside.txt") << "x";
  make_read_only(root / "locked" / "inside.txt");
  const bool linked = make_link(outside, root / "a" / "link-to-dir", true) &&
                      make_link(outside / "kept-file.txt", root / "locked" / "link-to-file", false);
  // Comes last, since on POSIX nothing could be added to the folder once its write permission is
  // gone.
  make_read_only(root / "locked");
#ifdef _WIN32
  ASSERT_TRUE(GetFileAttributesW((root / "a" / "read-only.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  // (Wine keeps no read-only attribute on directories; Windows does.)
#else
  ASSERT_TRUE(linked);
#endif

  const Status closed = std::move(*directory).close();
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(exists_no_follow(utf8(root)));
  EXPECT_EQ(testing::read_file(outside / "inner" / "kept.txt"), "kept");
  EXPECT_EQ(testing::read_file(outside / "kept-file.txt"), "kept too");
  if (!linked) {
    GTEST_SKIP() << "this system made no links; the rest of the tree was removed";
  }
}

// The handle dies at the end of the inner block without close, so its destructor has to do the
// whole removal, read-only file included. The path is copied out because the handle is gone by the
// time it is checked.
TEST(TemporaryDirectoryClose, DestroyingAnUnclosedHandleRemovesTheDirectory) {
  ScratchDirectory scratch;
  std::string path;
  {
    auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
    ASSERT_TRUE(directory) << directory.error().text();
    path = directory->path();
    fs::create_directories(to_path(path) / "sub");
    std::ofstream(to_path(path) / "sub" / "f.txt") << "x";
    make_read_only(to_path(path) / "sub" / "f.txt");
  }
  EXPECT_FALSE(exists_no_follow(path));
}

TEST(TemporaryDirectoryClose, MovesTransferOwnership) {
  ScratchDirectory scratch;
  auto first = TemporaryDirectory::create_in(utf8(scratch.path()));
  auto second = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(first && second);
  // Copied before the moves, because moving a handle empties the path of the one moved from.
  const std::string first_path = first->path();
  const std::string second_path = second->path();

  TemporaryDirectory moved(std::move(*first));
  EXPECT_EQ(moved.path(), first_path);
  EXPECT_TRUE(first->path().empty());
  EXPECT_TRUE(std::move(*first).close());  // a moved-from handle owns nothing
  EXPECT_TRUE(exists_no_follow(first_path));

  moved = std::move(*second);  // the directory it held is removed
  EXPECT_FALSE(exists_no_follow(first_path));
  EXPECT_TRUE(exists_no_follow(second_path));
  EXPECT_TRUE(std::move(moved).close());
  EXPECT_FALSE(exists_no_follow(second_path));
}

TEST(TemporaryDirectoryClose, DirectoryRemovedByOthersIsReported) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory);
  const std::string path = directory->path();
  // Works because a fresh directory is empty. close then has to report the missing folder as
  // not_found rather than count it as removed.
  fs::remove(to_path(path));
  const Status closed = std::move(*directory).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::not_found);
  EXPECT_TRUE(closed.error().text().ends_with(" at path " + quoted_by_hand(path))) << closed.error().text();
}

#ifndef _WIN32
TEST(TemporaryDirectoryClose, RemovesTreesDeeperThanPathMax) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory);
  // 30 levels of 200-character names: far beyond PATH_MAX (4096), so only
  // descriptor-relative calls reach the bottom.
  const std::string name(200, 'd');
  // The tree is built through descriptors too: each level is made and opened relative to the one
  // above, and the parent is closed at once, so a single descriptor is carried down. 30 levels of
  // 201 bytes, separator included, make 6030.
  int current = ::open(directory->path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(current, 0);
  for (int level = 0; level < 30; ++level) {
    ASSERT_EQ(::mkdirat(current, name.c_str(), 0700), 0);
    const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(current);
    ASSERT_GE(next, 0);
    current = next;
  }
  const int file = ::openat(current, "bottom.txt", O_WRONLY | O_CREAT, 0400);
  ASSERT_GE(file, 0);
  ::close(file);
  // A directory its owner may not even list.
  ASSERT_EQ(::mkdirat(current, "closed", 0700), 0);
  ASSERT_EQ(::fchmodat(current, "closed", 0, 0), 0);
  ::close(current);

  const std::string path = directory->path();
  const Status closed = std::move(*directory).close();
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_FALSE(exists_no_follow(path));
}
#endif

#ifdef _WIN32
std::wstring extended(const std::string& path) { return LR"(\\?\)" + widen(path).value(); }

TEST(TemporaryDirectoryClose, RemovesTreesDeeperThan260Characters) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory);
  std::wstring path = extended(directory->path());
  for (int level = 0; level < 8; ++level) {
    // Each level adds 61 characters, 488 in all, so the limit is passed whatever the length of the
    // scratch path.
    path += L'\\' + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(path.size(), 400u);
  FileHandle file(CreateFileW((path + LR"(\bottom.txt)").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_READONLY, nullptr));
  ASSERT_TRUE(file) << GetLastError();
  // The file was opened without sharing, so leaving this handle open would block the removal
  // below.
  file.reset();

  const std::string root = directory->path();
  const Status closed = std::move(*directory).close();
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(GetFileAttributesW(extended(root).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A folder that anyone still uses loses nothing: neither the files before
// the one in use (in name order) nor those after it.
TEST(TemporaryDirectoryClose, FolderInUseLosesNothing) {
  struct Case {
    const char* name;
    DWORD sharing;  // of the other opener; 0: the held entry is a current directory
  };
  for (const Case c : {Case{"a file open without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE},
                       Case{"a file open with every sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
                       Case{"a current directory", 0}}) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch;
    auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
    ASSERT_TRUE(directory);
    const std::string root = directory->path();
    // A removal going through the tree in name order would delete a.txt and b\c.txt before it met
    // the entry in use under m, and z.txt comes after it. For all four to survive, the use has to
    // be noticed before anything is deleted.
    const std::vector<std::string> files = {R"(a.txt)", R"(b\c.txt)", R"(m\held.txt)", R"(z.txt)"};
    fs::create_directory(to_path(root + R"(\b)"));
    fs::create_directory(to_path(root + R"(\m)"));
    for (const std::string& name : files) {
      std::ofstream(to_path(root + "\\" + name)) << name;
    }
    FileHandle held;
    wchar_t previous_directory[MAX_PATH] = {};
    // Zero marks the case without a file handle: there the process makes m its current directory,
    // which keeps that folder open. It has to leave again further down, before the folder can go.
    if (c.sharing != 0) {
      held = FileHandle(CreateFileW(widen(root + R"(\m\held.txt)").value().c_str(), GENERIC_READ, c.sharing, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held) << GetLastError();
    } else {
      ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous_directory), 0u);
      ASSERT_TRUE(SetCurrentDirectoryW(widen(root + R"(\m)").value().c_str()));
    }

    const Status closed = std::move(*directory).close();
    // A file opened with every sharing, delete included, counts as use as well, so close has to
    // fail in all three cases.
    EXPECT_FALSE(closed) << "a folder in use was removed";
    for (const std::string& name : files) {
      EXPECT_TRUE(attributes_readable(root + "\\" + name)) << name << " was deleted from a folder in use";
    }
    held.reset();
    if (c.sharing == 0) {
      ASSERT_TRUE(SetCurrentDirectoryW(previous_directory));
    }
    // The same tree has to be removable by path once its holder is gone, which shows that the use
    // alone caused the refusal.
    EXPECT_TRUE(remove_directory_tree(root)) << "once unused, the folder goes";
    EXPECT_FALSE(attributes_readable(root));
  }
}

TEST(TemporaryDirectoryClose, FileHeldOpenWithoutDeleteSharing) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory);
  const std::string root = directory->path();
  const std::string held_path = root + R"(\held.txt)";
  FileHandle held(CreateFileW(widen(held_path).value().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held) << GetLastError();

  const Status closed = std::move(*directory).close();
  EXPECT_TRUE(directory->path().empty());  // the handle is gone either way
  if (closed) {
    // Some Wine versions let the file be deleted anyway.
    EXPECT_FALSE(attributes_readable(root));
    GTEST_SKIP() << "this system deleted a file held open without delete sharing";
  }
  // The sharing violation is mapped to permission_denied, and the text names the root folder, not
  // the file that is held.
  EXPECT_EQ(closed.error().kind(), ErrorKind::permission_denied);
  EXPECT_EQ(closed.error().text(), os_text(ERROR_SHARING_VIOLATION) + " at path " + quoted_by_hand(root));
  EXPECT_TRUE(attributes_readable(held_path));
  held.reset();
  EXPECT_TRUE(remove_directory_tree(root));
  EXPECT_FALSE(attributes_readable(root));
}

// ---------------------------------------------------------------------------
// Private security, the marker and the leftover sweep

SidBytes sid_from_string(const wchar_t* text) {
  // The system allocates the SID and it has to be freed with LocalFree, so its bytes are copied
  // into a vector first. A text that does not parse gives an empty vector, which the caller has to
  // check.
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(text, &sid)) {
    return {};
  }
  SidBytes bytes(GetLengthSid(sid));
  std::memcpy(bytes.data(), sid, bytes.size());
  LocalFree(sid);
  return bytes;
}

// EqualSid takes non-const pointers although it only reads, hence the cast. Both sides must be
// valid SIDs, so the bytes may not be empty.
bool equal_sid(PSID sid, const SidBytes& bytes) { return EqualSid(sid, const_cast<std::byte*>(bytes.data())); }

// EXPECT_TRUE records a failure but goes on, so something has to be returned: the static empty
// identity keeps the reference valid, and callers can recognize it by its empty user.
const ProcessIdentity& identity() {
  const Result<ProcessIdentity>& read = current_process_identity();
  EXPECT_TRUE(read) << read.error().text();
  static const ProcessIdentity none;
  return read ? *read : none;
}

// The expected access list is exact: one entry for the user, a second for the AppContainer when
// there is one, and nobody else. Entries are compared by index, so a changed order in
// PrivateSecurity::build fails here too.
TEST(PrivateSecurity, OneInheritableFullControlEntryPerGrantee) {
  const SidBytes container = sid_from_string(L"S-1-15-2-1-2-3-4-5-6-7");
  ASSERT_FALSE(container.empty());
  struct Case {
    const char* name;
    SidBytes app_container;
    std::vector<const SidBytes*> grantees;
  };
  const ProcessIdentity& self = identity();
  ASSERT_FALSE(self.user.empty());
  const Case cases[] = {
      {"an ordinary process", {}, {&self.user}},
      {"a process in an AppContainer", container, {&self.user, &container}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto security = PrivateSecurity::build(ProcessIdentity{self.user, c.app_container});
    ASSERT_TRUE(security) << security.error().text();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(security->descriptor(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the parent's entries would flow in";
    PSID owner = nullptr;
    BOOL owner_defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(security->descriptor(), &owner, &owner_defaulted));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(equal_sid(owner, self.user));
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(security->descriptor(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr) << "a NULL DACL lets everyone in";
    ASSERT_EQ(dacl->AceCount, c.grantees.size());
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
      void* raw = nullptr;
      ASSERT_TRUE(GetAce(dacl, index, &raw));
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      // Both flags together pass the entry on to files and to subfolders, so what is created
      // inside later gets the same access.
      EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
      // The SID is stored inside the entry, starting at SidStart and running past the end of the
      // declared struct, so its address is passed on rather than a copy.
      EXPECT_TRUE(equal_sid(const_cast<DWORD*>(&ace->SidStart), *c.grantees[index]));
    }
  }
}

// A handle that reads the security of whatever is at `path`, a link itself.
FileHandle open_for_security(const std::string& path) {
  return FileHandle(CreateFileW(widen(path).value().c_str(), READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool private_at(const std::string& path) {
  const FileHandle handle = open_for_security(path);
  // A path that cannot be opened, or whose security cannot be read, counts as not private, so a
  // true answer rests on a successful reading.
  return handle && is_private_to(handle.get(), identity()).value_or(false);
}

TEST(PrivateSecurity, CreatedDirectoryAndMarkerArePrivate) {
  ScratchDirectory scratch;
  // If the scratch folder were private already, the checks below would say little about what
  // create_in does.
  ASSERT_FALSE(private_at(utf8(scratch.path()))) << "the scratch folder should have the ordinary security";
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory) << directory.error().text();
  EXPECT_TRUE(private_at(directory->path()));
  EXPECT_TRUE(private_at(marker_path_of(directory->path())));
}

// Whether another opener could take the marker exclusively (as a sweeping launcher does).
bool opens_exclusively(const std::string& path) {
  // Asking for no sharing fails while another handle has the file open for reading, writing or
  // deleting. It also fails for a missing file, so a false answer alone does not show that the
  // marker exists. The probing handle is a temporary and closes before the function returns.
  return FileHandle(CreateFileW(widen(path).value().c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr))
      .operator bool();
}

TEST(DirectoryMarker, HeldWhileTheHandleLivesAndRemovedWithTheDirectory) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory) << directory.error().text();
  const std::string marker = marker_path_of(directory->path());
  EXPECT_FALSE(opens_exclusively(marker)) << "a sweeping launcher would take a directory in use";
  EXPECT_FALSE(DeleteFileW(widen(marker).value().c_str())) << "deleted while held";

  // The hold has to move along with the path: if the marker's handle were closed by a move, the
  // directory would look abandoned while still in use.
  TemporaryDirectory moved(std::move(*directory));  // moves with the directory to the main thread
  EXPECT_FALSE(opens_exclusively(marker));
  const std::string path = moved.path();
  ASSERT_TRUE(std::move(moved).close());
  EXPECT_FALSE(exists_no_follow(path));
  EXPECT_FALSE(exists_no_follow(marker));
}

TEST(DirectoryMarker, ADirectoryThatCannotBeRemovedKeepsItsMarker) {
  ScratchDirectory scratch;
  auto directory = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(directory);
  const std::string root = directory->path();
  FileHandle held(CreateFileW(widen(root + R"(\held.txt)").value().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  if (std::move(*directory).close()) {
    GTEST_SKIP() << "this system deleted a file held open without delete sharing";
  }
  // A later sweep needs two things here: the marker must still exist, and its handle must be
  // released although the removal failed.
  const std::string marker = marker_path_of(root);
  EXPECT_TRUE(exists_no_follow(marker)) << "a later launcher could not tell the leftover for ours";
  EXPECT_TRUE(opens_exclusively(marker)) << "the marker is still held by a launcher that let go";
  EXPECT_EQ(testing::read_file(to_path(marker)), marker_content);
  held.reset();
}

TEST(DirectoryMarker, ExistingMarkerIsLeftAloneNeverOpened) {
  ScratchDirectory scratch;
  const std::string directory = scratch.file(".tmpAAAAAA");
  scratch.write(".tmpAAAAAA" + std::string(marker_suffix), "planted");
  fs::create_directory(to_path(directory));
  // The marker's name is occupied already. The call then succeeds without a value, the outcome
  // that makes creation give up this name, and the planted content must stay as it was.
  auto marker = mark_directory(directory);
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_FALSE(marker->has_value());
  EXPECT_EQ(testing::read_file(to_path(marker_path_of(directory))), "planted");
}

// A marker as the launcher writes it, no longer held.
void make_marker(const ScratchDirectory& scratch, const std::string& name, std::string_view content = marker_content) {
  // A failing ASSERT ends this helper alone: the calling test is marked as failed but goes on.
  auto security = PrivateSecurity::build(identity());
  ASSERT_TRUE(security);
  SECURITY_ATTRIBUTES attributes = security->attributes();
  // CREATE_NEW refuses an existing marker. The handle closes on return, so unlike the marker of a
  // live directory this one can be opened exclusively.
  FileHandle marker(CreateFileW(widen(marker_path_of(scratch.file(name))).value().c_str(), GENERIC_WRITE, 0,
                                &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(marker);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(marker.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
}

// What a launcher killed while its application ran leaves: its directory
// (private, unless asked otherwise) with a read-only file below, and its
// marker, no longer held.
void make_leftover(const ScratchDirectory& scratch, const std::string& name, std::string_view content = marker_content,
                   bool private_directory = true) {
  auto security = PrivateSecurity::build(identity());
  ASSERT_TRUE(security);
  SECURITY_ATTRIBUTES attributes = security->attributes();
  const std::string directory = scratch.file(name);
  // Passing null gives the folder the security inherited from its parent, as an ordinary program's
  // folder would have.
  ASSERT_TRUE(CreateDirectoryW(widen(directory).value().c_str(), private_directory ? &attributes : nullptr));
  fs::create_directories(to_path(directory) / "sub");
  std::ofstream(to_path(directory) / "sub" / "app.exe") << "x";
  make_read_only(to_path(directory) / "sub" / "app.exe");
  make_marker(scratch, name, content);
}

// Sweeps once over a mix of entries and then checks each path. A directory goes when it has a name
// like ours, private security and a marker with the expected content that nobody holds, and is not
// itself a link. The folders to be kept each lack at least one of these.
TEST(LeftoverSweep, RemovesOnlyWhatIsProvablyALeftover) {
  ScratchDirectory scratch;
  const fs::path outside = scratch.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept.txt") << "kept";

  make_leftover(scratch, ".tmpKILLED");
  // A leftover with a link inside: removed, the link's target untouched.
  make_leftover(scratch, ".tmpLINKIN");
  const bool linked_inside = make_link(outside, to_path(scratch.file(".tmpLINKIN")) / "link", true);
  // The handle stays alive through the sweep, so its marker is held, which is what tells this
  // directory from a leftover.
  auto running = TemporaryDirectory::create_in(utf8(scratch.path()));
  ASSERT_TRUE(running);
  const std::string running_name = utf8(to_path(running->path()).filename());
  // Named like ours, without a marker: another library's temporary folder.
  fs::create_directories(scratch.path() / ".tmpABCDEF" / "keep");
  // A marker beside a folder with the ordinary, inherited security.
  make_leftover(scratch, ".tmpPUBLIC", marker_content, false);
  // A marker that says something else.
  make_leftover(scratch, ".tmpOTHERS", "not ours\n");
  // An orphan marker whose directory is gone.
  scratch.write(".tmpORPHAN" + std::string(marker_suffix), "");
  const std::string orphan = scratch.file(".tmpORPHAN" + std::string(marker_suffix));
  // A marker like the launcher's with no directory beside it. The sweep deletes it, yet it does
  // not appear in result.removed, where the test expects the two directories alone.
  make_marker(scratch, ".tmpORPHN2");
  // A link with a leftover's name and a good marker: never followed.
  make_marker(scratch, ".tmpLINKED");
  const bool linked = make_link(outside, to_path(scratch.file(".tmpLINKED")), true);

  const SweepResult result = sweep_leftover_directories(utf8(scratch.path()));

  struct Case {
    const char* name;
    std::string path;
    bool kept;
  };
  // Kept folders are checked through something inside them where there is any, so one that was
  // emptied but not deleted fails as well.
  const Case cases[] = {
      {"a killed launcher's directory", ".tmpKILLED", false},
      {"its marker", ".tmpKILLED.pelorun-lock", false},
      {"a leftover holding a link", ".tmpLINKIN", false},
      {"a running launcher's directory", running_name, true},
      {"its marker", running_name + ".pelorun-lock", true},
      {"a foreign folder without a marker", ".tmpABCDEF/keep", true},
      {"a folder with ordinary security", ".tmpPUBLIC/sub/app.exe", true},
      {"its marker", ".tmpPUBLIC.pelorun-lock", true},
      {"a folder whose marker says something else", ".tmpOTHERS/sub/app.exe", true},
      {"a marker of another kind beside no folder", ".tmpORPHAN.pelorun-lock", true},
      {"our marker beside no folder", ".tmpORPHN2.pelorun-lock", false},
      {"the target of the links", "outside/kept.txt", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exists_no_follow(utf8(scratch.path() / c.path)), c.kept) << c.name << ": " << c.path;
  }
  std::set<std::string> removed(result.removed.begin(), result.removed.end());
  EXPECT_EQ(removed, (std::set<std::string>{scratch.file(".tmpKILLED"), scratch.file(".tmpLINKIN")}));
  (void)linked_inside;  // Wine makes no links; Windows does, and the target must survive
  if (linked) {
    EXPECT_TRUE(exists_no_follow(scratch.file(".tmpLINKED"))) << "a link is not a directory of ours";
  }
  // Closed only after the checks: closing it earlier would remove the running directory and its
  // marker, which the table expects to find.
  ASSERT_TRUE(std::move(*running).close());
}

TEST(LeftoverSweep, StopsAtItsLimit) {
  ScratchDirectory scratch;
  for (const char* name : {".tmpLEFT01", ".tmpLEFT02", ".tmpLEFT03"}) {
    make_leftover(scratch, name);
  }
  // With three leftovers and a limit of two, the first sweep removes two and the second the
  // remaining one, so the limit holds per call and the rest waits for the next sweep.
  EXPECT_EQ(sweep_leftover_directories(utf8(scratch.path()), {.max_removals = 2}).removed.size(), 2u);
  EXPECT_EQ(sweep_leftover_directories(utf8(scratch.path()), {.max_removals = 2}).removed.size(), 1u);
  EXPECT_EQ(sweep_leftover_directories(utf8(scratch.path()), {.budget = std::chrono::milliseconds(0)}).removed.size(),
            0u);
}
#endif

}  // namespace
}  // namespace pelorun
