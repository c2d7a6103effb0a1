#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/find_handle.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/system_library.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_file.h"
#include "base/win32_string.h"
#include "base/windows_path.h"
#include "temporary_directory/temporary_directory.h"
#include "temporary_directory/temporary_directory_internal.h"
#include "temporary_directory/private_security.h"

namespace pelorun {

namespace {

__extension__ typedef unsigned __int128 Uint128;

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool is_not_found(const Error& error) { return error.os_code() && is_not_found(*error.os_code()); }

// Clears FILE_ATTRIBUTE_READONLY on the entry itself: a link is opened as
// the link, so its target keeps its attributes.
Status clear_read_only_at(const std::wstring& path) {
  PELORUN_TRY_ASSIGN(const FileHandle handle, open_entry_itself(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES));
  PELORUN_TRY_ASSIGN(const DWORD attributes, read_attributes(handle.get()));
  return clear_read_only(handle.get(), attributes);
}

// Deletes one entry that is not entered: a file, an emptied directory, or a
// link of either kind (RemoveDirectoryW and DeleteFileW remove a link itself).
// One that is already gone counts as deleted.
Status delete_entry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    if (auto cleared = clear_read_only_at(path); !cleared) {
      if (is_not_found(cleared.error())) {
        return {};
      }
      return cleared;
    }
  }
  const BOOL deleted = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                                : DeleteFileW(path.c_str());
  if (!deleted) {
    const DWORD code = GetLastError();
    if (!is_not_found(code)) {
      return fail(os_error(code));
    }
  }
  return {};
}

Result<PrivateSecurity> private_security() {
  const Result<ProcessIdentity>& identity = current_process_identity();
  if (!identity) {
    return fail(identity.error());
  }
  return PrivateSecurity::build(*identity);
}

}  // namespace

Result<std::optional<DirectoryMarker>> mark_directory(const std::string& directory) {
  const std::string path = marker_path_of(directory);
  PELORUN_TRY_ASSIGN(const std::wstring wide, extended_length_path(path));
  PELORUN_TRY_ASSIGN(const PrivateSecurity security, private_security());
  SECURITY_ATTRIBUTES attributes = security.attributes();
  // CREATE_NEW never opens what is there already, a link included. Shared
  // for reading only: nobody deletes or renames it while it is held.
  FileHandle handle(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, &attributes,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return std::nullopt;
    }
    return fail(os_error(code));
  }
  DWORD written = 0;
  if (!WriteFile(handle.get(), marker_content.data(), static_cast<DWORD>(marker_content.size()), &written,
                 nullptr)) {
    const Error error = last_os_error();
    DirectoryMarker(path, std::move(handle)).remove();
    return fail(error);
  }
  return DirectoryMarker(path, std::move(handle));
}

void DirectoryMarker::remove() && {
  if (!handle_) {
    return;
  }
  // Deleted through the handle that held it: no name lookup to race with.
  // A failure is dropped, as this function promises.
  (void)delete_by_handle(handle_.get());
  handle_.reset();
  path_.clear();
}

MonotonicTime read_monotonic_clock() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);  // never fails since Windows XP
    return static_cast<std::uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  const auto nanoseconds = static_cast<std::uint32_t>(Uint128{ticks % frequency} * 1'000'000'000 / frequency);
  return {ticks / frequency, nanoseconds};
}

std::optional<std::uint64_t> read_system_random() {
  using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);
  using RtlGenRandomFunction = BOOLEAN(WINAPI*)(PVOID, ULONG);
  static const auto process_prng =
      as_function<ProcessPrngFunction>(find_system_function(L"bcryptprimitives.dll", "ProcessPrng"));
  std::uint64_t value = 0;
  if (process_prng != nullptr) {
    process_prng(reinterpret_cast<PBYTE>(&value), sizeof value);  // documented never to fail
    return value;
  }
  // Systems before Windows 10 (and Wine before 9) have no ProcessPrng.
  static const auto rtl_gen_random =
      as_function<RtlGenRandomFunction>(find_system_function(L"advapi32.dll", "SystemFunction036"));
  if (rtl_gen_random != nullptr && rtl_gen_random(&value, sizeof value)) {
    return value;
  }
  return std::nullopt;
}

Result<std::string> system_temporary_path() {
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  // GetTempPath2W (Windows 11, later updates of 10) gives SYSTEM processes a
  // directory of their own; older systems and Wine lack it.
  static const GetTempPathFunction get_temp_path = [] {
    const FARPROC newer = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W");
    return newer != nullptr ? as_function<GetTempPathFunction>(newer) : &GetTempPathW;
  }();
  PELORUN_TRY_ASSIGN(const std::wstring path, read_system_string([](wchar_t* buffer, DWORD size) {
                       return get_temp_path(size, buffer);
                     }));
  return utf16_to_wtf8(path);
}

Result<std::string> make_absolute(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  if (is_fully_qualified(std::wstring_view(wide))) {
    return path;  // C:\... or \\server\share\... (also \\?\...)
  }
  PELORUN_TRY_ASSIGN(const std::wstring directory, read_system_string([](wchar_t* buffer, DWORD size) {
                       return GetCurrentDirectoryW(size, buffer);
                     }));
  if (!is_windows_rooted(std::wstring_view(wide))) {
    return join_path(utf16_to_wtf8(directory), path);
  }
  // "\dir" (on the current drive) and "C:dir" (in that drive's current
  // directory): the system knows how to complete them.
  PELORUN_TRY_ASSIGN(const std::wstring full, full_path(wide));
  return utf16_to_wtf8(full);
}

Result<bool> TemporaryDirectory::is_private() const {
  const Result<ProcessIdentity>& identity = current_process_identity();
  if (!identity) {
    return fail(identity.error());
  }
  PELORUN_TRY_ASSIGN(const std::wstring wide, extended_length_path(path_));
  PELORUN_TRY_ASSIGN(const FileHandle directory, open_entry_itself(wide, READ_CONTROL));
  return is_private_to(directory.get(), *identity);
}

Result<CreateOutcome> create_one_directory(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, extended_length_path(path));
  PELORUN_TRY_ASSIGN(const PrivateSecurity security, private_security());
  // Private from the first instant: set afterwards, the DACL would leave a
  // moment in which another user of a shared TEMP could plant files inside.
  SECURITY_ATTRIBUTES attributes = security.attributes();
  if (!CreateDirectoryW(wide.c_str(), &attributes)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      return CreateOutcome::name_taken;
    }
    return fail(os_error(code));
  }
  return CreateOutcome::created;
}

namespace {

// An entry of a tree being removed, held open with no sharing.
struct HeldEntry {
  std::wstring path;
  FileHandle handle;
  DWORD attributes = 0;
};

bool is_directory_itself(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens every entry of the directory `root` with no sharing, each directory
// after everything in it; links are opened as links and never entered. Fails
// at the first entry that anyone else has open (ERROR_SHARING_VIOLATION): a
// file a process reads or writes, a directory that is its current directory.
// An entry that vanishes meanwhile is skipped.
Result<std::vector<HeldEntry>> hold_tree(const std::wstring& root) {
  std::vector<HeldEntry> held;
  const auto hold = [&](std::wstring path) -> Status {
    Result<FileHandle> handle =
        open_entry_exclusively(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!handle) {
      return is_not_found(handle.error()) ? Status() : fail(std::move(handle).error());
    }
    PELORUN_TRY_ASSIGN(const DWORD attributes, read_attributes(handle->get()));
    held.push_back({std::move(path), std::move(*handle), attributes});
    return {};
  };

  // The directories being listed, from the root down; a loop rather than
  // recursion, so a deep tree costs heap, not stack.
  struct Level {
    std::wstring path;
    FindHandle find;  // open once listing has begun
  };
  std::vector<Level> levels;
  levels.push_back({root, FindHandle()});
  while (!levels.empty()) {
    Level& level = levels.back();
    WIN32_FIND_DATAW entry{};
    DWORD code = ERROR_SUCCESS;
    if (!level.find) {
      FindHandle find(FindFirstFileExW((level.path + LR"(\*)").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
      if (!find) {
        code = GetLastError();
      }
      level.find = std::move(find);
    } else if (!FindNextFileW(level.find.get(), &entry)) {
      code = GetLastError();
    }
    if (code == ERROR_NO_MORE_FILES || code == ERROR_FILE_NOT_FOUND) {
      Level done = std::move(levels.back());
      levels.pop_back();
      done.find.reset();  // a directory being listed cannot be opened without sharing
      PELORUN_TRY(hold(std::move(done.path)));
      continue;
    }
    if (code == ERROR_PATH_NOT_FOUND) {
      levels.pop_back();  // the directory itself vanished meanwhile
      continue;
    }
    if (code != ERROR_SUCCESS) {
      return fail(os_error(code));
    }
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") {
      continue;
    }
    std::wstring child = level.path + L'\\';
    child += name;
    if (is_directory_itself(entry.dwFileAttributes)) {
      levels.push_back({std::move(child), FindHandle()});
      continue;
    }
    PELORUN_TRY(hold(std::move(child)));
  }
  return held;
}

// Marks a held entry for deletion when its handle closes; a read-only one
// loses that attribute first, as the system will not delete it otherwise.
Status mark_for_deletion(const HeldEntry& entry) {
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    PELORUN_TRY(clear_read_only(entry.handle.get(), entry.attributes));
  }
  return delete_by_handle(entry.handle.get());
}

// Takes a mark back and gives the entry its attributes again.
void unmark(const HeldEntry& entry) {
  (void)keep_by_handle(entry.handle.get());
  if (entry.attributes & FILE_ATTRIBUTE_READONLY) {
    (void)write_attributes(entry.handle.get(), entry.attributes);
  }
}

}  // namespace

// A folder still in use is never partly deleted: a program running from it
// or holding one of its files open (a child the application left running,
// say) would lose its files one by one, in name order, up to the first one
// the system refuses. So every entry is first held with no sharing, and
// every file and link is marked for deletion before any of them goes; one
// that cannot be held or marked (a running program's own file) takes every
// mark back, and the folder stays whole for a later sweep.
Status remove_directory_tree(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring root, extended_length_path(path));
  const DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(last_os_error());
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return delete_entry(root, attributes);  // a link or junction: never entered
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(os_error(ERROR_DIRECTORY));
  }
  PELORUN_TRY_ASSIGN(std::vector<HeldEntry> held, hold_tree(root));

  std::size_t marked = 0;
  for (; marked < held.size(); ++marked) {
    if (is_directory_itself(held[marked].attributes)) {
      continue;
    }
    if (Status done = mark_for_deletion(held[marked]); !done) {
      for (std::size_t index = 0; index < marked; ++index) {
        if (!is_directory_itself(held[index].attributes)) {
          unmark(held[index]);
        }
      }
      return done;
    }
  }
  // The files go as their handles close; then the directories, each empty
  // by now and coming after everything that was in it.
  for (HeldEntry& entry : held) {
    if (!is_directory_itself(entry.attributes)) {
      entry.handle.reset();
    }
  }
  for (HeldEntry& entry : held) {
    if (is_directory_itself(entry.attributes)) {
      PELORUN_TRY(mark_for_deletion(entry));
      entry.handle.reset();
    }
  }
  return {};
}

}  // namespace pelorun
