#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelorun {

// SipHash-1-3 with an all-zero key, 64-bit output.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::byte> data) noexcept;

// The first state of a thread's generator: the SipHash-1-3 digest of the
// monotonic clock (seconds u64, nanoseconds u32) and the thread's id (u64),
// each little-endian.
[[nodiscard]] std::uint64_t thread_generator_seed(std::uint64_t seconds, std::uint32_t nanoseconds,
                                                  std::uint64_t thread_id) noexcept;

// wyrand: a 64-bit state, one multiply per output.
class NameGenerator {
 public:
  explicit NameGenerator(std::uint64_t state) noexcept : state_(state) {}

  [[nodiscard]] std::uint64_t next() noexcept;
  // One of the 62 letters and digits, without bias.
  [[nodiscard]] char draw_character() noexcept;
  // ".tmp" and six drawn characters.
  [[nodiscard]] std::string draw_name();

  [[nodiscard]] std::uint64_t state() const noexcept { return state_; }

 private:
  std::uint64_t state_;
};

// The state of a new creation generator: one step of the calling thread's
// generator, which is seeded on the thread's first call.
[[nodiscard]] std::uint64_t next_creation_state();

// A number for the calling thread, unique within the process, from 1 up.
[[nodiscard]] std::uint64_t current_thread_id();

}  // namespace pelorun
