// Runs the built program as a whole process: arguments, environment and
// standard input in; standard output, standard error, exit status and the
// temporary directory out.
#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "base/crc32.hpp"
#include "base/hex.hpp"

#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

// Each line of the status output must equal these, in order, with nothing more.
const char* const STATUS_BANNER[] = {
    "==================================================================",
    "   CORVANTHA TALVENMAR 25-YEAR AIR-GAPPED CDM ARCHIVE FORTRESS   ",
    "==================================================================",
    " Architecture: 100% On-Device Pure Native Core (Zero Cloud Bills) ",
    " Archive Lifespan: 20-25 Year Tamper-Proof Append-Only Merkle Log ",
    " ZK Engine: Pedersen Commitments + 2-Level Merkle Proofs          ",
    " Air-Gap Transport: 2D Animated Micro-QR Optical Bridge           ",
    " Monopolies Slain: IBM FileNet, Commvault, Keystone, Privado ID   ",
    " Active Sub-Engines: 13 Operational Engines                       ",
    "------------------------------------------------------------------",
};

// The demo's full expected output, byte for byte, including the non-ASCII bytes in two of its
// lines; every run must reproduce it, so its hashes, commitment and counts are fixed.
const char DEMO_OUTPUT[] =
    "==================================================================\n"
    "   TALVENMAR 25-YEAR ARCHIVE & ZK FORTRESS \xc3\xa2\xe2\x82\xac\xe2\x80\x9d LIVE DEMO"
    "          \n"
    "==================================================================\n"
    "\n"
    "[1/6] Testing 25-Year Courtroom Admissible Merkle Archive (IBM FileNet Slayer)...\n"
    "  Record #1 Ingested: Hash f36834a7a315afa652f085d9372b2d90\n"
    "  Record #2 Ingested: Hash 4d8def0f43d0938878a8746fbc073891\n"
    "  Record #3 Ingested: Hash 96ccfc6f3d5d9a3462929029c2f2dc1f\n"
    "  25-Year Chained Integrity: 100% Cryptographically Intact [PASS]\n"
    "\n"
    "[2/6] Testing Zero-Knowledge Solvency & Reserve Prover (Privado ID Slayer)...\n"
    "  Pedersen Commitment: 8ffc9ff6681441800bf9...\n"
    "  Audit Epoch: 20261106\n"
    "  Statement: 'Confirmed NBFC Tier-1 CRAR Capital Adequacy Ratio >= 15%'\n"
    "  ZK Proof Verification: 100% Valid Without Customer Data Disclosure [PASS]\n"
    "\n"
    "[3/6] Testing 2D Animated Micro-QR Optical Air-Gap Diode (Keystone Slayer)...\n"
    "  Payload (59 bytes) sliced into 3 animated visual frames\n"
    "  Optical Reconstructed Payload: "
    "'CRITICAL_NATIONAL_INFRASTRUCTURE_COMMAND_KEY_AIRGAPPED_NODE' [PASS]\n"
    "\n"
    "[4/6] Testing Homomorphic Archive Deduplicator (Commvault Slayer)...\n"
    "  Unique Blocks Stored: 4\n"
    "  Deduplication Ratio: 2.16x Multiplier [PASS]\n"
    "\n"
    "[5/6] Testing Turnkey Cold Vault 4-Tier Security Ingestion Pipeline...\n"
    "  Digital Notary Seal: NOTARY-84BEB8EF-...\n"
    "  RFC 3161 TSA Serial: 100001\n"
    "  Encrypted Payload: 67 bytes (Hardware Session AES-256-GCM)\n"
    "  Optical Air-Gap Frames: 2 visual frames generated [PASS]\n"
    "\n"
    "[6/6] Verifying Total Archive Head Count & 25-Year Longevity...\n"
    "  Total Immutable Records Sealed: #9 entries [PASS]\n"
    "\n"
    "------------------------------------------------------------------\n"
    " \xc3\xa2\xc5\x93\xe2\x80\xa6 ALL 13 ARCHIVE ENGINES OPERATIONAL & 100% CERTIFIED "
    "IN-MEMORY!\n"
    "------------------------------------------------------------------\n";

// Every run gets a private TMPDIR; whatever the outcome, the run must leave
// nothing in it.
class EndToEnd : public ::testing::Test {
 protected:
  // Runs after each test, so a test that makes files in tmp_ must remove them itself, as the
  // plain-file case below does.
  void TearDown() override { EXPECT_TRUE(tmp_.entries().empty()) << "a run left files behind"; }

  // Runs the built program with the given arguments and extra environment, under the fixture's
  // temporary directory unless the caller names another TMPDIR.
  RunResult run(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    // emplace leaves an existing key untouched, so a TMPDIR given by the caller wins over the
    // fixture's own directory.
    options.env.emplace("TMPDIR", tmp_.path());
    return run_program(options);
  }

  ScratchDir tmp_;
};

TEST_F(EndToEnd, StatusPrintsTheBanner) {
  const RunResult r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto lines = split_lines(r.out);
  // Comparing the counts first keeps the loop from reading past the end of either side.
  ASSERT_EQ(lines.size(), std::size(STATUS_BANNER));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], STATUS_BANNER[i]);
  // The banner ends with a newline, which split_lines would hide.
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(EndToEnd, IngestPrintsTheReceiptOfAFreshArchive) {
  // Both runs get record #1 and the same hash: without TALVENMAR_ARCHIVE_DIR each run starts from
  // a fresh archive, and the hash depends only on the default payload.
  for (int run_number = 0; run_number < 2; ++run_number) {
    const RunResult r = run({"ingest"});
    EXPECT_EQ(r.status, 0);
    const auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[ARCHIVE INGEST] Record appended to 25-year Merkle chronicle:");
    EXPECT_EQ(lines[1], " Record ID: #1");
    EXPECT_EQ(lines[2], " Payload Hash: 09dcc358520fbb469eae2f54b56b05a1");
    EXPECT_EQ(lines[3], " Action Code: 1");
    // The timestamp varies between runs, so only its form is checked.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(" Timestamp: [0-9]+"))) << lines[4];
  }
  // The --payload= form gives an empty payload rather than the default one, so the hash differs.
  const RunResult empty = run({"ingest", "--payload="});
  EXPECT_EQ(split_lines(empty.out).at(2), " Payload Hash: e3b0c44298fc1c149afbf4c8996fb924");
}

TEST_F(EndToEnd, VerifyAndDedupStatsOfAFreshArchive) {
  RunResult r = run({"verify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
            " Integrity: 100% Tamper-Proof & Chained [VERIFIED]\n");
  // A fresh archive reports zero unique blocks and a ratio of 1.00x.
  r = run({"dedup-stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[HOMOMORPHIC DEDUP] Archive Storage Metrics:\n"
            " Unique Blocks: 0\n"
            " Deduplication Ratio: 1.00x\n");
}

TEST_F(EndToEnd, ZkProveReport) {
  const RunResult r = run({"zk-prove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "[ZK SOLVENCY PROVER] Zero-Knowledge Proof Generated:\n"
            " Commitment: 514167de69b0a480ccae9934792d60a1eee458a8d2a3d01537efe763084d8d83\n"
            " Merkle Root: fc709701f3a140df7cd2fb25694544020a252891df91b96ebfb2d0fd888fb6f8\n"
            " Audit Statement: Reserve Solvency Verification >= 10 Crore\n"
            " Verification Result: true [PASS]\n");
  // The commitment covers the reserve and the blinding value only.
  const RunResult other = run({"zk-prove", "-s", "another statement"});
  // The commitment line (index 1) is unchanged, while the statement line shows the new text.
  EXPECT_EQ(split_lines(other.out).at(1), split_lines(r.out).at(1));
  EXPECT_EQ(split_lines(other.out).at(3), " Audit Statement: another statement");
  const RunResult blinded =
      run({"zk-prove"}, {{"TALVENMAR_ZK_PROVE_BLINDING", "00000000000000000000000000000000"}});
  EXPECT_NE(split_lines(blinded.out).at(1), split_lines(r.out).at(1));
}

TEST_F(EndToEnd, QrEncodeReports) {
  // Each preview shows at most eight payload bytes in hex, followed by "...". Frame 2 of the
  // default payload holds one byte, 44. A chunk size of 0 and one of 2^64-1 both put the whole
  // payload in one frame, and an empty payload gives the header alone, with zero frames.
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"qr-encode"},
       "[AIR-GAP OPTICAL DIODE] Encoded into 2 Micro-QR Frames:\n"
       "  Frame 1/2: CRC32=5BE4D023 (Payload: 434c415353494649...)\n"
       "  Frame 2/2: CRC32=A3B36A04 (Payload: 44...)\n"},
      {{"qr-encode", "-c", "0"},
       "[AIR-GAP OPTICAL DIODE] Encoded into 1 Micro-QR Frames:\n"
       "  Frame 1/1: CRC32=018FFFA6 (Payload: 434c415353494649...)\n"},
      {{"qr-encode", "--payload", "abc", "--chunk-size=1"},
       "[AIR-GAP OPTICAL DIODE] Encoded into 3 Micro-QR Frames:\n"
       "  Frame 1/3: CRC32=E8B7BE43 (Payload: 61...)\n"
       "  Frame 2/3: CRC32=71BEEFF9 (Payload: 62...)\n"
       "  Frame 3/3: CRC32=06B9DF6F (Payload: 63...)\n"},
      {{"qr-encode", "-p", "abcd", "-c", "2"},
       "[AIR-GAP OPTICAL DIODE] Encoded into 2 Micro-QR Frames:\n"
       "  Frame 1/2: CRC32=9E83486D (Payload: 6162...)\n"
       "  Frame 2/2: CRC32=45D68FDA (Payload: 6364...)\n"},
      {{"qr-encode", "-p", "abc", "-c", "18446744073709551615"},
       "[AIR-GAP OPTICAL DIODE] Encoded into 1 Micro-QR Frames:\n"
       "  Frame 1/1: CRC32=352441C2 (Payload: 616263...)\n"},
      {{"qr-encode", "-p", ""}, "[AIR-GAP OPTICAL DIODE] Encoded into 0 Micro-QR Frames:\n"},
  };
  // The last argument names each case in failure messages; for the bare command that is
  // "qr-encode" itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.expected);
  }
  // Thirty-two bytes still fit one frame, so the report holds just the header and a single frame
  // line.
  const RunResult exact = run({"qr-encode", "-p", std::string(32, 'x')});
  EXPECT_EQ(split_lines(exact.out).size(), 2u);
  EXPECT_EQ(split_lines(exact.out).at(1).substr(0, 13), "  Frame 1/1: ");
}

// A report far longer than the console's buffer leaves in pieces: nothing may
// be lost or repeated where one piece ends and the next begins, and a failed
// write still ends the run with 101.
TEST_F(EndToEnd, QrEncodeOfALongPayloadPrintsEveryFrameOnce) {
  std::string payload;
  // 5000 characters cycling through the 90 characters from '!' on, one per frame at chunk size 1.
  for (int i = 0; i < 5000; ++i) payload += static_cast<char>('!' + i % 90);
  std::string expected = "[AIR-GAP OPTICAL DIODE] Encoded into 5000 Micro-QR Frames:\n";
  for (int i = 0; i < 5000; ++i) {
    // The longest line, for frame 5000, is 51 characters, within the 64-byte buffer.
    char line[64];
    std::snprintf(line, sizeof line, "  Frame %d/5000: CRC32=%08X (Payload: %s...)\n", i + 1,
                  crc32(&payload[i], 1), to_hex(payload.substr(i, 1)).c_str());
    expected += line;
  }
  const RunResult r = run({"qr-encode", "-p", payload, "-c", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  // Built by hand rather than through run(), so that standard output can be redirected.
  RunOptions options;
  options.args = {"qr-encode", "-p", payload, "-c", "1"};
  options.env["TMPDIR"] = tmp_.path();
  // /dev/full takes no bytes, so writes fail with ENOSPC; the run must still end with 101 and the
  // fixed message, and leave nothing in TMPDIR.
  options.stdout_path = "/dev/full";
  const RunResult full = run_program(options);
  EXPECT_EQ(full.status, 101);
  EXPECT_EQ(full.err, "failed printing to stdout: No space left on device (os error 28)\n");
}

TEST_F(EndToEnd, DemoPrintsTheWholeWalkthrough) {
  const RunResult demo = run({"demo"});
  EXPECT_EQ(demo.status, 0);
  EXPECT_EQ(demo.err, "");
  EXPECT_EQ(demo.out, DEMO_OUTPUT);
  // 36 lines in all; a run with no arguments must print the same walkthrough.
  EXPECT_EQ(split_lines(demo.out).size(), 36u);
  const RunResult bare = run({});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, DEMO_OUTPUT);
}

TEST_F(EndToEnd, HelpAndArgumentErrorsCreateNothing) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: talvenmar-archive [COMMAND]\n"), std::string::npos) << r.out;
  r = run({"help", "zk-prove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: talvenmar-archive zk-prove [OPTIONS]\n"), std::string::npos);
  r = run({"--version"});
  // --version is not an accepted flag: the argument error exits with 2 and writes nothing to
  // standard output.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: unexpected argument '--version' found");
  // 2^64 is one past the largest 64-bit unsigned value, so parsing --reserve overflows and the run
  // ends with status 2.
  r = run({"zk-prove", "--reserve", "18446744073709551616"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "error: invalid value '18446744073709551616' for '--reserve <RESERVE>': number too "
            "large to fit in target type\n\nFor more information, try '--help'.\n");
}

TEST_F(EndToEnd, UsageNamesTheExecutableAsInvoked) {
  RunOptions options;
  options.args = {"verify", "--help"};
  // Only the final path component of argv[0] appears in the usage text.
  options.argv0 = "/some/where/archive-tool.exe";
  options.env["TMPDIR"] = tmp_.path();
  const RunResult r = run_program(options);
  EXPECT_NE(r.out.find("Usage: archive-tool.exe verify\n"), std::string::npos) << r.out;
}

TEST_F(EndToEnd, UnusableTemporaryDirectoryFailsBeforeAnyOutput) {
  // This directory is never created, so each command fails with ENOENT before printing anything.
  const std::string missing = tmp_.path() + "/missing";
  for (const char* command : {"status", "ingest", "verify", "demo"}) {
    SCOPED_TRACE(command);
    const RunResult r = run({command}, {{"TMPDIR", missing}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error names the path the program tried: the missing directory, then .tmp and six letters
    // or digits.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Error: No such file or directory \\(os error 2\\) at path \"" + missing +
                          "/\\.tmp[A-Za-z0-9]{6}\"\n")))
        << r.err;
  }
  const std::string file = tmp_.path() + "/plain-file";
  write_file(file, "x");
  const RunResult r = run({"status"}, {{"TMPDIR", file}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // A TMPDIR that is a regular file fails with ENOTDIR instead.
  EXPECT_NE(r.err.find("Error: Not a directory (os error 20) at path"), std::string::npos) << r.err;
  // Removed so that TearDown finds the fixture's directory empty.
  std::remove(file.c_str());
}

TEST_F(EndToEnd, MalformedSettingFailsWithoutLeavingAnything) {
  // The setting is checked before any output, and a run that fails here must still leave nothing
  // behind.
  const RunResult r = run({"demo"}, {{"TALVENMAR_DEMO_BLINDING", "not-hex"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: TALVENMAR_DEMO_BLINDING must be exactly 32 hexadecimal digits\n");
}

TEST_F(EndToEnd, UnwritableStandardOutputEndsWithStatus101) {
  // Each command's output goes to /dev/full; every one must end with 101 and the same message on
  // standard error.
  for (const char* command :
       {"status", "ingest", "verify", "dedup-stats", "zk-prove", "qr-encode", "demo"}) {
    SCOPED_TRACE(command);
    RunOptions options;
    options.args = {command};
    options.env["TMPDIR"] = tmp_.path();
    options.stdout_path = "/dev/full";
    const RunResult r = run_program(options);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.err, "failed printing to stdout: No space left on device (os error 28)\n");
  }
}

TEST_F(EndToEnd, ArchiveDirectoryKeepsTheChronicleAcrossRuns) {
  ScratchDir scratch;
  const std::string dir = scratch.path() + "/archive";
  const std::string log = dir + "/chronicle_25yr.log";
  // Points the archive at a directory that outlives single runs, so records build up across them.
  const std::map<std::string, std::optional<std::string>> env = {{"TALVENMAR_ARCHIVE_DIR", dir}};
  const auto ingest = [&](const std::string& payload) {
    const RunResult r = run({"ingest", "--payload", payload}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return split_lines(r.out).at(1);
  };
  EXPECT_EQ(ingest("a"), " Record ID: #1");
  // A second identical payload still gets a new record id: records are appended, not merged by
  // content.
  EXPECT_EQ(ingest("a"), " Record ID: #2");

  // The demonstration keeps to a temporary chronicle of its own.
  const std::string before_demo = read_file(log);
  EXPECT_EQ(run({"demo"}, env).out, DEMO_OUTPUT);
  EXPECT_EQ(read_file(log), before_demo);

  // The two stored copies of payload "a" make one unique block, a ratio of 2.00x.
  const RunResult stats = run({"dedup-stats"}, env);
  EXPECT_EQ(stats.out,
            "[HOMOMORPHIC DEDUP] Archive Storage Metrics:\n Unique Blocks: 1\n"
            " Deduplication Ratio: 2.00x\n");

  // A partial record at the end is left in place, with a warning, by a run
  // that only reads, and cut, with a warning, by the next one that appends.
  write_file(log, read_file(log) + "abcde");
  const RunResult status = run({"status"}, env);
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.err, "Warning: \"" + log +
                            "\" ends in 5 bytes of an unfinished record, left in place by this "
                            "command, which only reads; the audit covers the whole records "
                            "before them\n");
  // The read-only run left the file exactly as it was.
  EXPECT_EQ(read_file(log), before_demo + "abcde");
  const RunResult cut = run({"ingest", "--payload", "b"}, env);
  EXPECT_EQ(cut.err,
            "Warning: removed 5 bytes of an unfinished record from the end of \"" + log + "\"\n");
  // The ingest that cut the tail goes on numbering from the whole records: #3.
  EXPECT_EQ(split_lines(cut.out).at(1), " Record ID: #3");

  std::string tampered = read_file(log);
  // Records are 64 bytes, as the reported offset 128 of record #2 shows, so byte 114 lies in
  // record #1. Its change breaks the link checked at record #2, and record #1 no longer matches
  // the checkpoint.
  tampered[64 + 50] ^= 0x01;
  write_file(log, tampered);
  const RunResult verify = run({"verify"}, env);
  // verify still exits with 0 on tampering; the verdict appears only in the report.
  EXPECT_EQ(verify.status, 0);
  EXPECT_EQ(verify.out,
            "[ARCHIVE INTEGRITY CHECK] 25-Year Merkle Spine Audit:\n"
            " Integrity: CORRUPTION OR TAMPERING DETECTED [FAILED]\n"
            " First broken link: record #2, byte offset 128\n"
            " First record that differs from the signed checkpoint: record #1\n");

  // A path that is not a directory is refused before any report.
  const RunResult refused = run({"status"}, {{"TALVENMAR_ARCHIVE_DIR", log}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: Not a directory (os error 20) at path \"" + log + "\"\n");
}

}  // namespace
}  // namespace talvenmar::testing
