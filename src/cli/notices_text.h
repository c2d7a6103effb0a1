#pragma once

#include <cstddef>
#include <span>

namespace pelorun {

// THIRD-PARTY-NOTICES.txt as it was when the program was built: what the
// packer and the launcher contain of other people's work, and under which
// licenses.
[[nodiscard]] std::span<const std::byte> third_party_notices_file();

}  // namespace pelorun
