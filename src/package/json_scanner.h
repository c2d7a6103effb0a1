#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "package/metadata.h"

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

enum class JsonContainer { list, object };

// How the members of a container are taken. Read members follow the rule for
// a sequence or map being read: after a comma a member must come, so the end
// of the text there is a missing value and the closer a trailing comma.
// Skipped members are scanned like any value, so a closer after a comma is a
// missing value (list) or a missing key (object).
enum class JsonMembers { read, skipped };

// A strict single-pass JSON scanner over any bytes. Positions follow one rule:
// a fault found at a byte that was consumed points at that byte (`error`); a
// fault found while only looking at the next byte points at that byte too
// (`peek_error`); at the end of the text both point at the last byte.
class JsonScanner {
 public:
  template <class T>
  using Parsed = std::expected<T, MetadataError>;
  using Step = std::expected<void, MetadataError>;

  explicit JsonScanner(std::string_view text) : text_(text) {}

  // Skips JSON whitespace and returns the byte after it, unconsumed.
  std::optional<unsigned char> skip_whitespace();
  void eat() { ++index_; }

  // At the byte just consumed.
  [[nodiscard]] MetadataError error(std::string_view message) const { return error_at(index_, message); }
  // At the byte being looked at (the last byte at the end of the text).
  [[nodiscard]] MetadataError peek_error(std::string_view message) const;

  // Scans one value of any type. With `value`, a scalar is read (a string
  // decoded and checked for UTF-8 and surrogate pairs, a number converted) and
  // kept there, while an array or object is only named, its opening bracket
  // left unconsumed. Without it the value is skipped, checked for its grammar
  // only, arrays and objects to their end, however deeply nested.
  Step scan_value(JsonValue* value);

  // The rest of a string after its opening quote: decoded into `text` when
  // given (which must then be UTF-8 with paired surrogate escapes), otherwise
  // checked for its escapes and control characters only.
  Step scan_string_rest(std::string* text);

  // Whether another member of the open container follows, `first` telling
  // whether none has yet. False at the closer, left unconsumed; true with the
  // comma before the member consumed and, in an object, the cursor at the
  // key's opening quote.
  Parsed<bool> next_member(JsonContainer container, JsonMembers members, bool& first);

  Step scan_colon();

  // After the last element a list of fixed length holds: only its closing
  // bracket may follow. A comma just before it is a trailing comma; a further
  // element, or anything else, trailing characters.
  Step end_fixed_list();

  // Only whitespace may follow the document.
  Step end_text();

 private:
  [[nodiscard]] MetadataError error_at(std::size_t index, std::string_view message) const;

  [[nodiscard]] bool at_end() const { return index_ >= text_.size(); }
  [[nodiscard]] std::optional<unsigned char> peek() const;
  [[nodiscard]] bool peek_is_digit() const;
  std::optional<unsigned char> next();

  Step scan_scalar(unsigned char first, JsonValue* value);
  Step scan_ident(std::string_view rest);
  Step scan_number(JsonNumber* number);
  Step scan_escape(std::string* text);
  Parsed<std::uint16_t> scan_hex_escape();
  Step scan_unicode_escape(std::string& text);

  std::string_view text_;
  std::size_t index_ = 0;
};

}  // namespace pelorun
