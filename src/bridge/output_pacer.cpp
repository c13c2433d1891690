#include "bridge/output_pacer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.hpp"
#include "bridge/line_reader.hpp"

namespace talvenmar {

namespace {

// A non-blocking descriptor of its own on the pipe or terminal open as `fd`
// (`st` its status), or -1.
int open_own_descriptor(int fd, const struct stat& st) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return -1;
  struct stat same {};
  if (::fstat(own, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino ||
      same.st_rdev != st.st_rdev) {
    ::close(own);
    return -1;
  }
  return own;
}

}  // namespace

BridgeOutput::BridgeOutput(int fd, WaitForRoom wait_for_room)
    : fd_(fd), wait_for_room_(std::move(wait_for_room)) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  // A descriptor that cannot be looked at is written as it is: the write
  // reports what is wrong with it.
  if (flags < 0 || ::fstat(fd, &st) != 0 || (flags & O_NONBLOCK) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    way_ = Way::Send;
    return;
  }
  const bool pipe = S_ISFIFO(st.st_mode);
  if (!pipe && !(S_ISCHR(st.st_mode) && ::isatty(fd))) return;
  own_fd_ = open_own_descriptor(fd, st);
  if (own_fd_ >= 0) {
    fd_ = own_fd_;
  } else if (pipe) {
    way_ = Way::RoomFirst;
  }
}

BridgeOutput::~BridgeOutput() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void BridgeOutput::wait_for_room() {
  if (wait_for_room_) {
    wait_for_room_(fd_);
    return;
  }
  pollfd room{fd_, POLLOUT, 0};
  while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
  }
}

int BridgeOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = -1;
    switch (way_) {
      case Way::Send:
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::RoomFirst:
        wait_for_room();
        n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        break;
      case Way::Write:
        n = ::write(fd_, bytes.data(), bytes.size());
        break;
    }
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;  // a descriptor that takes nothing and reports no error
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (way_ != Way::RoomFirst) wait_for_room();
  }
  return 0;
}

void OutputPacer::send(std::string_view bytes) {
  failed_ = true;  // until the write is done
  if (const int err = output_.write_all(bytes)) throw os_error(err);
  failed_ = false;
}

void OutputPacer::write_now(std::string_view bytes) {
  flush();
  send(bytes);
}

void OutputPacer::flush() {
  send(out_);
  out_.clear();
  if (out_.capacity() > LONG_LINE_BUFFER) std::string().swap(out_);
}

void OutputPacer::before_method() {
  if (!out_.empty() && Clock::now() - oldest_unwritten_ >= OUTPUT_DELAY) flush();
}

void OutputPacer::emit(std::string& text, bool long_line) {
  if (text.empty()) return;  // a notification
  if (text.size() >= OUTPUT_BATCH) {
    // A long answer leaves straight from its own buffer, never copied.
    if (!out_.empty()) flush();
    send(text);
    send("\n");
    text.clear();
    if (text.capacity() > LONG_LINE_BUFFER) std::string().swap(text);
    return;
  }
  if (out_.empty()) oldest_unwritten_ = Clock::now();
  out_.append(text).push_back('\n');
  if (text.capacity() > LONG_LINE_BUFFER) std::string().swap(text);
  if (out_.size() >= OUTPUT_BATCH || long_line) flush();
}

void OutputPacer::write_rest() { output_.write_all(out_); }

}  // namespace talvenmar
