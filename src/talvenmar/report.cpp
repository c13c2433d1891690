/*
 * Collects a command's report on standard output in one buffer that flush() writes in a single
 * call, and writes warnings and progress straight to standard error. line, fact and object all
 * append to that buffer, so nothing reaches the descriptor before flush. Progress reads a clock
 * only when drawing to a terminal. It redraws one line in place and clears it when destroyed.
 */
#include "talvenmar/report.hpp"

#include <unistd.h>

#include <chrono>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "bridge/json_writer.hpp"

namespace talvenmar::people {

void Report::line(std::string_view text) {
  buffer_.append(text);
  buffer_.push_back('\n');
}

void Report::fact(std::string_view name, std::string_view value) {
  buffer_.append(name);
  buffer_.push_back(' ');
  line(value);
}

// The number is written as its decimal text, e.g. "frames 12".
void Report::fact(std::string_view name, std::uint64_t value) { fact(name, std::to_string(value)); }

void Report::object(const nlohmann::json& object) {
  write_json(object, buffer_);
  buffer_.push_back('\n');
}

void Report::flush() {
  if (buffer_.empty()) return;
  const int err = write_all(fd_, buffer_);
  // The buffer is emptied even when the write fails, so a later flush does not write the same
  // report again.
  buffer_.clear();
  if (err != 0) {
    throw Error(ErrorKind::Io, "cannot write to standard output: " + os_error_text(err));
  }
}

void add_time(nlohmann::json& object, std::uint64_t seconds) {
  object["timestamp"] = seconds;
  object["time"] = rfc3339_utc(seconds);
}

std::string json_text(std::string_view bytes) {
  // Valid UTF-8 is copied unchanged; only ill-formed input goes through the lossy conversion.
  return is_valid_utf8(bytes) ? std::string(bytes) : to_utf8_lossy(bytes);
}

std::string line_with_file_name(std::string_view fields, std::string_view name) {
  // A name without a backslash, line feed or carriage return is appended unchanged, and the line
  // gets no leading backslash.
  if (name.find_first_of("\\\n\r") == std::string_view::npos) {
    return std::string(fields) + std::string(name);
  }
  // For fields "directory " and the name "a", line feed, "b", the line is \directory a\nb with a
  // literal backslash and n.
  std::string line = "\\" + std::string(fields);
  for (const char c : name) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

void warn(std::string_view text) {
  write_all(2, "talvenmar: warning: " + std::string(text) + "\n");
}

void warn_negative(std::string_view reason) {
  write_all(2, "talvenmar: " + std::string(reason) + "\n");
}

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr double QUIET_SECONDS = 2.0;   // work shorter than this shows nothing
constexpr double REDRAW_SECONDS = 0.1;  // at most ten drawings a second

}  // namespace

Progress::Progress(std::string label, std::uint64_t total)
    : Progress(std::move(label), total, 2, isatty(2) == 1, steady_seconds) {}

Progress::Progress(std::string label, std::uint64_t total, int fd, bool terminal, Clock clock)
    : label_(std::move(label)),
      total_(total),
      fd_(fd),
      terminal_(terminal),
      clock_(std::move(clock)),
      start_(terminal_ ? clock_() : 0) {}

Progress::~Progress() {
  // Back to the start of the line, which is cleared to its end.
  if (drawn_) write_all(fd_, "\r\033[K");
}

void Progress::advance(std::uint64_t done) {
  if (!terminal_) return;
  const double now = clock_();
  // Nothing is drawn for the first 2 seconds; after that, a drawing follows the last one only
  // after at least 0.1 seconds.
  if (now - start_ < QUIET_SECONDS || (drawn_ && now - last_drawn_ < REDRAW_SECONDS)) return;
  last_drawn_ = now;
  drawn_ = true;
  std::string text = "\r" + label_ + ": ";
  if (total_ > 0) {
    text +=
        std::to_string(done >= total_ ? 100
                                      : static_cast<unsigned>(100.0 * static_cast<double>(done) /
                                                              static_cast<double>(total_))) +
        "%";
  } else {
    // With a total of 0, `done` is taken as bytes and shown in whole MiB.
    text += std::to_string(done / (1024 * 1024)) + " MiB";
  }
  // Erasing to the end of the line removes what is left of a longer earlier drawing.
  write_all(fd_, text + "\033[K");
}

}  // namespace talvenmar::people
