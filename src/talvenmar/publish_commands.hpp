// The commands that hand the archive's log to others: its published files
// copied into a directory to serve, and the way out of the public default
// signing key.
#pragma once

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// rekey [--json]
int run_rekey(Session& session);
// publish DIR [--json]
int run_publish(Session& session);

}  // namespace talvenmar::people
