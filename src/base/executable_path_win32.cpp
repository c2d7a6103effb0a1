#include "base/executable_path.h"

#include <memory>

#include "base/os_error.h"
#include "base/system_library.h"
#include "base/utf.h"
#include "base/win32.h"
#include "base/win32_string.h"

namespace pelorun {

namespace {

struct ViewUnmapper {
  void operator()(void* view) const noexcept { UnmapViewOfFile(view); }
};

// Whether the file behind `file` is the one mapped as this program's image.
// NtAreMappedFilesTheSame compares the files behind two mapped views, not
// their names; it has been in ntdll since the first NT, which every process
// has loaded, so no DLL is searched for.
Result<bool> maps_running_image(HANDLE file) {
  using AreMappedFilesTheSame = LONG(NTAPI*)(PVOID image_view, PVOID other_view);
  const auto same_files = as_function<AreMappedFilesTheSame>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame"));
  if (same_files == nullptr) {
    return fail(last_os_error());
  }
  const KernelHandle mapping(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) {
    return fail(last_os_error());
  }
  // One byte is enough: the comparison is of the files, not of the bytes.
  const std::unique_ptr<void, ViewUnmapper> view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1));
  if (!view) {
    return fail(last_os_error());
  }
  constexpr LONG status_success = 0;
  return same_files(GetModuleHandleW(nullptr), view.get()) == status_success;
}

}  // namespace

Result<std::string> running_executable_path() {
  PELORUN_TRY_ASSIGN(const std::wstring path, read_system_string([](wchar_t* buffer, DWORD size) {
                       return GetModuleFileNameW(nullptr, buffer, size);
                     }));
  return utf16_to_wtf8(std::wstring_view(path));
}

Result<File> open_running_executable(const std::string& path) {
  PELORUN_TRY_ASSIGN(const std::wstring wide, widen(path));
  // Readers only: from here on the name cannot be given to another file.
  FileHandle handle(
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) {
    return fail(last_os_error());
  }
  PELORUN_TRY_ASSIGN(const bool running, maps_running_image(handle.get()));
  if (!running) {
    return fail(ErrorKind::invalid_data, path + " is not the running program's file: it was renamed or replaced "
                                                "after the program started");
  }
  return File(std::move(handle));
}

}  // namespace pelorun
