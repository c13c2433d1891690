// What one run of a talvenmar command works with: its parsed values, its
// report, the settings (read as talvenmar-archive reads them, only when a
// command asks) and the archive directory.
#pragma once

#include <optional>
#include <string>

#include "archive/archive_engine.hpp"
#include "archive/settings.hpp"
#include "cmdline/values.hpp"
#include "talvenmar/report.hpp"

namespace talvenmar::people {

// The warning every writing command gives, once per run, while checkpoints
// are signed with the public default key.
inline constexpr char DEFAULT_KEY_WARNING[] =
    "checkpoints are signed with the public default key, which anyone can use; set "
    "TALVENMAR_LOG_SIGNING_SEED";

class Session {
 public:
  // `env` reads the environment (the process's by default).
  explicit Session(const cmdline::Values& values, EnvReader env = {});

  const cmdline::Values& values() const { return values_; }
  // Standard output; JSON when --json was given.
  Report& report() { return report_; }
  // Loaded from the environment at the first call; throws Error naming a
  // malformed variable.
  const Settings& settings();
  // --archive DIR, else TALVENMAR_ARCHIVE_DIR (unset or empty: none).
  std::optional<std::string> archive_directory();
  // Whether checkpoints are signed with the public default seed.
  bool default_signing_key();
  // DEFAULT_KEY_WARNING on standard error, at most once per run, when
  // default_signing_key().
  void warn_if_default_key();

  // The engine over the archive directory, mounted as talvenmar-archive
  // mounts it: for writing or for reading, under the settings' log identity
  // and checkpoint interval. A partial record found at the end of the log is
  // warned about. Throws as mount_archive_directory does. Needs an archive
  // directory (the program checks it before a command that uses one runs).
  ArchiveEngine open_engine(MountAccess access);

 private:
  const cmdline::Values& values_;
  EnvReader env_;
  Report report_;
  std::optional<Settings> settings_;
  bool warned_ = false;
};

}  // namespace talvenmar::people
