// The commands about the archive's transparency log: a standalone proof of
// one record, the signed checkpoint, the proof that the log only grew, and
// the archive's state at a glance.
#pragma once

#include <nlohmann/json.hpp>

#include "talvenmar/session.hpp"

namespace talvenmar::people {

// prove RECORD_ID|--file FILE [-o OUT]
int run_prove(Session& session);
// Exactly one of RECORD_ID and --file.
std::string prove_usage_error(const cmdline::Values& values);
// checkpoint [--json]
int run_checkpoint(Session& session);
// consistency OLD_SIZE [--json]
int run_consistency(Session& session);
// status [--json]
int run_status(Session& session);

// What `status --json` prints, as one object; `problem` is set when the
// checkpoint does not open under the configured key (checkpoint_problem).
nlohmann::json status_object(Session& session, bool& problem);

}  // namespace talvenmar::people
