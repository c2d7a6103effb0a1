// The example application that the demo packs: it shows what it received
// from the launcher (its own path, arguments, working directory, the files
// unpacked beside it and the greeting in data\greeting.txt). With a standard
// output (a console, a pipe or a file) it writes there; started from the
// desktop, where it has none, it shows a message box instead.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// Makes a single read of at most 4096 bytes, strips the line ends at the tail and decodes the rest
// as UTF-8. Any failure to open the file, not just its absence, gives "(missing)".
std::wstring read_text(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return L"(missing)";
  }
  std::string bytes(4096, '\0');
  DWORD count = 0;
  ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
  CloseHandle(file);
  // Cuts the buffer to what was read. Otherwise the zero bytes behind the text would hide its line
  // ends from the loop below.
  bytes.resize(count);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
    bytes.pop_back();
  }
  // UTF-8 never decodes to more UTF-16 units than it has bytes (three bytes give one unit, four
  // give two), so this size is enough and the resize only shrinks it.
  std::wstring text(bytes.size(), L'\0');
  text.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                                  static_cast<int>(text.size())));
  return text;
}

// Walks the tree depth first. `directory` is the path searched and `prefix` the part shown, so a
// file in the subfolder data is listed as "data\greeting.txt (N bytes)". Folders get no line of
// their own.
void list_files(const std::wstring& directory, const std::wstring& prefix, std::vector<std::wstring>& out) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return;
  }
  do {
    const std::wstring name = found.cFileName;
    // Descending into "." would search the same folder again without end. The `continue` still
    // runs the loop condition, which fetches the next entry.
    if (name == L"." || name == L"..") {
      continue;
    }
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      list_files(directory + L"\\" + name, prefix + name + L"\\", out);
    } else {
      // The high half is widened before the shift, as a 32-bit value cannot be shifted by 32. High
      // 1 and low 5 give 4294967301.
      const unsigned long long size = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
                                      found.nFileSizeLow;
      out.push_back(prefix + name + L" (" + std::to_wstring(size) + L" bytes)");
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::wstring report() {
  wchar_t program[MAX_PATH * 2];
  const DWORD program_length = GetModuleFileNameW(nullptr, program, MAX_PATH * 2);
  const std::wstring program_path(program, program_length);
  // Taken from the program's own path, so the files are found whatever the working directory is:
  // "C:\app\hello.exe" gives "C:\app".
  const std::wstring folder = program_path.substr(0, program_path.find_last_of(L'\\'));

  std::wstring text = L"Hello from the packaged application!\n\n";
  text += L"Greeting: " + read_text(folder + L"\\data\\greeting.txt") + L"\n";
  text += L"Program: " + program_path + L"\n";

  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  text += L"Arguments: " + std::to_wstring(count > 0 ? count - 1 : 0) + L"\n";
  // Entry 0 is the program's name, so the arguments start at 1, as the count above reflects.
  for (int i = 1; i < count; ++i) {
    text += L"  [" + std::to_wstring(i) + L"] \"" + args[i] + L"\"\n";
  }
  LocalFree(args);

  wchar_t cwd[MAX_PATH * 2];
  text += L"Working directory: " + std::wstring(cwd, GetCurrentDirectoryW(MAX_PATH * 2, cwd)) + L"\n";
  wchar_t backtrace[16];
  // On success the length leaves out the terminator; for a value that does not fit it is the size
  // needed, 16 or more. So "full" gives 4 and is shown.
  const DWORD backtrace_length = GetEnvironmentVariableW(L"PELORUN_BACKTRACE", backtrace, 16);
  text += L"PELORUN_BACKTRACE: " + (backtrace_length > 0 && backtrace_length < 16
                                         ? std::wstring(backtrace, backtrace_length)
                                         : std::wstring(L"(not set)")) + L"\n";

  std::vector<std::wstring> files;
  list_files(folder, L"", files);
  text += L"Files unpacked beside me: " + std::to_wstring(files.size()) + L"\n";
  constexpr std::size_t shown = 8;
  for (std::size_t i = 0; i < files.size() && i < shown; ++i) {
    text += L"  " + files[i] + L"\n";
  }
  if (files.size() > shown) {
    text += L"  ...\n";
  }
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring text = report();
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    MessageBoxW(nullptr, text.c_str(), L"Pelorun example", MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  // The first call only measures, the second converts. The explicit text length keeps a terminator
  // out of the output.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length, nullptr,
                      nullptr);
  DWORD written = 0;
  WriteFile(output, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  return 0;
}
