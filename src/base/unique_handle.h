#pragma once

#include <utility>

namespace pelorun {

// One owner for one system handle. `Traits` names the raw type, the value that
// means "no handle" and how to close one:
//   struct Traits { using Raw = ...; static Raw invalid() noexcept; static void close(Raw) noexcept; };
template <class Traits>
class UniqueHandle {
 public:
  using Raw = typename Traits::Raw;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Raw raw) noexcept : raw_(raw) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : raw_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }

  [[nodiscard]] Raw get() const noexcept { return raw_; }
  [[nodiscard]] explicit operator bool() const noexcept { return raw_ != Traits::invalid(); }

  [[nodiscard]] Raw release() noexcept { return std::exchange(raw_, Traits::invalid()); }

  void reset(Raw raw = Traits::invalid()) noexcept {
    const Raw old = std::exchange(raw_, raw);
    if (old != Traits::invalid()) {
      Traits::close(old);
    }
  }

 private:
  Raw raw_ = Traits::invalid();
};

}  // namespace pelorun
