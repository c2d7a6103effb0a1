/*
 * Renders a one-line progress display and keeps it current on standard error. format_progress
 * builds the text from plain numbers, while ProgressBar keeps the counters, the start time and the
 * width of the line last drawn. advance() and entry_done() raise the counters and redraw only when
 * due; clear() and finish() act at once. last_width_ ties these together: it says how much a
 * redraw has to cover, and 0 means that no bar is on screen.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelorun {

namespace {

constexpr int bar_width = 24;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// Divides by 1024 until the value drops below it or TiB, the last unit, is reached, so 1536
// becomes "1.5 KiB". Plain bytes get no decimals.
std::string amount(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  }
  return text;
}

std::string duration(double seconds) {
  // Rounding up before splitting keeps the carry right: 59.2 seconds become 60 and print as
  // "1:00".
  const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

}  // namespace

std::string format_progress(std::uint64_t done, std::uint64_t total, double seconds,
                            std::optional<EntryCount> entries) {
  // The metadata's total may be wrong; the bar never runs past its end.
  const double share = total == 0 || done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  // Both this cast and the one for the percentage truncate, so 999 of 1000 gives 23 marks and 99%,
  // not a full bar.
  const int filled = static_cast<int>(share * bar_width);
  std::string line = "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
  line += percent;
  line += "  " + amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(std::max(total, done)));
  if (entries) {
    line += "  " + std::to_string(entries->done) + " of " + std::to_string(std::max(entries->total, entries->done)) +
            " entries";
  }
  // Without elapsed time or bytes there is no usable rate, and a rate of zero would become the
  // divisor below.
  if (seconds > 0 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    line += "  " + amount(rate) + "/s";
    // The condition also keeps the unsigned subtraction from wrapping when more bytes arrive than
    // were announced.
    if (done < total) {
      line += "  " + duration(static_cast<double>(total - done) / rate) + " left";
    }
  }
  return line;
}

ProgressBar::ProgressBar(Console& console, std::uint64_t total, std::optional<std::uint64_t> total_entries)
    : console_(console), total_(total), start_(Clock::now()), last_draw_(start_) {
  if (total_entries) {
    entries_ = EntryCount{.done = 0, .total = *total_entries};
  }
  draw();
}

void ProgressBar::advance(std::uint64_t bytes) {
  done_ += bytes;
  draw_if_due();
}

void ProgressBar::entry_done() {
  if (entries_) {
    ++entries_->done;
  }
  draw_if_due();
}

void ProgressBar::clear() {
  if (last_width_ > 0) {
    // The spaces sit between two carriage returns, which leaves the cursor at the start of a blank
    // line.
    std::string blank(last_width_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    console_.write_err(blank);
    last_width_ = 0;
  }
}

void ProgressBar::draw_if_due() {
  // A width of 0 after clear() bypasses the interval, so the bar returns with the next update.
  if (last_width_ == 0 || Clock::now() - last_draw_ >= redraw_interval) {
    draw();
  }
}

void ProgressBar::finish() {
  draw();
  console_.write_err("\n");
}

void ProgressBar::draw() {
  last_draw_ = Clock::now();
  const double seconds = std::chrono::duration<double>(last_draw_ - start_).count();
  std::string line = format_progress(done_, total_, seconds, entries_);
  // Measured before padding: after a 60-column line, a 57-column one gets 3 spaces but is
  // remembered as 57.
  const std::size_t width = line.size();
  // Blank what a longer previous line left behind.
  if (width < last_width_) {
    line += std::string(last_width_ - width, ' ');
  }
  last_width_ = width;
  console_.write_err("\r" + line);
}

}  // namespace pelorun
