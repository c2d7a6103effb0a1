#include "base/file.h"

namespace pelorun {

Error unexpected_end_error() {
  return Error(ErrorKind::unexpected_end_of_data, "failed to fill whole buffer");
}

Status read_exact(ByteSource& source, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    PELORUN_TRY_ASSIGN(const std::size_t count, source.read(buffer));
    if (count == 0) {
      return fail(unexpected_end_error());
    }
    buffer = buffer.subspan(count);
  }
  return {};
}

}  // namespace pelorun
