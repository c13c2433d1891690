// Telling a service manager how a service is doing, in the datagram protocol
// systemd defines for Type=notify services: "READY=1", "STOPPING=1",
// "STATUS=..." sent to the socket NOTIFY_SOCKET names.
#pragma once

#include <string_view>

namespace talvenmar {

// Sends `state` (lines of KEY=VALUE) to the socket that NOTIFY_SOCKET names:
// a path, or an abstract socket when it starts with "@". Answers false and
// sends nothing when the variable is unset or empty (no service manager
// waits). Throws Error when the variable is set but the message cannot be
// sent: a service whose manager never hears it is ready would be stopped as
// failed to start, so the failure is told at once.
bool notify_service_manager(std::string_view state);

}  // namespace talvenmar
