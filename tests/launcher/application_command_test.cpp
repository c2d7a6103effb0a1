/*
 * Turns programs, argument lists and directories into the strings that start a Windows process,
 * and compares them with exact expected text. For a program started directly, the text also goes
 * back through the shell's own parser, so quoting is proved by a round trip as well as by its
 * spelling. Batch files go through cmd.exe, whose rules differ, and are compared as text alone.
 * Most tests walk a table of rows, with the row's name put into the trace so that a failure says
 * which case broke.
 */
#include "launcher/launch/application_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf.h"
#include "base/win32.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace pelorun {
namespace {

// What the shell's parser reads back from a command line: the program, then
// the arguments.
std::vector<std::string> parse_with_shell(const std::string& command_line) {
  const std::wstring wide = widen(command_line).value();
  int count = 0;
  // The parser returns UTF-16 words, and each is turned back into bytes so that it compares
  // directly with the strings the test started from.
  wchar_t** parsed = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) {
    result.push_back(utf16_to_wtf8(std::wstring_view(parsed[i])));
  }
  // The pointer array and the strings it points to are one allocation, so this single call frees
  // both. The words have to be copied out before it.
  LocalFree(parsed);
  return result;
}

struct QuotingCase {
  const char* name;
  std::vector<std::string> args;
  // Begins with a space when there are arguments and is empty when there are none, because the
  // test appends it straight after the program's closing quote.
  const char* expected_tail;  // the command line after the quoted program
};

// Backslashes are special only in front of a quote. There a run of n becomes 2n + 1: one backslash
// before a quote gives three, and three give seven. At the end of a quoted argument the run is
// doubled, or its last backslash would escape the closing quote; the same run at the end of a bare
// argument stays as it is. An argument needs quotes when it is empty or holds white space or a
// quote.
const QuotingCase quoting_cases[] = {
    {"no arguments", {}, ""},
    {"plain words stay bare", {"alpha", "--flag=1"}, " alpha --flag=1"},
    {"empty string is a pair of quotes", {""}, " \"\""},
    {"two empty strings", {"", ""}, " \"\" \"\""},
    {"space", {"a b"}, " \"a b\""},
    {"tab and newline", {"a\tb", "c\nd"}, " \"a\tb\" \"c\nd\""},
    {"quote inside", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
    {"lone quote", {"\""}, " \"\\\"\""},
    {"backslashes not before a quote stay single", {"C:\\dir\\file"}, " C:\\dir\\file"},
    {"trailing backslash of a quoted argument is doubled", {"C:\\my dir\\"}, " \"C:\\my dir\\\\\""},
    {"trailing backslashes bare", {"dir\\\\"}, " dir\\\\"},
    {"backslashes before a quote are doubled", {"a\\\"b"}, " \"a\\\\\\\"b\""},
    {"three backslashes then quote", {"x\\\\\\\"y z"}, " \"x\\\\\\\\\\\\\\\"y z\""},
    {"unicode", {"gr\xc3\xbc\xc3\x9f dich", "\xe6\x97\xa5\xe6\x9c\xac"}, " \"gr\xc3\xbc\xc3\x9f dich\" \xe6\x97\xa5\xe6\x9c\xac"},
    {"looks like an option of the launcher", {"--", "-x", "/?"}, " -- -x /?"},
};

TEST(BuildCommandLine, QuotesEachArgumentSoTheShellReadsItBackUnchanged) {
  // The space in this path makes the quotes around the program necessary: without them the parser
  // would end the first word after "C:\Users\A".
  const std::string program = "C:\\Users\\A User\\AppData\\Local\\Temp\\.tmpAb12Cd\\app.exe";
  for (const QuotingCase& row : quoting_cases) {
    SCOPED_TRACE(row.name);
    const std::string line = build_command_line(program, row.args);
    // The exact text comes first, since several spellings could survive the round trip below.
    EXPECT_EQ(line, "\"" + program + "\"" + row.expected_tail);
    std::vector<std::string> expected{program};
    expected.insert(expected.end(), row.args.begin(), row.args.end());
    // The parser hands back the program as the first word, which is why the expected list starts
    // with it.
    EXPECT_EQ(parse_with_shell(line), expected);
  }
}

// With no arguments the result is a single word, with neither an empty word after it nor a split
// at the spaces.
TEST(BuildCommandLine, ProgramPathWithSpacesAndNoArgumentsIsOneWord) {
  EXPECT_EQ(parse_with_shell(build_command_line("C:\\a b\\c d.exe", {})),
            std::vector<std::string>{"C:\\a b\\c d.exe"});
}

// An .exe is its own application name and gets ordinary quoting. A name ending in .bat or .cmd, in
// upper or lower case, switches to cmd.exe, while run.bat.exe does not, because only the last
// extension counts.
TEST(BuildApplicationCommand, StartsABatchFileThroughTheGivenCmd) {
  const std::string cmd = "C:\\Windows\\system32\\cmd.exe";
  // Each argument is a special case for cmd.exe: & separates commands, %PATH% names a variable,
  // and an empty argument vanishes unless quoted. In the batch rows each percent sign becomes
  // %%cd:~,%, where %cd:~,% expands to an empty substring and leaves one literal percent. That
  // syntax needs the command extensions, hence /e:ON. With /s, cmd.exe strips the outermost pair
  // of quotes after /c, so the whole command carries an extra pair.
  const std::vector<std::string> args = {"a&b", "%PATH%", ""};
  const struct {
    const char* name;
    const char* program;
    // For a batch file this is the full path handed in as cmd, although the command line itself
    // begins with plain cmd.exe.
    const char* application_name;
    const char* command_line;
  } cases[] = {
      {"a program as itself", "C:\\t\\app.exe", "C:\\t\\app.exe", "\"C:\\t\\app.exe\" a&b %PATH% \"\""},
      {"a program whatever its name", "C:\\t\\run.bat.exe", "C:\\t\\run.bat.exe",
       "\"C:\\t\\run.bat.exe\" a&b %PATH% \"\""},
      {"a batch file through cmd.exe", "C:\\t\\run.bat", "C:\\Windows\\system32\\cmd.exe",
       "cmd.exe /e:ON /v:OFF /d /s /c \"\"C:\\t\\run.bat\" \"a&b\" \"%%cd:~,%PATH%%cd:~,%\" \"\"\""},
      {"a command script by any case", "C:\\t\\Run.CMD", "C:\\Windows\\system32\\cmd.exe",
       "cmd.exe /e:ON /v:OFF /d /s /c \"\"C:\\t\\Run.CMD\" \"a&b\" \"%%cd:~,%PATH%%cd:~,%\" \"\"\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const Result<ApplicationCommand> command = build_application_command(row.program, args, cmd);
    // The lines below read the command, so a refusal has to end the test here.
    ASSERT_TRUE(command) << command.error().text();
    EXPECT_EQ(command->application_name, row.application_name);
    EXPECT_EQ(command->command_line, row.command_line);
  }
}

TEST(BuildApplicationCommand, RefusesWhatABatchFileCannotBeGivenUnchanged) {
  const std::vector<std::string> args = {"fine", "x\" & calc & \""};
  // The same arguments are accepted for an .exe, so the refusal below comes from the batch file
  // and not from the arguments alone.
  EXPECT_TRUE(build_application_command("C:\\t\\app.exe", args, "cmd.exe"));
  const Result<ApplicationCommand> command = build_application_command("C:\\t\\run.bat", args, "cmd.exe");
  ASSERT_FALSE(command);
  // The message quotes the offending argument with its own quotes escaped, and does not mention
  // "fine", which could be passed.
  EXPECT_EQ(command.error().text(),
            "Argument \"x\\\" & calc & \\\"\" cannot be passed to a batch file unchanged: cmd.exe has no escape for "
            "a double quote");
}

struct JoinCase {
  const char* name;
  const char* directory;
  const char* exec;
  const char* expected;
};

const JoinCase join_cases[] = {
    {"file name", "C:\\Temp\\.tmpAbc123", "app.exe", "C:\\Temp\\.tmpAbc123\\app.exe"},
    {"below a subdirectory", "C:\\Temp\\.tmpAbc123", "sub\\app.exe", "C:\\Temp\\.tmpAbc123\\sub\\app.exe"},
    {"forward slash kept", "C:\\Temp\\.tmpAbc123", "sub/app.exe", "C:\\Temp\\.tmpAbc123\\sub/app.exe"},
    {"directory with trailing separator", "C:\\Temp\\", "app.exe", "C:\\Temp\\app.exe"},
    {"absolute stands for itself", "C:\\Temp\\.tmpAbc123", "D:\\tools\\app.exe", "D:\\tools\\app.exe"},
    {"drive-relative stands for itself", "C:\\Temp\\.tmpAbc123", "D:app.exe", "D:app.exe"},
    {"UNC stands for itself", "C:\\Temp\\.tmpAbc123", "\\\\server\\share\\app.exe", "\\\\server\\share\\app.exe"},
    {"rooted keeps the drive only", "C:\\Temp\\.tmpAbc123", "\\bin\\app.exe", "C:\\bin\\app.exe"},
    {"rooted under a UNC directory", "\\\\server\\share\\Temp\\.tmpX", "\\app.exe", "\\\\server\\share\\app.exe"},
    {"rooted under a verbatim drive", "\\\\?\\C:\\Temp\\.tmpX", "\\app.exe", "\\\\?\\C:\\app.exe"},
    {"rooted under a verbatim share", "\\\\?\\UNC\\server\\share\\.tmpX", "\\app.exe",
     "\\\\?\\UNC\\server\\share\\app.exe"},
    {"no extension", "C:\\Temp\\.tmpAbc123", "run", "C:\\Temp\\.tmpAbc123\\run"},
};

TEST(JoinApplicationPath, FollowsWindowsPathRules) {
  for (const JoinCase& row : join_cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(join_application_path(row.directory, row.exec), row.expected);
  }
}

TEST(ApplicationArguments, ForwardsTheLaunchersOwnOnlyWhenThePackageAsks) {
  // A space, an empty string, quotes and a trailing backslash: each would be changed or lost if
  // the arguments were joined without quoting.
  const std::vector<std::string> own = {"C:\\Users\\me\\My Document.txt", "", "say \"hi\"", "dir\\"};
  const struct {
    const char* name;
    std::vector<std::string> recorded;
    bool forward;
    std::vector<std::string> expected;
  } cases[] = {
      {"not forwarded", {"--mode", "x"}, false, {"--mode", "x"}},
      {"forwarded after the recorded ones", {"--mode", "x"}, true,
       {"--mode", "x", "C:\\Users\\me\\My Document.txt", "", "say \"hi\"", "dir\\"}},
      {"forwarded with none recorded", {}, true, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Just the recorded arguments and the forward flag vary between rows.
    Metadata metadata{"app.exe", c.recorded, std::nullopt, 0, c.forward};
    const std::vector<std::string> arguments = application_arguments(metadata, own);
    EXPECT_EQ(arguments, c.expected);
    // And the application's parser reads each back unchanged.
    std::vector<std::string> parsed = parse_with_shell(build_command_line("C:\\t\\app.exe", arguments));
    // Drops the program, which the parser returns as the first word, to leave the arguments alone.
    parsed.erase(parsed.begin());
    EXPECT_EQ(parsed, c.expected);
  }
}

}  // namespace
}  // namespace pelorun
