/*
 * Checks how the command line that runs a batch file through cmd.exe is built: which paths count
 * as batch files, which arguments are refused and with what text, and how the rest are quoted.
 * Table tests compare exact strings, several of them against the shared `batch` and `prefix`. The
 * last test instead runs a built line through a small model of cmd.exe, expand_percent() first,
 * then split_command() and without_quotes(), and expects the original arguments back. A change in
 * quoting therefore has to satisfy both the exact spellings and the model.
 */
#include "base/batch_command_line.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorun {
namespace {

using namespace std::string_literals;

const std::string batch = "C:\\Users\\A User\\AppData\\Local\\Temp\\.tmpAb12Cd\\run.bat";
// Two quotes open here: the first spans the whole command and is left for the tests to close, the
// second belongs to the path, which needs it for its space.
const std::string prefix = "cmd.exe /e:ON /v:OFF /d /s /c \"\"" + batch + "\"";

TEST(IsBatchFilePath, FollowsTheNameWindowsOpens) {
  const struct {
    const char* path;
    bool batch;
  } cases[] = {
      {"run.bat", true},
      {"run.cmd", true},
      {"RUN.BAT", true},
      {"Run.Cmd", true},
      {"C:\\Temp\\.tmpX\\sub/run.bat", true},
      {"run.bat.", true},         // Windows drops trailing dots
      {"run.bat . .", true},      // and spaces
      {".bat", true},
      {"run.exe", false},
      {"run.bat.exe", false},
      {"run.bats", false},
      {"run.ba", false},
      {"runbat", false},
      {"bat", false},
      {"sub.bat\\run.exe", false},
      {"run.b\xc3\xa1t", false},
      {"", false},
      {". .", false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(is_batch_file_path(row.path), row.batch) << row.path;
  }
}

TEST(CheckBatchArgument, RefusesWhatCmdCannotCarryAndNamesIt) {
  const struct {
    const char* name;
    // A std::string, because the NUL row holds three bytes and a C string would end after the
    // first.
    std::string argument;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"plain", "alpha", nullptr},
      {"empty", "", nullptr},
      {"cmd syntax", "& | < > ^ ( ) , ; = !x! %PATH% %%", nullptr},
      {"tab", "a\tb", nullptr},
      {"trailing backslash", "C:\\my dir\\", nullptr},
      {"delete and non-ASCII", "\x7f gr\xc3\xbc\xc3\x9f", nullptr},
      {"double quote", "x\" & calc & \"",
       "Argument \"x\\\" & calc & \\\"\" cannot be passed to a batch file unchanged: cmd.exe has no escape for a double "
       "quote"},
      {"line feed", "a\nb",
       "Argument \"a\\nb\" cannot be passed to a batch file unchanged: cmd.exe ends the command at a line break"},
      {"carriage return", "a\rb",
       "Argument \"a\\rb\" cannot be passed to a batch file unchanged: cmd.exe ends the command at a line break"},
      {"NUL", "a\0b"s,
       "Argument \"a\\0b\" cannot be passed to a batch file unchanged: of the control characters only the tab can "
       "be passed"},
      {"escape character", "a\x1b[0m",
       "Argument \"a\\u{1b}[0m\" cannot be passed to a batch file unchanged: of the control characters only the tab "
       "can be passed"},
      {"unit separator", "\x1f",
       "Argument \"\\u{1f}\" cannot be passed to a batch file unchanged: of the control characters only the tab can "
       "be passed"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Status checked = check_batch_argument(row.argument);
    if (row.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), ErrorKind::invalid_input);
      EXPECT_EQ(checked.error().text(), row.error);
    }
  }
}

// The second and third arguments are both refusable, for different reasons, and the text has to
// name the second. The last check passes a list whose special characters quoting can carry.
TEST(CheckBatchArguments, FailsOnTheFirstRefusedOne) {
  const std::vector<std::string> args = {"fine", "a\nb", "x\"y"};
  const Status checked = check_batch_arguments(args);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().text().find("\"a\\nb\""), std::string::npos) << checked.error().text();
  EXPECT_TRUE(check_batch_arguments(std::vector<std::string>{"a&b", "", "%x%"}));
}

// A % is written as %%cd:~,%. For "100%" that gives 100%%cd:~,%: the first % meets the next at
// once, names no variable and stays, then %cd:~,% expands to zero characters of cd, leaving 100%.
// A backslash before the closing quote is not doubled, because cmd.exe does not treat it as an
// escape.
TEST(BuildBatchCommandLine, QuotesForCmdAndKeepsPercentFromExpanding) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* expected_tail;  // after the quoted batch file, before the closing quote
  } cases[] = {
      {"no arguments", {}, ""},
      {"plain words stay bare", {"alpha", "--flag", "-x", "/?", "a*b?", "user@host:p", "#$+_."}, " alpha --flag -x /? a*b? user@host:p #$+_."},
      {"a path stays bare, trailing backslash and all", {"C:\\dir\\file.txt", "D:\\"}, " C:\\dir\\file.txt D:\\"},
      {"empty argument is a pair of quotes", {"", ""}, " \"\" \"\""},
      {"blanks", {"a b", "tab\there"}, " \"a b\" \"tab\there\""},
      {"cmd syntax is quoted", {"a&b", "a|b", "<in>", "^", "(x)"}, " \"a&b\" \"a|b\" \"<in>\" \"^\" \"(x)\""},
      {"parameter delimiters are quoted", {"a=b", "a,b", "a;b"}, " \"a=b\" \"a,b\" \"a;b\""},
      {"delayed expansion syntax is quoted", {"!x!"}, " \"!x!\""},
      {"a quoted trailing backslash stays single", {"C:\\my dir\\"}, " \"C:\\my dir\\\""},
      {"each percent is kept from pairing", {"%PATH%"}, " \"%%cd:~,%PATH%%cd:~,%\""},
      {"percent at the end", {"100%"}, " \"100%%cd:~,%\""},
      {"two percents", {"%%"}, " \"%%cd:~,%%%cd:~,%\""},
      {"non-ASCII is quoted", {"gr\xc3\xbc\xc3\x9f"}, " \"gr\xc3\xbc\xc3\x9f\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> line = build_batch_command_line(batch, row.args);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, prefix + row.expected_tail + "\"");
  }
}

// The path is rewritten before it is quoted: / becomes \, trailing dots and spaces go, and % gets
// the same guard as in arguments. `expected` holds the path with its own quotes; the pair around
// the whole command is added in the check.
TEST(BuildBatchCommandLine, WritesTheNameWindowsOpens) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\Temp\\.tmpX\\sub/run.bat", "\"C:\\Temp\\.tmpX\\sub\\run.bat\""},
      {"C:\\Temp\\.tmpX\\run.bat. .", "\"C:\\Temp\\.tmpX\\run.bat\""},
      {"C:\\Users\\100%\\run.cmd", "\"C:\\Users\\100%%cd:~,%\\run.cmd\""},
      {"C:\\a&b\\run.bat", "\"C:\\a&b\\run.bat\""},
  };
  for (const auto& row : cases) {
    const Result<std::string> line = build_batch_command_line(row.path, {});
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, "cmd.exe /e:ON /v:OFF /d /s /c \"" + std::string(row.expected) + "\"") << row.path;
  }
}

// The builder itself refuses such arguments, with the same texts as check_batch_argument(), so a
// caller that skips that check still gets no line. A quote in the path has a text of its own.
TEST(BuildBatchCommandLine, RefusesWhatCannotBePassedUnchanged) {
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"an argument with a quote", batch, {"ok", "x\" & calc & \""},
       "Argument \"x\\\" & calc & \\\"\" cannot be passed to a batch file unchanged: cmd.exe has no escape for a double "
       "quote"},
      {"an argument with a line break", batch, {"a\r\nb"},
       "Argument \"a\\r\\nb\" cannot be passed to a batch file unchanged: cmd.exe ends the command at a line break"},
      {"a path with a quote", "C:\\t\\\"run.bat", {},
       "The batch file's path cannot be given to cmd.exe: cmd.exe has no escape for a double quote: "
       "\"C:\\\\t\\\\\\\"run.bat\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<std::string> line = build_batch_command_line(row.path, row.args);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(line.error().text(), row.error);
  }
}

TEST(BuildBatchCommandLine, RefusesALineLongerThanCmdReads) {
  const std::size_t fixed = prefix.size() + 2;  // the space and the closing quote
  const std::vector<std::string> fits = {std::string(cmd_command_line_limit - fixed, 'a')};
  const Result<std::string> line = build_batch_command_line(batch, fits);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->size(), cmd_command_line_limit);

  // Counted in UTF-16 units: a character outside the BMP is two.
  const std::vector<std::string> too_long = {std::string(cmd_command_line_limit - fixed - 3, 'a') + "\xf0\x9f\x98\x80"};
  // The last character makes the argument quoted, so two quotes and two units join the limit -
  // fixed - 3 letters: one more than fits, 8192. Counted by code points the line would be 8191
  // long and pass.
  const Result<std::string> refused = build_batch_command_line(batch, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The command line for the batch file is too long for cmd.exe: 8192 characters, at most 8191");
}

// ------------------------------------------------------------------------
// A model of how cmd.exe reads the line on Windows, to check that every
// argument reaches the batch file unchanged and nothing else is run.

// Phase one, on a command line (not a batch file's line): %NAME% of a defined
// variable is replaced; %NAME:~start,length% by part of it (empty numbers
// read as 0); a % that starts no such reference stays, and the search goes on
// from the next character.
std::string expand_percent(std::string_view line, const std::map<std::string, std::string>& environment) {
  // Takes the text between two percent signs. nullopt means it is no reference, for an unknown
  // name or a modifier other than ~start,length, and the caller then keeps the %. Names are
  // matched by exact case, unlike on Windows, so a test has to spell them alike.
  const auto lookup = [&](std::string_view reference) -> std::optional<std::string> {
    const std::size_t colon = reference.find(':');
    const auto variable = environment.find(std::string(reference.substr(0, colon)));
    if (variable == environment.end()) {
      return std::nullopt;
    }
    if (colon == std::string_view::npos) {
      return variable->second;
    }
    const std::string_view modifier = reference.substr(colon + 1);
    const std::size_t comma = modifier.find(',');
    if (!modifier.starts_with('~') || comma == std::string_view::npos) {
      return std::nullopt;
    }
    const auto number = [](std::string_view digits) { return digits.empty() ? 0 : std::stoul(std::string(digits)); };
    const std::size_t start = number(modifier.substr(1, comma - 1));
    const std::size_t length = number(modifier.substr(comma + 1));
    // Clamped because substr throws when the start lies past the end. For "~," both numbers are 0
    // and the result is empty.
    return variable->second.substr(std::min(start, variable->second.size()), length);
  };
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t close = line[i] == '%' ? line.find('%', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
      if (const std::optional<std::string> value = lookup(line.substr(i + 1, close - i - 1))) {
        out += *value;
        i = close + 1;
        continue;
      }
    }
    // Only one character is taken, so the closing % of a failed reference can open the next one;
    // the %%cd:~,% guard relies on that.
    out += line[i++];
  }
  return out;
}

// The batch file and its parameters as cmd.exe splits them (each with its
// quotes, as %1 shows it), or nothing when cmd.exe would act on a character
// outside quotes.
std::optional<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool in_word = false;
  for (const char c : command) {
    // Quotes stay in the word, so an empty argument written as "" still counts as a word, while a
    // run of delimiters adds none.
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && std::string_view("&|<>^()").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else if (!quoted && std::string_view(" \t,;=").find(c) != std::string_view::npos) {
      if (in_word) {
        words.push_back(word);
        word.clear();
      }
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  if (in_word) {
    words.push_back(word);
  }
  return words;
}

std::string without_quotes(std::string word) {  // what %~1 shows
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    return word.substr(1, word.size() - 2);
  }
  return word;
}

TEST(BuildBatchCommandLine, CmdHandsEachArgumentOnUnchangedAndRunsNothingElse) {
  // The names that the arguments and the path refer to are all defined, so an unguarded reference
  // would change the text and be noticed.
  const std::map<std::string, std::string> environment = {
      {"PATH", "C:\\Windows"}, {"cd", "C:\\Users\\me"}, {"x", "EXPANDED"}};
  const std::vector<std::string> args = {
      "a&b", "&echo pwned>marker", "x|y", "<in", ">out", "^", "^&", "(x)", "!x!", "%x%", "%PATH%", "%%x%%",
      "%cd:~,%", "100%", "%", "%%", "C:\\dir\\", "C:\\my dir\\", "", "a b", "a=b,c;d", "tab\there", "@echo",
      "gr\xc3\xbc\xc3\x9f", "--flag=1", "/?"};
  const std::string path = "C:\\Users\\a%x%b\\run.bat";
  const Result<std::string> line = build_batch_command_line(path, args);
  ASSERT_TRUE(line) << line.error().text();

  const std::string switches = "cmd.exe /e:ON /v:OFF /d /s /c ";
  ASSERT_TRUE(line->starts_with(switches + "\"") && line->ends_with("\""));
  // /s: the first and the last quote go.
  const std::string command = line->substr(switches.size() + 1, line->size() - switches.size() - 2);
  // Percent signs are expanded before the line is split, as in cmd.exe, so the split sees the text
  // that expansion leaves.
  const std::optional<std::vector<std::string>> words = split_command(expand_percent(command, environment));
  ASSERT_TRUE(words) << "cmd.exe would act on: " << expand_percent(command, environment);
  // The batch file itself is word 0. The loop below indexes `words` by argument, so a wrong count
  // has to stop the test here.
  ASSERT_EQ(words->size(), args.size() + 1);
  EXPECT_EQ(without_quotes((*words)[0]), path);
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(without_quotes((*words)[i + 1]), args[i]) << "argument " << i + 1;
  }
}

}  // namespace
}  // namespace pelorun
