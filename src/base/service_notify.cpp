/*
 * Sends one datagram holding the given state text to the Unix socket named by NOTIFY_SOCKET, using
 * a fresh socket that is closed right after the send.
 */
#include "base/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace talvenmar {

bool notify_service_manager(std::string_view state) {
  const char* const socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return false;
  const std::string name = socket_name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name that fills sun_path is rejected because a path needs room for its terminating NUL.
  if (name.size() >= sizeof address.sun_path || (name[0] != '/' && name[0] != '@')) {
    throw Error(ErrorKind::InvalidArgument,
                "NOTIFY_SOCKET must name a socket by its absolute path or \"@\" and an abstract "
                "name");
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name's first byte is NUL, with no terminator. "@x" therefore gives a length of the
  // sun_path offset plus 2, while "/run/s" adds 1 for its NUL.
  if (name[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  // MSG_NOSIGNAL makes a failed send report an error instead of raising SIGPIPE.
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  close(fd);
  if (sent < 0) {
    throw Error(os_error(error).kind(),
                "The service manager cannot be told the service's state through NOTIFY_SOCKET: " +
                    os_error(error).message());
  }
  return true;
}

}  // namespace talvenmar
