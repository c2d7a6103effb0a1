// The packer with the application's identity: the launcher copy's resources
// rewritten, the rest of the package as before.
#include <gtest/gtest.h>

#include "cli/command_run.h"
#include "pack/pack.h"
#include "pack/pack_fixture.h"
#include "package/package.h"
#include "pe/pe_image.h"
#include "pe/pe_resources.h"
#include "pe/test_images.h"

namespace pelorun {
namespace {

using testing::PackFixture;
using testing::read_file;
using testing::to_path;

// read_file returns a string while the PE readers take bytes. The result is a copy, so it may
// outlive the text.
std::vector<std::byte> bytes_of(const std::string& text) {
  const auto view = std::as_bytes(std::span(text.data(), text.size()));
  return {view.begin(), view.end()};
}

// The length is passed along with the pointer, so the zero bytes of a PE image do not end the
// string early.
std::string text_of(const std::vector<std::byte>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A fixture whose launcher is a PE image with a version resource.
void make_pe_fixture(const PackFixture& fixture) {
  fixture.add("app.exe", testing::program_bytes);
  fixture.add("docs/readme.txt", "read me");
  // Relocations follow the resource section here, so a longer resource tree cannot simply grow in
  // its place at the end of the image.
  fixture.scratch().write(
      "launcher.bin", text_of(testing::make_pe_image({.sections = {{".text"}, {".rsrc", true}, {".reloc"}}})));
}

// Runs once with the package embedded and once with a side file, since the launcher is rewritten
// in both and its checksum has to fit whatever the output file ends up holding.
TEST(PackIdentity, RewritesTheLauncherAndChecksumsTheWholeFile) {
  for (const bool side_file : {false, true}) {
    SCOPED_TRACE(side_file ? "side file" : "embedded");
    const PackFixture fixture;
    make_pe_fixture(fixture);
    PackOptions options = fixture.options();
    options.side_file = side_file;
    options.identity = ApplicationIdentity{.product_name = "Frob", .product_version = "1.2"};
    auto summary = pack_package(options);
    ASSERT_TRUE(summary) << summary.error().text();

    const std::vector<std::byte> output = bytes_of(read_file(to_path(fixture.output())));
    auto resources = read_resources(output);
    ASSERT_TRUE(resources) << resources.error().text();
    // The launcher's own version resource is replaced, not joined by a second one, and front()
    // needs the list to hold something.
    ASSERT_EQ(resources->size(), 1u);
    const auto& version = resources->front().data;
    EXPECT_EQ(testing::version_string(version, u"OriginalFilename"), u"app.exe");
    EXPECT_EQ(testing::version_string(version, u"ProductName"), u"Frob");
    EXPECT_EQ(testing::version_string(version, u"FileVersion"), u"1.2.0.0");

    auto headers = parse_pe_image(output);
    ASSERT_TRUE(headers) << headers.error().text();
    // The sum runs over the finished output, package included, with the checksum field itself
    // counted as zero. A checksum taken before the package was appended would not match.
    PeChecksum checksum(headers->checksum_offset);
    checksum.add(output);
    EXPECT_EQ(testing::read_pe_fields(output).checksum, checksum.value());

    // The package behind it reads as always.
    EXPECT_NE(testing::payload_archive(fixture.output()).find("read me"), std::string::npos);
  }
}

TEST(PackIdentity, WithoutItTheLauncherIsCopiedByteForByte) {
  const PackFixture fixture;
  make_pe_fixture(fixture);
  ASSERT_TRUE(pack_package(fixture.options()));
  const std::string launcher = read_file(to_path(fixture.launcher()));
  // Only the start is compared, because the package may follow the launcher in the same file.
  EXPECT_TRUE(read_file(to_path(fixture.output())).starts_with(launcher));
}

TEST(PackIdentity, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    ApplicationIdentity identity;
    bool pe_launcher;
    std::string error;  // after "{fixture}/"
  };
  // Each error is compared by its beginning alone, since a path that depends on the scratch
  // directory comes next.
  const std::vector<Case> cases{
      {"icon is not one", {.icon_file = "in/docs/readme.txt"}, true, "Not an icon file: "},
      {"launcher is not a PE image", {.product_name = "Frob"}, false, "Cannot give the launcher "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackFixture fixture;
    fixture.add("app.exe", testing::program_bytes);
    fixture.add("docs/readme.txt", "read me");
    // Without this the fixture's own launcher stays, which is not a PE image; the second case
    // relies on that.
    if (c.pe_launcher) {
      fixture.scratch().write("launcher.bin", text_of(testing::make_pe_image({})));
    }
    PackOptions options = fixture.options();
    options.identity = c.identity;
    if (options.identity->icon_file) {
      // The table holds a path relative to the scratch directory, which exists only once the
      // fixture does.
      options.identity->icon_file = fixture.scratch().file(*options.identity->icon_file);
    }
    auto summary = pack_package(options);
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().text().starts_with(c.error)) << summary.error().text();
    // Both refusals have to come before the output is created, so not even a partial file may be
    // left behind.
    EXPECT_EQ(fixture.output_names(), std::vector<std::string>{});
  }
}

TEST(PackIdentity, TheCommandLineTakesTheOptions) {
  const PackFixture fixture;
  make_pe_fixture(fixture);
  const auto run = testing::run_pelorun_command(
      {"pack", fixture.input(), "--exec", "app.exe", "-o", fixture.output(), "--launcher", fixture.launcher(),
       "--level", "1", "--product-name", "Frob", "--company", "Acme", "--description", "Frobs",
       "--copyright", "(c) Acme", "--file-version", "4.3.2.1", "--product-version", "4.3",
       "--original-filename", "frob.exe"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::byte> output = bytes_of(read_file(to_path(fixture.output())));
  auto resources = read_resources(output);
  ASSERT_TRUE(resources) << resources.error().text();
  ASSERT_EQ(resources->size(), 1u);
  const auto& version = resources->front().data;
  // The two versions are given separately here, so neither stands in for the other; the short one
  // is still filled up, from 4.3 to 4.3.0.0.
  const std::vector<std::pair<std::u16string, std::u16string>> expected{
      {u"ProductName", u"Frob"},     {u"CompanyName", u"Acme"},          {u"FileDescription", u"Frobs"},
      {u"LegalCopyright", u"(c) Acme"}, {u"FileVersion", u"4.3.2.1"},     {u"ProductVersion", u"4.3.0.0"},
      {u"OriginalFilename", u"frob.exe"}};
  for (const auto& [key, value] : expected) {
    // Narrowing each UTF-16 unit to a char is enough for the message, as the keys are plain ASCII.
    EXPECT_EQ(testing::version_string(version, key), value) << std::string(key.begin(), key.end());
  }

  // Each refusal names the option, as the user wrote it.
  const std::string version_rule = " must be 1 to 4 numbers from 0 to 65535 separated by dots, as in 1.2.3.4: ";
  // A value that is not UTF-8 is echoed with each bad byte replaced by U+FFFD, the bytes EF BF BD,
  // so the message itself stays valid. FF can never occur in UTF-8, and C3 opens a two-byte
  // sequence that does not continue. 70000 fails as a number above 65535.
  const struct {
    const char* option;
    const char* value;
    std::string error;
  } refusals[] = {
      {"--file-version", "1.2.3.x", "--file-version" + version_rule + "1.2.3.x"},
      {"--product-version", "70000", "--product-version" + version_rule + "70000"},
      {"--product-name", "Fr\xFFob", "--product-name is not valid UTF-8: Fr\xEF\xBF\xBDob"},
      {"--company", "Ac\xFFme", "--company is not valid UTF-8: Ac\xEF\xBF\xBDme"},
      {"--description", "\xFF", "--description is not valid UTF-8: \xEF\xBF\xBD"},
      {"--copyright", "\xC3", "--copyright is not valid UTF-8: \xEF\xBF\xBD"},
      {"--original-filename", "a\xFF.exe", "--original-filename is not valid UTF-8: a\xEF\xBF\xBD.exe"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.option);
    // One bad option at a time, with the rest of the command valid, so the error can only come
    // from that option.
    const auto bad = testing::run_pelorun_command({"pack", fixture.input(), "--exec", "app.exe", "-o",
                                                   fixture.output(), "--launcher", fixture.launcher(),
                                                   refusal.option, refusal.value});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: " + refusal.error + "\n");
  }
}

}  // namespace
}  // namespace pelorun
