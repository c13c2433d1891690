// The demonstration run: every engine in turn on built-in sample data.
#pragma once

#include "archive/settings.hpp"
#include "cli/console.hpp"
#include "service/archive_service.hpp"

namespace talvenmar {

// Prints the walkthrough step by step (flushing before each engine call, so
// lines already printed stay when one fails). Engine failures throw Error; a
// failed consistency check throws Fatal with the assertion's message.
void run_demo(ArchiveService& archive, const Settings& settings, Console& out);

}  // namespace talvenmar
