// The bridge's line reader on arbitrary byte streams arriving through a pipe
// in pieces of sizes the input decides, so that lines, CR LF endings and UTF-8
// characters are split across reads. The lines it hands out must be those of
// a plain split of the whole stream: cut at every LF, the last line counting
// without one, and the first line that is not UTF-8 ending the input.
//
// Input layout:
//   byte 0      low nibble: the number of piece sizes that follow, less one;
//               high nibble: 12 to 15 repeat the stream's first line 4, 16,
//               64 or 256 times (up to 2 MiB in all), to reach the long-line
//               buffer paths with lines after the long one; 1 to 11 give
//               the reader a longest line (LIMITS): its lines must then be
//               the plain split's within the limit, too long beyond it, and
//               the same when the whole stream arrives at once
//   sizes       one byte each, used in turn: below 0xE0 a piece of that
//               many bytes plus one, from 0xE0 on a multiple of 2 KiB up to
//               64 KiB
//   the rest    the stream
//
// The pieces are written from the reader's own before-read callback, one per
// call, so each read sees exactly what was written since the last one and a
// run depends on the input alone. The write end does not block: a piece the
// pipe cannot take whole goes on at the next call.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "bridge/line_reader.hpp"

namespace {

constexpr std::size_t MAX_STREAM = 2 * 1024 * 1024;

// The lines the reader is to hand out.
std::vector<std::string_view> reference_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const std::size_t lf = stream.find('\n');
    const std::string_view line = stream.substr(0, lf);
    if (!talvenmar::is_valid_utf8(line)) break;
    lines.push_back(line);
    stream.remove_prefix(lf == std::string_view::npos ? stream.size() : lf + 1);
  }
  return lines;
}

// Writes the stream into the pipe piece by piece, one piece per call, and
// closes the write end once all of it is written.
class Feeder {
 public:
  Feeder(std::string_view stream, std::vector<std::size_t> sizes, int fd)
      : stream_(stream), sizes_(std::move(sizes)), fd_(fd) {}
  ~Feeder() { close_write_end(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void operator()() {
    if (fd_ < 0) return;
    if (piece_left_ == 0) {
      piece_left_ = std::min(sizes_[next_size_], stream_.size());
      next_size_ = (next_size_ + 1) % sizes_.size();
    }
    while (piece_left_ > 0) {
      const ssize_t n = ::write(fd_, stream_.data(), piece_left_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;  // the pipe is full: the reader has data
      if (n <= 0) std::abort();
      stream_.remove_prefix(static_cast<std::size_t>(n));
      piece_left_ -= static_cast<std::size_t>(n);
    }
    if (stream_.empty()) close_write_end();
  }

 private:
  void close_write_end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string_view stream_;
  std::vector<std::size_t> sizes_;
  std::size_t next_size_ = 0;
  std::size_t piece_left_ = 0;
  int fd_;
};

// Every line of `stream` cut at LF, the last one counting without one, with
// no UTF-8 check.
std::vector<std::string_view> raw_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const std::size_t lf = stream.find('\n');
    lines.push_back(stream.substr(0, lf));
    stream.remove_prefix(lf == std::string_view::npos ? stream.size() : lf + 1);
  }
  return lines;
}

constexpr std::uint64_t NO_LIMIT = UINT64_MAX;
// The longest lines tried, chosen by the high nibble of byte 0 (1 to 11).
constexpr std::uint64_t LIMITS[] = {1, 2, 3, 4, 7, 16, 63, 64, 65, 1000, 70000};

struct ReadLine {
  bool too_long = false;
  std::string text;
  bool operator==(const ReadLine&) const = default;
};

// The lines a reader with longest line `limit` hands out for `stream` fed
// through a pipe in pieces of `sizes`, used in turn.
std::vector<ReadLine> read_lines(std::string_view stream, std::vector<std::size_t> sizes,
                                 std::uint64_t limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
  std::vector<ReadLine> lines;
  {
    Feeder feeder(stream, std::move(sizes), fds[1]);
    talvenmar::LineReader reader(fds[0], limit);
    while (const auto line = reader.next(feeder)) {
      lines.push_back({line->too_long, std::string(line->text)});
      // As the bridge does once it has copied a long line's payload and
      // parsed the line: later lines must not depend on that memory.
      reader.give_back(line->text.data(), line->text.data() + line->text.size());
      reader.release_long_line();
    }
  }
  ::close(fds[0]);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t size_count = (data[0] & 0x0F) + 1u;
  const unsigned repeat_code = data[0] >> 4;
  const std::size_t repeats = repeat_code < 12 ? 1 : std::size_t{1} << (2 * (repeat_code - 11));
  if (size < 1 + size_count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i <= size_count; ++i) {
    sizes.push_back(data[i] < 0xE0 ? data[i] + 1u : (data[i] - 0xDFu) * 2048);
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + size_count,
                              size - 1 - size_count);
  const std::string_view first_line = body.substr(0, body.find('\n'));
  std::string stream;
  for (std::size_t i = 0; i < repeats && stream.size() + body.size() <= MAX_STREAM; ++i) {
    stream += first_line;
  }
  stream += body.substr(first_line.size());

  if (repeat_code == 0 || repeat_code >= 12) {
    const std::vector<std::string_view> expected = reference_lines(stream);
    const std::vector<ReadLine> got = read_lines(stream, sizes, NO_LIMIT);
    if (got.size() != expected.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].too_long || got[i].text != expected[i]) std::abort();
    }
    return 0;
  }
  // A longest line: the lines within it are the plain split's; a longer one
  // is handed out as too long, without its bytes; and however the stream is
  // cut into reads, the reader hands out the same lines.
  const std::size_t limit = LIMITS[repeat_code - 1];
  const std::vector<ReadLine> got = read_lines(stream, sizes, limit);
  const std::vector<std::string_view> raw = raw_lines(stream);
  if (got.size() > raw.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].too_long ? raw[i].size() <= limit || !got[i].text.empty()
                        : got[i].text != raw[i] || raw[i].size() > limit) {
      std::abort();
    }
  }
  if (read_lines(stream, {MAX_STREAM}, limit) != got) std::abort();
  return 0;
}
