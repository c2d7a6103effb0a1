/*
 * Runs the extraction worker's body on the test's own thread and records, in order, what the user
 * is told and when the window is notified. The main rule is the order: a failure is shown first,
 * then the finished flag is set, and then the one notice goes out. Other tests hand finished
 * outcomes straight to the reporting step, to cover combinations of failure, cancellation and
 * leftover directory. They also follow the temporary directory, which is either published for the
 * window to take or removed.
 */
#include "launcher/main/worker_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/utf.h"
#include "base/win32.h"
#include "support/scratch_directory.h"
#include "support/scratch_extraction_host.h"
#include "support/zstd_frames.h"

namespace pelorun {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::to_path;

// `zstd -c </dev/null`: one frame of no bytes, an empty archive.
const std::string empty_frame("\x28\xb5\x2f\xfd\x24\x00\x01\x00\x00\x99\xe9\xd8\x51", 13);

// Both sides of the worker thread in one list: the notices, with `finished`
// as each one found it, and what the user is told.
class Recorder final : public testing::ScratchExtractionHost, public WorkerReportSink {
 public:
  // Keeps a reference to the state, which therefore has to outlive the recorder.
  Recorder(const ExtractionState& state, std::string base)
      : ScratchExtractionHost(std::move(base)), state_(state) {}

  // Reads the flag at the moment of the notice, so a notice sent before the flag was set shows up
  // as plain "notice" and fails the comparison.
  void notify() override { events.push_back(state_.finished->load() ? "notice finished" : "notice"); }
  void show_error(const std::string& text) override {
    events.push_back("dialog: " + text);
    if (on_dialog) {
      on_dialog();
    }
  }
  void write_error_line(const std::string& text) override { events.push_back("stderr: " + text); }

  // Runs while the dialog would be on screen, which lets a test change the disk between the
  // failure and the clean-up. Nothing happens when it is empty.
  std::function<void()> on_dialog;

  // One list for both roles, because separate lists could not show whether a dialog came before a
  // notice.
  std::vector<std::string> events;

 private:
  const ExtractionState& state_;
};

const Error access_denied(ErrorKind::permission_denied, "Access is denied. (os error 5) at path \"T\"");

struct ReportCase {
  const char* name;
  std::string payload;
  // Runs before the worker starts, to plant a failure or an early close.
  std::function<void(Recorder&, const ExtractionState&)> setup;
  std::vector<std::string> expected_events;
  // Whether a directory is left for the window to take; if not, none may remain on disk.
  bool published;
};

// Stands for the user closing the window before the worker has begun.
const auto close_first = [](Recorder&, const ExtractionState& state) { state.cancel_requested->store(true); };

std::vector<ReportCase> report_cases() {
  return {
      {"a success tells the user nothing", empty_frame, [](Recorder&, const ExtractionState&) {},
       {"notice finished"}, true},
      {"a failure is shown while the window still waits",
       "this is not zstd",
       [](Recorder&, const ExtractionState&) {},
       {"dialog: Extraction error: Unknown frame descriptor", "notice finished"},
       false},
      {"no temporary directory: dialog first, then finished and one notice",
       empty_frame,
       [](Recorder& recorder, const ExtractionState&) { recorder.directory_failure = access_denied; },
       {"dialog: Failed to create temp dir: Access is denied. (os error 5) at path \"T\"", "notice finished"},
       false},
      {"no temporary directory is shown even after the close",
       empty_frame,
       [](Recorder& recorder, const ExtractionState& state) {
         // The close is requested as well, and the dialog is still expected: failing to create the
         // directory is reported whether or not the user has given up.
         recorder.directory_failure = access_denied;
         close_first(recorder, state);
       },
       {"dialog: Failed to create temp dir: Access is denied. (os error 5) at path \"T\"", "notice finished"},
       false},
  };
}

TEST(RunExtractionWorker, ReportsTheOutcomeBeforeTheLastNotice) {
  for (const ReportCase& row : report_cases()) {
    SCOPED_TRACE(row.name);
    const ScratchDirectory scratch;
    const ExtractionState state = ExtractionState::create();
    Recorder recorder(state, scratch.path().string());
    row.setup(recorder, state);
    // The recorder is passed twice, as the host that creates the directory and receives notices
    // and as the sink for messages. The call returns when the work is done, so the events can be
    // read without locking.
    extract_and_report(testing::stream_of(row.payload), state, recorder, recorder);
    EXPECT_EQ(recorder.events, row.expected_events);
    EXPECT_TRUE(state.finished->load());
    // Takes ownership out of the shared state, as the window would, so the test becomes
    // responsible for closing the directory.
    std::optional<TemporaryDirectory> published = state.extracted_dir->take();
    EXPECT_EQ(published.has_value(), row.published);
    // Only a published directory survives the worker thread.
    EXPECT_EQ(!recorder.created_path.empty() && fs::exists(to_path(recorder.created_path)), row.published);
    if (published) {
      // Closed explicitly so that a failure to do so fails the test.
      EXPECT_TRUE(std::move(*published).close());
    }
  }
}

// A sink alone, for outcomes made in the test.
class SinkRecorder final : public WorkerReportSink {
 public:
  void show_error(const std::string& text) override { events.push_back("dialog: " + text); }
  void write_error_line(const std::string& text) override { events.push_back("stderr: " + text); }

  std::vector<std::string> events;
};

// An outcome built by hand: where it failed, if at all, whether a directory was left behind, and
// whether the user had asked to stop.
struct OutcomeCase {
  const char* name;
  std::optional<ExtractionPhase> failed_in;  // no failure when empty
  bool with_leftover;
  bool cancel_requested;
  std::vector<std::string> expected_events;
};

// A cancel request silences an unpacking failure but not a failure to create the directory. The
// leftover goes in every row that has one, whether or not anything was shown.
TEST(ReportWorkerOutcome, ShowsFailuresTheUserStillWaitsForAndRemovesTheLeftover) {
  constexpr auto creating = ExtractionPhase::creating_directory;
  constexpr auto unpacking = ExtractionPhase::unpacking;
  const OutcomeCase cases[] = {
      {"an unpacking failure", unpacking, true, false, {"dialog: Extraction error: broken"}},
      // Met between the last look at the flag and the end of the frame.
      {"an unpacking failure after the close is silent", unpacking, true, true, {}},
      {"no directory", creating, false, false, {"dialog: Failed to create temp dir: broken"}},
      {"no directory is shown even after the close", creating, false, true,
       {"dialog: Failed to create temp dir: broken"}},
      {"a cancellation is silent", std::nullopt, true, true, {}},
  };
  for (const OutcomeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const ScratchDirectory scratch;
    WorkerOutcome outcome;
    if (row.failed_in) {
      outcome.failure = ExtractionFailure{*row.failed_in, Error(ErrorKind::other, "broken")};
    }
    std::string leftover_path;
    if (row.with_leftover) {
      outcome.leftover = TemporaryDirectory::create_in(scratch.path().string()).value();
      // Copied now, because the outcome and its directory are moved away before the path is
      // checked.
      leftover_path = outcome.leftover->path();
      // A file inside means that removing the directory has to remove its contents too. The stream
      // is a temporary and closes at the end of this statement, so it does not hold the file open.
      std::ofstream(to_path(leftover_path) / "a.txt") << "unpacked";
    }
    SinkRecorder sink;
    report_worker_outcome(std::move(outcome), row.cancel_requested, sink);
    EXPECT_EQ(sink.events, row.expected_events);
    if (row.with_leftover) {
      EXPECT_FALSE(fs::exists(to_path(leftover_path)));
    }
  }
}

TEST(RunExtractionWorker, FailedRemovalIsWrittenToTheErrorStreamAfterTheDialog) {
  const ScratchDirectory scratch;
  const ExtractionState state = ExtractionState::create();
  Recorder recorder(state, scratch.path().string());
  // Declared outside the callback so that the file stays open after the dialog returns, right
  // through the attempted removal.
  FileHandle held;
  // While the failure dialog is up, something opens a file in the directory
  // without sharing deletion: the removal then fails.
  recorder.on_dialog = [&] {
    const std::wstring path = widen(recorder.created_path + "\\held.txt").value();
    // A share mode of 0 denies deletion to everyone else for as long as the handle is open.
    held.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    // Inside the lambda this returns from the lambda alone; the test itself carries on.
    ASSERT_TRUE(held);
  };
  extract_and_report(testing::stream_of("this is not zstd"), state, recorder, recorder);
  // Has to stop the test on a wrong count, since the next lines index the list.
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[0], "dialog: Extraction error: Unknown frame descriptor");
  // The rest of the line is the system's own wording, so only the prefix is fixed.
  EXPECT_TRUE(recorder.events[1].starts_with("stderr: Failed to remove temp dir: ")) << recorder.events[1];
  EXPECT_EQ(recorder.events[2], "notice finished");
  EXPECT_TRUE(state.finished->load());
  // A directory that could not be removed is still not published: the window finds nothing to
  // take.
  EXPECT_FALSE(state.extracted_dir->take());
  held.reset();
  // Succeeds once the handle is closed, which shows that the open file was what blocked the
  // removal.
  EXPECT_TRUE(remove_directory_tree(recorder.created_path));
}

}  // namespace
}  // namespace pelorun
