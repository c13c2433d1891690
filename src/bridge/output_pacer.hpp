// Output pacing of the bridge: responses collect in one buffer and leave in
// one write when the bridge is about to wait for input, once OUTPUT_BATCH
// bytes have collected, before a method runs once the oldest of them has
// waited OUTPUT_DELAY, and at the end. Lines that arrive together are then
// answered with a few writes instead of one each: a write that wakes the
// client can cost as much as a flush of the log to a fast disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace talvenmar {

inline constexpr std::size_t OUTPUT_BATCH = 64 * 1024;
inline constexpr auto OUTPUT_DELAY = std::chrono::milliseconds(10);

// Writes all of `bytes` to `fd`, or throws the operating system's error.
void send(int fd, std::string_view bytes);

class OutputPacer {
 public:
  explicit OutputPacer(int fd) : fd_(fd) {}

  // Writes what has collected, or throws the operating system's error; after
  // that nothing more can be written (failed()).
  void flush();

  // Called before a method runs: writes what has collected once the oldest
  // of it has waited OUTPUT_DELAY.
  void before_method();

  // Adds `text` (a response, without its line feed; empty for a notification)
  // and gives back its memory when it is long. The answer to a long line
  // leaves at once, before the memory of its request (a long payload, say) is
  // given back.
  void emit(std::string& text, bool long_line);

  // True when a write failed.
  bool failed() const { return failed_; }

  // Writes what has collected, ignoring any failure: for the end of a run
  // that failed for another reason.
  void write_rest();

 private:
  using Clock = std::chrono::steady_clock;

  int fd_;
  std::string out_;
  Clock::time_point oldest_unwritten_;
  bool failed_ = false;
};

}  // namespace talvenmar
