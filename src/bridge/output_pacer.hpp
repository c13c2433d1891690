// Output of the bridge: standard output written without the bridge blocking
// in a write where the descriptor allows it (BridgeOutput), and the pacing of
// responses (OutputPacer).
//
// Responses collect in one buffer and leave in one write when the bridge is
// about to wait for input, once OUTPUT_BATCH bytes have collected, before a
// method runs once the oldest of them has waited OUTPUT_DELAY, and at the end.
// Lines that arrive together are then answered with a few writes instead of
// one each: a write that wakes the client can cost as much as a flush of the
// log to a fast disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace talvenmar {

inline constexpr std::size_t OUTPUT_BATCH = 64 * 1024;
inline constexpr auto OUTPUT_DELAY = std::chrono::milliseconds(10);

// Writes to a descriptor that a client reads, or does not read for a while.
// When the descriptor takes no more bytes, the writer does not block in the
// write: it calls `wait_for_room` with the descriptor to poll for POLLOUT,
// which returns once there is room (or the descriptor has failed: the next
// write says how), and may do other work meanwhile.
//
// The descriptor's open file description may be shared with other processes,
// so its flags are never changed. How a write is kept from blocking:
// - a socket: each send() asks for it (MSG_DONTWAIT);
// - a pipe or a terminal: a descriptor of its own, opened non-blocking on
//   the same pipe or terminal through /proc/self/fd (a description of its
//   own), and closed with the writer. Where that open fails (no /proc, or a
//   pipe made by another user, whose mode lets only that user open it) a
//   pipe is polled for room before each write of at most PIPE_BUF bytes,
//   which a pipe with room takes whole (unless another writer of the pipe
//   fills it first); a terminal is written as it is;
// - a descriptor left non-blocking by whoever set it up: written as it is;
// - anything else (a file, /dev/null): written as it is; it waits on no
//   reader.
class BridgeOutput {
 public:
  using WaitForRoom = std::function<void(int fd)>;

  // Without `wait_for_room` the writer just polls until there is room.
  explicit BridgeOutput(int fd, WaitForRoom wait_for_room = {});
  ~BridgeOutput();
  BridgeOutput(const BridgeOutput&) = delete;
  BridgeOutput& operator=(const BridgeOutput&) = delete;

  // Writes all of `bytes`, in order: 0, or the operating system's error
  // number of the write that failed.
  int write_all(std::string_view bytes);

 private:
  enum class Way {
    Write,      // write(); EAGAIN waits for room
    Send,       // send() with MSG_DONTWAIT
    RoomFirst,  // wait for room, then write at most PIPE_BUF bytes
  };

  void wait_for_room();

  int fd_;
  int own_fd_ = -1;  // the descriptor of its own, when one was opened
  Way way_ = Way::Write;
  WaitForRoom wait_for_room_;
};

class OutputPacer {
 public:
  explicit OutputPacer(int fd, BridgeOutput::WaitForRoom wait_for_room = {})
      : output_(fd, std::move(wait_for_room)) {}

  // Writes `bytes` at once, after what has collected, or throws the
  // operating system's error; after that nothing more can be written
  // (failed()).
  void write_now(std::string_view bytes);

  // Writes what has collected, or throws as write_now() does.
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

  // Writes `bytes` or throws the operating system's error.
  void send(std::string_view bytes);

  BridgeOutput output_;
  std::string out_;
  Clock::time_point oldest_unwritten_;
  bool failed_ = false;
};

}  // namespace talvenmar
