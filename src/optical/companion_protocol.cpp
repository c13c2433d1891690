/*
 * Frames messages between the program and the optical helper on one file descriptor. write_message
 * sends a field count, then each field as a length followed by its bytes; read_message reads the
 * same layout back and bounds the count and each length before allocating. send_all and
 * receive_all loop over partial transfers and retry after EINTR.
 */
#include "optical/companion_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/error.hpp"
#include "base/little_endian.hpp"

namespace talvenmar {
namespace {

// No field of a request or an answer comes near this: a picture or a payload
// is bounded by the longest bridge line first.
constexpr std::uint64_t MAX_FIELD_BYTES = std::uint64_t{1} << 31;
constexpr std::uint64_t MAX_FIELDS = std::uint64_t{1} << 20;

void send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A socket is written without SIGPIPE; anything else with write.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    // Pipes and files refuse send with ENOTSOCK, so in that case the same bytes are written with
    // write instead.
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Fills `size` bytes; false when the stream ends before the first byte.
bool receive_all(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) {
      // An end before any byte is a clean end of stream, which read_message turns into no message
      // at all.
      if (got == 0) return false;
      throw Error("the optical helper's stream ended inside a message");
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t receive_number(int fd, bool& ended) {
  std::uint8_t bytes[8];
  ended = !receive_all(fd, reinterpret_cast<char*>(bytes), sizeof bytes);
  return ended ? 0 : get_le(bytes);
}

}  // namespace

void write_message(int fd, std::span<const std::string_view> fields) {
  // One 8-byte buffer is reused for the count and every length. For the fields "ok" and "ab", the
  // stream is count 2, length 2, "ok", length 2, "ab": 28 bytes in all.
  std::string header(8, '\0');
  put_le(reinterpret_cast<std::uint8_t*>(header.data()), fields.size());
  send_all(fd, header.data(), header.size());
  for (const std::string_view field : fields) {
    put_le(reinterpret_cast<std::uint8_t*>(header.data()), field.size());
    send_all(fd, header.data(), header.size());
    send_all(fd, field.data(), field.size());
  }
}

void write_message(int fd, const CompanionMessage& message) {
  const std::vector<std::string_view> fields(message.begin(), message.end());
  write_message(fd, fields);
}

std::optional<CompanionMessage> read_message(int fd) {
  bool ended = false;
  const std::uint64_t count = receive_number(fd, ended);
  if (ended) return std::nullopt;
  // Both caps are checked before any allocation, so a corrupt count or length fails at once
  // instead of reserving memory for it.
  if (count > MAX_FIELDS) throw Error("a message of the optical helper has too many fields");
  CompanionMessage message;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = receive_number(fd, ended);
    if (ended) throw Error("the optical helper's stream ended inside a message");
    if (size > MAX_FIELD_BYTES) throw Error("a field of the optical helper's message is too large");
    std::string field(static_cast<std::size_t>(size), '\0');
    if (size > 0 && !receive_all(fd, field.data(), field.size())) {
      throw Error("the optical helper's stream ended inside a message");
    }
    message.push_back(std::move(field));
  }
  return message;
}

}  // namespace talvenmar
