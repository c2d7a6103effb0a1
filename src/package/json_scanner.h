#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "package/json_error.h"

namespace pelorun {

// A JSON number as read: an integer where one fits, floating point otherwise.
struct JsonNumber {
  enum class Kind { unsigned_integer, negative_integer, floating_point };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
};

// A scalar value read whole, or the kind of an array or object that was met
// but not entered.
struct JsonValue {
  enum class Kind { null, boolean, string, number, sequence, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string string;  // decoded, valid UTF-8
  JsonNumber number;
};

struct JsonNumberText;

// A strict single-pass JSON scanner over any bytes. Values are either read
// (scalars decoded, containers named and then entered member by member) or
// skipped (checked for their grammar only). Positions follow one rule: a
// fault found at a byte that was consumed points at that byte (`error`); a
// fault found while only looking at the next byte points at that byte too;
// at the end of the text both point at the last byte.
class JsonScanner {
 public:
  template <class T>
  using Parsed = std::expected<T, JsonError>;
  using Step = std::expected<void, JsonError>;

  // Where the reader is in an array or object it entered.
  class Members {
    friend class JsonScanner;
    bool first_ = true;
  };

  explicit JsonScanner(std::string_view text) : text_(text) {}

  // At the byte just consumed.
  [[nodiscard]] JsonError error(std::string_view message) const { return error_at(index_, message); }

  // Reads one value: a scalar whole (a string decoded and checked for UTF-8
  // and paired surrogate escapes, a number converted); an array or object
  // only named, its opening bracket left for enter().
  Step read_value(JsonValue& value);

  // Skips one value, checked for its grammar only: arrays and objects to
  // their end, however deeply nested.
  Step skip_value();

  // Enters the array or object that read_value() has just named.
  [[nodiscard]] Members enter();

  // Whether another element of the entered array follows: true with the
  // cursor before it, false with the closing bracket consumed. After a comma
  // an element must come: the end of the text there is a missing value and
  // the bracket a trailing comma.
  Parsed<bool> next_element(Members& members);

  // The next key of the entered object, read up to its closing quote (the
  // colon is read_colon()'s), or none with the closing brace consumed. After
  // a comma the end of the text is a missing value and the brace a trailing
  // comma.
  Parsed<std::optional<std::string>> next_key(Members& members);

  Step read_colon();

  // After the last element a list of fixed length holds: only its closing
  // bracket may follow. A comma just before it is a trailing comma; a further
  // element, or anything else, trailing characters.
  Step end_fixed_list();

  // Only whitespace may follow the document.
  Step end_text();

 private:
  enum class Container { list, object };

  // How the members of a container are taken. Read members follow the rule
  // for a sequence or map being read (see next_element). Skipped members are
  // scanned like any value, so a closer after a comma is a missing value
  // (list) or a missing key (object).
  enum class Taken { read, skipped };

  [[nodiscard]] JsonError error_at(std::size_t index, std::string_view message) const;
  // At the byte being looked at (the last byte at the end of the text).
  [[nodiscard]] JsonError peek_error(std::string_view message) const;

  [[nodiscard]] bool at_end() const { return index_ >= text_.size(); }
  [[nodiscard]] std::optional<unsigned char> peek() const;
  [[nodiscard]] bool peek_is_digit() const;
  std::optional<unsigned char> next();
  void eat() { ++index_; }
  // Skips JSON whitespace and returns the byte after it, unconsumed.
  std::optional<unsigned char> skip_whitespace();

  // Whether another member of the open container follows, `first` telling
  // whether none has yet. False at the closer, left unconsumed; true with the
  // comma before the member consumed and, in an object, the cursor at the
  // key's opening quote.
  Parsed<bool> next_member(Container container, Taken taken, bool& first);

  // A value that is neither an array nor an object, at its first byte
  // `first`: kept in `value` when given, otherwise only checked.
  Step scan_scalar(unsigned char first, JsonValue* value);
  Step scan_ident(std::string_view rest);

  // A number at the cursor: converted into `number` when given, otherwise
  // only checked for its grammar.
  Step scan_number(JsonNumber* number);
  Step scan_integer_part(JsonNumberText& text, std::string_view cut_short);
  Step scan_fraction(JsonNumberText& text, std::string_view cut_short);
  Step scan_exponent(JsonNumberText& text, std::string_view cut_short, bool refuse_infinite);

  // The rest of a string after its opening quote: decoded into `text` when
  // given (which must then be UTF-8 with paired surrogate escapes), otherwise
  // checked for its escapes and control characters only.
  Step scan_string_rest(std::string* text);
  Step scan_escape(std::string* text);
  Parsed<std::uint16_t> scan_hex_escape();
  Step scan_unicode_escape(std::string& text);

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace pelorun
