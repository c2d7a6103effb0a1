/*
 * Queues written files under one mutex and closes them on worker threads, or on the caller's when
 * none could start or wait() drains the queue. Each file goes from close_later() through waiting_
 * to close_one(), which runs unlocked so that closes overlap. outstanding_ still counts a file
 * that has left the queue, so wait() covers closes in progress.
 */
#include "unpack/file_closer.h"

#include <mutex>
#include <utility>

#include "unpack/close_seam.h"

namespace pelorun {

FileCloser::FileCloser() = default;

FileCloser::~FileCloser() {
  wait();
  workers_.stop();
}

void FileCloser::close_later(FileHandle file, std::string path) {
  std::unique_lock lock(workers_.mutex());
  progressed_.wait(lock, [this] { return waiting_.size() < max_waiting; });
  waiting_.push_back(Waiting{.sequence = next_sequence_++, .file = std::move(file), .path = std::move(path)});
  ++outstanding_;
  if (waiting_.size() < wake_batch) {
    return;
  }
  if (idle_ == 0 && threads_ < max_threads && workers_.start([this] { run(); })) {
    ++threads_;
    // Counted idle before it first runs, so the next call does not start another needlessly.
    ++idle_;
  }
  if (threads_ == 0) {
    close_waiting_here(lock);  // no thread could start
    return;
  }
  lock.unlock();
  workers_.changed().notify_one();
}

void FileCloser::wait() {
  std::unique_lock lock(workers_.mutex());
  if (!waiting_.empty()) {
    workers_.changed().notify_all();
  }
  close_waiting_here(lock);
  progressed_.wait(lock, [this] { return outstanding_ == 0; });
}

// Needs `lock` held, and releases it around each close because close_one() takes the same mutex.
void FileCloser::close_waiting_here(std::unique_lock<std::mutex>& lock) {
  while (!waiting_.empty()) {
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    progressed_.notify_all();
    close_one(waiting);
    lock.lock();
  }
}

bool FileCloser::failed() {
  std::lock_guard lock(workers_.mutex());
  return failure_.has_value();
}

std::optional<FileCloser::Failure> FileCloser::first_failure() {
  std::lock_guard lock(workers_.mutex());
  return failure_;
}

void FileCloser::run() noexcept {
  std::unique_lock lock(workers_.mutex());
  for (;;) {
    workers_.changed().wait(lock, [this] { return !waiting_.empty() || workers_.stopping(); });
    if (waiting_.empty()) {
      return;  // stopping, with nothing left to close
    }
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    lock.unlock();
    progressed_.notify_all();
    close_one(waiting);
    lock.lock();
    ++idle_;
  }
}

void FileCloser::close_one(Waiting& waiting) {
  Status closed = before_closing_file(waiting.path);
  // The file is closed even when the seam failed; the seam's error then wins.
  if (Status system_closed = close_file(std::move(waiting.file)); closed && !system_closed) {
    closed = std::move(system_closed);
  }
  {
    std::lock_guard lock(workers_.mutex());
    // Closes finish in any order: if sequence 7 fails and then 3, 3 replaces it.
    if (!closed && (!failed_sequence_ || waiting.sequence < *failed_sequence_)) {
      failed_sequence_ = waiting.sequence;
      failure_ = Failure{.path = std::move(waiting.path), .error = std::move(closed).error()};
    }
    // Counted down after the failure is stored, so first_failure() sees it once wait() returns.
    --outstanding_;
  }
  progressed_.notify_all();
}

}  // namespace pelorun
