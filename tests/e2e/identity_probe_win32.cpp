// Reads an executable's identity the way Explorer and Task Manager do, and
// prints it as one JSON object:
//   {"strings": {"ProductName": ..., ...}, "fixed": [file MS, file LS,
//    product MS, product LS], "translation": [language, code page],
//    "icons": {"16": {"width": w, "height": h, "centre": "rrggbb"}, ...}}
// The strings come from GetFileVersionInfoW and VerQueryValueW, the icons
// from LoadImageW of icon group 1 of the file loaded as a resource module.
// Ends with 0 once it has printed, 1 if the file cannot be read at all.

#include <cstdio>
#include <string>
#include <vector>

#include "base/utf.h"
#include "base/win32.h"
#include "package/metadata.h"

namespace {

std::string json_string(std::wstring_view text) {
  std::string out;
  pelorun::append_json_string(out, pelorun::utf16_to_wtf8(text));
  return out;
}

std::string version_strings(const std::vector<BYTE>& info) {
  std::string out = "{";
  for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                             L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    if (VerQueryValueW(info.data(), path.c_str(), &value, &length) && value != nullptr) {
      if (out.size() > 1) {
        out += ",";
      }
      out += json_string(key) + ":" + json_string(static_cast<const wchar_t*>(value));
    }
  }
  return out + "}";
}

// The icon's size and the colour of its centre pixel.
std::string icon_facts(HMODULE module, int size) {
  const HICON icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (icon == nullptr) {
    return "null";
  }
  ICONINFO info{};
  std::string out = "null";
  if (GetIconInfo(icon, &info)) {
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    const HDC screen = GetDC(nullptr);
    GetDIBits(screen, info.hbmColor, 0, bitmap.bmHeight, pixels.data(), &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    const std::uint32_t centre =
        pixels.empty() ? 0 : pixels[static_cast<std::size_t>(bitmap.bmHeight / 2) * bitmap.bmWidth + bitmap.bmWidth / 2];
    char colour[8];
    std::snprintf(colour, sizeof colour, "%06x", static_cast<unsigned>(centre & 0xFFFFFF));
    out = "{\"width\":" + std::to_string(bitmap.bmWidth) + ",\"height\":" + std::to_string(bitmap.bmHeight) +
          ",\"centre\":\"" + colour + "\"}";
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
  }
  DestroyIcon(icon);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: identity_probe FILE\n");
    return 2;
  }
  const wchar_t* file = argv[1];
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  std::string out = "{";
  if (size != 0) {
    std::vector<BYTE> info(size);
    if (GetFileVersionInfoW(file, 0, size, info.data())) {
      out += "\"strings\":" + version_strings(info);
      VS_FIXEDFILEINFO* fixed = nullptr;
      UINT length = 0;
      if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
        out += ",\"fixed\":[" + std::to_string(fixed->dwFileVersionMS) + "," +
               std::to_string(fixed->dwFileVersionLS) + "," + std::to_string(fixed->dwProductVersionMS) + "," +
               std::to_string(fixed->dwProductVersionLS) + "]";
      }
      WORD* translation = nullptr;
      if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                         &length) &&
          translation != nullptr && length >= 4) {
        out += ",\"translation\":[" + std::to_string(translation[0]) + "," + std::to_string(translation[1]) + "]";
      }
      out += ",";
    }
  }
  const HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load %ls as a resource module (error %lu)\n", file, GetLastError());
    return 1;
  }
  out += "\"icons\":{";
  const char* separator = "";
  for (const int icon_size : {16, 32, 256}) {
    out += separator + ("\"" + std::to_string(icon_size) + "\":" + icon_facts(module, icon_size));
    separator = ",";
  }
  FreeLibrary(module);
  std::printf("%s}}\n", out.c_str());
  return 0;
}
