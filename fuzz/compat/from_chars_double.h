#pragma once

// Fuzz build only: libc++ 16 has no std::from_chars for double, which the
// metadata parser uses. This stand-in is given to the compiler (-include)
// only when the library lacks it, so the libFuzzer build still has the
// parser. It reads what the parser hands it (JSON number text, already
// checked) with strtod in the C locale, and reports overflow to infinity
// and underflow of a nonzero text to zero as out of range, as from_chars
// does; a value that stays subnormal is in range.

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_LIBCPP_VERSION) && !defined(PELORUN_HAVE_FLOAT_FROM_CHARS)
namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  const string text(first, last);
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod_l(text.c_str(), &end, c_locale);
  if (end == text.c_str()) {
    return {first, errc::invalid_argument};
  }
  const char* stop = first + (end - text.c_str());
  if (std::isinf(parsed)) {
    return {stop, errc::result_out_of_range};
  }
  if (parsed == 0.0 && errno == ERANGE) {
    return {stop, errc::result_out_of_range};
  }
  value = parsed;
  return {stop, errc{}};
}
}  // namespace std
#endif
