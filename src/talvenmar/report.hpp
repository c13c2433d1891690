// What talvenmar's commands print, and how: the report on standard output
// (text lines, one fact per line, or with --json one JSON object per line),
// times, file names, warnings and progress on standard error. Only this
// folder prints for talvenmar.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utc_time.hpp"

namespace talvenmar::people {

// Exit statuses, as grep and diff use them.
inline constexpr int STATUS_SUCCESS = 0;   // done; it holds; it was found
inline constexpr int STATUS_NEGATIVE = 1;  // a negative verdict: damage, not found, not proven
inline constexpr int STATUS_ERROR = 2;     // an error or a usage error

// A command's report on standard output, collected and written at flush():
// text lines, or JSON objects one per line (a list is JSON Lines).
class Report {
 public:
  explicit Report(bool json, int fd = 1) : json_(json), fd_(fd) {}
  bool json() const { return json_; }
  // A text line; a line feed is added.
  void line(std::string_view text);
  // Text as it is: a document of its own (a proof, a checkpoint), which
  // ends with its own line feed.
  void text(std::string_view text) { buffer_.append(text); }
  // The text line "<name> <value>", the form of one fact.
  void fact(std::string_view name, std::string_view value);
  void fact(std::string_view name, std::uint64_t value);
  // One JSON object as one line, members in ascending order of their names.
  void object(const nlohmann::json& object);
  // Writes what was collected; throws Error (kind Io) "cannot write to
  // standard output: " and the operating system's text when it fails.
  void flush();

 private:
  bool json_;
  int fd_;
  std::string buffer_;
};

using talvenmar::rfc3339_utc;  // base/utc_time.hpp

// Adds the members "timestamp" (integer Unix seconds) and "time" (RFC 3339
// UTC) to a JSON object.
void add_time(nlohmann::json& object, std::uint64_t seconds);

// A text for a JSON string member: valid UTF-8 as it is, anything else with
// each ill-formed sequence replaced by U+FFFD (a file name is bytes).
std::string json_text(std::string_view bytes);

// A file name at the end of a text line, escaped as sha256sum escapes it:
// when the name holds a backslash, a line feed or a carriage return, each is
// written "\\", "\n" or "\r" and the whole line starts with a backslash.
// `fields` is what precedes the name on the line (with its separator).
std::string line_with_file_name(std::string_view fields, std::string_view name);

// "talvenmar: warning: <text>" and a line feed on standard error.
void warn(std::string_view text);
// "talvenmar: <reason>" and a line feed on standard error: why a command
// ends with a negative verdict (status 1).
void warn_negative(std::string_view reason);

// The progress of one long piece of work on standard error, drawn only when
// standard error is a terminal and the work has gone on for two seconds, at
// most ten times a second, as "<label>: 45%" (or the bytes done, when the
// total is unknown) over the same line, which is cleared at the end.
class Progress {
 public:
  using Clock = std::function<double()>;  // seconds, from any origin

  Progress(std::string label, std::uint64_t total);
  // Where to draw, whether that is a terminal, and the clock, for tests.
  Progress(std::string label, std::uint64_t total, int fd, bool terminal, Clock clock);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` units of `total` are done.
  void advance(std::uint64_t done);

 private:
  std::string label_;
  std::uint64_t total_;
  int fd_;
  bool terminal_;
  Clock clock_;
  double start_;
  double last_drawn_ = -1;
  bool drawn_ = false;
};

}  // namespace talvenmar::people
