/*
 * Turns a JSON text into a Metadata record and writes a record back as compact JSON. Parsing pulls
 * values through one JsonScanner owned by RecordReader: each value is scanned first and only then
 * checked against the field it is meant for, and the first fault ends the parse. Faults of the
 * record take their position from the scanner's cursor, so they must be raised before anything
 * more is consumed. The describing functions only word those faults. Writing shares no state with
 * parsing and emits the object form.
 */
#include "package/metadata.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/path_error.h"
#include "package/json_scanner.h"

namespace pelorun {

namespace {

// --- what a refused value was, as error texts show it ---

constexpr char lower_hex[] = "0123456789abcdef";

// A decoded string as error texts show it: quoted and escaped as paths are
// in error texts (`text` is valid UTF-8, so none of quote_path's byte
// escapes apply).
std::string describe_string(std::string_view text) { return "string " + quote_path(text); }

// The shortest digits that read back as `value`, laid out without an
// exponent and always with a decimal point: 1e3 -> "1000.0", 1e-7 ->
// "0.0000001", -0 -> "-0.0".
std::string format_float(double value) {
  // A double in shortest scientific form needs at most 24 characters, so the conversion cannot run
  // out of room. The value must be finite, as infinity has no 'e' for the code below to find; the
  // scanner refuses numbers that overflow.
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
  // Scientific form has one digit before its point, so the digits are gathered without it and the
  // exponent alone places the new one: 12.5 is written 1.25e+01 and gives "125" and 1.
  std::string digits;
  for (; i < scientific.size() && scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') {
      digits += scientific[i];
    }
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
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
  // The point falls before the digits: 0.05 is 5e-02, so point is -1 and one zero goes between
  // "0." and "5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // The point falls at or after the last digit: 2^64 is 1.8446744073709552e+19, so its 17 digits
    // get three zeros to reach point 20, giving 18446744073709552000.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with point 2 becomes 12.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// The wording follows how the scanner classed the number, not its mathematical value: 5 is an
// integer, while 5.0, -0 and integers outside the 64-bit ranges are floating point.
std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::unsigned_integer:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Kind::negative_integer:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case JsonNumber::Kind::floating_point:
      break;
  }
  return "floating point `" + format_float(number.float_value) + "`";
}

// A value as error texts name what was found.
std::string describe_value(const JsonValue& value) {
  // Arrays and objects are named without their contents, because they have not been entered when a
  // fault describes them.
  switch (value.kind) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::string:
      return describe_string(value.string);
    case JsonValue::Kind::number:
      return describe_number(value.number);
    case JsonValue::Kind::sequence:
      return "sequence";
    case JsonValue::Kind::map:
      return "map";
  }
  return {};
}

// --- the record ---

constexpr std::string_view record_name = "struct Metadata";

template <class T>
using Parsed = JsonScanner::Parsed<T>;
using Step = JsonScanner::Step;

// The bare unexpected converts to Step as well as to a Parsed of another value type, so one helper
// serves functions with different results.
std::unexpected<JsonError> fail(JsonError error) { return std::unexpected(std::move(error)); }

// The metadata record on top of the scanner: which value each place holds,
// and the faults of a record that is valid JSON but not a record.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : scanner_(text) {}

  // A fault inside the record is returned before the end of the text is looked at, and a complete
  // record is still refused when anything but whitespace follows it.
  Parsed<Metadata> read_document() {
    auto record = read_record();
    if (!record) {
      return record;
    }
    PELORUN_TRY(scanner_.end_text());
    return record;
  }

 private:
  enum class Field { exec, args, title, uncompressed_size, forward_args, data_sha256, unknown };

  // The value just scanned is not what the record holds there: the fault
  // names it and points at its last byte (arrays and objects, not entered,
  // at the byte before their bracket).
  [[nodiscard]] JsonError wrong_type(const JsonValue& found, std::string_view expected) const {
    // The position is the scanner's current one, so this must be called right after the value was
    // read. For {"exec":7 the cursor stands after nine bytes, and the fault points at column 9,
    // the 7.
    return scanner_.error("invalid type: " + describe_value(found) + ", expected " + std::string(expected));
  }

  // Both an object and an array are accepted as the record. enter() consumes the bracket that
  // read_value() left in place, so it must come before the first member is asked for.
  Parsed<Metadata> read_record() {
    PELORUN_TRY_ASSIGN(const JsonValue found, read_value());
    if (found.kind == JsonValue::Kind::map) {
      return read_object(scanner_.enter());
    }
    if (found.kind == JsonValue::Kind::sequence) {
      return read_array(scanner_.enter());
    }
    return fail(wrong_type(found, record_name));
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
    if (key == "forward_args") {
      return Field::forward_args;
    }
    if (key == "data_sha256") {
      return Field::data_sha256;
    }
    return Field::unknown;
  }

  // Fields may come in any order. Each optional doubles as the mark that its key was seen, which
  // is why they are collected here and moved into a Metadata only at the end.
  Parsed<Metadata> read_object(JsonScanner::Members members) {
    std::optional<std::string> exec;
    std::optional<std::vector<std::string>> args;
    std::optional<std::optional<std::string>> title;  // outer: seen; inner: null or text
    std::optional<std::uint64_t> uncompressed_size;
    std::optional<bool> forward_args;
    std::optional<Sha256Digest> data_sha256;

    for (;;) {
      PELORUN_TRY_ASSIGN(const std::optional<std::string> found_key, scanner_.next_key(members));
      if (!found_key) {
        break;
      }
      const std::string& key = *found_key;
      const Field field = field_named(key);
      // A title of null still engages the outer optional, so a second title after it counts as a
      // repeat. Unknown keys are not tracked and may repeat.
      const bool seen = (field == Field::exec && exec) || (field == Field::args && args) ||
                        (field == Field::title && title) ||
                        (field == Field::uncompressed_size && uncompressed_size) ||
                        (field == Field::forward_args && forward_args) ||
                        (field == Field::data_sha256 && data_sha256);
      if (seen) {
        // Refused before the colon: at the repeated key's closing quote.
        return fail(scanner_.error("duplicate field `" + key + "`"));
      }
      PELORUN_TRY(scanner_.read_colon());

      switch (field) {
        case Field::exec: {
          PELORUN_TRY_ASSIGN(exec, read_string());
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
        case Field::forward_args: {
          PELORUN_TRY_ASSIGN(forward_args, read_boolean());
          break;
        }
        case Field::data_sha256: {
          PELORUN_TRY_ASSIGN(data_sha256, read_digest());
          break;
        }
        case Field::unknown:
          // The value must still be consumed for the next key to be found. It gets a grammar check
          // only, so an unknown field may hold 1e999, which would be refused in a known one.
          PELORUN_TRY(scanner_.skip_value());
          break;
      }
    }
    // Missing fields are reported at the closing brace.

    if (!exec) {
      return fail(scanner_.error("missing field `exec`"));
    }
    if (!args) {
      return fail(scanner_.error("missing field `args`"));
    }
    if (!uncompressed_size) {
      return fail(scanner_.error("missing field `uncompressed_size`"));
    }
    // An absent title means the same as null, and an absent forward_args means false. The values
    // are passed by position, so their order matters.
    return Metadata{std::move(*exec), std::move(*args), title ? std::move(*title) : std::nullopt,
                    *uncompressed_size, forward_args.value_or(false), data_sha256};
  }

  // The four fields in their order.
  Parsed<Metadata> read_array(JsonScanner::Members members) {
    // This form has no place for forward_args or data_sha256, which keep what a default Metadata
    // holds.
    Metadata metadata;
    std::uint64_t count = 0;
    // Element number `count` must follow; a closing bracket ends the record
    // short and is reported at that bracket.
    const auto expect_element = [&]() -> Step {
      // The count rises only once an element is known to follow, so it is the number already read
      // when the list ends: ["a",[]] fails on the third call with "invalid length 2".
      PELORUN_TRY_ASSIGN(const bool more, scanner_.next_element(members));
      if (!more) {
        return fail(scanner_.error("invalid length " + std::to_string(count) + ", expected " +
                                   std::string(record_name) + " with 4 elements"));
      }
      ++count;
      return {};
    };

    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.exec, read_string());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.args, read_args());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.title, read_title());
    PELORUN_TRY(expect_element());
    PELORUN_TRY_ASSIGN(metadata.uncompressed_size, read_size());
    // Extra elements are refused here, whereas the object form skips unknown keys.
    PELORUN_TRY(scanner_.end_fixed_list());
    return metadata;
  }

  // --- field values ---

  // The value at the cursor, read whole (an array or object only named).
  Parsed<JsonValue> read_value() {
    JsonValue found;
    PELORUN_TRY(scanner_.read_value(found));
    return found;
  }

  Parsed<std::string> string_in(JsonValue found) const {
    if (found.kind != JsonValue::Kind::string) {
      return fail(wrong_type(found, "a string"));
    }
    // A member of a local is not moved implicitly on return, so without the move the text would be
    // copied.
    return std::move(found.string);
  }

  Parsed<std::string> read_string() {
    PELORUN_TRY_ASSIGN(JsonValue found, read_value());
    return string_in(std::move(found));
  }

  // Null gives a successful result holding no text; a fault is carried separately by the outer
  // Parsed.
  Parsed<std::optional<std::string>> read_title() {
    PELORUN_TRY_ASSIGN(JsonValue found, read_value());
    if (found.kind == JsonValue::Kind::null) {
      return std::nullopt;
    }
    PELORUN_TRY_ASSIGN(std::string text, string_in(std::move(found)));
    return text;
  }

  Parsed<bool> read_boolean() {
    PELORUN_TRY_ASSIGN(const JsonValue found, read_value());
    if (found.kind != JsonValue::Kind::boolean) {
      return fail(wrong_type(found, "a boolean"));
    }
    return found.boolean;
  }

  // An empty list is valid and gives no arguments. One element that is not a string refuses the
  // whole list.
  Parsed<std::vector<std::string>> read_args() {
    PELORUN_TRY_ASSIGN(const JsonValue found, read_value());
    if (found.kind != JsonValue::Kind::sequence) {
      return fail(wrong_type(found, "a sequence"));
    }
    JsonScanner::Members members = scanner_.enter();
    std::vector<std::string> args;
    for (;;) {
      PELORUN_TRY_ASSIGN(const bool more, scanner_.next_element(members));
      if (!more) {
        return args;
      }
      PELORUN_TRY_ASSIGN(std::string arg, read_string());
      args.push_back(std::move(arg));
    }
  }

  Parsed<Sha256Digest> read_digest() {
    PELORUN_TRY_ASSIGN(JsonValue found, read_value());
    // Described before string_in() moves the text out of the value; afterwards the message could
    // no longer quote it.
    const std::string value = describe_value(found);
    PELORUN_TRY_ASSIGN(const std::string text, string_in(std::move(found)));
    const std::optional<Sha256Digest> digest = parse_sha256_hex(text);
    if (!digest) {
      return fail(scanner_.error("invalid value: " + value + ", expected 64 hex digits"));
    }
    return *digest;
  }

  // Accepts 0 to 18446744073709551615, written without fraction or exponent: 1e3 is refused
  // although its value is whole.
  Parsed<std::uint64_t> read_size() {
    PELORUN_TRY_ASSIGN(const JsonValue found, read_value());
    if (found.kind == JsonValue::Kind::number) {
      switch (found.number.kind) {
        case JsonNumber::Kind::unsigned_integer:
          return found.number.unsigned_value;
        // A negative integer is of the right type but out of range, so it is reported as an
        // invalid value, whereas 5.0 is an invalid type.
        case JsonNumber::Kind::negative_integer:
          return fail(scanner_.error("invalid value: " + describe_value(found) + ", expected u64"));
        case JsonNumber::Kind::floating_point:
          break;
      }
    }
    return fail(wrong_type(found, "u64"));
  }

  JsonScanner scanner_;
};

}  // namespace

// Each call makes its own reader, so nothing carries over between calls. The scanner only views
// the bytes, which must stay valid until the call returns.
std::expected<Metadata, MetadataError> parse_metadata(std::string_view bytes) {
  return RecordReader(bytes).read_document();
}

// Bytes from 0x20 up, other than the quote and backslash, are copied unchanged. The text must
// therefore be valid UTF-8 already, or parse_metadata() will refuse the result.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
    // character below.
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

// Field order is fixed and no whitespace is written. Optional fields are left out when they hold
// nothing, which read_object() reads back as the same state: exec "a", args "b" and size 3 give
// {"exec":"a","args":["b"],"uncompressed_size":3}.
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
  if (metadata.forward_args) {
    // Only when set: a package without it reads as before everywhere.
    out += ",\"forward_args\":true";
  }
  if (metadata.data_sha256) {
    out += ",\"data_sha256\":";
    append_json_string(out, to_hex(*metadata.data_sha256));
  }
  out += '}';
  return out;
}

}  // namespace pelorun
