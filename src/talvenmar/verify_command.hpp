// The whole audit of the archive, and the repair of its published tiles.
#pragma once

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// verify [--json] [--repair-tiles]
int run_verify(Session& session);

}  // namespace talvenmar::people
