// Settings with defaults, read from the environment at start-up, and the shell's constants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "evidence/directory_log.hpp"
#include "evidence/transparency_log.hpp"
#include "optical/qr_options.hpp"
#include "proofs/solvency_prover.hpp"
#include "seals/node_identity.hpp"

namespace talvenmar {

inline constexpr char ZK_PROVE_SIBLING[] =
    "11223344556677889900aabbccddeeff11223344556677889900aabbccddeeff";
inline constexpr char DEMO_SIBLING[] =
    "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// Defaults of zk-prove's and qr-encode's options, which the agent bridge's
// tools that build the same proof and frames share.
inline constexpr std::uint64_t ZK_PROVE_DEFAULT_RESERVE = 100000000;
inline constexpr std::string_view ZK_PROVE_DEFAULT_STATEMENT =
    "Reserve Solvency Verification >= 10 Crore";
inline constexpr std::uint64_t QR_ENCODE_DEFAULT_CHUNK_SIZE = 32;

// The page of the archive_find tool: records per page by default, and at most.
inline constexpr std::uint64_t ARCHIVE_FIND_DEFAULT_LIMIT = 100;
inline constexpr std::uint64_t ARCHIVE_FIND_MAX_LIMIT = 1000;

// The longest bridge line kept by default: 1 GiB.
inline constexpr std::uint64_t DEFAULT_MAX_LINE_BYTES = std::uint64_t{1} << 30;

// The longest checkpoint interval that TALVENMAR_CHECKPOINT_INTERVAL_MS takes.
inline constexpr std::chrono::milliseconds MAX_CHECKPOINT_INTERVAL{60000};

struct Settings {
  NodeSeeds seeds;
  // The archive directory that outlives the run; absent: a fresh temporary
  // chronicle for every run.
  std::optional<std::string> archive_directory;
  // The longest line the agent bridge keeps, in bytes.
  std::uint64_t max_line_bytes = DEFAULT_MAX_LINE_BYTES;
  // How long a writer in an archive directory lets durable records wait for
  // their signed checkpoint, and so the longest the agent bridge waits for
  // input, or for its output to take more, while records wait.
  std::chrono::milliseconds checkpoint_interval = DirectoryLog::DEFAULT_PUBLISH_INTERVAL;
  Blinding zk_prove_blinding{0x6d, 0x1f, 0x03, 0xa8, 0xb2, 0x5e, 0x94, 0xc7,
                             0xf0, 0x81, 0x6e, 0x3d, 0x2a, 0xb7, 0x5c, 0x09};
  Blinding demo_blinding{0xa4, 0xc2, 0x8e, 0x51, 0xd7, 0x09, 0x3f, 0xb6,
                         0xe2, 0x1a, 0x7c, 0x5d, 0x80, 0xf9, 0x4b, 0x36};
  // The machine's names for the vault key.
  MachineNames machine;
  // The transparency log's signing key seed text and origin.
  LogIdentity log;
  // Whether TALVENMAR_LOG_SIGNING_SEED was set, rather than left on the
  // public default.
  bool log_signing_seed_set = false;
  // The key `verify` holds the signed checkpoint to
  // (TALVENMAR_LOG_VERIFIER_KEY); absent: the key of `log`.
  std::optional<NoteVerifier> log_verifier_key;
  // The absolute path of the directory in which a run creates its own.
  std::string temp_dir = "/tmp";
  // Where qr-encode also writes its frames as pictures; absent: nowhere.
  std::optional<std::string> qr_image_dir;
  // TALVENMAR_QR_MODULE_PIXELS and TALVENMAR_QR_ECC as given: they are read
  // only when pictures are drawn (qr_draw_options), so that a bad value
  // troubles no other command.
  std::optional<std::string> qr_module_pixels;
  std::optional<std::string> qr_ecc;
};

// The module size (TALVENMAR_QR_MODULE_PIXELS, a whole number from 1 to 64,
// default 8) and error correction level (TALVENMAR_QR_ECC, L, M, Q or H in
// either case, default M) of every picture drawn. Throws Error naming the
// variable for a malformed value.
QrDrawOptions qr_draw_options(const Settings& settings);

// Reads an environment variable: its value, or nothing when it is absent.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// Overrides the defaults from TALVENMAR_HARDWARE_VAULT_SEED,
// TALVENMAR_NOTARY_ROOT_SEED, TALVENMAR_TSA_ROOT_SEED (texts) and
// TALVENMAR_ZK_PROVE_BLINDING, TALVENMAR_DEMO_BLINDING (exactly 32 hexadecimal
// digits), TALVENMAR_ARCHIVE_DIR (a path; unset or empty: none),
// TALVENMAR_MAX_LINE_BYTES (a whole number from 1),
// TALVENMAR_CHECKPOINT_INTERVAL_MS (a whole number of milliseconds from 1 to
// 60000), TALVENMAR_QR_IMAGE_DIR (a
// path; unset or empty: none), the two picture settings above,
// TALVENMAR_LOG_SIGNING_SEED (a text) or TALVENMAR_LOG_SIGNING_SEED_FILE (a
// file only its owner can read or write holding that text; both set is an
// error), TALVENMAR_LOG_ORIGIN (a log name: not
// empty, no space of any kind, no "+") and TALVENMAR_LOG_VERIFIER_KEY (a
// note verifier key "<name>+<key ID>+<key>" of an Ed25519 key). Throws Error naming the
// variable for a malformed value; the message never shows the value itself.
// The machine's names come from read_machine_names. The temporary directory is
// TMPDIR, else "/tmp"; one that is not absolute is taken relative to the
// current directory, and a current directory that cannot be read throws the
// operating system's error.
Settings load_settings(const EnvReader& env);
// The same, reading the process environment.
Settings load_settings();

// The host is COMPUTERNAME, else HOSTNAME (read only when COMPUTERNAME is not
// readable), the processor PROCESSOR_IDENTIFIER. A variable that is absent or
// not valid UTF-8 is not readable; a readable one is taken exactly as it is,
// an empty one included.
MachineNames read_machine_names(const EnvReader& env);

}  // namespace talvenmar
