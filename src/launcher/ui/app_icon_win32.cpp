#include "launcher/ui/app_icon.h"

#include <wincodec.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace pelorun {

namespace {

// Releases a COM interface pointer when it goes out of scope.
template <class Interface>
class ComPointer {
 public:
  ComPointer() = default;
  ComPointer(const ComPointer&) = delete;
  ComPointer& operator=(const ComPointer&) = delete;
  ~ComPointer() {
    if (raw_ != nullptr) {
      raw_->Release();
    }
  }
  [[nodiscard]] Interface* get() const noexcept { return raw_; }
  [[nodiscard]] Interface* operator->() const noexcept { return raw_; }
  [[nodiscard]] Interface** out() noexcept { return &raw_; }

 private:
  Interface* raw_ = nullptr;
};

struct BitmapDeleter {
  void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};

IconHandle decode_first_image(std::span<const std::byte> ico) {
  ComPointer<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.out())))) {
    return {};
  }
  ComPointer<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(
          const_cast<BYTE*>(reinterpret_cast<const BYTE*>(ico.data())), static_cast<DWORD>(ico.size())))) {
    return {};
  }
  ComPointer<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out()))) {
    return {};
  }
  ComPointer<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) {
    return {};
  }
  // The factory's converter rather than WICConvertBitmapSource: that export
  // would make windowscodecs.dll a load-time import, found by the loader's
  // search path before the process can restrict it. Through COM the library
  // is loaded from its registered system path.
  ComPointer<IWICFormatConverter> pixels;
  if (FAILED(factory->CreateFormatConverter(pixels.out())) ||
      FAILED(pixels->Initialize(frame.get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom))) {
    return {};
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(pixels->GetSize(&width, &height)) || width == 0 || height == 0 || width > 256 || height > 256) {
    return {};
  }

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter> bitmap(
      CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || bits == nullptr) {
    return {};
  }
  const UINT stride = width * 4;
  if (FAILED(pixels->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(bits)))) {
    return {};
  }

  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = bitmap.get();
  icon_info.hbmColor = bitmap.get();
  // The icon keeps copies of the bitmaps, so the DIB section goes right after.
  return IconHandle(CreateIconIndirect(&icon_info));
}

}  // namespace

IconHandle load_small_application_icon() {
  // The executable's own icon group: a packed application's icon once the
  // packer has replaced the launcher's. Windows picks the image nearest 16 x 16.
  constexpr int small_icon_size = 16;
  IconHandle icon(static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(application_icon_group),
                                                IMAGE_ICON, small_icon_size, small_icon_size, LR_DEFAULTCOLOR)));
  if (icon) {
    return icon;
  }
  // A program without the group (the launcher's tests) shows the launcher's.
  return decode_first_image(application_icon_file());
}

HICON shared_error_icon() {
  return static_cast<HICON>(
      LoadImageW(nullptr, MAKEINTRESOURCEW(32513), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
}

}  // namespace pelorun
