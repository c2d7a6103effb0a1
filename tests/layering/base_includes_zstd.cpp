// Must not compile: base sits below zstd, so zstd's headers are out of its
// reach. The layering test builds this against base alone and expects the
// compiler to refuse the include.
#include "zstd/frame_cuts.h"
