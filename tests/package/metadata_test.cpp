/*
 * Checks parse_metadata and format_metadata, which turn a JSON record into a Metadata value and
 * back. One table pairs accepted texts with the record they must give; another pairs refused texts
 * with the exact message, line and column. Parameterized tests run both tables row by row.
 * Separate tests cover the combined error text, unknown values nested 100,000 deep, the exact
 * bytes written, and records that are written and then read back, which holds reader and writer to
 * one format. A shared digest constant and its hex spelling serve the digest cases in both
 * directions.
 */
#include "package/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorun {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// --- accepted texts ---

// The digest 00 01 02 ... 1f.
constexpr Sha256Digest counting_digest = [] {
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // std::byte has no implicit conversion from an integer, hence the cast. A digest of 32 bytes
    // takes i from 0 to 31, so byte 10 holds 0x0a and is spelled "0a". No two bytes are equal, so
    // a swapped, shifted or dropped byte changes the result.
    digest[i] = static_cast<std::byte>(i);
  }
  return digest;
}();
// A macro and not a constant, because the cases paste it between raw string literals and only
// literals are joined at compile time. It has to spell counting_digest byte for byte, in lower
// case: the format test compares written text with it. The upper-case spelling is written out in
// its own accept case.
#define COUNTING_HEX "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"

struct AcceptCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and keep to
  // letters, digits and underscores.
  const char* name;
  std::string_view input;
  // Brace lists fill this in member order: exec, args, title, uncompressed_size, forward_args,
  // data_sha256. Members left off the end keep their defaults, so {"a", {}, std::nullopt, 0} also
  // expects forward_args to be false and no digest. A new member placed before the end would shift
  // the values in all the tables of this test.
  Metadata expected;
};

// TestWithParam supplies GetParam(). The test body below runs for a row only through the
// INSTANTIATE_TEST_SUITE_P that follows the table; a table without one would be compiled but not
// run.
class ParseMetadataAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(ParseMetadataAccepts, ReadsRecord) {
  const auto result = parse_metadata(GetParam().input);
  // Stops the test before the result is dereferenced. The streamed part is evaluated only when the
  // assertion fails, so error() is not called on a result that holds a record.
  ASSERT_TRUE(result.has_value()) << result.error().display_text();
  EXPECT_EQ(*result, GetParam().expected);
}

const AcceptCase accept_cases[] = {
    {"no_title", R"({"exec":"a","args":[],"uncompressed_size":0})", {"a", {}, std::nullopt, 0}},
    {"null_title",
     R"({"exec":"a","args":[],"uncompressed_size":0,"title":null})",
     {"a", {}, std::nullopt, 0}},
    {"empty_title", R"({"exec":"a","args":[],"title":"","uncompressed_size":0})", {"a", {}, ""s, 0}},
    {"array_form", R"(["a",[],null,5])", {"a", {}, std::nullopt, 5}},
    {"forward_args_true", R"({"exec":"a","args":[],"forward_args":true,"uncompressed_size":0})",
     {"a", {}, std::nullopt, 0, true}},
    {"forward_args_false", R"({"forward_args":false,"exec":"a","args":[],"uncompressed_size":0})",
     {"a", {}, std::nullopt, 0, false}},
    {"array_form_with_title",
     R"( [ "run.exe" , ["-x","y"] , "T" , 7 ] )",
     {"run.exe", {"-x", "y"}, "T"s, 7}},
    // Unknown keys before, between and after the fields; `Exec` is one of them.
    {"any_order_with_unknown_keys",
     R"({"z":1,"uncompressed_size":3,"y":[{"a":null}],"title":"t","args":["1","2"],"Exec":"no","exec":"yes","w":"end"})",
     {"yes", {"1", "2"}, "t"s, 3}},
    {"escaped_key", R"({"ex\u0065c":"a","args":[],"uncompressed_size":1})", {"a", {}, std::nullopt, 1}},
    {"largest_size",
     R"({"exec":"a","args":[],"uncompressed_size":18446744073709551615})",
     {"a", {}, std::nullopt, 18446744073709551615u}},
    {"whitespace_everywhere",
     " \t\r\n{ \"exec\" : \"a\" ,\r\n\t\"args\" : [ \"b\" , \"c\" ] , \"uncompressed_size\" : 1 } "
     "\t\r\n",
     {"a", {"b", "c"}, std::nullopt, 1}},
    {"pretty_printed",
     "{\n  \"exec\": \"bin/app.exe\",\n  \"args\": [\n    \"--flag\"\n  ],\n  \"title\": \"App\","
     "\n  \"uncompressed_size\": 1048576\n}\n",
     {"bin/app.exe", {"--flag"}, "App"s, 1048576}},
    {"empty_exec", R"({"exec":"","args":[""],"uncompressed_size":0})", {"", {""}, std::nullopt, 0}},
    {"escapes_decoded",
     R"({"exec":"\"\\\/\b\f\n\r\t\u00e9\u20AC","args":[],"uncompressed_size":1})",
     {"\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac", {}, std::nullopt, 1}},
    {"escaped_nul",
     R"({"exec":"a\u0000b","args":[],"uncompressed_size":1})",
     {"a\0b"s, {}, std::nullopt, 1}},
    {"surrogate_pairs",
     R"({"exec":"\uD83D\uDE00","args":["\ud800\udc00"],"uncompressed_size":1})",
     {"\xf0\x9f\x98\x80", {"\xf0\x90\x80\x80"}, std::nullopt, 1}},
    {"surrogate_pair_in_key",
     R"({"\uD83D\uDE00":1,"exec":"a","args":[],"uncompressed_size":1})",
     {"a", {}, std::nullopt, 1}},
    {"raw_utf8",
     "{\"exec\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"args\":[],\"uncompressed_size\":1}",
     {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {}, std::nullopt, 1}},
    // Skipped values are not checked for UTF-8, surrogate pairing or float range.
    {"invalid_utf8_in_skipped_value",
     "{\"x\":\"\xff\xfe\",\"exec\":\"a\",\"args\":[],\"uncompressed_size\":1}",
     {"a", {}, std::nullopt, 1}},
    {"invalid_utf8_in_skipped_key",
     "{\"x\":{\"\xff\":1},\"exec\":\"a\",\"args\":[],\"uncompressed_size\":1}",
     {"a", {}, std::nullopt, 1}},
    {"lone_surrogates_in_skipped_value",
     R"({"x":["\uDC00","\uD800x","\uD800\n"],"exec":"a","args":[],"uncompressed_size":1})",
     {"a", {}, std::nullopt, 1}},
    {"numbers_in_skipped_value",
     R"({"x":[1e400,-0,18446744073709551616,1.5E-3,0,-7e+2],"exec":"a","args":[],"uncompressed_size":1})",
     {"a", {}, std::nullopt, 1}},
    {"data_sha256",
     R"({"exec":"a","args":[],"uncompressed_size":1,"data_sha256":")" COUNTING_HEX R"("})",
     {"a", {}, std::nullopt, 1, false, counting_digest}},
    {"data_sha256_upper_case_first",
     R"({"data_sha256":"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F","exec":"a","args":[],"uncompressed_size":1})",
     {"a", {}, std::nullopt, 1, false, counting_digest}},
    {"nested_skipped_value",
     R"({"x":{"a":[[],{},[{"b":{"c":[true,false,null]}}]],"d":{},"\"}":"]\\"},"exec":"a","args":[],"uncompressed_size":1})",
     {"a", {}, std::nullopt, 1}},
};

// The lambda replaces the running number that the test library would use, so a run is listed as
// Cases/ParseMetadataAccepts.ReadsRecord/no_title and can be picked with a filter even after rows
// are added or moved.
INSTANTIATE_TEST_SUITE_P(Cases, ParseMetadataAccepts, testing::ValuesIn(accept_cases),
                         [](const testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

// --- refused texts ---

struct RefuseCase {
  const char* name;
  // The sv suffix matters where the text holds a raw NUL: nul_after_record would otherwise lose
  // that byte and turn into a valid record. Some literals are split in two because \x takes as
  // many hex digits as follow it: "\x01b" would be the single byte 0x1b, not 0x01 and the letter
  // b.
  std::string_view input;
  // The message without its position; display_text() is what joins the two. Text found in the
  // input is quoted with its own escapes, so a row often shows two layers: the C++ literal's and
  // the message's.
  const char* message;
  // Counted from 1 and raised by each line feed read. Escapes such as \n inside a JSON string are
  // two ordinary characters and leave it alone.
  std::uint64_t line;
  std::uint64_t column;
};

// Kept apart from the accepting suite because a refusal is judged by its error alone, with no
// record to compare.
class ParseMetadataRefuses : public testing::TestWithParam<RefuseCase> {};

TEST_P(ParseMetadataRefuses, WithMessageAndPosition) {
  const RefuseCase& c = GetParam();
  const auto result = parse_metadata(c.input);
  // error() below is meaningful only for a refusal, so an accepted text has to end the test here.
  ASSERT_FALSE(result.has_value()) << "accepted";
  // The wording separates two kinds of fault. "invalid type" means another JSON kind was found,
  // "invalid value" the right kind with unusable content. For the size, -1 and
  // -9223372036854775808 (-2^63) are still integers and give "invalid value"; one lower no longer
  // fits 64 signed bits, is read as floating point and gives "invalid type". The same happens at
  // 2^64, and -0, 1.0 and 1e3 count as floating point too, though their values are whole numbers.
  EXPECT_EQ(result.error().message, c.message);
  EXPECT_EQ(result.error().line, c.line);
  // Shows when a check is made. In {"exec":"a","exec":"a"...} the second key ends at byte 18, so
  // the duplicate is found before its value is read. A digest with a wrong first digit is reported
  // at byte 81, its closing quote, and not at byte 17 where the digit stands: the string is read
  // whole and judged afterwards. Invalid UTF-8 in exec is likewise reported at the closing quote,
  // but a control character at the byte itself.
  EXPECT_EQ(result.error().column, c.column);
}

// When several things are wrong, the first one met while reading decides the message, so most rows
// hold one fault and some fix the order between two. {"args":[]} lacks both exec and the size, and
// exec is named. The array form takes four elements although Metadata has six members:
// forward_args and data_sha256 can be given only by key. In ["a",[],null,5,6] the fifth element
// starts at byte 16, and that is where "trailing characters" points.
const RefuseCase refuse_cases[] = {
    // forward_args, when present, is a JSON boolean given once.
    {"forward_args_string", R"({"exec":"a","args":[],"uncompressed_size":0,"forward_args":"yes"})",
     "invalid type: string \"yes\", expected a boolean", 1, 64},
    {"forward_args_null", R"({"forward_args":null})", "invalid type: null, expected a boolean", 1, 20},
    {"forward_args_twice", R"({"forward_args":true,"forward_args":true})", "duplicate field `forward_args`", 1, 35},
    // The start of the text: empty, a byte-order mark, values that are not a record.
    {"empty_text", "", "EOF while parsing a value", 1, 0},
    {"only_whitespace", " \n\t"sv, "EOF while parsing a value", 2, 1},
    {"byte_order_mark", "\xef\xbb\xbf{\"exec\":\"a\",\"args\":[],\"uncompressed_size\":1}"sv,
     "expected value", 1, 1},
    {"closing_bracket_at_top", R"(])", "expected value", 1, 1},
    {"letter_at_top", R"(x)", "expected value", 1, 1},
    {"string_at_top", R"("abc")", "invalid type: string \"abc\", expected struct Metadata", 1, 5},
    {"null_at_top", R"(null)", "invalid type: null, expected struct Metadata", 1, 4},
    {"true_at_top", R"(true)", "invalid type: boolean `true`, expected struct Metadata", 1, 4},
    {"false_at_top", R"( false)", "invalid type: boolean `false`, expected struct Metadata", 1, 6},
    {"integer_at_top", R"(5)", "invalid type: integer `5`, expected struct Metadata", 1, 1},
    {"negative_integer_at_top", R"(-5)", "invalid type: integer `-5`, expected struct Metadata", 1, 2},
    {"float_at_top", R"(1.5)", "invalid type: floating point `1.5`, expected struct Metadata", 1, 3},
    {"bad_ident_at_top", R"(nul)", "EOF while parsing a value", 1, 3},
    {"bad_ident_letter_at_top", R"(trux)", "expected ident", 1, 4},
    {"lone_minus_at_top", R"(-)", "EOF while parsing a value", 1, 1},
    {"leading_zero_at_top", R"(01)", "invalid number", 1, 2},
    {"bad_escape_in_string_at_top", R"("a\q")", "invalid escape", 1, 4},
    {"invalid_utf8_in_string_at_top", "\"\xff\""sv, "invalid unicode code point", 1, 3},
    // Missing fields are named in the order exec, args, uncompressed_size, at the closing brace.
    {"missing_exec", R"({"args":[],"uncompressed_size":1})", "missing field `exec`", 1, 33},
    {"missing_args", R"({"exec":"a","uncompressed_size":1})", "missing field `args`", 1, 34},
    {"missing_exec_and_size", R"({"args":[]})", "missing field `exec`", 1, 11},
    {"missing_args_and_size", R"({"exec":"a"})", "missing field `args`", 1, 12},
    {"missing_size", R"({"exec":"a","args":[]})", "missing field `uncompressed_size`", 1, 22},
    {"key_case_matters", R"({"Exec":"a","args":[],"uncompressed_size":1})", "missing field `exec`", 1,
     44},
    {"empty_object", R"({})", "missing field `exec`", 1, 2},
    // A repeated field fails at its key's closing quote, before the colon and value.
    {"duplicate_exec_equal_values", R"({"exec":"a","exec":"a","args":[],"uncompressed_size":1})",
     "duplicate field `exec`", 1, 18},
    {"duplicate_args", R"({"args":[],"args":["x"]})", "duplicate field `args`", 1, 17},
    {"duplicate_title_after_null", R"({"title":null,"title":"t"})", "duplicate field `title`", 1, 21},
    {"duplicate_size", R"({"uncompressed_size":1,"uncompressed_size":1})",
     "duplicate field `uncompressed_size`", 1, 42},
    {"duplicate_escaped_key", R"({"exec":"a","\u0065xec":"a"})", "duplicate field `exec`", 1, 23},
    {"duplicate_before_bad_value", R"({"exec":"a","exec":})", "duplicate field `exec`", 1, 18},
    // The array form: exactly four elements.
    // The data file's digest: a string of exactly 64 hex digits, given once.
    {"data_sha256_number", R"({"data_sha256":12,"exec":"a"})", "invalid type: integer `12`, expected a string", 1, 17},
    {"data_sha256_63_digits",
     R"({"data_sha256":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1"})",
     "invalid value: string \"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1\", expected 64 hex "
     "digits",
     1, 80},
    {"data_sha256_not_hex",
     R"({"data_sha256":"g00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})",
     "invalid value: string \"g00102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\", expected 64 "
     "hex digits",
     1, 81},
    {"data_sha256_twice", R"({"data_sha256":")" COUNTING_HEX R"(","data_sha256":"x"})",
     "duplicate field `data_sha256`", 1, 95},
    {"array_empty", R"([])", "invalid length 0, expected struct Metadata with 4 elements", 1, 2},
    {"array_one", R"(["a"])", "invalid length 1, expected struct Metadata with 4 elements", 1, 5},
    {"array_two", R"(["a",[]])", "invalid length 2, expected struct Metadata with 4 elements", 1, 8},
    {"array_three", R"(["a",[],null])", "invalid length 3, expected struct Metadata with 4 elements", 1,
     13},
    {"array_five", R"(["a",[],null,5,6])", "trailing characters", 1, 16},
    {"array_junk_after_four", R"(["a",[],null,5 x])", "trailing characters", 1, 16},
    {"array_leading_comma", R"([,"a"])", "expected value", 1, 2},
    {"array_trailing_comma_after_four", R"(["a",[],null,5,])", "trailing comma", 1, 16},
    {"array_trailing_comma_inside", R"(["a",])", "trailing comma", 1, 6},
    {"array_missing_comma", R"(["a" []])", "expected `,` or `]`", 1, 6},
    {"array_eof_after_four", R"(["a",[],null,5)", "EOF while parsing a list", 1, 14},
    {"array_eof_after_comma", R"(["a",)", "EOF while parsing a value", 1, 5},
    // After the fourth element a comma that is not followed by `]` is a fifth element.
    {"array_eof_after_four_and_comma", R"(["a",[],null,5,)", "trailing characters", 1, 15},
    {"array_eof", R"([)", "EOF while parsing a list", 1, 1},
    {"array_exec_not_string", R"([1,[],null,5])", "invalid type: integer `1`, expected a string", 1, 2},
    {"array_title_number", R"(["a",[],5,5])", "invalid type: integer `5`, expected a string", 1, 9},
    {"array_size_string", R"(["a",[],null,"5"])", "invalid type: string \"5\", expected u64", 1, 16},
    // Type faults read the value met whole and point at its last byte; arrays and
    // objects point at the byte before their bracket.
    {"exec_integer", R"({"exec":5})", "invalid type: integer `5`, expected a string", 1, 9},
    {"exec_negative", R"({"exec":-5})", "invalid type: integer `-5`, expected a string", 1, 10},
    {"exec_float", R"({"exec":1.5})", "invalid type: floating point `1.5`, expected a string", 1, 11},
    {"exec_null", R"({"exec":null})", "invalid type: null, expected a string", 1, 12},
    {"exec_true", R"({"exec":true})", "invalid type: boolean `true`, expected a string", 1, 12},
    {"exec_false", R"({"exec":false})", "invalid type: boolean `false`, expected a string", 1, 13},
    {"exec_array", R"({"exec":["a"]})", "invalid type: sequence, expected a string", 1, 8},
    {"exec_object", R"({"exec" : {}})", "invalid type: map, expected a string", 1, 10},
    {"exec_bad_byte", R"({"exec":x})", "expected value", 1, 9},
    {"exec_eof", R"({"exec":)", "EOF while parsing a value", 1, 8},
    {"exec_bad_false", R"({"exec":fals})", "expected ident", 1, 13},
    {"exec_leading_zero", R"({"exec":01})", "invalid number", 1, 10},
    {"exec_lone_minus", R"({"exec":-})", "invalid number", 1, 10},
    // Strings that become field values or keys.
    {"exec_eof_in_string", R"({"exec":"ab)", "EOF while parsing a string", 1, 11},
    {"exec_control_byte",
     "{\"exec\":\"a\x01"
     "b\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
    // A raw line feed is consumed before the fault, so it opens line 2.
    {"exec_raw_newline", "{\"exec\":\"a\nb\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
    {"exec_invalid_utf8",
     "{\"exec\":\"a\xff"
     "b\"}"sv,
     "invalid unicode code point", 1, 13},
    {"exec_overlong_utf8", "{\"exec\":\"\xc0\xaf\"}"sv, "invalid unicode code point", 1, 12},
    {"exec_utf8_surrogate", "{\"exec\":\"\xed\xa0\x80\"}"sv, "invalid unicode code point", 1, 13},
    // args and title.
    {"args_string", R"({"args":"a"})", "invalid type: string \"a\", expected a sequence", 1, 11},
    {"args_object", R"({"args":{}})", "invalid type: map, expected a sequence", 1, 8},
    {"args_null_element", R"({"args":[null]})", "invalid type: null, expected a string", 1, 13},
    {"args_number_element", R"({"args":["a",2]})", "invalid type: integer `2`, expected a string", 1,
     14},
    {"args_nested_array", R"({"args":[[]]})", "invalid type: sequence, expected a string", 1, 9},
    {"args_trailing_comma", R"({"args":["a",]})", "trailing comma", 1, 14},
    {"args_missing_comma", R"({"args":["a" "b"]})", "expected `,` or `]`", 1, 14},
    {"args_eof", R"({"args":["a")", "EOF while parsing a list", 1, 12},
    {"args_eof_before_value", R"({"args":)", "EOF while parsing a value", 1, 8},
    {"args_eof_after_bracket", R"({"args":[)", "EOF while parsing a list", 1, 9},
    {"args_eof_after_comma", R"({"args":["a",)", "EOF while parsing a value", 1, 13},
    {"args_leading_comma", R"({"args":[,"a"]})", "expected value", 1, 10},
    {"args_string_bad_escape", R"({"args":"\q"})", "invalid escape", 1, 11},
    {"title_number", R"({"title":5})", "invalid type: integer `5`, expected a string", 1, 10},
    {"title_bad_null", R"({"title":nul})", "expected ident", 1, 13},
    {"title_eof_in_null", R"({"title":nu)", "EOF while parsing a value", 1, 11},
    {"title_array", R"({"title":[]})", "invalid type: sequence, expected a string", 1, 9},
    {"title_eof", R"({"title":)", "EOF while parsing a value", 1, 9},
    {"title_true", R"({"title":true})", "invalid type: boolean `true`, expected a string", 1, 13},
    // uncompressed_size: integers, floating point (shortest digits, no exponent) and
    // malformed numbers.
    {"size_minus_one", R"({"uncompressed_size":-1})", "invalid value: integer `-1`, expected u64", 1,
     23},
    {"size_most_negative", R"({"uncompressed_size":-9223372036854775808})",
     "invalid value: integer `-9223372036854775808`, expected u64", 1, 41},
    {"size_below_most_negative", R"({"uncompressed_size":-9223372036854775809})",
     "invalid type: floating point `-9223372036854776000.0`, expected u64", 1, 41},
    {"size_minus_zero", R"({"uncompressed_size":-0})",
     "invalid type: floating point `-0.0`, expected u64", 1, 23},
    {"size_above_u64", R"({"uncompressed_size":18446744073709551616})",
     "invalid type: floating point `18446744073709552000.0`, expected u64", 1, 41},
    {"size_far_above_u64", R"({"uncompressed_size":123456789012345678901234567890})",
     "invalid type: floating point `123456789012345680000000000000.0`, expected u64", 1, 51},
    {"size_fraction", R"({"uncompressed_size":1.0})", "invalid type: floating point `1.0`, expected u64",
     1, 24},
    {"size_fraction_digits", R"({"uncompressed_size":1.5})",
     "invalid type: floating point `1.5`, expected u64", 1, 24},
    {"size_exponent", R"({"uncompressed_size":1e3})",
     "invalid type: floating point `1000.0`, expected u64", 1, 24},
    {"size_tiny", R"({"uncompressed_size":1e-7})",
     "invalid type: floating point `0.0000001`, expected u64", 1, 25},
    {"size_underflow", R"({"uncompressed_size":1e-400})",
     "invalid type: floating point `0.0`, expected u64", 1, 27},
    {"size_string", R"({"uncompressed_size":"12"})", "invalid type: string \"12\", expected u64", 1, 25},
    {"size_null", R"({"uncompressed_size":null})", "invalid type: null, expected u64", 1, 25},
    {"size_true", R"({"uncompressed_size":true})", "invalid type: boolean `true`, expected u64", 1, 25},
    {"size_array", R"({"uncompressed_size":[1]})", "invalid type: sequence, expected u64", 1, 21},
    {"size_object", R"({"uncompressed_size":{}})", "invalid type: map, expected u64", 1, 21},
    {"size_overflow", R"({"uncompressed_size":1e400})", "number out of range", 1, 26},
    {"size_negative_overflow", R"({"uncompressed_size":-1e400})", "number out of range", 1, 27},
    // An exponent beyond 32 bits is refused at the digit that overflows it.
    {"size_overflow_long_exponent", R"({"uncompressed_size":1e99999999999})", "number out of range", 1,
     33},
    // ... unless the number is zero, which stays zero.
    {"size_zero_long_exponent", R"({"uncompressed_size":0e99999999999})",
     "invalid type: floating point `0.0`, expected u64", 1, 34},
    // A long negative exponent makes zero whatever the digits.
    {"size_long_negative_exponent", R"({"uncompressed_size":1e-99999999999})",
     "invalid type: floating point `0.0`, expected u64", 1, 35},
    {"size_negative_long_negative_exponent", R"({"uncompressed_size":-1e-99999999999})",
     "invalid type: floating point `-0.0`, expected u64", 1, 36},
    {"size_underflow_fraction", R"({"uncompressed_size":0.001e-400})",
     "invalid type: floating point `0.0`, expected u64", 1, 31},
    {"size_overflow_integer_digits", R"({"uncompressed_size":10e308})", "number out of range", 1, 27},
    {"size_leading_zero", R"({"uncompressed_size":01})", "invalid number", 1, 23},
    {"size_lone_minus", R"({"uncompressed_size":-})", "invalid number", 1, 23},
    {"size_minus_letter", R"({"uncompressed_size":-a})", "invalid number", 1, 23},
    {"size_point_without_digits", R"({"uncompressed_size":1.})", "invalid number", 1, 24},
    {"size_point_then_letter", R"({"uncompressed_size":1.e5})", "invalid number", 1, 24},
    {"size_exponent_without_digits", R"({"uncompressed_size":1e})", "invalid number", 1, 24},
    {"size_exponent_sign_only", R"({"uncompressed_size":1e+})", "invalid number", 1, 25},
    {"size_eof_after_minus", R"({"uncompressed_size":-)", "EOF while parsing a value", 1, 22},
    {"size_eof_after_point", R"({"uncompressed_size":1.)", "EOF while parsing a value", 1, 23},
    {"size_eof_after_exponent", R"({"uncompressed_size":1E)", "EOF while parsing a value", 1, 23},
    {"size_eof_after_exponent_sign", R"({"uncompressed_size":1e-)", "EOF while parsing a value", 1, 24},
    {"size_eof_before_value", R"({"uncompressed_size":)", "EOF while parsing a value", 1, 21},
    {"size_bad_null", R"({"uncompressed_size":nux})", "expected ident", 1, 24},
    {"size_false", R"({"uncompressed_size":false})", "invalid type: boolean `false`, expected u64", 1, 26},
    {"size_string_bad_escape", R"({"uncompressed_size":"\q"})", "invalid escape", 1, 24},
    {"size_digits_after_u64_then_fraction", R"({"uncompressed_size":184467440737095516151.5})",
     "invalid type: floating point `184467440737095500000.0`, expected u64", 1, 44},
    // A point needs digits after it even when the integer part is beyond 64 bits.
    {"size_long_integer_point_without_digits", R"({"uncompressed_size":184467440737095516151.})",
     "invalid number", 1, 44},
    // Object punctuation.
    {"first_member_not_string", R"({1:2})", "key must be a string", 1, 2},
    {"member_after_comma_not_string", R"({"exec":"a",2})", "key must be a string", 1, 13},
    {"object_trailing_comma", R"({"exec":"a",})", "trailing comma", 1, 13},
    {"object_double_comma", R"({"exec":"a",,})", "key must be a string", 1, 13},
    {"object_missing_comma", R"({"exec":"a" "args":[]})", "expected `,` or `}`", 1, 13},
    {"object_eof_after_comma", R"({"exec":"a",)", "EOF while parsing a value", 1, 12},
    {"object_eof", R"({)", "EOF while parsing an object", 1, 1},
    {"object_eof_after_value", R"({"exec":"a" )", "EOF while parsing an object", 1, 12},
    {"key_without_colon", R"({"exec" "a"})", "expected `:`", 1, 9},
    {"key_eof_before_colon", R"({"exec" )", "EOF while parsing an object", 1, 8},
    {"key_eof_in_key", R"({"exe)", "EOF while parsing a string", 1, 5},
    {"key_control_byte",
     "{\"ex\x1f"
     "ec\":1}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 5},
    {"key_invalid_utf8", "{\"\xfe\":1}"sv, "invalid unicode code point", 1, 4},
    // Escapes and surrogates in keys and field values.
    {"bad_escape_letter", R"({"exec":"a\qb"})", "invalid escape", 1, 12},
    {"bad_hex_digit", R"({"exec":"\u12x4"})", "invalid escape", 1, 15},
    {"hex_escape_cut_by_eof", R"({"exec":"\u12)", "EOF while parsing a string", 1, 13},
    {"escape_cut_by_eof", R"({"exec":"\)", "EOF while parsing a string", 1, 10},
    {"lone_trailing_surrogate", R"({"exec":"\uDC00"})", "lone leading surrogate in hex escape", 1, 15},
    {"leading_surrogate_then_letter", R"({"exec":"\uD800x"})", "unexpected end of hex escape", 1, 16},
    {"leading_surrogate_then_other_escape", R"({"exec":"\uD800\n"})", "unexpected end of hex escape", 1,
     17},
    {"leading_surrogate_then_non_surrogate", R"({"exec":"\uD800\u0041"})",
     "lone leading surrogate in hex escape", 1, 21},
    {"leading_surrogate_twice", R"({"exec":"\uD800\uD800"})", "lone leading surrogate in hex escape", 1,
     21},
    {"leading_surrogate_then_eof", R"({"exec":"\uD800)", "EOF while parsing a string", 1, 15},
    {"leading_surrogate_then_backslash_eof", R"({"exec":"\uD800\)", "EOF while parsing a string", 1, 16},
    {"surrogate_pair_cut", R"({"exec":"\uD800\uDC0)", "EOF while parsing a string", 1, 20},
    {"lone_surrogate_in_key", R"({"\uDFFF":1})", "lone leading surrogate in hex escape", 1, 8},
    {"surrogate_pair_in_key_is_unknown", R"({"\uD83D\uDE00":1})", "missing field `exec`", 1, 18},
    // Skipped values are checked for grammar, escapes and control characters.
    // Inside a skipped value a comma before a closer leaves a value or key missing.
    {"skipped_trailing_comma_in_array", R"({"x":[1,]})", "expected value", 1, 9},
    {"skipped_trailing_comma_in_object", R"({"x":{"a":1,}})", "key must be a string", 1, 13},
    {"skipped_missing_comma", R"({"x":[1 2]})", "expected `,` or `]`", 1, 9},
    {"skipped_missing_object_comma", R"({"x":{"a":1 "b":2}})", "expected `,` or `}`", 1, 13},
    {"skipped_missing_colon", R"({"x":{"a" 1}})", "expected `:`", 1, 11},
    {"skipped_key_not_string", R"({"x":{1:2}})", "key must be a string", 1, 7},
    {"skipped_wrong_closer", R"({"x":[}]})", "expected value", 1, 7},
    {"skipped_eof_in_array", R"({"x":[1)", "EOF while parsing a list", 1, 7},
    {"skipped_eof_in_object", R"({"x":{"a":1)", "EOF while parsing an object", 1, 11},
    {"skipped_eof_after_colon", R"({"x":{"a":)", "EOF while parsing a value", 1, 10},
    {"skipped_eof_in_string", R"({"x":"ab)", "EOF while parsing a string", 1, 8},
    {"skipped_bad_escape", R"({"x":"\q"})", "invalid escape", 1, 8},
    {"skipped_bad_hex", R"({"x":"\u12G4"})", "invalid escape", 1, 12},
    {"skipped_control_byte",
     "{\"x\":\"a\x01"
     "b\"}"sv,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 8},
    {"skipped_bad_ident", R"({"x":tru})", "expected ident", 1, 9},
    {"skipped_bad_value", R"({"x":]})", "expected value", 1, 6},
    {"skipped_leading_zero", R"({"x":01})", "invalid number", 1, 7},
    {"skipped_lone_minus", R"({"x":-})", "invalid number", 1, 7},
    {"skipped_point_without_digits", R"({"x":1.})", "invalid number", 1, 8},
    // A skipped number cut by the end of the text is malformed, not cut short.
    {"skipped_number_cut_by_eof", R"({"x":1.)", "invalid number", 1, 7},
    {"skipped_exponent_without_digits", R"({"x":1e})", "invalid number", 1, 8},
    {"skipped_exponent_sign_only", R"({"x":1e+})", "invalid number", 1, 9},
    {"skipped_exponent_cut_by_eof", R"({"x":1e)", "invalid number", 1, 7},
    {"skipped_minus_cut_by_eof", R"({"x":-)", "invalid number", 1, 6},
    {"skipped_eof_before_value", R"({"x":)", "EOF while parsing a value", 1, 5},
    {"skipped_eof_in_ident", R"({"x":nul)", "EOF while parsing a value", 1, 8},
    {"skipped_escape_cut_by_eof", R"({"x":"\)", "EOF while parsing a string", 1, 7},
    {"skipped_hex_escape_cut_by_eof", R"({"x":"\u1)", "EOF while parsing a string", 1, 9},
    {"skipped_wrong_closer_after_value", R"({"x":[1}]})", "expected `,` or `]`", 1, 8},
    {"skipped_wrong_object_closer_after_value", R"({"x":{"a":1]}})", "expected `,` or `}`", 1, 12},
    {"skipped_object_wrong_closer", R"({"x":{]})", "key must be a string", 1, 7},
    {"skipped_leading_comma", R"({"x":[,1]})", "expected value", 1, 7},
    {"skipped_object_leading_comma", R"({"x":{,}})", "key must be a string", 1, 7},
    {"skipped_eof_after_bracket", R"({"x":[)", "EOF while parsing a list", 1, 6},
    {"skipped_eof_after_brace", R"({"x":{)", "EOF while parsing an object", 1, 6},
    {"skipped_eof_after_list_comma", R"({"x":[1,)", "EOF while parsing a value", 1, 8},
    // Unlike the record's own members, a skipped object cut after a comma misses a key.
    {"skipped_eof_after_object_comma", R"({"x":{"a":1,)", "EOF while parsing an object", 1, 12},
    {"skipped_eof_before_colon", R"({"x":{"a")", "EOF while parsing an object", 1, 9},
    {"skipped_eof_in_key", R"({"x":{"a)", "EOF while parsing a string", 1, 8},
    {"skipped_bad_escape_in_key", R"({"x":{"\q":1}})", "invalid escape", 1, 9},
    // After the record only whitespace may follow.
    {"nul_after_record", "{\"exec\":\"a\",\"args\":[],\"uncompressed_size\":1}\x00"sv,
     "trailing characters", 1, 45},
    {"letter_after_record", R"({"exec":"a","args":[],"uncompressed_size":1} x)", "trailing characters",
     1, 46},
    {"second_record", R"({"exec":"a","args":[],"uncompressed_size":1}{})", "trailing characters", 1, 45},
    // Line and column after line feeds (a carriage return is an ordinary byte).
    {"multiline_type_fault",
     "{\n  \"exec\": \"a\",\n  \"args\": [],\n  \"uncompressed_size\": -1\n}\n"sv,
     "invalid value: integer `-1`, expected u64", 4, 25},
    {"multiline_missing_field", "{\n  \"exec\": \"a\",\n  \"args\": []\n}\n"sv,
     "missing field `uncompressed_size`", 4, 1},
    {"multiline_eof", "{\n  \"exec\": \"a\",\n"sv, "EOF while parsing a value", 3, 0},
    {"multiline_trailing_comma", "\r\n{\"exec\":\"a\",\r\n}"sv, "trailing comma", 3, 1},
    // A string found part escapes quotes, backslashes and control characters ...
    {"string_found_part_escapes", "\"q\\\"b\\\\n\\nt\\tr\\r0\\u0000e\\u001bd\\u007fc\\u0085\xc3\xa9\""sv,
     "invalid type: string \"q\\\"b\\\\n\\nt\\tr\\r0\\0e\\u{1b}d\\u{7f}c\\u{85}é\", expected struct "
     "Metadata",
     1, 47},
    // ... and, like a quoted path, every code point that is not printable: a no-break
    // space, a zero-width space and a byte-order mark among them.
    {"string_found_part_no_break_space", R"("a\u00a0b")",
     "invalid type: string \"a\\u{a0}b\", expected struct Metadata", 1, 10},
    {"string_found_part_zero_width_space", R"("\u200b")",
     "invalid type: string \"\\u{200b}\", expected struct Metadata", 1, 8},
    {"string_found_part_byte_order_mark", "\"\xef\xbb\xbf\""sv,
     "invalid type: string \"\\u{feff}\", expected struct Metadata", 1, 5},
    {"string_found_part_tag_character", R"("\uDB40\uDC01")",
     "invalid type: string \"\\u{e0001}\", expected struct Metadata", 1, 14},
    {"string_found_part_last_code_point", R"("\uDBFF\uDFFF")",
     "invalid type: string \"\\u{10ffff}\", expected struct Metadata", 1, 14},
};

// Many rows differ by one character, so the row's name in the test name is the quickest way to
// tell which rule failed.
INSTANTIATE_TEST_SUITE_P(Cases, ParseMetadataRefuses, testing::ValuesIn(refuse_cases),
                         [](const testing::TestParamInfo<RefuseCase>& info) { return info.param.name; });

TEST(ParseMetadata, DisplayTextNamesPosition) {
  // The same text as the missing_args row. It is 34 bytes long and the missing field is noticed at
  // the closing brace, hence column 34.
  const auto missing_args = parse_metadata(R"({"exec":"a","uncompressed_size":1})");
  ASSERT_FALSE(missing_args.has_value());
  EXPECT_EQ(missing_args.error().display_text(), "missing field `args` at line 1 column 34");

  // The lowest position there is: lines start at 1 while the column stays 0, because no byte has
  // been read. The full text still names both numbers.
  const auto empty = parse_metadata("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display_text(), "EOF while parsing a value at line 1 column 0");
}

// Skipping must not recurse: nesting this deep would exhaust the call stack.
constexpr std::size_t deep = 100'000;

// Arrays and objects are tried separately because they nest by different grammar: an object needs
// a key and a colon at each level, and each closer has to match the kind it closes.
TEST(ParseMetadata, SkipsDeeplyNestedUnknownValues) {
  // Starts with the comma that follows the unknown value and ends with the record's own closing
  // brace, so it can be put after any complete value of the key x.
  const std::string record_rest = R"(,"exec":"a","args":[],"uncompressed_size":1})";

  // The openers and closers must be equal in number. One closer too few would leave the rest of
  // the record inside the skipped array, and one too many would end up where a comma or a brace is
  // due.
  const std::string arrays = R"({"x":)" + std::string(deep, '[') + std::string(deep, ']') + record_rest;
  const auto from_arrays = parse_metadata(arrays);
  ASSERT_TRUE(from_arrays.has_value()) << from_arrays.error().display_text();
  // The field stands after the nested value, so reading it correctly shows that skipping stopped
  // exactly at the last matching bracket.
  EXPECT_EQ(from_arrays->exec, "a");

  std::string objects = R"({"x":)";
  for (std::size_t i = 0; i < deep; ++i) {
    // Each round opens one more object and leaves its key waiting for a value; the next round's
    // object is that value.
    objects += R"({"k":)";
  }
  // The innermost key still needs a value, which null provides. The braces added here close only
  // the nested objects: 100,001 are open at this point, and the last is closed by record_rest.
  objects += "null" + std::string(deep, '}') + record_rest;
  const auto from_objects = parse_metadata(objects);
  ASSERT_TRUE(from_objects.has_value()) << from_objects.error().display_text();
  EXPECT_EQ(from_objects->exec, "a");
}

// The counterpart for a text that ends while all levels are open. The parser has to give up with
// an ordinary error at this depth as well, and not only when the brackets balance.
TEST(ParseMetadata, RefusesDeeplyNestedUnclosedValue) {
  // Five bytes for {"x": and then 100,000 brackets, 100,005 in all, with no line feed.
  const std::string text = R"({"x":)" + std::string(deep, '[');
  const auto result = parse_metadata(text);
  ASSERT_FALSE(result.has_value());
  // The message names the innermost open value, an array, and not the record object around it. The
  // same text ending in an open object would speak of an object.
  EXPECT_EQ(result.error().message, "EOF while parsing a list");
  EXPECT_EQ(result.error().line, 1u);
  // The end of the text is reported at the last byte read, and on a single line that equals the
  // length of the text: 100005.
  EXPECT_EQ(result.error().column, text.size());
}

// --- writing ---

TEST(FormatMetadata, WritesCompactEscapedObject) {
  // Each group of characters takes its own path in the writer: quote and backslash get a
  // backslash, the line feed its short form, 0x01 and 0x1f the four-digit form, while 0x7f and the
  // two bytes of a UTF-8 character are written unchanged. JSON demands escapes only below 0x20 and
  // for the quote and backslash.
  const Metadata metadata{"a\"b\\c\n\x01\x1f\x7f\xc3\xa9", {"", "x y"}, "T"s, 42};
  EXPECT_EQ(format_metadata(metadata),
            "{\"exec\":\"a\\\"b\\\\c\\n\\u0001\\u001f\x7f\xc3\xa9\",\"args\":[\"\",\"x y\"],"
            "\"title\":\"T\",\"uncompressed_size\":42}");
  // A missing title leaves the key out and does not write null, although the parser takes both to
  // mean the same.
  EXPECT_EQ(format_metadata({"a", {}, std::nullopt, 0}),
            R"({"exec":"a","args":[],"uncompressed_size":0})");
  // Written only when set, so packages without it stay as they were.
  EXPECT_EQ(format_metadata({"a", {}, std::nullopt, 0, true}),
            R"({"exec":"a","args":[],"uncompressed_size":0,"forward_args":true})");
  // forward_args is false here and therefore not written, even though a later member is. The
  // digest comes out as 64 lower-case hex digits after the size; the parser would take upper case
  // too, so only this comparison fixes the case.
  EXPECT_EQ(format_metadata({"a", {}, std::nullopt, 0, false, counting_digest}),
            R"({"exec":"a","args":[],"uncompressed_size":0,"data_sha256":")" COUNTING_HEX R"("})");
}

// Holds no expected text, because the record itself is what must come back.
struct RoundTripCase {
  const char* name;
  Metadata metadata;
};

class FormatMetadataRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Shows that writer and reader agree, but not that either is right: a mistake made the same way in
// both would pass. The accept table and the format test above fix the actual text and cover that
// gap.
TEST_P(FormatMetadataRoundTrip, ReadsBackTheSameRecord) {
  // Kept in a variable so that a refusal can print the text that caused it next to the parser's
  // message.
  const std::string text = format_metadata(GetParam().metadata);
  const auto result = parse_metadata(text);
  ASSERT_TRUE(result.has_value()) << result.error().display_text() << " in " << text;
  // The optional members are what this comparison is strictest about: a title of "" must not
  // return as an absent one, nor an absent one as "".
  EXPECT_EQ(*result, GetParam().metadata);
}

// The rows aim at values that change form on the way out or sit at a limit. Backslashes right
// before a closing quote, as in \\server\share\, would swallow that quote if they were not
// doubled. The s suffix on the control characters keeps the leading NUL; without it the literal
// would become an empty string and the row would pass without testing anything.
// 18446744073709551615 would come back changed if the size went through floating point on either
// side.
const RoundTripCase round_trip_cases[] = {
    {"plain", {"app.exe", {"--a", "b"}, "Title"s, 123}},
    {"absent_title", {"app.exe", {}, std::nullopt, 0}},
    {"empty_title", {"", {}, ""s, 0}},
    {"empty_args", {"a", {"", ""}, std::nullopt, 1}},
    {"quotes_and_backslashes", {R"(C:\dir\"q".exe)", {R"(\\server\share\)", "\"", "\\"}, R"("\)"s, 2}},
    {"control_characters", {"\b\f\n\r\t"s, {"\0\x01\x1b\x1f"s, "\x7f"}, "tab\there"s, 3}},
    {"non_ascii",
     {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {"\xd0\x96"}, "\xe6\x97\xa5\xe6\x9c\xac"s, 4}},
    {"largest_size", {"a", {}, std::nullopt, 18446744073709551615u}},
    {"forward_args", {"a", {"x"}, std::nullopt, 1, true}},
    {"data_sha256", {"a", {}, std::nullopt, 5, false, counting_digest}},
};

// Uses the row names here as well, so they must differ only within this table; "plain" or
// "empty_title" may also occur in another suite without a clash.
INSTANTIATE_TEST_SUITE_P(Cases, FormatMetadataRoundTrip, testing::ValuesIn(round_trip_cases),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace pelorun
