/*
 * Backs LineReader with anonymous mapped memory: make_room and fill append blocks from the
 * descriptor at end_, while next() scans and checks the bytes from begin_. UTF-8 is checked in
 * steps through checked_, and whole_characters_end holds back a character split across two reads.
 * give_back and release_long_line return memory once a long line has been copied out.
 */
#include "bridge/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/utf8.hpp"

namespace talvenmar {

// Clamping max_line to SIZE_MAX / 4 keeps max_line_ + READ_BLOCK in make_room and max_line_ + 1 in
// next() from overflowing. The result of the pipe-size fcntl is ignored, so inputs that are not
// pipes still work.
LineReader::LineReader(int fd, std::uint64_t max_line)
    // Far beyond any memory, and room left for the arithmetic on it.
    : fd_(fd),
      max_line_(static_cast<std::size_t>(std::min<std::uint64_t>(max_line, SIZE_MAX / 4))) {
  ::fcntl(fd, F_SETPIPE_SZ, PIPE_BUFFER);
}

LineReader::~LineReader() { unmap(data_, capacity_); }

bool LineReader::buffered_line() const {
  const std::size_t unscanned = end_ - begin_ - scanned_;
  if (unscanned > 0 && std::memchr(data_ + begin_ + scanned_, '\n', unscanned) != nullptr) {
    return true;
  }
  return ended_;
}

void LineReader::give_back(const char* from, const char* to) {
  // Only whole pages inside [from, to) are dropped, with from rounded up and to rounded down: from
  // 0x1010 to 0x3ff0 drops just the page at 0x2000.
  const auto first = (reinterpret_cast<std::uintptr_t>(from) + PAGE - 1) / PAGE * PAGE;
  const auto last = reinterpret_cast<std::uintptr_t>(to) / PAGE * PAGE;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void LineReader::release_long_line() {
  const std::size_t kept = end_ - begin_;
  // Shrinks only a buffer above LONG_LINE_BUFFER whose remaining bytes fill at most a quarter of
  // it. If mapping the new buffer fails, the old one is kept, so no bytes are lost.
  if (capacity_ <= LONG_LINE_BUFFER || kept > capacity_ / 4) return;
  const std::size_t capacity = round_up(kept + READ_BLOCK);
  char* fresh = map(capacity);
  if (fresh == nullptr) return;  // keep the large buffer
  std::memcpy(fresh, data_ + begin_, kept);
  unmap(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
  begin_ = 0;
  end_ = kept;
}

void LineReader::advise(char* data, std::size_t size) {
  if (size >= HUGE_PAGE) ::madvise(data, size, MADV_HUGEPAGE);  // a hint only
}

char* LineReader::map(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  advise(static_cast<char*>(data), size);
  return static_cast<char*>(data);
}

char* LineReader::remap(char* data, std::size_t old_size, std::size_t size) {
  void* moved = ::mremap(data, old_size, size, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return nullptr;
  advise(static_cast<char*>(moved), size);
  return static_cast<char*>(moved);
}

void LineReader::unmap(char* data, std::size_t size) {
  if (data != nullptr) ::munmap(data, size);
}

bool LineReader::checked_up_to(const char* to) {
  const char* from = data_ + begin_ + checked_;
  if (!is_valid_utf8(std::string_view(from, static_cast<std::size_t>(to - from)))) return false;
  checked_ = static_cast<std::size_t>(to - (data_ + begin_));
  return true;
}

const char* LineReader::whole_characters_end(const char* from, const char* to) {
  const char* start = to;  // steps back over up to three continuation bytes
  while (start > from && to - start < 3 &&
         is_utf8_continuation(static_cast<unsigned char>(start[-1]))) {
    --start;
  }
  if (start == from) return to;
  const auto length =
      static_cast<std::ptrdiff_t>(utf8_sequence_length(static_cast<unsigned char>(start[-1])));
  // If the lead byte calls for more bytes than have arrived, the end moves back to that lead byte.
  // For example, a 3-byte lead followed by one continuation byte waits for the next read.
  return to - (start - 1) < length ? start - 1 : to;
}

void LineReader::make_room() {
  if (capacity_ - end_ >= READ_BLOCK) return;
  if (begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= READ_BLOCK) return;
  }
  // The line kept holds at most max_line_ bytes here: a longer one is dropped
  // as soon as it is seen.
  const std::size_t capacity =
      std::min(std::max(2 * capacity_, 2 * READ_BLOCK), round_up(max_line_ + READ_BLOCK));
  char* grown = data_ == nullptr ? map(capacity) : remap(data_, capacity_, capacity);
  // A mapping failure throws instead of returning false; fill returns false only for read errors.
  if (grown == nullptr) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
}

bool LineReader::fill() {
  make_room();
  for (;;) {
    const ssize_t n = ::read(fd_, data_ + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      ended_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{fd_, POLLIN, 0};
      // A non-blocking descriptor waits in poll and then reads again. A poll failure other than
      // EINTR falls through to a read error.
      if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
}

}  // namespace talvenmar
