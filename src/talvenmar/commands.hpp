// talvenmar's command table: every command, its options and arguments, and
// what running it does. Help screens, argument errors, the man page's
// listings and the bash completion follow this table (tests check the last
// two against it). A command is one row here and a run function.
#pragma once

#include <string>

#include "cmdline/command_table.hpp"
#include "talvenmar/session.hpp"

namespace talvenmar::people {

// What a command needs of the archive directory. One that needs it and finds
// neither --archive nor TALVENMAR_ARCHIVE_DIR is a usage error (status 2)
// before it runs; one that writes also warns while the signing key is the
// public default.
enum class ArchiveUse { kNone, kReads, kWrites };

struct Runner {
  // Runs the command; answers its exit status (report.hpp). Throws Error for
  // a failure, which the program reports with status 2.
  int (*run)(Session& session) = nullptr;
  ArchiveUse archive = ArchiveUse::kNone;
  // A usage error the table cannot express, found before anything runs: its
  // text, reported as the parser reports its own (status 2); empty when the
  // command line is fine. None: the table says it all.
  std::string (*usage_error)(const cmdline::Values& values) = nullptr;
};

using Command = cmdline::Command<Runner>;
using Program = cmdline::Program<Runner>;

const Program& program_table();

// The options most commands share, for their tables.
inline constexpr cmdline::Option JSON_OPTION{.id = "json",
                                             .long_name = "json",
                                             .kind = cmdline::ValueKind::kFlag,
                                             .help = "print one JSON object per line"};

}  // namespace talvenmar::people
