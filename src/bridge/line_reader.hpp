// Cuts the bytes read from a descriptor into lines, for the agent bridge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace talvenmar {

// A line buffer above this size is given back once its long line has been
// parsed; the bridge treats answers and requests above it the same way.
inline constexpr std::size_t LONG_LINE_BUFFER = 1024 * 1024;

// One line as LineReader::next() hands it out.
struct Line {
  std::string_view text;  // the line without its LF; empty when too_long
  bool too_long = false;  // longer than the reader's limit; its bytes are gone
};

// Cuts the bytes of a descriptor into lines. Reads blocks of at least
// READ_BLOCK bytes into one buffer; short lines are handed out in place, and
// the buffer grows only while one line is longer than what it holds, up to
// the reader's longest line and a block.
//
// The buffer is mapped memory: growing moves its pages (mremap) instead of
// copying them, and from HUGE_PAGE on it asks for transparent huge pages, so
// that filling a long line takes one page fault per 2 MiB instead of one per
// 4 KiB, which is most of the cost of reading it.
class LineReader {
 public:
  static constexpr std::size_t READ_BLOCK = 64 * 1024;
  // When `fd` is a pipe, its buffer is raised to 1 MiB (a hint; other inputs
  // ignore it): a long line then arrives in 1 MiB reads instead of 64 KiB
  // ones, with a sixteenth of the wake-ups of the two processes. A line of
  // more than `max_line` bytes (not counting its LF) is not kept: its bytes
  // are read and dropped up to its LF, and it is handed out as too_long.
  explicit LineReader(int fd, std::uint64_t max_line = UINT64_MAX);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or nothing when the input has ended or cannot be read, or
  // when the next line is not valid UTF-8 (which ends the input too). A read
  // error drops the unfinished line. The text is valid until the next call of
  // next() or release_long_line(). `before_read` is called whenever the line
  // is not yet all in the buffer, just before the reader may block on the
  // input.
  //
  // A line is checked as UTF-8 as it arrives, block by block, while its bytes
  // are fresh in the cache and the writer is still busy; a line found invalid
  // ends the input without waiting for the rest of it. Of a line that is too
  // long only the whole characters in its first `max_line` bytes are checked.
  template <class BeforeRead>
  std::optional<Line> next(BeforeRead&& before_read) {
    for (;;) {
      const std::size_t unscanned = end_ - begin_ - scanned_;
      if (dropping_) {
        if (const void* lf = std::memchr(data_ + begin_, '\n', unscanned)) {
          begin_ = static_cast<std::size_t>(static_cast<const char*>(lf) + 1 - data_);
          dropping_ = false;
          return Line{{}, true};
        }
        begin_ = end_;
        if (ended_) {
          dropping_ = false;
          return Line{{}, true};
        }
      } else if (unscanned > 0) {
        // An LF after the first max_line_ + 1 bytes would end a line too long.
        const std::size_t window = std::min(unscanned, max_line_ - scanned_ + 1);
        const char* from = data_ + begin_ + scanned_;
        if (const void* lf = std::memchr(from, '\n', window)) {
          const std::size_t length = static_cast<const char*>(lf) - (data_ + begin_);
          if (!checked_up_to(data_ + begin_ + length)) return std::nullopt;
          return Line{take(length, length + 1), false};
        }
        scanned_ += window;
        if (scanned_ > max_line_) {
          const char* limit = data_ + begin_ + max_line_;
          if (!checked_up_to(whole_characters_end(data_ + begin_ + checked_, limit))) {
            return std::nullopt;
          }
          take(0, max_line_ + 1);
          dropping_ = true;
          continue;
        }
        if (!checked_up_to(whole_characters_end(data_ + begin_ + checked_, data_ + end_))) {
          return std::nullopt;
        }
      }
      if (ended_ && !dropping_) {
        if (begin_ == end_ || !checked_up_to(data_ + end_)) return std::nullopt;
        return Line{take(end_ - begin_, end_ - begin_), false};
      }
      before_read();
      if (!fill()) return std::nullopt;
    }
  }

  // Whether next() would return without reading: a whole line (one whose LF
  // has been read, or the rest of an input that has ended) waits in the
  // buffer, or the input has ended there.
  bool buffered_line() const;

  // Gives back the memory of the whole pages in [from, to) of the current line,
  // bytes the caller has copied and will not read again; they read as zeros
  // afterwards. A long payload is then held once, not twice: its copy takes
  // the pages its line gives up.
  void give_back(const char* from, const char* to);

  // Gives back the memory of a buffer that grew for a long line, keeping the
  // bytes read after that line.
  void release_long_line();

 private:
  static constexpr std::size_t PAGE = 4096;
  static constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
  static constexpr int PIPE_BUFFER = 1024 * 1024;

  static std::size_t round_up(std::size_t size) {
    return (size + READ_BLOCK - 1) / READ_BLOCK * READ_BLOCK;
  }

  static void advise(char* data, std::size_t size);

  // Fresh zeroed memory, or nullptr.
  static char* map(std::size_t size);

  // `data` grown to `size` bytes, moved if need be, or nullptr.
  static char* remap(char* data, std::size_t old_size, std::size_t size);

  static void unmap(char* data, std::size_t size);

  // Hands out `length` bytes from begin_ and moves past `consumed` bytes.
  std::string_view take(std::size_t length, std::size_t consumed) {
    const std::string_view line(data_ + begin_, length);
    begin_ += consumed;
    scanned_ = 0;
    checked_ = 0;
    return line;
  }

  // Checks the current line's bytes from checked_ up to `to` as UTF-8; false
  // when they are not.
  bool checked_up_to(const char* to);

  // The end of the whole characters in [from, to): `to`, or the start of a
  // last character whose other bytes have not arrived yet.
  static const char* whole_characters_end(const char* from, const char* to);

  // Makes room for a block: first by moving the unfinished line to the
  // front, then by doubling the buffer (no further than the longest line
  // kept and a block need).
  void make_room();

  // Reads one more block; false on a read error. Sets ended_ at end of input.
  bool fill();

  int fd_;
  std::size_t max_line_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // first byte not yet handed out
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no LF
  std::size_t checked_ = 0;  // bytes after begin_ known to be valid UTF-8
  bool ended_ = false;
  bool dropping_ = false;  // reading past a line too long, up to its LF
};

}  // namespace talvenmar
