#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "base/worker_threads.h"

namespace pelorun {

// Closes the files an unpacking has written on a few threads of its own.
// On Windows, closing a new file is where real-time scanners read it, some
// milliseconds each: closed one after another on the unpacking thread, a
// package of thousands of small files waits for every scan in turn before
// its application starts. On network file systems closing flushes, so it
// pays there too.
class FileCloser {
 public:
  // At most this many closes run at once. The wait is a scanner's work in a
  // service of its own, or a server's, not ours: more closes at once than
  // cores overlap it, and 16 hides a few milliseconds per file behind the
  // tenth of one that writing a small file takes. It also bounds what one
  // unpacking asks of a slow share at once.
  static constexpr int max_threads = 16;
  // How many written files may wait for a thread before close_later() waits
  // too: enough to keep every thread busy, few enough that open handles
  // and names stay bounded.
  static constexpr std::size_t max_waiting = 4 * max_threads;
  // Files gather until this many wait before a thread is woken for them:
  // where closing is cheap (no scanner), waking a thread costs more than
  // the close, so one wake serves a batch. wait() closes what is left.
  static constexpr std::size_t wake_batch = 8;

  // A close that failed: the file's path and the system's reason.
  struct Failure {
    std::string path;
    Error error;
  };

  FileCloser();
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Waits for every close handed over.
  ~FileCloser();

  // Hands over `file`, written at `path`, to be closed. Waits only while
  // max_waiting files wait already. Threads start as they are needed, so a
  // small package starts few or none; where none can start, files are
  // closed here.
  void close_later(FileHandle file, std::string path);

  // Waits until every file handed over is closed, closing those that still
  // wait for a thread on the calling thread meanwhile.
  void wait();

  // Whether a close has failed so far; does not wait.
  [[nodiscard]] bool failed();

  // Of the closes that failed so far, the one of the file handed over
  // first, the order in which files were written.
  [[nodiscard]] std::optional<Failure> first_failure();

 private:
  struct Waiting {
    std::uint64_t sequence;
    FileHandle file;
    std::string path;
  };

  void run() noexcept;
  void close_waiting_here(std::unique_lock<std::mutex>& lock);
  void close_one(Waiting& waiting);

  // Under workers_.mutex():
  std::deque<Waiting> waiting_;
  int threads_ = 0;
  int idle_ = 0;
  std::size_t outstanding_ = 0;  // handed over, not yet closed
  std::uint64_t next_sequence_ = 0;
  std::optional<std::uint64_t> failed_sequence_;
  std::optional<Failure> failure_;
  std::condition_variable progressed_;  // a file closed or left the queue

  WorkerThreads workers_{"cannot start a thread to close files: "};  // last: stops first
};

}  // namespace pelorun
