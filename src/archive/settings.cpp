/*
 * Builds a Settings from an environment reader by starting from the defaults and letting each
 * present variable override one field, throwing Error naming the variable when a value is
 * malformed. load_settings calls the readers in a fixed order, and the order matters in one place:
 * the direct log signing seed and its "set" flag must be recorded before the seed file is read,
 * because the file reader refuses when both are given. The two QR picture values are stored as raw
 * text and parsed only by qr_draw_options. The temporary directory is always returned as an
 * absolute path.
 */
#include "archive/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace talvenmar {
namespace {

// An absent variable leaves the default seed in place; a present one, even an empty one, replaces
// it.
void read_seed(const EnvReader& env, const char* name, std::string& seed) {
  std::optional<std::string> value = env(name);
  if (!value) return;
  if (!is_valid_utf8(*value)) throw Error(std::string(name) + " is not valid UTF-8");
  seed = std::move(*value);
}

// The log's signing seed from the file TALVENMAR_LOG_SIGNING_SEED_FILE names,
// for services whose secrets come as files (systemd's LoadCredential=): a
// regular file of at most 64 KiB that only its owner (this user, or root) can
// read or write, holding the seed's text; one line end at its end is not part
// of the seed.
void read_log_signing_seed_file(const EnvReader& env, Settings& settings) {
  const std::optional<std::string> path = env("TALVENMAR_LOG_SIGNING_SEED_FILE");
  if (!path) return;
  const std::string name = "TALVENMAR_LOG_SIGNING_SEED_FILE";
  // Depends on load_settings having set log_signing_seed_set from TALVENMAR_LOG_SIGNING_SEED just
  // before this call.
  if (settings.log_signing_seed_set) {
    throw Error(ErrorKind::InvalidArgument,
                "TALVENMAR_LOG_SIGNING_SEED and " + name + " are both set: set one of them");
  }
  const auto refuse = [&](const std::string& what) {
    return Error(ErrorKind::Refused, name + " " + what + " at path \"" + *path + "\"");
  };
  if (path->empty()) throw Error(ErrorKind::InvalidArgument, name + " must name a file");
  int error = 0;
  std::optional<File> file = File::open(*path, File::Mode::Read, File::Links::Follow, error);
  if (!file) {
    // The failure's kind from os_error_at is kept, so a missing file still reports as that kind;
    // only the message is prefixed with the variable's name.
    const Error cause = os_error_at(error, *path);
    throw Error(cause.kind(), name + " cannot be read: " + cause.message());
  }
  // The checks below look at the status of the file already opened, not at the path again.
  const struct stat st = file->status();
  if (!S_ISREG(st.st_mode))
    throw refuse(std::string("is not a regular file (") + file_kind(st.st_mode) + ")");
  // Ownership by the effective user or by root is accepted; any other owner is refused.
  if (st.st_uid != geteuid() && st.st_uid != 0) throw refuse("belongs to another user");
  // Mask 077 covers every group and other permission bit, so any mode besides owner-only bits (for
  // example 0640) is refused.
  if ((st.st_mode & 077) != 0) {
    throw refuse("can be read or written by others than its owner (chmod 600 it)");
  }
  constexpr std::size_t MAX_SEED_FILE_BYTES = 64 * 1024;
  // One byte more than the limit is read so that an oversize file is detected: a 70000-byte file
  // yields length 65537, which is refused, while a file of exactly 65536 bytes passes.
  std::string seed(MAX_SEED_FILE_BYTES + 1, '\0');
  const std::size_t length = file->read_at_most(seed.data(), seed.size(), 0);
  if (length > MAX_SEED_FILE_BYTES) throw refuse("is larger than 64 KiB");
  seed.resize(length);
  // "\n" is removed first, then "\r", so "abc\r\n" and "abc\n" both give "abc"; only one line end
  // is stripped, so "abc\n\n" keeps a "\n".
  if (!seed.empty() && seed.back() == '\n') seed.pop_back();
  if (!seed.empty() && seed.back() == '\r') seed.pop_back();
  // A file that is empty or holds only a line end is refused.
  if (seed.empty()) throw refuse("holds no seed");
  if (!is_valid_utf8(seed)) throw refuse("is not valid UTF-8");
  settings.log.signing_seed = std::move(seed);
  settings.log_signing_seed_set = true;
}

void read_blinding(const EnvReader& env, const char* name, Blinding& blinding) {
  const std::optional<std::string> value = env(name);
  if (!value) return;
  // The value is secret: the message names the variable, never the value.
  const Error malformed(std::string(name) + " must be exactly 32 hexadecimal digits");
  // The length is checked before decoding; for a 16-byte Blinding that means exactly 32
  // characters, so the decoded bytes fill the array exactly at the copy.
  if (value->size() != 2 * blinding.size()) throw malformed;
  std::string bytes;
  try {
    bytes = decode_hex(*value);
  } catch (const Error&) {
    throw malformed;
  }
  std::copy(bytes.begin(), bytes.end(), blinding.begin());
}

void read_max_line_bytes(const EnvReader& env, std::uint64_t& max_line_bytes) {
  const std::optional<std::string> value = env("TALVENMAR_MAX_LINE_BYTES");
  if (!value) return;
  std::uint64_t parsed = 0;
  const char* const end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
  // from_chars takes no sign, space or "+" for an unsigned type, and reports overflow as an error;
  // "12kb" stops early (ptr != end), and "0" is rejected explicitly.
  if (value->empty() || ec != std::errc() || ptr != end || parsed == 0) {
    throw Error("TALVENMAR_MAX_LINE_BYTES must be a whole number of bytes from 1 to " +
                std::to_string(std::numeric_limits<std::uint64_t>::max()));
  }
  max_line_bytes = parsed;
}

void read_checkpoint_interval(const EnvReader& env, std::chrono::milliseconds& interval) {
  const std::optional<std::string> value = env("TALVENMAR_CHECKPOINT_INTERVAL_MS");
  if (!value) return;
  std::int64_t parsed = 0;
  const char* const end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
  // A signed parse lets "-5" be read and then refused by the lower bound; the upper bound is
  // MAX_CHECKPOINT_INTERVAL.
  if (value->empty() || ec != std::errc() || ptr != end || parsed < 1 ||
      parsed > MAX_CHECKPOINT_INTERVAL.count()) {
    throw Error(
        "TALVENMAR_CHECKPOINT_INTERVAL_MS must be a whole number of milliseconds from 1 to " +
        std::to_string(MAX_CHECKPOINT_INTERVAL.count()));
  }
  interval = std::chrono::milliseconds(parsed);
}

void read_log_origin(const EnvReader& env, std::string& origin) {
  std::optional<std::string> value = env("TALVENMAR_LOG_ORIGIN");
  if (!value) return;
  if (!valid_origin(*value)) {
    throw Error(
        "TALVENMAR_LOG_ORIGIN must be a log name: UTF-8, not empty, without spaces or \"+\"");
  }
  origin = std::move(*value);
}

void read_log_verifier_key(const EnvReader& env, std::optional<NoteVerifier>& key) {
  const std::optional<std::string> value = env("TALVENMAR_LOG_VERIFIER_KEY");
  if (!value) return;
  try {
    key = parse_verifier_key(*value);
  } catch (const Error& error) {
    // The key is public; what is wrong with it is told.
    std::string reason = error.message();
    // The first letter is lowered so that the reason reads as a continuation after the colon.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    throw Error(
        "TALVENMAR_LOG_VERIFIER_KEY must be the log's verifier key, "
        "<origin>+<key ID>+<key>: " +
        reason);
  }
}

// A variable's value when it is present and valid UTF-8; anything else counts
// as absent.
std::optional<std::string> readable(const EnvReader& env, const char* name) {
  std::optional<std::string> value = env(name);
  // Unlike the seeds, a value that is not valid UTF-8 does not throw here; it counts as absent.
  if (value && !is_valid_utf8(*value)) value.reset();
  return value;
}

std::string read_temp_dir(const EnvReader& env) {
  // Unset TMPDIR gives "/tmp"; TMPDIR set but empty falls through and yields the current directory
  // itself.
  const std::string dir = env("TMPDIR").value_or("/tmp");
  if (!dir.empty() && dir.front() == '/') return dir;
  char cwd[4096];
  // Also fails when the current directory's path does not fit in the 4096-byte buffer.
  if (getcwd(cwd, sizeof cwd) == nullptr) throw os_error(errno);
  std::string absolute = cwd;
  if (!dir.empty()) {
    // Avoids a doubled slash: with cwd "/" and TMPDIR "work" the result is "/work", and with cwd
    // "/home/x" it is "/home/x/work".
    if (absolute.back() != '/') absolute += '/';
    absolute += dir;
  }
  return absolute;
}

}  // namespace

MachineNames read_machine_names(const EnvReader& env) {
  MachineNames machine;
  machine.host = readable(env, "COMPUTERNAME");
  // HOSTNAME is consulted only when COMPUTERNAME is absent or not valid UTF-8.
  if (!machine.host) machine.host = readable(env, "HOSTNAME");
  machine.processor = readable(env, "PROCESSOR_IDENTIFIER");
  return machine;
}

Settings load_settings(const EnvReader& env) {
  Settings settings;
  read_seed(env, "TALVENMAR_HARDWARE_VAULT_SEED", settings.seeds.hardware_vault_seed);
  read_seed(env, "TALVENMAR_NOTARY_ROOT_SEED", settings.seeds.notary_root_seed);
  read_seed(env, "TALVENMAR_TSA_ROOT_SEED", settings.seeds.tsa_root_seed);
  read_blinding(env, "TALVENMAR_ZK_PROVE_BLINDING", settings.zk_prove_blinding);
  read_blinding(env, "TALVENMAR_DEMO_BLINDING", settings.demo_blinding);
  // An empty TALVENMAR_ARCHIVE_DIR is treated as unset, keeping the temporary chronicle.
  if (std::optional<std::string> dir = env("TALVENMAR_ARCHIVE_DIR"); dir && !dir->empty()) {
    settings.archive_directory = std::move(*dir);
  }
  read_max_line_bytes(env, settings.max_line_bytes);
  read_checkpoint_interval(env, settings.checkpoint_interval);
  if (std::optional<std::string> dir = env("TALVENMAR_QR_IMAGE_DIR"); dir && !dir->empty()) {
    settings.qr_image_dir = std::move(*dir);
  }
  // Stored unparsed so that a bad value fails only when qr_draw_options runs.
  settings.qr_module_pixels = env("TALVENMAR_QR_MODULE_PIXELS");
  settings.qr_ecc = env("TALVENMAR_QR_ECC");
  read_seed(env, "TALVENMAR_LOG_SIGNING_SEED", settings.log.signing_seed);
  // Presence alone counts as set, including an empty value; an invalid UTF-8 value has already
  // thrown in read_seed above.
  settings.log_signing_seed_set = env("TALVENMAR_LOG_SIGNING_SEED").has_value();
  // Must follow the flag above so that both variables being set is detected.
  read_log_signing_seed_file(env, settings);
  read_log_origin(env, settings.log.origin);
  read_log_verifier_key(env, settings.log_verifier_key);
  settings.machine = read_machine_names(env);
  settings.temp_dir = read_temp_dir(env);
  return settings;
}

// Parses the raw QR strings kept by load_settings; an absent value leaves QrDrawOptions' own
// default.
QrDrawOptions qr_draw_options(const Settings& settings) {
  QrDrawOptions options;
  if (const std::optional<std::string>& value = settings.qr_module_pixels) {
    int parsed = 0;
    const char* const end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, parsed);
    // The header documents this range as 1 to 64.
    if (value->empty() || ec != std::errc() || ptr != end || parsed < QR_MIN_MODULE_PIXELS ||
        parsed > QR_MAX_MODULE_PIXELS) {
      throw Error("TALVENMAR_QR_MODULE_PIXELS must be a whole number of pixels from " +
                  std::to_string(QR_MIN_MODULE_PIXELS) + " to " +
                  std::to_string(QR_MAX_MODULE_PIXELS));
    }
    options.module_pixels = parsed;
  }
  if (const std::optional<std::string>& value = settings.qr_ecc) {
    bool known = false;
    // Each level is compared against the single character; at most one letter matches, so known is
    // set only when the value is one of the four letters.
    for (const QrLevel level : {QrLevel::L, QrLevel::M, QrLevel::Q, QrLevel::H}) {
      const char letter = level_letter(level);
      // The lowercase form is derived from the uppercase letter, for example 'Q' - 'A' + 'a' is
      // 'q'; values longer than one character, such as "MM", match nothing.
      if (value->size() == 1 && ((*value)[0] == letter || (*value)[0] == letter - 'A' + 'a')) {
        options.level = level;
        known = true;
      }
    }
    if (!known) throw Error("TALVENMAR_QR_ECC must be one of L, M, Q and H (in either case)");
  }
  return options;
}

Settings load_settings() {
  return load_settings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable set to the empty string is present and yields an empty string, not nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace talvenmar
