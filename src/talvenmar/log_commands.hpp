// The commands about the archive's transparency log: a standalone proof of
// one record, the signed checkpoint, the proof that the log only grew, and
// the archive's state at a glance.
#pragma once

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// prove RECORD_ID [-o OUT]
int run_prove(Session& session);
// checkpoint [--json]
int run_checkpoint(Session& session);
// consistency OLD_SIZE [--json]
int run_consistency(Session& session);
// status [--json]
int run_status(Session& session);

}  // namespace talvenmar::people
