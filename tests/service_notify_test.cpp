/*
 * Checks notify_service_manager against a local datagram socket bound where NOTIFY_SOCKET points,
 * both at a filesystem path and at an abstract name. NotifySocketVariable sets or unsets the
 * variable for one scope and restores the earlier value when destroyed, so each test leaves the
 * process environment as it found it. The tests expect true when a message was sent, and false
 * when the variable is unset or empty. They expect a thrown Error when the socket cannot be
 * reached or the value is neither an absolute path nor an "@" name.
 */
#include "base/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::ScratchDir;

// NOTIFY_SOCKET set for one test and restored afterwards.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const std::optional<std::string>& value) {
    // The earlier value is read before anything changes so the destructor can put it back. If
    // there was none, old_ stays empty and the destructor unsets the variable instead.
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    if (value) {
      setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketVariable() {
    if (old_) {
      setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A datagram socket bound to `name` (a path, or "@" and an abstract name),
// standing in for the service manager.
int bound_socket(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // The length counts only the used part of sun_path. A path gets one more byte for its
  // terminating NUL, which the zeroed address already holds. An abstract name is passed without
  // one: "@x" becomes a NUL and "x", with length offset + 2.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0)
      << std::strerror(errno);
  return fd;
}

TEST(ServiceNotify, TheManagerHearsTheStateAtAPathOrAnAbstractName) {
  ScratchDir dir;
  const std::vector<std::string> names = {dir.path() + "/notify",
                                          "@talvenmar-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int fd = bound_socket(name);
    NotifySocketVariable variable(name);
    EXPECT_TRUE(notify_service_manager("READY=1\nSTATUS=serving"));
    char buffer[64] = {};
    // "READY=1\nSTATUS=serving" is 7 + 1 + 14 = 22 bytes, so the datagram carries no trailing NUL.
    // MSG_DONTWAIT makes a missing datagram fail the check instead of blocking.
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 22);
    EXPECT_EQ(std::string(buffer), "READY=1\nSTATUS=serving");
    close(fd);
  }
}

TEST(ServiceNotify, NoManagerMeansNothingIsSent) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    NotifySocketVariable variable(value);
    EXPECT_FALSE(notify_service_manager("READY=1"));
  }
}

TEST(ServiceNotify, AManagerThatCannotBeReachedIsAnError) {
  ScratchDir dir;
  {
    NotifySocketVariable variable(dir.path() + "/nobody");
    EXPECT_THROW(notify_service_manager("READY=1"), Error);
  }
  for (const std::string& bad :
       std::vector<std::string>{"relative/socket", std::string(200, '/')}) {
    NotifySocketVariable variable(bad);
    EXPECT_THROW_MSG(notify_service_manager("READY=1"),
                     "NOTIFY_SOCKET must name a socket by its absolute path or \"@\" and an "
                     "abstract name");
  }
}

}  // namespace
}  // namespace talvenmar
