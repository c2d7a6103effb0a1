#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorun {

using Sha256Digest = std::array<std::byte, 32>;

// SHA-256 computed by the platform's own implementation (CNG on Windows,
// OpenSSL's libcrypto elsewhere), fed in pieces. Move-only.
class Sha256 {
 public:
  [[nodiscard]] static Result<Sha256> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  [[nodiscard]] Status update(std::span<const std::byte> bytes);
  // The digest of everything given to update(); the object is spent after it.
  [[nodiscard]] Result<Sha256Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// 64 lower-case hex digits.
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);
// Exactly 64 hex digits, either case; anything else is nullopt.
[[nodiscard]] std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);

}  // namespace pelorun
