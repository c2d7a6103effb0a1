/*
 * Reports success at once and leaves the path unused.
 */
#include "unpack/close_seam.h"

namespace pelorun {

Status before_closing_file(std::string_view) { return {}; }

}  // namespace pelorun
