/*
 * Tests how node keys are derived from seeds and from machine names read through an environment
 * reader. FakeEnv serves fixed variables and records each name asked for. derive passes its reader
 * through read_machine_names into derive_node_keys. vault_key_for recomputes the expected vault
 * key on its own, as SHA-256 of the vault seed, the host and the processor. The cases cover the
 * fallback order of the host sources, the rejection of non-UTF-8 values, signing keys that ignore
 * the machine, and the same reading done through load_settings against real process variables that
 * a fixture restores afterwards.
 */
#include "seals/node_identity.hpp"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/settings.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using Vars = std::map<std::string, std::string>;

// An environment of fixed variables that remembers which names were read.
struct FakeEnv {
  // Variables the reader serves; any name missing from the map reads as absent (nullopt).
  Vars vars;
  // Every name asked for, in call order and with repeats, so a test can prove which sources were
  // consulted and which were skipped.
  std::vector<std::string> read;

  // The lambda captures this, so the FakeEnv must outlive every call to the returned reader;
  // derive keeps env alive for the whole derivation.
  EnvReader reader() {
    return [this](const char* name) -> std::optional<std::string> {
      read.emplace_back(name);
      const auto found = vars.find(name);
      if (found == vars.end()) return std::nullopt;
      return found->second;
    };
  }
};

// A fresh FakeEnv per call, so reads from one derivation never leak into another; seeds default to
// NodeSeeds{}.
NodeKeys derive(Vars vars, const NodeSeeds& seeds = {}) {
  FakeEnv env{std::move(vars), {}};
  return derive_node_keys(seeds, read_machine_names(env.reader()));
}

std::string hex_of(const SecretKey& key) { return to_hex(key.data(), key.size()); }

// The vault key for a host name and processor identifier under the default seed.
std::string vault_key_for(const std::string& host, const std::string& processor) {
  // The three strings are concatenated with nothing between them and then hashed, which gives the
  // tests a value computed independently of derive_node_keys.
  return to_hex(as_bytes(sha256(NodeSeeds{}.hardware_vault_seed + host + processor)));
}

TEST(NodeIdentity, DefaultSeedsGiveTheKnownKeys) {
  // An empty environment leaves host and processor absent, so the vault key uses both fallbacks;
  // the fixed hex values pin the default seeds.
  const NodeKeys keys = derive({});
  EXPECT_EQ(hex_of(keys.hardware_vault_key),
            "592eb16de8887a9454039b4b0944228ee47adeb4517bf679431cea4da836aba1");
  EXPECT_EQ(hex_of(keys.notary.signing_key),
            "b3394fc3e074b9b8e9a0562d93a9f5dcdbb25269d70cd988f972a1a9124ebbab");
  EXPECT_EQ(hex_of(keys.tsa.signing_key),
            "78070dbfdbc30c656b30e9d254665d971a348e11b282b3c214c11575ed50ae69");
  EXPECT_EQ(keys.notary.signer_name, "Corvantha Chief Archive Officer");
  EXPECT_EQ(keys.tsa.authority_name, "Corvantha Talvenmar Legal TSA Node");
  EXPECT_EQ(keys.tsa.next_serial, 100001u);

  const NodeKeys node7 =
      derive({{"COMPUTERNAME", "NODE-7"}, {"PROCESSOR_IDENTIFIER", "Intel64 Family 6"}});
  EXPECT_EQ(hex_of(node7.hardware_vault_key),
            "193a2752b3cf0bf95eca349a9af9c97a494f19b331805a72e956be4b4a8fac7a");
}

// Each case names the host and processor the code must pick: a non-UTF-8 value counts as absent
// and the next source or fallback is used, while an empty or space-padded value is kept exactly as
// read.
TEST(NodeIdentity, HostAndProcessorSources) {
  const std::string invalid = "NODE\xff";  // not UTF-8
  const struct {
    const char* name;
    Vars vars;
    std::string host;
    std::string processor;
  } cases[] = {
      {"computer name wins",
       {{"COMPUTERNAME", "A"}, {"HOSTNAME", "B"}, {"PROCESSOR_IDENTIFIER", "P"}},
       "A",
       "P"},
      {"host name when computer name absent",
       {{"HOSTNAME", "B"}, {"PROCESSOR_IDENTIFIER", "P"}},
       "B",
       "P"},
      {"both absent", {{"PROCESSOR_IDENTIFIER", "P"}}, FALLBACK_NODE_NAME, "P"},
      {"processor absent", {{"COMPUTERNAME", "A"}}, "A", FALLBACK_PROCESSOR_ID},
      {"invalid computer name",
       {{"COMPUTERNAME", invalid}, {"HOSTNAME", "B"}},
       "B",
       FALLBACK_PROCESSOR_ID},
      {"both invalid",
       {{"COMPUTERNAME", invalid}, {"HOSTNAME", invalid}},
       FALLBACK_NODE_NAME,
       FALLBACK_PROCESSOR_ID},
      {"invalid processor",
       {{"COMPUTERNAME", "A"}, {"PROCESSOR_IDENTIFIER", invalid}},
       "A",
       FALLBACK_PROCESSOR_ID},
      {"empty computer name kept",
       {{"COMPUTERNAME", ""}, {"HOSTNAME", "B"}},
       "",
       FALLBACK_PROCESSOR_ID},
      {"empty processor kept", {{"COMPUTERNAME", "A"}, {"PROCESSOR_IDENTIFIER", ""}}, "A", ""},
      {"used exactly as read",
       {{"COMPUTERNAME", " Node 7\t"}, {"PROCESSOR_IDENTIFIER", "é x"}},
       " Node 7\t",
       "é x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected key is rebuilt from the chosen strings, so a wrong source or a changed value
    // shows up as a mismatch.
    EXPECT_EQ(hex_of(derive(c.vars).hardware_vault_key), vault_key_for(c.host, c.processor));
  }
}

// Reading stops at the first usable host source: with COMPUTERNAME readable, HOSTNAME is never
// asked for, and the processor is read after the host.
TEST(NodeIdentity, HostNameIsNotReadWhenComputerNameIsReadable) {
  FakeEnv env{{{"COMPUTERNAME", "A"}, {"HOSTNAME", "B"}}, {}};
  read_machine_names(env.reader());
  EXPECT_EQ(env.read, (std::vector<std::string>{"COMPUTERNAME", "PROCESSOR_IDENTIFIER"}));
}

TEST(NodeIdentity, PartsAreJoinedWithoutSeparatorsAndCaseMatters) {
  // Because the parts are concatenated, "XY"+"Z" and "X"+"YZ" hash the same input; no case folding
  // is applied, so NODE-7 and node-7 differ.
  EXPECT_EQ(derive({{"COMPUTERNAME", "XY"}, {"PROCESSOR_IDENTIFIER", "Z"}}).hardware_vault_key,
            derive({{"COMPUTERNAME", "X"}, {"PROCESSOR_IDENTIFIER", "YZ"}}).hardware_vault_key);
  EXPECT_NE(derive({{"COMPUTERNAME", "NODE-7"}}).hardware_vault_key,
            derive({{"COMPUTERNAME", "node-7"}}).hardware_vault_key);
}

TEST(NodeIdentity, SigningKeysDependOnlyOnTheirSeeds) {
  // Different host and processor change only the vault key; both signing keys come from seeds
  // alone.
  const NodeKeys here = derive({{"COMPUTERNAME", "A"}, {"PROCESSOR_IDENTIFIER", "P"}});
  const NodeKeys there = derive({{"HOSTNAME", "B"}, {"PROCESSOR_IDENTIFIER", "Q"}});
  EXPECT_NE(here.hardware_vault_key, there.hardware_vault_key);
  EXPECT_EQ(here.notary.signing_key, there.notary.signing_key);
  EXPECT_EQ(here.tsa.signing_key, there.tsa.signing_key);

  NodeSeeds seeds;
  seeds.notary_root_seed = "other notary seed";
  const NodeKeys other_notary = derive({}, seeds);
  EXPECT_NE(other_notary.notary.signing_key, here.notary.signing_key);
  EXPECT_EQ(other_notary.tsa.signing_key, here.tsa.signing_key);
  // The notary key is SHA-256 of the notary seed followed by the notary signer name.
  EXPECT_EQ(hex_of(other_notary.notary.signing_key),
            to_hex(as_bytes(sha256(std::string("other notary seed") + NOTARY_SIGNER_NAME))));

  // Reset to the defaults so that each block changes exactly one seed.
  seeds = {};
  seeds.tsa_root_seed = "other tsa seed";
  const NodeKeys other_tsa = derive({}, seeds);
  EXPECT_NE(other_tsa.tsa.signing_key, here.tsa.signing_key);
  EXPECT_EQ(other_tsa.notary.signing_key, here.notary.signing_key);

  seeds = {};
  seeds.hardware_vault_seed = "other vault seed";
  EXPECT_NE(derive({}, seeds).hardware_vault_key, derive({}).hardware_vault_key);
}

// Sets or removes process environment variables for one test, restoring them after.
class NodeIdentityProcessEnv : public ::testing::Test {
 protected:
  // Puts back each touched variable's value from before the test, or removes it if it was unset,
  // so later tests see the original process environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first set of a name records its original value; a later set in the same test must
    // not overwrite it with a value this fixture put there.
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(NodeIdentityProcessEnv, ProcessEnvironmentIsReadLikeAnyOther) {
  set("COMPUTERNAME", std::nullopt);
  set("HOSTNAME", "host-from-env");
  set("PROCESSOR_IDENTIFIER", "cpu\xff");
  // COMPUTERNAME is unset, so HOSTNAME is used; the processor value is not UTF-8, so the fallback
  // processor id applies.
  EXPECT_EQ(hex_of(derive_node_keys({}, load_settings().machine).hardware_vault_key),
            vault_key_for("host-from-env", FALLBACK_PROCESSOR_ID));
  set("COMPUTERNAME", "");
  // An empty COMPUTERNAME is kept as the host rather than falling through to HOSTNAME, just as
  // with FakeEnv.
  EXPECT_EQ(hex_of(derive_node_keys({}, load_settings().machine).hardware_vault_key),
            vault_key_for("", FALLBACK_PROCESSOR_ID));
}

}  // namespace
}  // namespace talvenmar
