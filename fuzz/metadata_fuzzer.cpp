// The metadata parser over any bytes: it must return a record or an error
// with a position, and a record it accepts must survive the writer: written
// out and read back, it is the same record, and writing that gives the same
// text again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "package/metadata.h"

namespace pelorun::fuzzing {
namespace {

void check_metadata(std::string_view text) {
  const auto parsed = parse_metadata(text);
  if (!parsed) {
    const MetadataError& error = parsed.error();
    check(!error.message.empty(), "a refusal without a message");
    check(error.line >= 1, "an error position before line 1", error.display_text());
    check(error.display_text().starts_with(error.message), "display text does not start with the message");
    return;
  }
  const std::string written = format_metadata(*parsed);
  const auto reread = parse_metadata(written);
  check(reread.has_value(), "the writer's text is refused by the reader",
        reread ? written : reread.error().display_text() + " in " + written);
  check(*reread == *parsed, "the record changed on a round trip", written);
  check(format_metadata(*reread) == written, "writing the record again gives another text", written);
}

}  // namespace
}  // namespace pelorun::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorun::fuzzing::check_metadata(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
