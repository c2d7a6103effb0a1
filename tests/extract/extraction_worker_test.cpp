/*
 * Runs extract_into_temporary_directory() and finish_extraction() over small zstd-compressed tar
 * archives and checks the returned outcome, the folder on disk and the cells of ExtractionState.
 * The table test goes through run_worker(), which makes both calls on the test's own thread while
 * RecordingHost turns the cells into one line of text per notice. The order matters: the worker
 * returns with finished still unset, and finish_extraction() then sets it and sends the last
 * notice. The final test runs the same pair on a second thread and takes the directory as soon as
 * finished reads true.
 */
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
#include "support/scratch_extraction_host.h"
#include "support/zstd_frames.h"
#include "support/tar_builder.h"

namespace pelorun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::TarBuilder;
using testing::TarFormat;
using testing::TarHeader;
using testing::to_path;

// Compresses in one pass: ZSTD_compressBound gives the worst-case size, so the buffer cannot be
// too small, and the string is then cut to the bytes really written. Empty input still yields a
// valid frame, which the row for empty decompressed data relies on.
std::string compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

// Records, in order, the worker's notices, with the shared cells as each
// notice found them.
class RecordingHost final : public testing::ScratchExtractionHost {
 public:
  // Keeps only a reference to the state, so the state must outlive the host; run_worker() declares
  // it first for that reason.
  RecordingHost(const ExtractionState& state, std::string base)
      : ScratchExtractionHost(std::move(base)), state_(state) {}

  // Writes texts such as "notice 1004 finished": the byte count, then whether finished was already
  // set at that moment. The event is recorded before any cancellation is stored, so the notice
  // that cancels still appears in the list.
  void notify() override {
    ++notices;
    events.push_back("notice " + std::to_string(state_.bytes_done->load()) +
                     (state_.finished->load() ? " finished" : ""));
    if (cancel_at_notice == notices) {
      state_.cancel_requested->store(true);
    }
  }

  // Counted from 1, because notify() raises the count before comparing. While it is empty it
  // equals no count, so nothing is cancelled.
  std::optional<int> cancel_at_notice;  // the close arrives with this notice

  std::vector<std::string> events;
  int notices = 0;

 private:
  const ExtractionState& state_;
};

// What one run left behind, taken at the points where each value means something. The directories
// in outcome.leftover and published are owned by this object, so the tests move them out to close
// them.
struct WorkerRun {
  WorkerOutcome outcome;
  // The notices up to the one from finish_extraction().
  std::vector<std::string> events;
  std::optional<TemporaryDirectory> published;
  bool finished_by_worker = false;  // before finish_extraction()
  bool finished = false;
  bool directory_left = false;  // after the worker, before anyone removes the leftover
  std::string created_path;
};

// Runs the worker, then finishes as the launcher does once it has reported.
WorkerRun run_worker(const std::string& payload, const std::function<void(RecordingHost&, const ExtractionState&)>& setup,
               const ScratchDirectory& scratch) {
  const ExtractionState state = ExtractionState::create();
  RecordingHost host(state, scratch.path().string());
  // Runs before the worker starts, so a row can have the cancellation in place before the first
  // entry is read.
  setup(host, state);
  WorkerRun run;
  run.outcome = extract_into_temporary_directory(testing::stream_of(payload), state, host);
  // Read between the two calls; after finish_extraction() one could no longer tell which of them
  // had set the flag.
  run.finished_by_worker = state.finished->load();
  // An empty path means that no directory was made; without this test the empty path itself would
  // be looked up.
  run.directory_left = !host.created_path.empty() && fs::exists(to_path(host.created_path));
  finish_extraction(state, host);
  // Copied only now, since finish_extraction() sends one more notice.
  run.events = host.events;
  run.published = state.extracted_dir->take();
  run.finished = state.finished->load();
  run.created_path = host.created_path;
  return run;
}

// The failure a row expects: its phase and the error's exact text.
struct ExpectedFailure {
  ExtractionPhase phase;
  std::string text;
};

// Unpacks to 4 + 0 + 1000 = 1004 bytes. The folder entry adds no bytes but has its own notice,
// which is why the expected events show "notice 4" twice.
const std::string three_files = compress(TarBuilder()
                                             .file("a.txt", "aaaa")
                                             .directory("d/")
                                             .file("d/b.txt", std::string(1000, 'b'))
                                             .end()
                                             .bytes());

// The first entry is whole and the second header carries a checksum that does not fit, so exactly
// one entry is unpacked before the failure.
const std::string checksum_broken = compress(
    TarBuilder().file("a.txt", "aaaa").header(TarHeader(TarFormat::ustar, "b.txt").checksum("1")).end().bytes());

// One row of the table. The rows are filled by position: name, payload, setup, events, failure,
// published, leftover.
struct WorkerCase {
  const char* name;
  std::string payload;
  std::function<void(RecordingHost&, const ExtractionState&)> setup;
  std::vector<std::string> expected_events;
  std::optional<ExpectedFailure> failure;
  // Published for the launcher, or else left to remove (none when no
  // directory was made).
  bool published;
  bool leftover;
};

const auto no_setup = [](RecordingHost&, const ExtractionState&) {};

std::vector<WorkerCase> worker_cases() {
  constexpr auto unpacking = ExtractionPhase::unpacking;
  return {
      {"n entries send n + 1 notices, the last after finished",
       three_files,
       no_setup,
       {"notice 4", "notice 4", "notice 1004", "notice 1004 finished"},
       std::nullopt,
       true,
       false},
      {"an empty archive is a success with one notice",
       compress(TarBuilder().end().bytes()),
       no_setup,
       {"notice 0 finished"},
       std::nullopt,
       true,
       false},
      {"empty decompressed data is an empty archive too",
       compress(""),
       no_setup,
       {"notice 0 finished"},
       std::nullopt,
       true,
       false},
      {"cancel before the first entry: nothing unpacked, no failure",
       three_files,
       [](RecordingHost&, const ExtractionState& state) { state.cancel_requested->store(true); },
       {"notice 0 finished"},
       std::nullopt,
       false,
       true},
      {"cancel between entries stops at the next header",
       three_files,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 1; },
       {"notice 4", "notice 4 finished"},
       std::nullopt,
       false,
       true},
      {"cancel after the last entry is not seen: the directory is published",
       three_files,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 3; },
       {"notice 4", "notice 4", "notice 1004", "notice 1004 finished"},
       std::nullopt,
       true,
       false},
      {"a broken header fails after the entries before it",
       checksum_broken,
       no_setup,
       {"notice 4", "notice 4 finished"},
       ExpectedFailure{unpacking, "archive header checksum mismatch"},
       false,
       true},
      {"a read failure after the close counts as the cancellation",
       checksum_broken,
       [](RecordingHost& host, const ExtractionState&) { host.cancel_at_notice = 1; },
       {"notice 4", "notice 4 finished"},
       std::nullopt,
       false,
       true},

      {"a payload that is no zstd frame",
       "this is not zstd",
       no_setup,
       {"notice 0 finished"},
       ExpectedFailure{unpacking, "Unknown frame descriptor"},
       false,
       true},
      {"no temporary directory: nothing to remove",
       three_files,
       [](RecordingHost& host, const ExtractionState&) {
         // The host is told to fail with this error when asked for a directory; the row expects
         // its text back unchanged, under the phase creating_directory.
         host.directory_failure = Error(ErrorKind::permission_denied, "Access is denied. (os error 5) at path \"T\"");
       },
       {"notice 0 finished"},
       ExpectedFailure{ExtractionPhase::creating_directory, "Access is denied. (os error 5) at path \"T\""},
       false,
       false},
  };
}

TEST(RunExtraction, ReturnsEachOutcomeAndReportsProgressThroughTheCells) {
  for (const WorkerCase& row : worker_cases()) {
    SCOPED_TRACE(row.name);
    const ScratchDirectory scratch;
    // Not const, because the directories are moved out of it below.
    WorkerRun run = run_worker(row.payload, row.setup, scratch);
    // The launcher reports the outcome before the window learns of the end.
    EXPECT_FALSE(run.finished_by_worker);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.events, row.expected_events);
    EXPECT_EQ(run.outcome.failure.has_value(), row.failure.has_value());
    // The line above only records a mismatch and goes on, so both sides must be present before
    // either is read.
    if (run.outcome.failure && row.failure) {
      EXPECT_EQ(run.outcome.failure->phase, row.failure->phase);
      EXPECT_EQ(run.outcome.failure->error.text(), row.failure->text);
    }
    EXPECT_EQ(run.published.has_value(), row.published);
    EXPECT_EQ(run.outcome.leftover.has_value(), row.leftover);
    // The worker's own directory is the only one: published or left to remove.
    EXPECT_EQ(run.directory_left, row.published || row.leftover);
    if (run.outcome.leftover) {
      EXPECT_EQ(run.outcome.leftover->path(), run.created_path);
      // close() removes the directory and uses up the object, hence the move. A true result means
      // that the removal worked.
      EXPECT_TRUE(std::move(*run.outcome.leftover).close());
    }
    if (run.published) {
      EXPECT_EQ(run.published->path(), run.created_path);
      EXPECT_TRUE(std::move(*run.published).close());
    }
  }
}

TEST(RunExtraction, ArchiveCutInsideFileDataNamesTheFile) {
  const ScratchDirectory scratch;
  // With tar's 512-byte blocks, a.txt takes a header and one padded data block, 1024 bytes;
  // b.txt's header takes 512 more, and 100 of its 1000 bytes follow. The cut is made before
  // compression, so the zstd frame is whole and only the archive inside ends early.
  const std::string cut = compress(TarBuilder().file("a.txt", "aaaa").file("b.txt", std::string(1000, 'b')).cut(1024 + 512 + 100).bytes());
  WorkerRun run = run_worker(cut, no_setup, scratch);
  EXPECT_EQ(run.events, (std::vector<std::string>{"notice 4", "notice 4 finished"}));
  ASSERT_TRUE(run.outcome.failure);
  EXPECT_EQ(run.outcome.failure->phase, ExtractionPhase::unpacking);
  // The path in the text is the target under the directory, as the platform writes it.
  const std::string text = run.outcome.failure->error.text();
  // Only the two ends are compared, as the middle holds the scratch path with the platform's
  // separators.
  EXPECT_TRUE(text.starts_with("failed to unpack `")) << text;
  EXPECT_TRUE(text.ends_with("b.txt`")) << text;
  EXPECT_FALSE(run.published);
  ASSERT_TRUE(run.outcome.leftover);
  EXPECT_TRUE(std::move(*run.outcome.leftover).close());
  // The partly unpacked directory, a.txt included, is gone once the leftover is closed.
  EXPECT_FALSE(fs::exists(to_path(run.created_path)));
}

TEST(RunExtraction, PublishedDirectoryHoldsTheFiles) {
  const ScratchDirectory scratch;
  WorkerRun run = run_worker(three_files, no_setup, scratch);
  ASSERT_TRUE(run.published);
  const fs::path root = to_path(run.published->path());
  EXPECT_EQ(testing::read_file(root / "a.txt"), "aaaa");
  EXPECT_EQ(testing::read_file(root / "d" / "b.txt"), std::string(1000, 'b'));
  // The directory lies directly in the folder that the host was given as its base.
  EXPECT_EQ(root.parent_path(), scratch.path());
  EXPECT_TRUE(root.filename().string().starts_with(".tmp"));
}

// The host as the launcher's is: notices only, from the worker's own thread.
class CountingHost final : public testing::ScratchExtractionHost {
 public:
  explicit CountingHost(std::string base) : ScratchExtractionHost(std::move(base)) {}
  // Called on the worker's thread while the host belongs to the test's thread, hence the atomic
  // counter.
  void notify() override { ++notices; }

  std::atomic<int> notices{0};
};

TEST(RunExtraction, DirectoryIsInTheSlotOnceFinishedIsSeenOnAnotherThread) {
  const ScratchDirectory scratch;
  // Repeated because a handover in the wrong order would show only with some timings of the two
  // threads.
  for (int round = 0; round < 20; ++round) {
    const ExtractionState state = ExtractionState::create();
    CountingHost host(scratch.path().string());
    WorkerOutcome outcome;
    std::thread worker([&state, &host, &outcome] {
      outcome = extract_into_temporary_directory(testing::stream_of(three_files), state, host);
      finish_extraction(state, host);
    });
    // The acquire load is the reading half of the handover: paired with a releasing store, it
    // makes the filled slot visible here once finished reads true.
    while (!state.finished->load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    // Taken without waiting for the thread, as the progress-window phase does.
    std::optional<TemporaryDirectory> directory = state.extracted_dir->take();
    ASSERT_TRUE(directory) << "round " << round;
    worker.join();
    EXPECT_FALSE(outcome.failure);
    EXPECT_FALSE(outcome.leftover);
    // Three entries and the final notice. That last one is sent after finished is set, so the
    // count is certain only after join().
    EXPECT_EQ(host.notices.load(), 4);
    EXPECT_EQ(state.bytes_done->load(), 1004u);
    EXPECT_TRUE(std::move(*directory).close());
  }
}

}  // namespace
}  // namespace pelorun
