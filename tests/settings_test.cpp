/*
 * Exercises load_settings, which reads every setting through an injected EnvReader, so the tests
 * feed it maps instead of touching the real environment. They pin the defaults and show that a
 * present variable overrides them, even an empty one where that is allowed. Each malformed value
 * must be refused with a message that names the variable but not its value. The signing seed may
 * also come from a file whose permissions, size and encoding are checked. TMPDIR is made absolute
 * against the current directory.
 */
#include "archive/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/file_io.hpp"

#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::ScratchDir;
using testing::write_file;

// The map is captured by value, so the returned reader owns its data after the argument is gone.
// An absent name yields nullopt, which is distinct from a present empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The example key of the signed-note format.
constexpr char EXAMPLE_VERIFIER_KEY[] =
    "example.com/foo+530d903a+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k";

TEST(Settings, DefaultsWhenNothingIsSet) {
  // Only the first and last of each 16-byte blinding are compared. log_signing_seed_set stays
  // false because the seed came from the default.
  const Settings settings = load_settings(env_of({}));
  EXPECT_EQ(settings.seeds.hardware_vault_seed, "QUILLON_MARROW_BEDROCK_PIVOT_7319X");
  EXPECT_EQ(settings.seeds.notary_root_seed, "PELICAN_WHISK_FOGBANK_MELT_41");
  EXPECT_EQ(settings.seeds.tsa_root_seed, "GRANITE_OSPREY_TIDEPOOL_ZEN_88");
  EXPECT_EQ(settings.zk_prove_blinding[0], 0x6d);
  EXPECT_EQ(settings.zk_prove_blinding[15], 0x09);
  EXPECT_EQ(settings.demo_blinding[0], 0xa4);
  EXPECT_EQ(settings.demo_blinding[15], 0x36);
  EXPECT_EQ(settings.log.signing_seed, DEFAULT_LOG_SIGNING_SEED);
  EXPECT_EQ(settings.log.origin, "talvenmar-archive.invalid/chronicle");
  EXPECT_EQ(settings.checkpoint_interval, std::chrono::milliseconds(1000));
  EXPECT_FALSE(settings.log_signing_seed_set);
  EXPECT_FALSE(settings.log_verifier_key);
}

TEST(Settings, VariablesOverrideTheDefaults) {
  // An empty TALVENMAR_NOTARY_ROOT_SEED counts as a value and gives an empty seed rather than the
  // default. Blinding hex is taken in upper and lower case, 60000 is the top of the interval's
  // range, and an origin may hold non-ASCII UTF-8.
  const Settings settings = load_settings(env_of({
      {"TALVENMAR_HARDWARE_VAULT_SEED", "vault"},
      {"TALVENMAR_NOTARY_ROOT_SEED", ""},
      {"TALVENMAR_TSA_ROOT_SEED", "tsa"},
      {"TALVENMAR_ZK_PROVE_BLINDING", "000102030405060708090A0B0C0D0E0F"},
      {"TALVENMAR_DEMO_BLINDING", "ffffffffffffffffffffffffffffffff"},
      {"TALVENMAR_LOG_SIGNING_SEED", "log seed"},
      {"TALVENMAR_LOG_ORIGIN", "archive.example.org/log\xC3\xA9"},
      {"TALVENMAR_CHECKPOINT_INTERVAL_MS", "60000"},
      {"TALVENMAR_LOG_VERIFIER_KEY", EXAMPLE_VERIFIER_KEY},
  }));
  EXPECT_EQ(settings.checkpoint_interval, std::chrono::milliseconds(60000));
  EXPECT_TRUE(settings.log_signing_seed_set);
  ASSERT_TRUE(settings.log_verifier_key);
  EXPECT_EQ(settings.log_verifier_key->name, "example.com/foo");
  EXPECT_EQ(settings.log_verifier_key->key_id, 0x530d903au);
  EXPECT_EQ(settings.log.signing_seed, "log seed");
  EXPECT_EQ(settings.log.origin, "archive.example.org/log\xC3\xA9");
  EXPECT_EQ(settings.seeds.hardware_vault_seed, "vault");
  EXPECT_EQ(settings.seeds.notary_root_seed, "");
  EXPECT_EQ(settings.seeds.tsa_root_seed, "tsa");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(settings.zk_prove_blinding[i], i);
    EXPECT_EQ(settings.demo_blinding[i], 0xff);
  }
}

TEST(Settings, MalformedValuesNameTheVariableAndHideTheValue) {
  const char* const LOG_ORIGIN_MESSAGE =
      "TALVENMAR_LOG_ORIGIN must be a log name: UTF-8, not empty, without spaces or \"+\"";
  // Hex escapes take every following hex digit, so the no-break space (UTF-8 C2 A0) is kept in a
  // separate literal from the next "1". The blinding cases cover a value that is too short, one
  // that is empty, a non-hex digit at full length, and 34 digits.
  const struct {
    const char* name;
    const char* value;
    const char* message;
  } cases[] = {
      {"TALVENMAR_ZK_PROVE_BLINDING", "00",
       "TALVENMAR_ZK_PROVE_BLINDING must be exactly 32 hexadecimal digits"},
      {"TALVENMAR_ZK_PROVE_BLINDING", "",
       "TALVENMAR_ZK_PROVE_BLINDING must be exactly 32 hexadecimal digits"},
      {"TALVENMAR_DEMO_BLINDING", "a4c28e51d7093fb6e21a7c5d80f94b3g",
       "TALVENMAR_DEMO_BLINDING must be exactly 32 hexadecimal digits"},
      {"TALVENMAR_DEMO_BLINDING", "a4c28e51d7093fb6e21a7c5d80f94b3600",
       "TALVENMAR_DEMO_BLINDING must be exactly 32 hexadecimal digits"},
      {"TALVENMAR_TSA_ROOT_SEED", "\xff", "TALVENMAR_TSA_ROOT_SEED is not valid UTF-8"},
      {"TALVENMAR_LOG_SIGNING_SEED", "\xff", "TALVENMAR_LOG_SIGNING_SEED is not valid UTF-8"},
      {"TALVENMAR_LOG_ORIGIN", "", LOG_ORIGIN_MESSAGE},
      {"TALVENMAR_LOG_ORIGIN", "my log", LOG_ORIGIN_MESSAGE},
      {"TALVENMAR_LOG_ORIGIN", "log+1", LOG_ORIGIN_MESSAGE},
      {"TALVENMAR_LOG_ORIGIN",
       "log\xC2\xA0"
       "1",
       LOG_ORIGIN_MESSAGE},
      {"TALVENMAR_LOG_ORIGIN", "\xff", LOG_ORIGIN_MESSAGE},
      {"TALVENMAR_LOG_VERIFIER_KEY", "",
       "TALVENMAR_LOG_VERIFIER_KEY must be the log's verifier key, <origin>+<key ID>+<key>: a "
       "verifier key is <name>+<key ID>+<key>"},
      {"TALVENMAR_LOG_VERIFIER_KEY",
       "example.com/foo+530d903b+AekyeRrm56hApGFkyQR4ZCbV54Id2LKaANYcrnKv3U2k",
       "TALVENMAR_LOG_VERIFIER_KEY must be the log's verifier key, <origin>+<key ID>+<key>: the "
       "verifier key's ID does not match its name and key"},
  };
  const char* const INTERVAL_MESSAGE =
      "TALVENMAR_CHECKPOINT_INTERVAL_MS must be a whole number of milliseconds from 1 to 60000";
  // The interval must be plain decimal digits from 1 to 60000: no sign, padding, fraction,
  // exponent or unit. A 23-digit value that overflows 64 bits gets the same message.
  for (const char* value :
       {"", "0", "60001", "-5", "+5", " 5", "5 ", "1.5", "1e3", "5ms", "99999999999999999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_THROW_MSG(load_settings(env_of({{"TALVENMAR_CHECKPOINT_INTERVAL_MS", value}})),
                     INTERVAL_MESSAGE);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(load_settings(env_of({{c.name, c.value}})), c.message);
  }
}

// A service takes its signing seed from a file (systemd's LoadCredential=):
// only one that no one else can read or change is trusted with it.
TEST(Settings, SigningSeedFromAFileOnlyItsOwnerCanReach) {
  ScratchDir dir;
  const std::string file = dir.path() + "/seed";
  const std::string name = "TALVENMAR_LOG_SIGNING_SEED_FILE";
  const auto at = [&](const std::string& path) { return " at path \"" + path + "\""; };
  // The accepted cases show one final "\n" or "\r\n" being dropped, so "a\nb\n\n" yields "a\nb\n".
  // Modes 0600 and 0400 pass, while group read (0640) or others write (0602) is refused. The size
  // case is 65537 bytes, one past 64 KiB.
  const struct {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::string seed_or_message;
    bool holds;
  } cases[] = {
      {"one line", "log seed\n", 0600, "log seed", true},
      {"no line end", "log seed", 0400, "log seed", true},
      {"CR LF", "log seed\r\n", 0600, "log seed", true},
      {"only the last line end goes", "a\nb\n\n", 0600, "a\nb\n", true},
      {"group may read", "s\n", 0640,
       name + " can be read or written by others than its owner (chmod 600 it)" + at(file), false},
      {"others may write", "s\n", 0602,
       name + " can be read or written by others than its owner (chmod 600 it)" + at(file), false},
      {"empty", "", 0600, name + " holds no seed" + at(file), false},
      {"a line end only", "\n", 0600, name + " holds no seed" + at(file), false},
      {"not UTF-8", "\xff\n", 0600, name + " is not valid UTF-8" + at(file), false},
      {"above 64 KiB", std::string(64 * 1024 + 1, 's'), 0600,
       name + " is larger than 64 KiB" + at(file), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is removed before each write because a previous case may have left it read-only
    // (0400). chmod after writing sets the exact mode whatever the umask.
    unlink(file.c_str());
    write_file(file, c.bytes);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.holds) {
      const Settings settings = load_settings(env_of({{name, file}}));
      EXPECT_EQ(settings.log.signing_seed, c.seed_or_message);
      EXPECT_TRUE(settings.log_signing_seed_set);
    } else {
      EXPECT_THROW_MSG(load_settings(env_of({{name, file}})), c.seed_or_message);
    }
  }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // The file still holds the 65537 bytes of the last case, yet the expected error is the conflict,
  // so the conflict is what gets reported rather than the size.
  EXPECT_THROW_MSG(load_settings(env_of({{name, file}, {"TALVENMAR_LOG_SIGNING_SEED", "x"}})),
                   "TALVENMAR_LOG_SIGNING_SEED and " + name + " are both set: set one of them");
  EXPECT_THROW_MSG(load_settings(env_of({{name, dir.path()}})),
                   name + " is not a regular file (a directory)" + at(dir.path()));
  EXPECT_THROW_MSG(load_settings(env_of({{name, ""}})), name + " must name a file");
  // A try block is used instead of EXPECT_THROW_MSG so the kind can be checked too. A missing file
  // keeps ErrorKind::NotFound, and its message wraps the OS message for ENOENT at that path.
  try {
    load_settings(env_of({{name, dir.path() + "/missing"}}));
    ADD_FAILURE() << "a missing file was taken";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(),
              name + " cannot be read: " + os_error_at(ENOENT, dir.path() + "/missing").message());
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
  }
}

TEST(Settings, TemporaryDirectoryIsAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  // An absolute TMPDIR is kept byte for byte, doubled and trailing slashes included. A relative
  // one is joined to the current directory with "/" and keeps its "..". An empty one gives the
  // current directory with no slash added, and an unset one gives /tmp.
  const struct {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string temp_dir;
  } cases[] = {
      {"unset", {}, "/tmp"},
      {"absolute, kept as it is", {{"TMPDIR", "/var/spool//x/"}}, "/var/spool//x/"},
      {"relative", {{"TMPDIR", "scratch/../x"}}, here + "/scratch/../x"},
      {"empty: the current directory", {{"TMPDIR", ""}}, here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_settings(env_of(c.vars)).temp_dir, c.temp_dir);
  }
}

TEST(Settings, RelativeTemporaryDirectoryNeedsAReadableCurrentDirectory) {
  testing::ScratchDir scratch;
  const std::string gone = scratch.path() + "/gone";
  // The current directory is opened first so that fchdir can return to it later, keeping the
  // following tests out of a removed directory.
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(here, 0);
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  // Removing the directory while it is the current one leaves getcwd unable to name it, so a
  // relative TMPDIR fails with ENOENT. An absolute one needs no current directory.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  EXPECT_THROW_MSG(load_settings(env_of({{"TMPDIR", "x"}})),
                   "No such file or directory (os error 2)");
  EXPECT_EQ(load_settings(env_of({{"TMPDIR", "/x"}})).temp_dir, "/x");

  EXPECT_EQ(::fchdir(here), 0);
  ::close(here);
}

}  // namespace
}  // namespace talvenmar
