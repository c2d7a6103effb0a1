/*
 * Makes the random names of temporary directories and the 64-bit states behind them. The first
 * call of next_creation_state on a thread hashes the monotonic clock and a process-wide thread
 * number with SipHash-1-3 into a seed; later calls only step that thread's own generator, so no
 * lock is needed. NameGenerator turns its 64-bit outputs into letters and digits without bias.
 */
#include "temporary_directory/name_generator.h"

#include <array>
#include <atomic>
#include <bit>
#include <optional>

#include "temporary_directory/temporary_directory_internal.h"

namespace pelorun {

namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(alphabet.size() == 62);
// 2^64 mod 62: products whose low half falls below it would favour some letters.
constexpr std::uint64_t rejection_threshold = 16;
// The sweep in leftover_sweep_win32.cpp accepts just ".tmp" plus six ASCII letters or digits, so a
// change of length, prefix or alphabet here must be made there too.
constexpr std::size_t random_characters = 6;

// Starts at the highest byte so that bytes[0] ends lowest, whatever the host's byte order: 01 02
// and six zeros give 0x0201.
std::uint64_t load_le64(const std::byte* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  }
  return value;
}

void store_le(std::byte* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::byte>(value >> (8 * i));
  }
}

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575;
  std::uint64_t v1 = 0x646f72616e646f6d;
  std::uint64_t v2 = 0x6c7967656e657261;
  std::uint64_t v3 = 0x7465646279746573;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block) noexcept {
    v3 ^= block;
    round();  // one compression round: the "1" of SipHash-1-3
    v0 ^= block;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::byte> data) noexcept {
  SipState state;  // the key is zero, so the initial words are the constants
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    state.compress(load_le64(data.data() + i));
  }
  // The closing block is compressed even when no bytes are left over. For the 20-byte seed, whole
  // is 16, so the top byte is 20 and the last four bytes fill the low half.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) {
    last |= std::to_integer<std::uint64_t>(data[i]) << (8 * (i - whole));
  }
  state.compress(last);
  state.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) {
    state.round();
  }
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t thread_generator_seed(std::uint64_t seconds, std::uint32_t nanoseconds,
                                    std::uint64_t thread_id) noexcept {
  std::array<std::byte, 20> bytes{};
  store_le(bytes.data(), seconds, 8);
  store_le(bytes.data() + 8, nanoseconds, 4);
  store_le(bytes.data() + 12, thread_id, 8);
  return siphash13(bytes);
}

std::uint64_t NameGenerator::next() noexcept {
  // Wraps modulo 2^64; as the step is odd, the state takes every value once before it repeats.
  state_ += 0x2d358dccaa6c78a5;
  const Uint128 product = Uint128{state_} * (state_ ^ 0x8bb84b93962eacc9);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

char NameGenerator::draw_character() noexcept {
  // Lemire's multiply-and-reject: the high half of v * 62 is the index.
  for (;;) {
    // For v = 2^63 the low half is 0, so it is redrawn; 2^63 + 1 gives low half 62 and index 31,
    // 'f'.
    const Uint128 product = Uint128{next()} * alphabet.size();
    if (static_cast<std::uint64_t>(product) >= rejection_threshold) {
      return alphabet[static_cast<std::size_t>(product >> 64)];
    }
  }
}

std::string NameGenerator::draw_name() {
  std::string name = ".tmp";
  for (std::size_t i = 0; i < random_characters; ++i) {
    name += draw_character();
  }
  return name;
}

std::uint64_t next_creation_state() {
  thread_local std::optional<NameGenerator> thread_generator;
  if (!thread_generator) {
    const MonotonicTime now = read_monotonic_clock();
    thread_generator.emplace(thread_generator_seed(now.seconds, now.nanoseconds, current_thread_id()));
  }
  return thread_generator->next();
}

std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next_id{1};
  // Relaxed order is enough: the ids need only differ, and they order no other memory.
  thread_local const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace pelorun
