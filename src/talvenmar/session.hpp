// What one run of a talvenmar command works with: its parsed values, its
// report, the settings (read as talvenmar-archive reads them, only when a
// command asks) and the archive directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "archive/settings.hpp"
#include "cmdline/values.hpp"
#include "service/archive_service.hpp"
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
  // The environment variable `name`, as the session reads the environment.
  std::optional<std::string> variable(const char* name) const;
  // --archive DIR, else TALVENMAR_ARCHIVE_DIR (unset or empty: none).
  std::optional<std::string> archive_directory();
  // archive_directory(), which must be a directory: a missing one is an
  // error (NotFound, "no archive directory at "<path>"") and is not created.
  std::string existing_archive_directory();
  // Whether checkpoints are signed with the public default seed.
  bool default_signing_key();
  // DEFAULT_KEY_WARNING on standard error, at most once per run, when
  // default_signing_key().
  void warn_if_default_key();
  // The archive directory's service, mounted at the first call for
  // `access` (a writer's mount checks and publishes the signed checkpoint);
  // a torn tail found at the end of the log is warned about. Throws Error as
  // mount_archive_directory does.
  ArchiveService& archive(MountAccess access);
  // The partial record the mount found at the end of the log, if any.
  const std::optional<TornTail>& torn_tail() const { return torn_tail_; }
  // The end of the run, also of one that failed: a writer publishes every
  // record it appended, so that `checkpoint` is exact. Never throws.
  void finish();

 private:
  const cmdline::Values& values_;
  EnvReader env_;
  Report report_;
  std::optional<Settings> settings_;
  bool warned_ = false;
  std::unique_ptr<ArchiveService> archive_;
  std::optional<TornTail> torn_tail_;
};

}  // namespace talvenmar::people
