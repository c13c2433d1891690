#include "talvenmar/session.hpp"

#include "base/hex.hpp"
#include "evidence/transparency_log.hpp"

namespace talvenmar::people {

Session::Session(const cmdline::Values& values, EnvReader env)
    : values_(values), env_(std::move(env)), report_(values.flag("json")) {}

const Settings& Session::settings() {
  if (!settings_) settings_ = env_ ? load_settings(env_) : load_settings();
  return *settings_;
}

std::optional<std::string> Session::archive_directory() {
  if (const auto given = values_.optional_text("archive")) return std::string(*given);
  return settings().archive_directory;
}

bool Session::default_signing_key() {
  return settings().log.signing_seed == DEFAULT_LOG_SIGNING_SEED;
}

void Session::warn_if_default_key() {
  if (warned_ || !default_signing_key()) return;
  warned_ = true;
  warn(DEFAULT_KEY_WARNING);
}

ArchiveEngine Session::open_engine(MountAccess access) {
  const Settings& settings = this->settings();
  MountedArchive mounted = mount_archive_directory(archive_directory().value_or(""), access,
                                                   settings.log, settings.checkpoint_interval);
  if (const std::optional<TornTail> tail = mounted.torn_tail) {
    const std::string bytes = std::to_string(tail->bytes);
    warn(tail->removed ? "removed " + bytes + " bytes of an unfinished record from the end of " +
                             debug_quote(mounted.log_path)
                       : debug_quote(mounted.log_path) + " ends in " + bytes +
                             " bytes of an unfinished record, left in place by this command, "
                             "which only reads");
  }
  return ArchiveEngine(std::move(mounted), derive_node_keys(settings.seeds, settings.machine),
                       settings.log);
}

}  // namespace talvenmar::people
