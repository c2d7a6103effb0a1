// The payload decompressors over any bytes, one against the other: the
// on-demand DecompressingReader and the DecodeAheadReader must deliver the
// same bytes and end the same way (cleanly, or with the same error text).
// The one documented difference: a wrong frame checksum is seen by the
// on-demand reader in the call that decodes the frame's last bytes, which
// then returns the error instead of them; decoding ahead hands those bytes
// over first. So with that error the on-demand reader's data may be shorter
// by at most one read. Decoding ahead is also stopped somewhere and asked to
// finish the frame there, as extraction does at an archive's end.
//
// The ParallelFrameReader, which decodes whole frames on several threads,
// must match the DecodeAheadReader exactly: the same bytes, the same error,
// and the same outcome of finish_frame() at the same stop.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/package.h"
#include "zstd/decode_ahead_reader.h"
#include "zstd/decompressing_reader.h"
#include "zstd/parallel_frame_reader.h"
#include "fuzz_support.h"

namespace pelorun::fuzzing {
namespace {

// Reads as the tar reader does: header blocks, skips, file data in large
// pieces, and a few odd sizes.
constexpr std::array<std::size_t, 7> read_sizes = {512, 512, 512, 32768, 1, 262144, 7};
constexpr std::size_t largest_read = 262144;
// A small input may expand to gigabytes; what lies past this is not compared.
// It lies past a parallel decoder's ring (8 MiB and two blocks), so that
// decoding round its end is compared too.
constexpr std::size_t output_cap = 12 << 20;

constexpr std::string_view checksum_error = "Restored data doesn't match checksum";
constexpr std::string_view corruption_error = "Data corruption detected";

struct Outcome {
  std::vector<std::byte> data;
  std::optional<std::string> error;
  bool capped = false;
};

Outcome read_all(ByteSource& source) {
  Outcome outcome;
  static std::vector<std::byte> buffer(largest_read);
  for (std::size_t i = 0;; ++i) {
    if (outcome.data.size() >= output_cap) {
      outcome.capped = true;
      return outcome;
    }
    const std::size_t wanted = read_sizes[i % read_sizes.size()];
    Result<std::size_t> count = source.read(std::span(buffer).first(wanted));
    if (!count) {
      outcome.error = count.error().text();
      check(!outcome.error->empty(), "an error without a text");
      return outcome;
    }
    check(*count <= wanted, "a read returned more than asked for");
    if (*count == 0) {
      Result<std::size_t> again = source.read(std::span(buffer).first(512));
      check(again && *again == 0, "a reader went on after the end of the data");
      return outcome;
    }
    outcome.data.insert(outcome.data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

PayloadStream payload_of(std::span<const std::byte> input) {
  return PayloadStream::from_memory(std::vector<std::byte>(input.begin(), input.end()));
}

// For a reader that owns what it reads.
std::unique_ptr<ByteSource> source_of(std::span<const std::byte> input) {
  return std::make_unique<PayloadStream>(payload_of(input));
}

std::string describe(const Outcome& outcome) {
  return std::to_string(outcome.data.size()) + " bytes, " +
         (outcome.capped ? std::string("capped") : outcome.error ? "error \"" + *outcome.error + "\"" : "clean end");
}

bool is_prefix(std::span<const std::byte> prefix, std::span<const std::byte> whole) {
  return prefix.size() <= whole.size() &&
         (prefix.empty() || std::memcmp(prefix.data(), whole.data(), prefix.size()) == 0);
}

// The magic numbers of the pre-1.0 zstd formats (v0.1 to v0.7), which
// Debian's libzstd still decodes through separate legacy decoders.
bool holds_legacy_frame(std::span<const std::byte> input) {
  for (std::size_t i = 0; i + 4 <= input.size(); ++i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(input[i + k]); };
    if (byte(1) == 0xB5 && byte(2) == 0x2F && byte(3) == 0xFD && byte(0) >= 0x1E && byte(0) <= 0x27) {
      return true;
    }
  }
  return false;
}

// Where a reader stops before finishing the frame: somewhere an archive's
// end might lie, drawn from the input's first byte.
std::size_t stop_of(std::span<const std::byte> input) {
  return input.empty() ? 0 : std::to_integer<std::size_t>(input[0]) * 512;
}

// Reads to `stop` in 512-byte steps, then finishes the frame there. Nothing
// when the stream ended or failed before the stop.
template <typename Reader>
std::optional<std::string> finish_at(Reader& reader, std::size_t stop) {
  static std::vector<std::byte> buffer(512);
  std::size_t done = 0;
  while (done < stop) {
    Result<std::size_t> count = reader.read(buffer);
    if (!count || *count == 0) {
      return std::nullopt;
    }
    done += *count;
  }
  const Status finished = reader.finish_frame();
  return finished ? std::string() : finished.error().text();
}

// Stops decoding ahead somewhere (where an archive's end might lie) and
// checks the rest of that frame: it must end, and a payload the on-demand
// reader decodes cleanly to its end must pass. Returns what finishing said.
std::optional<std::string> check_finish_frame(std::span<const std::byte> input, const Outcome& lazy) {
  Result<std::unique_ptr<DecodeAheadReader>> reader = DecodeAheadReader::create(source_of(input));
  check(reader.has_value(), "the decode-ahead reader could not be made");
  const std::optional<std::string> finished = finish_at(**reader, stop_of(input));
  if (finished && !lazy.error && !lazy.capped && !holds_legacy_frame(input)) {
    check(finished->empty(), "a clean payload failed at the end of a frame", *finished);
  }
  return finished;
}

// The frames decoded on a pool against decoding ahead: exactly the same.
void check_parallel(std::span<const std::byte> input, const Outcome& ahead,
                    const std::optional<std::string>& ahead_finished) {
  // One to three decoders, from the input's last byte.
  const int decoders = input.empty() ? 1 : 1 + std::to_integer<int>(input.back()) % 3;
  PayloadStream payload = payload_of(input);
  Result<std::unique_ptr<ParallelFrameReader>> reader = ParallelFrameReader::create(payload, decoders);
  check(reader.has_value(), "the parallel reader could not be made");
  const Outcome parallel = read_all(**reader);
  const std::string both = "ahead: " + describe(ahead) + "; parallel: " + describe(parallel);
  if (holds_legacy_frame(input)) {
    // Where the scan stops at a legacy frame, decoding resumes there in
    // sequence, with the input split otherwise than from the payload's start.
    check(ahead.error.has_value() == parallel.error.has_value(), "only one reader failed on a legacy frame", both);
    return;
  }
  check(parallel.error == ahead.error, "the parallel reader ended differently", both);
  check(parallel.capped == ahead.capped, "only one reader reached the cap", both);
  check(parallel.data == ahead.data, "the parallel reader gave different bytes", both);

  PayloadStream stopped_payload = payload_of(input);
  Result<std::unique_ptr<ParallelFrameReader>> stopped = ParallelFrameReader::create(stopped_payload, decoders);
  check(stopped.has_value(), "the parallel reader could not be made");
  const std::optional<std::string> finished = finish_at(**stopped, stop_of(input));
  check(finished == ahead_finished, "finishing the frame ended differently",
        "ahead: " + ahead_finished.value_or("(not reached)") + "; parallel: " + finished.value_or("(not reached)"));
}

void check_decompressors(std::span<const std::byte> input) {
  Result<DecompressingReader> lazy_reader = DecompressingReader::create(source_of(input));
  check(lazy_reader.has_value(), "the on-demand reader could not be made");
  const Outcome lazy = read_all(*lazy_reader);

  Result<std::unique_ptr<DecodeAheadReader>> ahead_reader = DecodeAheadReader::create(source_of(input));
  check(ahead_reader.has_value(), "the decode-ahead reader could not be made");
  const Outcome ahead = read_all(**ahead_reader);

  const std::optional<std::string> ahead_finished = check_finish_frame(input, lazy);
  check_parallel(input, ahead, ahead_finished);
  const std::string both = "on demand: " + describe(lazy) + "; ahead: " + describe(ahead);
  if (holds_legacy_frame(input)) {
    // The legacy decoders depend on how input is split between calls, and the
    // two readers split it differently: a damaged legacy frame may fail with
    // another text or after other bytes. Both must still fail, or agree.
    check(lazy.error.has_value() == ahead.error.has_value(), "only one reader failed on a legacy frame", both);
    if (!lazy.error && !lazy.capped && !ahead.capped) {
      check(ahead.data == lazy.data, "the readers gave different bytes", both);
    }
    return;
  }
  if (lazy.capped || ahead.capped) {
    const std::size_t common = std::min(lazy.data.size(), ahead.data.size());
    check(is_prefix(std::span(lazy.data).first(common), ahead.data), "the readers gave different bytes", both);
    // Only the checksum difference can stop the on-demand reader short of
    // the cap where decoding ahead reached it.
    check(lazy.capped == ahead.capped || (ahead.capped && lazy.error == checksum_error &&
                                          lazy.data.size() + largest_read >= output_cap),
          "one reader ended early where the other went on", both);
    return;
  }
  if (lazy.error && *lazy.error == checksum_error) {
    check(ahead.error == lazy.error, "the readers ended differently", both);
    check(is_prefix(lazy.data, ahead.data), "the readers gave different bytes", both);
    check(ahead.data.size() - lazy.data.size() <= largest_read,
          "the on-demand reader held back more than one read before a checksum error", both);
    return;
  }
  if (lazy.error == corruption_error && ahead.error != lazy.error) {
    // libzstd checks a frame's recorded content size against what it
    // decoded only on some of its paths, which the size of the output
    // buffer picks: the on-demand reader's small reads may fail a frame that
    // decoding ahead, into larger buffers, lets through. The bytes before
    // the fault are the same.
    check(is_prefix(lazy.data, ahead.data), "the readers gave different bytes", both);
    return;
  }
  check(ahead.error == lazy.error, "the readers ended differently", both);
  check(ahead.data == lazy.data, "the readers gave different bytes", both);
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_decompressors(pelorun::fuzzing::as_bytes(data, size));
  return 0;
}
