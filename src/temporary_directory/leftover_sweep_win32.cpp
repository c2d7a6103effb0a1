#include "temporary_directory/leftover_sweep.h"

#include <string_view>

#include "base/file.h"
#include "base/find_handle.h"
#include "base/path.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_file.h"
#include "temporary_directory/directory_marker.h"
#include "temporary_directory/private_security.h"
#include "temporary_directory/temporary_directory.h"
#include "temporary_directory/temporary_directory_internal.h"

namespace pelorun {

namespace {

constexpr std::wstring_view name_prefix = L".tmp";
constexpr std::size_t random_characters = 6;

bool is_name_character(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
}

// ".tmpXXXXXX.pelorun-lock" -> ".tmpXXXXXX"; nothing for any other name.
std::wstring directory_name_of_marker(std::wstring_view name) {
  const std::wstring suffix = widen_lossy(marker_suffix);
  const std::size_t directory_length = name_prefix.size() + random_characters;
  if (name.size() != directory_length + suffix.size() || !name.starts_with(name_prefix) ||
      name.substr(directory_length) != suffix) {
    return {};
  }
  for (const wchar_t c : name.substr(name_prefix.size(), random_characters)) {
    if (!is_name_character(c)) {
      return {};
    }
  }
  return std::wstring(name.substr(0, directory_length));
}

bool is_plain(DWORD attributes) {
  return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

DWORD attributes_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle, &information) ? information.dwFileAttributes
                                                          : INVALID_FILE_ATTRIBUTES;
}

bool holds_marker_content(HANDLE handle) {
  char buffer[marker_content.size() + 1];
  DWORD read = 0;
  return ReadFile(handle, buffer, sizeof buffer, &read, nullptr) &&
         std::string_view(buffer, read) == marker_content;
}

// Removes one leftover if every condition holds; true when it did.
bool sweep_one(const std::wstring& base, const std::wstring& directory_name, const ProcessIdentity& identity) {
  const std::wstring directory = base + L'\\' + directory_name;
  const std::wstring marker_path = directory + widen_lossy(marker_suffix);

  // No sharing at all: this fails while a launcher still holds the marker,
  // and keeps a second sweeping launcher away until this one is done.
  const FileHandle marker(CreateFileW(marker_path.c_str(), GENERIC_READ | DELETE | READ_CONTROL, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!marker || !is_plain(attributes_of(marker.get())) || !is_private_to(marker.get(), identity).value_or(false) ||
      !holds_marker_content(marker.get())) {
    return false;
  }

  // The directory itself, never what a link of that name points to.
  FileHandle opened(CreateFileW(directory.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      (void)delete_by_handle(marker.get());  // an orphan: its directory went already
    }
    return false;
  }
  const DWORD attributes = attributes_of(opened.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !is_private_to(opened.get(), identity).value_or(false)) {
    return false;
  }
  opened.reset();  // a directory held open cannot be removed

  // The clean-up's own removal: it deletes links as links and never enters
  // them. Only the user (who owns the directory) could have put one there.
  if (!remove_directory_tree(utf16_to_wtf8(directory))) {
    return false;  // what is left keeps its marker for a later try
  }
  (void)delete_by_handle(marker.get());  // an orphaned marker is swept next time
  return true;
}

}  // namespace

SweepResult sweep_leftover_directories(const std::string& base, const SweepLimits& limits) {
  SweepResult result;
  const auto deadline = std::chrono::steady_clock::now() + limits.budget;
  const Result<ProcessIdentity>& identity = current_process_identity();
  Result<std::wstring> root = extended_length_path(base);
  if (!identity || !root) {
    return result;
  }
  // An extended-length path is taken literally: no doubled separator.
  while (root->ends_with(L'\\')) {
    root->pop_back();
  }

  // The names first, then the work: the listing is not held open while
  // directories in it are removed.
  std::vector<std::wstring> candidates;
  {
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = *root + L"\\.tmp*" + widen_lossy(marker_suffix);
    const FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      return result;
    }
    do {
      if (std::wstring name = directory_name_of_marker(entry.cFileName); !name.empty() && is_plain(entry.dwFileAttributes)) {
        candidates.push_back(std::move(name));
      }
    } while (FindNextFileW(find.get(), &entry));
  }

  for (const std::wstring& name : candidates) {
    if (result.removed.size() >= limits.max_removals || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    if (sweep_one(*root, name, *identity)) {
      result.removed.push_back(join_path(base, utf16_to_wtf8(name)));
    }
  }
  return result;
}

SweepResult sweep_leftover_directories_in_temp(const SweepLimits& limits) {
  const Result<std::string> system_path = system_temporary_path();
  if (!system_path) {
    return {};
  }
  const Result<std::string> base = make_absolute(*system_path);
  return base ? sweep_leftover_directories(*base, limits) : SweepResult{};
}

}  // namespace pelorun
