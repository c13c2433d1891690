/*
 * Holds what one run works with and creates the costly parts only on first use. Settings are
 * loaded at the first settings() call and then cached. The archive is mounted at the first
 * archive() call, and that same service is returned for every later call, whatever access is asked
 * for then. When an environment reader is given, it replaces getenv both for variable() and for
 * loading settings. finish() passes the end of the run on to a mounted archive and does nothing
 * when none was mounted.
 */
#include "talvenmar/session.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/node_identity.hpp"

namespace talvenmar::people {

Session::Session(const cmdline::Values& values, EnvReader env)
    : values_(values), env_(std::move(env)), report_(values.flag("json")) {}

const Settings& Session::settings() {
  // An empty EnvReader means the process's own environment is read.
  if (!settings_) settings_ = env_ ? load_settings(env_) : load_settings();
  return *settings_;
}

std::optional<std::string> Session::variable(const char* name) const {
  if (env_) return env_(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Session::archive_directory() {
  // --archive wins over the setting whenever it was given.
  if (const auto given = values_.optional_text("archive")) return std::string(*given);
  return settings().archive_directory;
}

std::string Session::existing_archive_directory() {
  const std::string path = archive_directory().value_or("");
  std::error_code missing;
  // The error_code overload does not throw, so a path that cannot be examined is reported as
  // missing, like one that does not exist.
  if (!std::filesystem::is_directory(path, missing)) {
    throw Error(ErrorKind::NotFound, "no archive directory at " + debug_quote(path));
  }
  return path;
}

bool Session::default_signing_key() {
  return settings().log.signing_seed == DEFAULT_LOG_SIGNING_SEED;
}

void Session::warn_if_default_key() {
  // warned_ is set before the warning is written, so the warning is given at most once per run.
  if (warned_ || !default_signing_key()) return;
  warned_ = true;
  warn(DEFAULT_KEY_WARNING);
}

ArchiveService& Session::archive(MountAccess access) {
  // The first mount's access stays: a Write request after a Read mount gets the read-only service.
  if (archive_) return *archive_;
  const std::optional<std::string> directory = archive_directory();
  if (!directory || directory->empty()) {
    throw Error(ErrorKind::InvalidArgument,
                "no archive: give --archive DIR or set "
                "TALVENMAR_ARCHIVE_DIR");
  }
  const Settings& loaded = settings();
  MountedArchive mounted =
      mount_archive_directory(*directory, access, loaded.log, loaded.checkpoint_interval);
  // Kept for torn_tail(), which the verify report uses.
  torn_tail_ = mounted.torn_tail;
  if (mounted.torn_tail) {
    const std::string bytes = std::to_string(mounted.torn_tail->bytes);
    // A writer's mount removes the unfinished bytes; a reader's mount leaves them, and the warning
    // says which happened.
    warn(mounted.torn_tail->removed
             ? "removed " + bytes + " bytes of an unfinished record from the end of " +
                   debug_quote(mounted.log->path())
             : debug_quote(mounted.log->path()) + " ends in " + bytes +
                   " bytes of an unfinished record, left in place by this command, which only "
                   "reads");
  }
  archive_ = std::make_unique<ArchiveService>(std::move(mounted),
                                              derive_node_keys(loaded.seeds, loaded.machine));
  return *archive_;
}

void Session::finish() {
  if (archive_) archive_->finish();
}

}  // namespace talvenmar::people
