#include "extract/extraction_worker.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_directory.h"
#include "support/tar_builder.h"

#ifdef _WIN32
#include "base/file.h"
#include "base/utf.h"
#include "base/win32.h"
#endif

namespace pelorun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::TarBuilder;
using testing::TarFormat;
using testing::TarHeader;
using testing::to_path;

std::string compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

PayloadStream payload_of(const std::string& bytes) {
  const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
  return PayloadStream::from_memory(std::vector<std::byte>(first, first + bytes.size()));
}

// Records, in order, everything the worker does to the outside world, with
// the shared cells as each notice found them.
class RecordingHost final : public ExtractionHost {
 public:
  RecordingHost(const ExtractionState& state, std::string base) : state_(state), base_(std::move(base)) {}

  Result<TemporaryDirectory> create_directory() override {
    if (directory_failure) {
      return fail(*directory_failure);
    }
    Result<TemporaryDirectory> directory = TemporaryDirectory::create_in(base_);
    if (directory) {
      created_path = directory->path();
    }
    return directory;
  }
  void show_error(const std::string& text) override {
    events.push_back("dialog: " + text);
    if (on_dialog) {
      on_dialog();
    }
  }
  void write_error_line(const std::string& text) override { events.push_back("stderr: " + text); }
  void notify() override {
    ++notices;
    events.push_back("notice " + std::to_string(state_.bytes_done->load()) +
                     (state_.finished->load() ? " finished" : ""));
    if (cancel_at_notice == notices) {
      state_.cancel_requested->store(true);
    }
  }

  std::optional<Error> directory_failure;
  std::optional<int> cancel_at_notice;  // the close arrives with this notice
  std::function<void()> on_dialog;

  std::vector<std::string> events;
  int notices = 0;
  std::string created_path;

 private:
  const ExtractionState& state_;
  std::string base_;
};

struct WorkerRun {
  std::vector<std::string> events;
  std::optional<TemporaryDirectory> published;
  bool finished = false;
  bool directory_left = false;
};

WorkerRun run_worker(const std::string& payload, const std::function<void(RecordingHost&, const ExtractionState&)>& setup,
               const ScratchDirectory& scratch) {
  const ExtractionState state = ExtractionState::create();
  RecordingHost host(state, scratch.path().string());
  setup(host, state);
  run_extraction(payload_of(payload), state, host);
  WorkerRun run;
  run.events = host.events;
  run.published = state.extracted_dir->take();
  run.finished = state.finished->load();
  run.directory_left = !host.created_path.empty() && fs::exists(to_path(host.created_path));
  return run;
}

const std::string three_files = compress(TarBuilder()
                                             .file("a.txt", "aaaa")
                                             .directory("d/")
                                             .file("d/b.txt", std::string(1000, 'b'))
                                             .end()
                                             .bytes());

const std::string checksum_broken = compress(
    TarBuilder().file("a.txt", "aaaa").header(TarHeader(TarFormat::ustar, "b.txt").checksum("1")).end().bytes());

struct WorkerCase {
  const char* name;
  std::string payload;
  std::function<void(RecordingHost&, const ExtractionState&)> setup;
  std::vector<std::string> expected_events;
  bool published;
};

const auto no_setup = [](RecordingHost&, const ExtractionState&) {};

std::vector<WorkerCase> worker_cases() {
  return {
      {"n entries send n + 1 notices, the last after finished",
       three_files,
       no_setup,
       {"notice 4", "notice 4", "notice 1004", "notice 1004 finished"},
       true},
      {"an empty archive is a success with one notice",
       compress(TarBuilder().end().bytes()),
       no_setup,
       {"notice 0 finished"},
       true},
      {"empty decompressed data is an empty archive too", compress(""), no_setup, {"notice 0 finished"}, true},
      {"cancel before the first entry: nothing unpacked, no dialog",
       three_files,
       [](RecordingHost&, const ExtractionState& state) { state.cancel_requested->store(true); },
       {"notice 0 finished"},
       false},
      {"cancel between entries stops at the next header",
       three_files,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 1; },
       {"notice 4", "notice 4 finished"},
       false},
      {"cancel after the last entry is not seen: the directory is published",
       three_files,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 3; },
       {"notice 4", "notice 4", "notice 1004", "notice 1004 finished"},
       true},
      {"a broken header is shown after the entries before it",
       checksum_broken,
       no_setup,
       {"notice 4", "dialog: Extraction error: archive header checksum mismatch", "notice 4 finished"},
       false},
      {"a read failure after the close is silent",
       checksum_broken,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 1; },
       {"notice 4", "notice 4 finished"},
       false},
      {"a payload that is no zstd frame",
       "this is not zstd",
       no_setup,
       {"dialog: Extraction error: Unknown frame descriptor", "notice 0 finished"},
       false},
      {"no temporary directory: dialog first, then finished and one notice",
       three_files,
       [](RecordingHost& host, const ExtractionState&) {
         host.directory_failure = Error(ErrorKind::permission_denied, "Access is denied. (os error 5) at path \"T\"");
       },
       {"dialog: Failed to create temp dir: Access is denied. (os error 5) at path \"T\"", "notice 0 finished"},
       false},
  };
}

TEST(RunExtraction, ReportsEachOutcomeThroughTheCellsAndTheHost) {
  for (const WorkerCase& row : worker_cases()) {
    SCOPED_TRACE(row.name);
    const ScratchDirectory scratch;
    WorkerRun run = run_worker(row.payload, row.setup, scratch);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.published.has_value(), row.published);
    EXPECT_EQ(run.events, row.expected_events);
    // Only a published directory survives the worker.
    EXPECT_EQ(run.directory_left, row.published);
    if (run.published) {
      EXPECT_TRUE(std::move(*run.published).close());
    }
  }
}

TEST(RunExtraction, ArchiveCutInsideFileDataNamesTheFile) {
  const ScratchDirectory scratch;
  const std::string cut = compress(TarBuilder().file("a.txt", "aaaa").file("b.txt", std::string(1000, 'b')).cut(1024 + 512 + 100).bytes());
  const WorkerRun run = run_worker(cut, no_setup, scratch);
  ASSERT_EQ(run.events.size(), 3u);
  EXPECT_EQ(run.events[0], "notice 4");
  // The path in the text is the target under the directory, as the platform writes it.
  EXPECT_TRUE(run.events[1].starts_with("dialog: Extraction error: failed to unpack `")) << run.events[1];
  EXPECT_TRUE(run.events[1].ends_with("b.txt`")) << run.events[1];
  EXPECT_EQ(run.events[2], "notice 4 finished");
  EXPECT_FALSE(run.directory_left);
}

TEST(RunExtraction, PublishedDirectoryHoldsTheFiles) {
  const ScratchDirectory scratch;
  WorkerRun run = run_worker(three_files, no_setup, scratch);
  ASSERT_TRUE(run.published);
  const fs::path root = to_path(run.published->path());
  EXPECT_EQ(testing::read_file(root / "a.txt"), "aaaa");
  EXPECT_EQ(testing::read_file(root / "d" / "b.txt"), std::string(1000, 'b'));
  EXPECT_EQ(root.parent_path(), scratch.path());
  EXPECT_TRUE(root.filename().string().starts_with(".tmp"));
}

// The host as the launcher's is: notices only, from the worker's own thread.
class CountingHost final : public ExtractionHost {
 public:
  explicit CountingHost(std::string base) : base_(std::move(base)) {}
  Result<TemporaryDirectory> create_directory() override { return TemporaryDirectory::create_in(base_); }
  void show_error(const std::string&) override { ++dialogs; }
  void write_error_line(const std::string&) override {}
  void notify() override { ++notices; }

  std::atomic<int> notices{0};
  std::atomic<int> dialogs{0};

 private:
  std::string base_;
};

TEST(RunExtraction, DirectoryIsInTheSlotOnceFinishedIsSeenOnAnotherThread) {
  const ScratchDirectory scratch;
  for (int round = 0; round < 20; ++round) {
    const ExtractionState state = ExtractionState::create();
    CountingHost host(scratch.path().string());
    std::thread worker([&state, &host] { run_extraction(payload_of(three_files), state, host); });
    while (!state.finished->load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    // Taken without waiting for the thread, as the extraction phase does.
    std::optional<TemporaryDirectory> directory = state.extracted_dir->take();
    ASSERT_TRUE(directory) << "round " << round;
    worker.join();
    EXPECT_EQ(host.notices.load(), 4);
    EXPECT_EQ(state.bytes_done->load(), 1004u);
    EXPECT_TRUE(std::move(*directory).close());
  }
}

#ifdef _WIN32
TEST(RunExtraction, FailedRemovalIsWrittenToTheErrorStreamAfterTheDialog) {
  const ScratchDirectory scratch;
  const ExtractionState state = ExtractionState::create();
  RecordingHost host(state, scratch.path().string());
  FileHandle held;
  // While the failure dialog is up, something opens a file in the directory
  // without sharing deletion: the removal then fails.
  host.on_dialog = [&] {
    const std::wstring path = widen(host.created_path + "\\a.txt").value();
    held.reset(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
  };
  run_extraction(payload_of(checksum_broken), state, host);
  ASSERT_EQ(host.events.size(), 4u);
  EXPECT_EQ(host.events[0], "notice 4");
  EXPECT_EQ(host.events[1], "dialog: Extraction error: archive header checksum mismatch");
  EXPECT_TRUE(host.events[2].starts_with("stderr: Failed to remove temp dir: ")) << host.events[2];
  EXPECT_EQ(host.events[3], "notice 4 finished");
  EXPECT_TRUE(state.finished->load());
  EXPECT_FALSE(state.extracted_dir->take());
  held.reset();
  EXPECT_TRUE(remove_directory_tree(host.created_path));
}
#endif

}  // namespace
}  // namespace pelorun
