#include "talvenmar/session.hpp"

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

}  // namespace talvenmar::people
