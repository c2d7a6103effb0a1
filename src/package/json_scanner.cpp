#include "package/json_scanner.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hex.h"
#include "base/utf.h"

namespace pelorun {

// A number whose grammar was checked: its whole text and parts.
struct JsonNumberText {
  std::string_view whole;  // the minus sign included
  bool positive = true;
  bool is_float = false;          // a fraction, an exponent or too many digits for u64
  std::uint64_t magnitude = 0;    // the integer part, when not a float
  std::string_view integer;       // digits
  std::string_view fraction;      // digits, empty without a point
  std::int64_t exponent = 0;
  // An exponent beyond 32 bits, whose number is zero or infinite.
  bool exponent_overflowed = false;
};

namespace {

// The scanner's messages, word for word as users see them.
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";

std::unexpected<JsonError> fail(JsonError error) { return std::unexpected(std::move(error)); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }


// The byte that a one-letter escape stands for.
std::optional<char> decode_simple_escape(unsigned char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return static_cast<char>(letter);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

bool has_nonzero_digit(std::string_view digits) {
  return digits.find_first_not_of('0') != std::string_view::npos;
}

// The number's value, or the message that refuses it.
std::expected<JsonNumber, std::string_view> convert_number(const JsonNumberText& text) {
  using Kind = JsonNumber::Kind;
  if (!text.is_float) {
    if (text.positive) {
      return JsonNumber{.kind = Kind::unsigned_integer, .unsigned_value = text.magnitude};
    }
    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    if (text.magnitude != 0 && text.magnitude <= most_negative) {
      // Two's complement: -(2^63) is representable, its magnitude is not.
      const std::int64_t value = text.magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(text.magnitude);
      return JsonNumber{.kind = Kind::negative_integer, .negative_value = value};
    }
    // -0 and integers below the 64-bit range are floating point.
  }

  double value = 0.0;
  const char* end = text.whole.data() + text.whole.size();
  const auto converted = std::from_chars(text.whole.data(), end, value);
  if (converted.ec == std::errc::result_out_of_range) {
    // Too large or too small to be represented: which one, the decimal
    // exponent of the first significant digit tells.
    std::int64_t magnitude_exponent = text.exponent;
    if (const auto first = text.integer.find_first_not_of('0'); first != std::string_view::npos) {
      magnitude_exponent += static_cast<std::int64_t>(text.integer.size() - first - 1);
    } else if (const auto fraction_first = text.fraction.find_first_not_of('0');
               fraction_first != std::string_view::npos) {
      magnitude_exponent -= static_cast<std::int64_t>(fraction_first + 1);
    }
    if (magnitude_exponent >= 0) {
      return std::unexpected(number_out_of_range);
    }
    value = text.positive ? 0.0 : -0.0;
  } else if (converted.ec != std::errc() || converted.ptr != end) {
    return std::unexpected(invalid_number);
  }
  return JsonNumber{.kind = Kind::floating_point, .float_value = value};
}

}  // namespace

// --- cursor and faults ---

std::optional<unsigned char> JsonScanner::peek() const {
  if (at_end()) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(text_[index_]);
}

bool JsonScanner::peek_is_digit() const {
  const auto c = peek();
  return c && is_digit(*c);
}

std::optional<unsigned char> JsonScanner::next() {
  const auto c = peek();
  if (c) {
    ++index_;
  }
  return c;
}

std::optional<unsigned char> JsonScanner::skip_whitespace() {
  while (const auto c = peek()) {
    if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') {
      return c;
    }
    eat();
  }
  return std::nullopt;
}

// The position after the first `index` bytes: the column is that of the last
// of them.
JsonError JsonScanner::error_at(std::size_t index, std::string_view message) const {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::string(message), line, index - line_start};
}

JsonError JsonScanner::peek_error(std::string_view message) const {
  return error_at(std::min(text_.size(), index_ + 1), message);
}

// --- values ---

JsonScanner::Step JsonScanner::read_value(JsonValue& value) {
  const auto c = skip_whitespace();
  if (!c) {
    return fail(peek_error(eof_value));
  }
  if (*c == '[' || *c == '{') {
    value.kind = *c == '[' ? JsonValue::Kind::sequence : JsonValue::Kind::map;
    return {};
  }
  return scan_scalar(*c, &value);
}

JsonScanner::Step JsonScanner::skip_value() {
  // Containers are entered with their brackets on an explicit stack, so no
  // nesting depth can exhaust the call stack.
  std::vector<Container> open;
  bool first = false;
  for (;;) {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_value));
    }
    if (*c == '[' || *c == '{') {
      eat();
      open.push_back(*c == '[' ? Container::list : Container::object);
      first = true;
    } else {
      PELORUN_TRY(scan_scalar(*c, nullptr));
    }

    // On to the next member, past the containers that close here.
    for (;;) {
      if (open.empty()) {
        return {};
      }
      PELORUN_TRY_ASSIGN(const bool more, next_member(open.back(), Taken::skipped, first));
      if (more) {
        break;
      }
      eat();
      open.pop_back();
      first = false;
    }
    if (open.back() == Container::object) {
      eat();
      PELORUN_TRY(scan_string_rest(nullptr));
      PELORUN_TRY(read_colon());
    }
  }
}

// A value that is neither an array nor an object, at its first byte `first`.
JsonScanner::Step JsonScanner::scan_scalar(unsigned char first, JsonValue* value) {
  using Kind = JsonValue::Kind;
  JsonValue ignored;
  JsonValue& out = value ? *value : ignored;
  switch (first) {
    case 'n':
      eat();
      out.kind = Kind::null;
      return scan_ident("ull");
    case 't':
    case 'f':
      eat();
      out.kind = Kind::boolean;
      out.boolean = first == 't';
      return scan_ident(first == 't' ? "rue" : "alse");
    case '"':
      eat();
      out.kind = Kind::string;
      return scan_string_rest(value ? &value->string : nullptr);
    default:
      if (first != '-' && !is_digit(first)) {
        return fail(peek_error(expected_value));
      }
      out.kind = Kind::number;
      return scan_number(value ? &value->number : nullptr);
  }
}

// The rest of `true`, `false` or `null` after its first letter.
JsonScanner::Step JsonScanner::scan_ident(std::string_view rest) {
  for (const char expected : rest) {
    const auto c = next();
    if (!c) {
      return fail(error(eof_value));
    }
    if (*c != static_cast<unsigned char>(expected)) {
      return fail(error(expected_ident));
    }
  }
  return {};
}

// --- containers ---

JsonScanner::Members JsonScanner::enter() {
  eat();
  return Members{};
}

JsonScanner::Parsed<bool> JsonScanner::next_element(Members& members) {
  PELORUN_TRY_ASSIGN(const bool more, next_member(Container::list, Taken::read, members.first_));
  if (!more) {
    eat();
  }
  return more;
}

JsonScanner::Parsed<std::optional<std::string>> JsonScanner::next_key(Members& members) {
  PELORUN_TRY_ASSIGN(const bool more, next_member(Container::object, Taken::read, members.first_));
  eat();  // the closing brace, or the key's opening quote
  if (!more) {
    return std::nullopt;
  }
  std::string key;
  PELORUN_TRY(scan_string_rest(&key));
  return key;
}

JsonScanner::Parsed<bool> JsonScanner::next_member(Container container, Taken taken, bool& first) {
  const bool object = container == Container::object;
  const unsigned char closer = object ? '}' : ']';
  auto c = skip_whitespace();
  if (!c) {
    return fail(peek_error(object ? eof_object : eof_list));
  }
  if (*c == closer) {
    return false;
  }
  if (!first) {
    if (*c != ',') {
      return fail(peek_error(object ? expected_object_comma_or_end : expected_list_comma_or_end));
    }
    eat();
    c = skip_whitespace();
    if (taken == Taken::read) {
      if (!c) {
        return fail(peek_error(eof_value));
      }
      if (*c == closer) {
        return fail(peek_error(trailing_comma));
      }
    }
  }
  first = false;
  if (object) {
    if (!c) {
      return fail(peek_error(eof_object));
    }
    if (*c != '"') {
      return fail(peek_error(key_must_be_string));
    }
  }
  return true;
}

JsonScanner::Step JsonScanner::read_colon() {
  const auto c = skip_whitespace();
  if (!c) {
    return fail(peek_error(eof_object));
  }
  if (*c != ':') {
    return fail(peek_error(expected_colon));
  }
  eat();
  return {};
}

JsonScanner::Step JsonScanner::end_fixed_list() {
  const auto c = skip_whitespace();
  if (!c) {
    return fail(peek_error(eof_list));
  }
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    if (skip_whitespace() == ']') {
      return fail(peek_error(trailing_comma));
    }
  }
  return fail(peek_error(trailing_characters));
}

JsonScanner::Step JsonScanner::end_text() {
  if (skip_whitespace()) {
    return fail(peek_error(trailing_characters));
  }
  return {};
}

// --- numbers ---

// A number at the cursor, its minus sign included. Without `number` the end
// of the text inside the number counts as a malformed number rather than a
// value cut short.
JsonScanner::Step JsonScanner::scan_number(JsonNumber* number) {
  const std::string_view cut_short = number ? eof_value : invalid_number;
  JsonNumberText text;
  const std::size_t start = index_;
  text.positive = peek() != '-';
  if (!text.positive) {
    eat();
  }
  PELORUN_TRY(scan_integer_part(text, cut_short));
  if (peek() == '.') {
    PELORUN_TRY(scan_fraction(text, cut_short));
  }
  if (peek() == 'e' || peek() == 'E') {
    PELORUN_TRY(scan_exponent(text, cut_short, number != nullptr));
  }

  if (!number) {
    return {};
  }
  if (text.exponent_overflowed) {
    *number = JsonNumber{.kind = JsonNumber::Kind::floating_point, .float_value = text.positive ? 0.0 : -0.0};
    return {};
  }
  text.whole = text_.substr(start, index_ - start);
  const auto converted = convert_number(text);
  if (!converted) {
    return fail(error(converted.error()));
  }
  *number = *converted;
  return {};
}

// The digits before any point or exponent, their value kept while it fits
// in 64 bits.
JsonScanner::Step JsonScanner::scan_integer_part(JsonNumberText& text, std::string_view cut_short) {
  const auto first = next();
  if (!first) {
    return fail(error(cut_short));
  }
  const std::size_t integer_begin = index_ - 1;
  bool too_long = false;  // beyond u64: read as floating point
  if (*first == '0') {
    if (peek_is_digit()) {
      return fail(peek_error(invalid_number));
    }
  } else if (is_digit(*first)) {
    text.magnitude = *first - '0';
    while (peek_is_digit()) {
      const std::uint64_t digit = *peek() - '0';
      if (too_long || text.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        too_long = true;
      } else {
        text.magnitude = text.magnitude * 10 + digit;
      }
      eat();
    }
  } else {
    return fail(error(invalid_number));
  }
  text.integer = text_.substr(integer_begin, index_ - integer_begin);
  text.is_float = too_long;
  return {};
}

// At the decimal point: it and at least one digit.
JsonScanner::Step JsonScanner::scan_fraction(JsonNumberText& text, std::string_view cut_short) {
  eat();
  const std::size_t fraction_begin = index_;
  while (peek_is_digit()) {
    eat();
  }
  if (index_ == fraction_begin) {
    return fail(peek_error(at_end() ? cut_short : invalid_number));
  }
  text.fraction = text_.substr(fraction_begin, index_ - fraction_begin);
  text.is_float = true;
  return {};
}

// At the 'e' or 'E': an optional sign and at least one digit. An exponent
// beyond 32 bits makes the number infinite or zero, decided at the digit that
// overflowed: infinite is refused there when `refuse_infinite`.
JsonScanner::Step JsonScanner::scan_exponent(JsonNumberText& text, std::string_view cut_short,
                                             bool refuse_infinite) {
  eat();
  text.is_float = true;
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  const auto c = next();
  if (!c) {
    return fail(error(cut_short));
  }
  if (!is_digit(*c)) {
    return fail(error(invalid_number));
  }
  const bool nonzero = has_nonzero_digit(text.integer) || has_nonzero_digit(text.fraction);
  constexpr std::int64_t exponent_limit = std::numeric_limits<std::int32_t>::max();
  text.exponent = *c - '0';
  while (peek_is_digit()) {
    const std::int64_t digit = *peek() - '0';
    eat();
    if (text.exponent_overflowed) {
      continue;
    }
    if (text.exponent > (exponent_limit - digit) / 10) {
      if (refuse_infinite && nonzero && positive_exponent) {
        return fail(error(number_out_of_range));
      }
      text.exponent_overflowed = true;
    } else {
      text.exponent = text.exponent * 10 + digit;
    }
  }
  if (!positive_exponent) {
    text.exponent = -text.exponent;
  }
  return {};
}

// --- strings ---

JsonScanner::Step JsonScanner::scan_string_rest(std::string* text) {
  for (;;) {
    if (at_end()) {
      return fail(error(eof_string));
    }
    const auto c = static_cast<unsigned char>(text_[index_]);
    eat();
    if (c == '"') {
      if (text && !is_valid_utf8(*text)) {
        return fail(error(invalid_code_point));
      }
      return {};
    }
    if (c == '\\') {
      PELORUN_TRY(scan_escape(text));
    } else if (c < 0x20) {
      return fail(error(control_character));
    } else if (text) {
      *text += static_cast<char>(c);
    }
  }
}

// After a backslash. Without `text`, a "\u" escape is checked for its four
// hex digits only, not for surrogate pairing.
JsonScanner::Step JsonScanner::scan_escape(std::string* text) {
  const auto c = next();
  if (!c) {
    return fail(error(eof_string));
  }
  if (*c == 'u') {
    if (text) {
      return scan_unicode_escape(*text);
    }
    if (auto code = scan_hex_escape(); !code) {
      return fail(std::move(code).error());
    }
    return {};
  }
  const auto decoded = decode_simple_escape(*c);
  if (!decoded) {
    return fail(error(invalid_escape));
  }
  if (text) {
    *text += *decoded;
  }
  return {};
}

// The four hex digits after "\u". All four are consumed before they are
// judged.
JsonScanner::Parsed<std::uint16_t> JsonScanner::scan_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(eof_string));
  }
  unsigned value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(static_cast<unsigned char>(text_[index_ + i]));
    valid = valid && digit >= 0;
    value = (value << 4) | static_cast<unsigned>(digit & 0xF);
  }
  index_ += 4;
  if (!valid) {
    return fail(error(invalid_escape));
  }
  return static_cast<std::uint16_t>(value);
}

JsonScanner::Step JsonScanner::scan_unicode_escape(std::string& text) {
  PELORUN_TRY_ASSIGN(const std::uint16_t high, scan_hex_escape());
  if (high >= 0xDC00 && high <= 0xDFFF) {
    // A trailing surrogate with nothing before it.
    return fail(error(lone_leading_surrogate));
  }
  if (high < 0xD800 || high > 0xDBFF) {
    append_utf8(text, high);
    return {};
  }
  // A leading surrogate: "\u" and a trailing one must follow directly.
  for (const unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
    const auto c = next();
    if (!c) {
      return fail(error(eof_string));
    }
    if (*c != expected) {
      return fail(error(unexpected_end_of_hex_escape));
    }
  }
  PELORUN_TRY_ASSIGN(const std::uint16_t low, scan_hex_escape());
  if (low < 0xDC00 || low > 0xDFFF) {
    return fail(error(lone_leading_surrogate));
  }
  append_utf8(text, 0x10000 + ((static_cast<char32_t>(high - 0xD800) << 10) | (low - 0xDC00)));
  return {};
}

}  // namespace pelorun
