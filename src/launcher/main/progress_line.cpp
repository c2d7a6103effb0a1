#include "launcher/main/progress_line.h"

#include <algorithm>
#include <cstdio>

namespace pelorun {

std::string progress_line_text(std::uint64_t done, std::uint64_t total) {
  constexpr double mebibyte = 1024.0 * 1024.0;
  // In floating point: done * 100 would overflow for the largest sizes.
  const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  char text[96];
  std::snprintf(text, sizeof(text), "Unpacking... %d%% (%.1f of %.1f MiB)", static_cast<int>(fraction * 100.0),
                static_cast<double>(std::min(done, total)) / mebibyte, static_cast<double>(total) / mebibyte);
  return text;
}

std::string ProgressLine::update(std::chrono::milliseconds elapsed, std::uint64_t done) {
  if (!on_console_ || elapsed <= progress_line_delay) {
    return {};
  }
  std::string text = progress_line_text(done, total_);
  if (text == shown_) {
    return {};
  }
  std::string out = "\r" + text;
  if (shown_.size() > text.size()) {
    // Blanks over the end of the longer text before, and back to the end of this one.
    const std::size_t extra = shown_.size() - text.size();
    out += std::string(extra, ' ') + std::string(extra, '\b');
  }
  shown_ = std::move(text);
  return out;
}

std::string ProgressLine::erase() {
  if (shown_.empty()) {
    return {};
  }
  std::string out = "\r" + std::string(shown_.size(), ' ') + "\r";
  shown_.clear();
  return out;
}

}  // namespace pelorun
