#include "package/metadata.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/utf.h"

namespace pelorun {

namespace {

// The reader's messages, word for word as users see them.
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

constexpr std::string_view record_name = "struct Metadata";

template <class T>
using Parsed = std::expected<T, MetadataError>;
using Step = std::expected<void, MetadataError>;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

constexpr char lower_hex[] = "0123456789abcdef";

// "\u{1b}": the escape that error texts use for control characters.
void append_braced_escape(std::string& out, unsigned value) {
  out += "\\u{";
  bool started = false;
  for (int shift = 4; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += lower_hex[digit];
      started = true;
    }
  }
  out += '}';
}

// A decoded string as error texts show it: quoted, with quotes, backslashes
// and control characters escaped. `text` is valid UTF-8.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_braced_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 controls; a valid C2 is followed by 80..BF.
          append_braced_escape(out, static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  out += '"';
  return out;
}

// The shortest digits that read back as `value`, laid out without an
// exponent and always with a decimal point: 1e3 -> "1000.0", 1e-7 ->
// "0.0000001", -0 -> "-0.0".
std::string format_float(double value) {
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));

  std::string out;
  std::size_t i = 0;
  if (scientific[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  for (; i < scientific.size() && scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') {
      digits += scientific[i];
    }
  }
  int exponent = 0;
  const char* exponent_begin = scientific.data() + i + 1;
  if (*exponent_begin == '+') {
    ++exponent_begin;
  }
  std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);

  if (digits == "0") {
    return out + "0.0";
  }
  // Digits before the decimal point.
  const long long point = static_cast<long long>(exponent) + 1;
  const auto count = static_cast<long long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating_point };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
};

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::unsigned_integer:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case Number::Kind::negative_integer:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case Number::Kind::floating_point:
      break;
  }
  return "floating point `" + format_float(number.float_value) + "`";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// A strict single-pass JSON reader for the metadata record. Positions follow
// one rule: a fault found at a byte that was consumed points at that byte
// (`error`); a fault found while only looking at the next byte points at that
// byte too (`peek_error`); at the end of the text both point at the last byte.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Parsed<Metadata> read_document() {
    auto record = read_record();
    if (!record) {
      return record;
    }
    if (skip_whitespace()) {
      return fail(peek_error(trailing_characters));
    }
    return record;
  }

 private:
  enum class Field { exec, args, title, uncompressed_size, unknown };

  // --- cursor ---

  [[nodiscard]] bool at_end() const { return index_ >= text_.size(); }

  [[nodiscard]] std::optional<unsigned char> peek() const {
    if (at_end()) {
      return std::nullopt;
    }
    return static_cast<unsigned char>(text_[index_]);
  }

  [[nodiscard]] bool peek_is_digit() const {
    const auto c = peek();
    return c && is_digit(*c);
  }

  void eat() { ++index_; }

  std::optional<unsigned char> next() {
    const auto c = peek();
    if (c) {
      ++index_;
    }
    return c;
  }

  // Skips JSON whitespace and returns the byte after it, unconsumed.
  std::optional<unsigned char> skip_whitespace() {
    while (const auto c = peek()) {
      if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r') {
        return c;
      }
      eat();
    }
    return std::nullopt;
  }

  // --- faults ---

  // The position after the first `index` bytes: the column is that of the
  // last of them.
  [[nodiscard]] MetadataError error_at(std::size_t index, std::string_view message) const {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return MetadataError{std::string(message), line, index - line_start};
  }

  // At the byte just consumed.
  [[nodiscard]] MetadataError error(std::string_view message) const { return error_at(index_, message); }

  // At the byte being looked at (the last byte at the end of the text).
  [[nodiscard]] MetadataError peek_error(std::string_view message) const {
    return error_at(std::min(text_.size(), index_ + 1), message);
  }

  static std::unexpected<MetadataError> fail(MetadataError error) {
    return std::unexpected(std::move(error));
  }

  // --- the record ---

  Parsed<Metadata> read_record() {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_value));
    }
    if (*c == '{') {
      eat();
      return read_object();
    }
    if (*c == '[') {
      eat();
      return read_array();
    }
    return fail(invalid_type_here(record_name));
  }

  static Field field_named(std::string_view key) {
    if (key == "exec") {
      return Field::exec;
    }
    if (key == "args") {
      return Field::args;
    }
    if (key == "title") {
      return Field::title;
    }
    if (key == "uncompressed_size") {
      return Field::uncompressed_size;
    }
    return Field::unknown;
  }

  // After the opening brace.
  Parsed<Metadata> read_object() {
    std::optional<std::string> exec;
    std::optional<std::vector<std::string>> args;
    std::optional<std::optional<std::string>> title;  // outer: seen; inner: null or text
    std::optional<std::uint64_t> uncompressed_size;

    bool first = true;
    for (;;) {
      const auto c = skip_whitespace();
      if (!c) {
        return fail(peek_error(eof_object));
      }
      if (*c == '}') {
        break;
      }
      if (first) {
        first = false;
        if (*c != '"') {
          return fail(peek_error(key_must_be_string));
        }
      } else if (*c == ',') {
        eat();
        const auto after_comma = skip_whitespace();
        if (!after_comma) {
          return fail(peek_error(eof_value));
        }
        if (*after_comma == '}') {
          return fail(peek_error(trailing_comma));
        }
        if (*after_comma != '"') {
          return fail(peek_error(key_must_be_string));
        }
      } else {
        return fail(peek_error(expected_object_comma_or_end));
      }

      eat();
      PELORUN_TRY_ASSIGN(const std::string key, read_string_rest());
      const Field field = field_named(key);
      const bool seen = (field == Field::exec && exec) || (field == Field::args && args) ||
                        (field == Field::title && title) ||
                        (field == Field::uncompressed_size && uncompressed_size);
      if (seen) {
        // Refused before the colon: at the repeated key's closing quote.
        return fail(error("duplicate field `" + key + "`"));
      }
      PELORUN_TRY(read_colon());

      switch (field) {
        case Field::exec: {
          PELORUN_TRY_ASSIGN(exec, read_string_value());
          break;
        }
        case Field::args: {
          PELORUN_TRY_ASSIGN(args, read_args());
          break;
        }
        case Field::title: {
          PELORUN_TRY_ASSIGN(title, read_title());
          break;
        }
        case Field::uncompressed_size: {
          PELORUN_TRY_ASSIGN(uncompressed_size, read_size());
          break;
        }
        case Field::unknown:
          PELORUN_TRY(skip_value());
          break;
      }
    }
    eat();  // the closing brace; missing fields are reported at it

    if (!exec) {
      return fail(error("missing field `exec`"));
    }
    if (!args) {
      return fail(error("missing field `args`"));
    }
    if (!uncompressed_size) {
      return fail(error("missing field `uncompressed_size`"));
    }
    return Metadata{std::move(*exec), std::move(*args), title ? std::move(*title) : std::nullopt,
                    *uncompressed_size};
  }

  Step read_colon() {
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

  // Whether another array element follows; consumes the comma before it.
  Parsed<bool> has_next_element(bool& first) {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_list));
    }
    if (*c == ']') {
      return false;
    }
    if (first) {
      first = false;
      return true;
    }
    if (*c != ',') {
      return fail(peek_error(expected_list_comma_or_end));
    }
    eat();
    const auto after_comma = skip_whitespace();
    if (!after_comma) {
      return fail(peek_error(eof_value));
    }
    if (*after_comma == ']') {
      return fail(peek_error(trailing_comma));
    }
    return true;
  }

  // After the opening bracket: the four fields in their order.
  Parsed<Metadata> read_array() {
    Metadata metadata;
    bool first = true;
    std::uint64_t count = 0;
    // Element number `count` must follow; a closing bracket ends the record
    // short and is reported at that bracket.
    const auto expect_element = [&]() -> Step {
      const auto more = has_next_element(first);
      if (!more) {
        return fail(more.error());
      }
      if (!*more) {
        eat();
        return fail(error("invalid length " + std::to_string(count) + ", expected " +
                          std::string(record_name) + " with 4 elements"));
      }
      ++count;
      return {};
    };

    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.exec, read_string_value());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.args, read_args());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.title, read_title());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.uncompressed_size, read_size());
    PELORUN_TRY(end_record_array());
    return metadata;
  }

  // After the fourth element: only the closing bracket may follow.
  Step end_record_array() {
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
      const auto after_comma = skip_whitespace();
      if (after_comma && *after_comma == ']') {
        return fail(peek_error(trailing_comma));
      }
    }
    return fail(peek_error(trailing_characters));
  }

  // --- field values ---

  Parsed<std::string> read_string_value() {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_value));
    }
    if (*c != '"') {
      return fail(invalid_type_here("a string"));
    }
    eat();
    return read_string_rest();
  }

  Parsed<std::optional<std::string>> read_title() {
    const auto c = skip_whitespace();
    if (c && *c == 'n') {
      eat();
      PELORUN_TRY(read_ident("ull"));
      return std::optional<std::string>();
    }
    PELORUN_TRY_ASSIGN(std::string text, read_string_value());
    return std::optional<std::string>(std::move(text));
  }

  Parsed<std::vector<std::string>> read_args() {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_value));
    }
    if (*c != '[') {
      return fail(invalid_type_here("a sequence"));
    }
    eat();
    std::vector<std::string> args;
    bool first = true;
    for (;;) {
      const auto more = has_next_element(first);
      if (!more) {
        return fail(more.error());
      }
      if (!*more) {
        break;
      }
      PELORUN_TRY_ASSIGN(std::string arg, read_string_value());
      args.push_back(std::move(arg));
    }
    eat();  // the closing bracket
    return args;
  }

  Parsed<std::uint64_t> read_size() {
    const auto c = skip_whitespace();
    if (!c) {
      return fail(peek_error(eof_value));
    }
    if (*c != '-' && !is_digit(*c)) {
      return fail(invalid_type_here("u64"));
    }
    const bool positive = *c != '-';
    if (!positive) {
      eat();
    }
    const auto number = read_number(positive);
    if (!number) {
      return fail(number.error());
    }
    switch (number->kind) {
      case Number::Kind::unsigned_integer:
        return number->unsigned_value;
      case Number::Kind::negative_integer:
        return fail(error("invalid value: " + describe_number(*number) + ", expected u64"));
      case Number::Kind::floating_point:
        break;
    }
    return fail(error(invalid_type(describe_number(*number), "u64")));
  }

  // The value at the cursor is of the wrong type: reads it whole (a string is
  // decoded, a number parsed) so that the fault names it and points at its
  // last byte. Arrays and objects are named without being read.
  MetadataError invalid_type_here(std::string_view expected) {
    const unsigned char c = peek().value_or(0);
    std::string found;
    switch (c) {
      case 'n':
        eat();
        if (auto ident = read_ident("ull"); !ident) {
          return std::move(ident).error();
        }
        found = "null";
        break;
      case 't':
        eat();
        if (auto ident = read_ident("rue"); !ident) {
          return std::move(ident).error();
        }
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (auto ident = read_ident("alse"); !ident) {
          return std::move(ident).error();
        }
        found = "boolean `false`";
        break;
      case '"': {
        eat();
        auto text = read_string_rest();
        if (!text) {
          return std::move(text).error();
        }
        found = describe_string(*text);
        break;
      }
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default: {
        if (c != '-' && !is_digit(c)) {
          return peek_error(expected_value);
        }
        if (c == '-') {
          eat();
        }
        auto number = read_number(c != '-');
        if (!number) {
          return std::move(number).error();
        }
        found = describe_number(*number);
        break;
      }
    }
    return error(invalid_type(found, expected));
  }

  // The rest of `true`, `false` or `null` after its first letter.
  Step read_ident(std::string_view rest) {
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

  // --- numbers ---

  // A number whose minus sign, if any, has been consumed.
  Parsed<Number> read_number(bool positive) {
    const std::size_t start = positive ? index_ : index_ - 1;

    const auto first = next();
    if (!first) {
      return fail(error(eof_value));
    }
    const std::size_t integer_begin = index_ - 1;
    std::uint64_t magnitude = 0;
    bool too_long = false;  // beyond u64: read as floating point
    if (*first == '0') {
      if (peek_is_digit()) {
        return fail(peek_error(invalid_number));
      }
    } else if (is_digit(*first)) {
      magnitude = *first - '0';
      while (peek_is_digit()) {
        const std::uint64_t digit = *peek() - '0';
        if (too_long || magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          too_long = true;
        } else {
          magnitude = magnitude * 10 + digit;
        }
        eat();
      }
    } else {
      return fail(error(invalid_number));
    }
    const std::size_t integer_end = index_;
    bool is_float = too_long;

    std::size_t fraction_begin = index_;
    std::size_t fraction_end = index_;
    if (peek() == '.') {
      eat();
      fraction_begin = index_;
      while (peek_is_digit()) {
        eat();
      }
      fraction_end = index_;
      if (fraction_begin == fraction_end) {
        return fail(peek_error(at_end() ? eof_value : invalid_number));
      }
      is_float = true;
    }

    const auto digit_span_nonzero = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (text_[i] != '0') {
          return true;
        }
      }
      return false;
    };
    const bool nonzero = digit_span_nonzero(integer_begin, integer_end) ||
                         digit_span_nonzero(fraction_begin, fraction_end);

    std::int64_t exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
      eat();
      is_float = true;
      bool positive_exponent = true;
      if (peek() == '+') {
        eat();
      } else if (peek() == '-') {
        eat();
        positive_exponent = false;
      }
      const auto c = next();
      if (!c) {
        return fail(error(eof_value));
      }
      if (!is_digit(*c)) {
        return fail(error(invalid_number));
      }
      constexpr std::int64_t exponent_limit = std::numeric_limits<std::int32_t>::max();
      exponent = *c - '0';
      while (peek_is_digit()) {
        const std::int64_t digit = *peek() - '0';
        eat();
        if (exponent > (exponent_limit - digit) / 10) {
          // An exponent beyond 32 bits: infinite or zero, decided at the
          // digit that overflowed.
          if (nonzero && positive_exponent) {
            return fail(error(number_out_of_range));
          }
          while (peek_is_digit()) {
            eat();
          }
          return Number{.kind = Number::Kind::floating_point, .float_value = positive ? 0.0 : -0.0};
        }
        exponent = exponent * 10 + digit;
      }
      if (!positive_exponent) {
        exponent = -exponent;
      }
    }

    if (!is_float) {
      if (positive) {
        return Number{.kind = Number::Kind::unsigned_integer, .unsigned_value = magnitude};
      }
      constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= most_negative) {
        // Two's complement: -(2^63) is representable, its magnitude is not.
        const std::int64_t value = magnitude == most_negative ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
        return Number{.kind = Number::Kind::negative_integer, .negative_value = value};
      }
      // -0 and integers below the 64-bit range are floating point.
    }

    double value = 0.0;
    const char* begin = text_.data() + start;
    const char* end = text_.data() + index_;
    const auto converted = std::from_chars(begin, end, value);
    if (converted.ec == std::errc::result_out_of_range) {
      // Too large or too small to be represented: which one, the decimal
      // exponent of the first significant digit tells.
      std::int64_t magnitude_exponent = exponent;
      for (std::size_t i = integer_begin; i < integer_end; ++i) {
        if (text_[i] != '0') {
          magnitude_exponent += static_cast<std::int64_t>(integer_end - i - 1);
          break;
        }
      }
      if (!digit_span_nonzero(integer_begin, integer_end)) {
        for (std::size_t i = fraction_begin; i < fraction_end; ++i) {
          if (text_[i] != '0') {
            magnitude_exponent -= static_cast<std::int64_t>(i - fraction_begin + 1);
            break;
          }
        }
      }
      if (magnitude_exponent >= 0) {
        return fail(error(number_out_of_range));
      }
      value = positive ? 0.0 : -0.0;
    } else if (converted.ec != std::errc() || converted.ptr != end) {
      return fail(error(invalid_number));
    }
    return Number{.kind = Number::Kind::floating_point, .float_value = value};
  }

  // --- strings ---

  // The rest of a string after its opening quote, decoded. Keys and field
  // values must be UTF-8 with paired surrogate escapes.
  Parsed<std::string> read_string_rest() {
    std::string out;
    for (;;) {
      if (at_end()) {
        return fail(error(eof_string));
      }
      const auto c = static_cast<unsigned char>(text_[index_]);
      eat();
      if (c == '"') {
        if (!is_valid_utf8(out)) {
          return fail(error(invalid_code_point));
        }
        return out;
      }
      if (c == '\\') {
        PELORUN_TRY(read_escape(out));
      } else if (c < 0x20) {
        return fail(error(control_character));
      } else {
        out += static_cast<char>(c);
      }
    }
  }

  // After a backslash.
  Step read_escape(std::string& out) {
    const auto c = next();
    if (!c) {
      return fail(error(eof_string));
    }
    switch (*c) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(*c);
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u':
        return read_unicode_escape(out);
      default:
        return fail(error(invalid_escape));
    }
  }

  // The four hex digits after "\u". All four are consumed before they are
  // judged.
  Parsed<std::uint16_t> read_hex_escape() {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail(error(eof_string));
    }
    unsigned value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(static_cast<unsigned char>(text_[index_ + i]));
      valid = valid && digit >= 0;
      value = (value << 4) | static_cast<unsigned>(digit & 0xF);
    }
    index_ += 4;
    if (!valid) {
      return fail(error(invalid_escape));
    }
    return static_cast<std::uint16_t>(value);
  }

  Step read_unicode_escape(std::string& out) {
    const auto first = read_hex_escape();
    if (!first) {
      return fail(first.error());
    }
    const std::uint16_t high = *first;
    if (high >= 0xDC00 && high <= 0xDFFF) {
      // A trailing surrogate with nothing before it.
      return fail(error(lone_leading_surrogate));
    }
    if (high < 0xD800 || high > 0xDBFF) {
      append_utf8(out, high);
      return {};
    }
    // A leading surrogate: "\u" and a trailing one must follow directly.
    for (const unsigned char expected :
         {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
      const auto c = peek();
      if (!c) {
        return fail(error(eof_string));
      }
      eat();
      if (*c != expected) {
        return fail(error(unexpected_end_of_hex_escape));
      }
    }
    const auto second = read_hex_escape();
    if (!second) {
      return fail(second.error());
    }
    const std::uint16_t low = *second;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail(error(lone_leading_surrogate));
    }
    append_utf8(out, 0x10000 + ((static_cast<char32_t>(high - 0xD800) << 10) | (low - 0xDC00)));
    return {};
  }

  // --- skipped values ---

  // Checks the rest of a string in a skipped value: its escapes and control
  // characters, not its encoding.
  Step skip_string_rest() {
    for (;;) {
      if (at_end()) {
        return fail(error(eof_string));
      }
      const auto c = static_cast<unsigned char>(text_[index_]);
      eat();
      if (c == '"') {
        return {};
      }
      if (c == '\\') {
        PELORUN_TRY(skip_escape());
      } else if (c < 0x20) {
        return fail(error(control_character));
      }
    }
  }

  Step skip_escape() {
    const auto c = next();
    if (!c) {
      return fail(error(eof_string));
    }
    switch (*c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return {};
      case 'u': {
        const auto code = read_hex_escape();
        if (!code) {
          return fail(code.error());
        }
        return {};
      }
      default:
        return fail(error(invalid_escape));
    }
  }

  // A number in a skipped value, its minus sign consumed: grammar only. The
  // end of the text inside it counts as a malformed number.
  Step skip_number() {
    const auto first = next();
    if (first == '0') {
      if (peek_is_digit()) {
        return fail(peek_error(invalid_number));
      }
    } else if (first && is_digit(*first)) {
      while (peek_is_digit()) {
        eat();
      }
    } else {
      return fail(error(invalid_number));
    }
    if (peek() == '.') {
      eat();
      if (!peek_is_digit()) {
        return fail(peek_error(invalid_number));
      }
      while (peek_is_digit()) {
        eat();
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') {
        eat();
      }
      const auto c = next();
      if (!c || !is_digit(*c)) {
        return fail(error(invalid_number));
      }
      while (peek_is_digit()) {
        eat();
      }
    }
    return {};
  }

  // Reads one value of any type and depth for its syntax only. Iterative, with
  // the open brackets on an explicit stack, so no nesting depth can exhaust the
  // call stack.
  Step skip_value() {
    std::vector<unsigned char> open;
    for (;;) {
      const auto c = skip_whitespace();
      if (!c) {
        return fail(peek_error(eof_value));
      }
      bool opened = false;
      switch (*c) {
        case 'n':
          eat();
          PELORUN_TRY(read_ident("ull"));
          break;
        case 't':
          eat();
          PELORUN_TRY(read_ident("rue"));
          break;
        case 'f':
          eat();
          PELORUN_TRY(read_ident("alse"));
          break;
        case '-':
          eat();
          PELORUN_TRY(skip_number());
          break;
        case '"':
          eat();
          PELORUN_TRY(skip_string_rest());
          break;
        case '[':
        case '{':
          eat();
          open.push_back(*c);
          opened = true;
          break;
        default:
          if (!is_digit(*c)) {
            return fail(peek_error(expected_value));
          }
          PELORUN_TRY(skip_number());
          break;
      }
      if (!opened && open.empty()) {
        return {};
      }

      // After a value (or an opening bracket): a comma, or closing brackets.
      bool after_value = !opened;
      for (;;) {
        const unsigned char frame = open.back();
        const auto d = skip_whitespace();
        if (!d) {
          return fail(peek_error(frame == '[' ? eof_list : eof_object));
        }
        if (*d == ',' && after_value) {
          eat();
          break;
        }
        if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
          eat();
          open.pop_back();
          if (open.empty()) {
            return {};
          }
          after_value = true;
          continue;
        }
        if (after_value) {
          return fail(
              peek_error(frame == '[' ? expected_list_comma_or_end : expected_object_comma_or_end));
        }
        break;
      }

      if (open.back() == '{') {
        const auto quote = skip_whitespace();
        if (!quote) {
          return fail(peek_error(eof_object));
        }
        if (*quote != '"') {
          return fail(peek_error(key_must_be_string));
        }
        eat();
        PELORUN_TRY(skip_string_rest());
        PELORUN_TRY(read_colon());
      }
    }
  }

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace

std::string MetadataError::display_text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Metadata, MetadataError> parse_metadata(std::string_view bytes) {
  return Reader(bytes).read_document();
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += lower_hex[c >> 4];
          out += lower_hex[c & 0xF];
        } else {
          out += ch;
        }
        break;
    }
  }
  out += '"';
}

std::string format_metadata(const Metadata& metadata) {
  std::string out = "{\"exec\":";
  append_json_string(out, metadata.exec);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < metadata.args.size(); ++i) {
    if (i != 0) {
      out += ',';
    }
    append_json_string(out, metadata.args[i]);
  }
  out += ']';
  if (metadata.title) {
    out += ",\"title\":";
    append_json_string(out, *metadata.title);
  }
  out += ",\"uncompressed_size\":";
  out += std::to_string(metadata.uncompressed_size);
  out += '}';
  return out;
}

}  // namespace pelorun
