#include "pack/glob_pattern.h"

#include <optional>
#include <utility>

#include "base/utf.h"

namespace pelorun {

namespace {

// One character at the front of `text`, taken off it: a UTF-8 sequence, or
// one byte of an invalid one (told apart from every character).
char32_t take_character(std::string_view& text) {
  const Utf8Sequence sequence = decode_utf8_sequence(text, true);
  const char32_t character =
      sequence.valid ? sequence.code_point : 0x110000 + static_cast<unsigned char>(text.front());
  text.remove_prefix(sequence.valid ? sequence.length : 1);
  return character;
}

// Matches `character` against the set whose '[' opens `pattern`; takes the
// set off `pattern`. Without a closing ']' there is no set: nullopt, and
// `pattern` is left as it was.
std::optional<bool> match_set(std::string_view& pattern, char32_t character) {
  std::string_view rest = pattern.substr(1);
  const bool negated = !rest.empty() && (rest.front() == '!' || rest.front() == '^');
  if (negated) {
    rest.remove_prefix(1);
  }
  bool found = false;
  bool first = true;
  for (;;) {
    if (rest.empty()) {
      return std::nullopt;
    }
    if (rest.front() == ']' && !first) {
      rest.remove_prefix(1);
      break;
    }
    first = false;
    if (rest.front() == '\\' && rest.size() > 1) {
      rest.remove_prefix(1);
    }
    const char32_t low = take_character(rest);
    char32_t high = low;
    if (rest.size() > 1 && rest.front() == '-' && rest[1] != ']') {
      rest.remove_prefix(1);
      if (rest.front() == '\\' && rest.size() > 1) {
        rest.remove_prefix(1);
      }
      high = take_character(rest);
    }
    found = found || (low <= character && character <= high);
  }
  pattern = rest;
  return found != negated;
}

// Matches the one pattern element at the front of `pattern` (not '*')
// against the front of `text`, taking both off on success.
bool match_element(std::string_view& pattern, std::string_view& text) {
  std::string_view p = pattern;
  std::string_view t = text;
  const char32_t character = take_character(t);
  bool matched = false;
  if (p.front() == '?') {
    p.remove_prefix(1);
    matched = true;
  } else if (std::optional<bool> in_set = p.front() == '[' ? match_set(p, character) : std::nullopt)
  {
    matched = *in_set;
  } else {
    if (p.front() == '\\' && p.size() > 1) {
      p.remove_prefix(1);
    }
    matched = take_character(p) == character;
  }
  if (matched) {
    pattern = p;
    text = t;
  }
  return matched;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Backtracking to the last '*' is enough: an earlier one could only take
  // fewer characters than the last one can take.
  std::optional<std::pair<std::string_view, std::string_view>> after_star;
  while (!text.empty()) {
    if (!pattern.empty() && pattern.front() == '*') {
      pattern.remove_prefix(1);
      after_star.emplace(pattern, text);
      continue;
    }
    if (!pattern.empty() && match_element(pattern, text)) {
      continue;
    }
    if (!after_star) {
      return false;
    }
    // The last '*' takes one more character.
    take_character(after_star->second);
    pattern = after_star->first;
    text = after_star->second;
  }
  return pattern.find_first_not_of('*') == std::string_view::npos;
}

}  // namespace pelorun
