#include "base/file.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/scratch_directory.h"

#ifdef _WIN32
#include "base/win32.h"
#endif

namespace pelorun {
namespace {

std::string text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads at offsets go beside the reads in order, on any thread, and leave
// the position those go on from where it was.
TEST(File, ReadsAtOffsetsBesideReadsInOrder) {
  testing::ScratchDirectory scratch;
  std::string content;
  for (int i = 0; i < 4096; ++i) {
    content += static_cast<char>('a' + i % 26);
  }
  auto file = File::open_for_reading(scratch.write("data", content));
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->seek(100).has_value());
  EXPECT_EQ(file->position(), 100u);

  std::vector<std::byte> at(10);
  std::thread other([&] { ASSERT_EQ(file->read_at(3000, at).value_or(0), 10u); });
  other.join();
  EXPECT_EQ(text(at), content.substr(3000, 10));

  std::vector<std::byte> in_order(5);
  ASSERT_TRUE(read_exact(*file, in_order).has_value());
  EXPECT_EQ(text(in_order), content.substr(100, 5));
  EXPECT_EQ(file->position(), 105u);

  EXPECT_EQ(file->read_at(content.size(), at).value_or(99), 0u);
  EXPECT_EQ(file->read_at(content.size() - 3, at).value_or(99), 3u);
}

TEST(File, SourcesReadInOrderOnlyHaveNoPosition) {
  struct InOrderOnly final : ByteSource {
    Result<std::size_t> read(std::span<std::byte>) override { return 0; }
  } source;
  std::vector<std::byte> buffer(4);
  EXPECT_FALSE(source.position().has_value());
  EXPECT_FALSE(source.read_at(0, buffer).has_value());
}

#ifdef _WIN32
// A file read with writers refused cannot be opened for writing meanwhile,
// and cannot be opened that way while a writer has it.
TEST(File, RefusingWritersKeepsThemOut) {
  testing::ScratchDirectory scratch;
  const std::string path = scratch.write("data", "signed bytes");
  const std::wstring wide = testing::to_path(path).wstring();
  const auto open_for_writing = [&] {
    return FileHandle(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  {
    auto file = File::open_for_reading(path, WritersWhileOpen::refused);
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(open_for_writing());
    EXPECT_TRUE(File::open_for_reading(path).has_value());  // readers still may
  }
  EXPECT_TRUE(open_for_writing());
  const FileHandle writer = open_for_writing();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(File::open_for_reading(path, WritersWhileOpen::refused).has_value());
  EXPECT_TRUE(File::open_for_reading(path).has_value());
}
#endif

}  // namespace
}  // namespace pelorun
