/*
 * Exercises ArchiveEngine over two kinds of mount. The first is a private run directory under a
 * temp path, whose log starts with an all-zero genesis record and which vanishes with the engine.
 * The second is a lasting archive directory whose log and dedup store file outlive each engine.
 * Ingest appends fixed-size records, each carrying a 16-byte prefix of the payload's digest and a
 * link to the record before, and registers the payload with a dedup store. Failures are injected
 * through the system-call seam with inject and heal, and each case checks the exact error text and
 * that the log, counters and store are as they were.
 */
#include "archive/archive_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// ---------------------------------------------------------------------------
// Failures injected through the system-call seam.

using testing::Call;
using testing::Fault;
using testing::heal;
using testing::inject;
using testing::Injected;

// Errors carry the system's message followed by the errno number, as in these texts for EIO,
// EACCES, ENOSPC and ENOENT.
constexpr const char* EIO_TEXT = "Input/output error (os error 5)";
constexpr const char* EACCES_TEXT = "Permission denied (os error 13)";
constexpr const char* ENOSPC_TEXT = "No space left on device (os error 28)";
constexpr const char* ENOENT_TEXT = "No such file or directory (os error 2)";
// Texts for a read or a write that ended before the whole buffer moved.
constexpr const char* SHORT_READ = "failed to fill whole buffer";
constexpr const char* SHORT_WRITE = "failed to write whole buffer";

// Every engine here mounts inside a private directory; the seam is restored
// after each test whatever happens.
class ArchiveEngineTest : public ::testing::Test {
 protected:
  // inject is not scoped, so healing here clears any fault left behind by a test that stopped
  // early on a failed assertion.
  void TearDown() override { heal(); }

  // Each engine gets its own run directory under the scratch directory, with default NodeKeys.
  std::unique_ptr<ArchiveEngine> make_engine() const {
    return std::make_unique<ArchiveEngine>(mount_archive(scratch_.path()), NodeKeys{});
  }
  static std::string log_of(const ArchiveEngine& engine) { return read_file(engine.log_path()); }

  ScratchDir scratch_;
};

// ---------------------------------------------------------------------------
// Mount and lifetime.

TEST_F(ArchiveEngineTest, FreshEngineHoldsTheGenesisRecordAlone) {
  auto engine = make_engine();
  const std::vector<std::string> dirs = scratch_.entries();
  ASSERT_EQ(dirs.size(), 1u);
  // The name of the run directory is ten characters long and begins with .tmp.
  EXPECT_EQ(dirs[0].size(), 10u);
  EXPECT_EQ(dirs[0].substr(0, 4), ".tmp");
  EXPECT_EQ(engine->log_path(), scratch_.path() + "/" + dirs[0] + "/chronicle_25yr.log");
  ASSERT_NE(engine->run_directory(), nullptr);
  EXPECT_EQ(engine->run_directory()->path(), scratch_.path() + "/" + dirs[0]);
  EXPECT_FALSE(engine->archive_directory().has_value());
  // The genesis record is RECORD_SIZE zero bytes; record_count includes it, while records_appended
  // counts only this engine's ingests.
  EXPECT_EQ(log_of(*engine), std::string(RECORD_SIZE, '\0'));
  EXPECT_EQ(engine->record_count(), 1u);
  EXPECT_TRUE(engine->audit().intact);
  EXPECT_EQ(engine->records_appended(), 0u);
  EXPECT_EQ(engine->dedup().dedup_stats().unique_blocks, 0u);

  // Destroying the engine removes its run directory.
  engine.reset();
  EXPECT_TRUE(scratch_.entries().empty());
}

TEST_F(ArchiveEngineTest, EngineTakesTheDerivedKeys) {
  NodeKeys keys;
  keys.notary.signer_name = "signer";
  keys.notary.signing_key.fill(1);
  keys.tsa.authority_name = "authority";
  keys.tsa.next_serial = 42;
  keys.tsa.signing_key.fill(2);
  keys.hardware_vault_key.fill(3);
  // Every key part handed in comes back unchanged through the engine's accessors.
  const ArchiveEngine engine(mount_archive(scratch_.path()), keys);
  EXPECT_EQ(engine.notary().signer_name, "signer");
  EXPECT_EQ(engine.notary().signing_key, keys.notary.signing_key);
  EXPECT_EQ(engine.tsa().authority_name, "authority");
  EXPECT_EQ(engine.tsa().next_serial, 42u);
  EXPECT_EQ(engine.tsa().signing_key, keys.tsa.signing_key);
  EXPECT_EQ(engine.hardware_vault_key(), keys.hardware_vault_key);
}

TEST_F(ArchiveEngineTest, MountInAMissingTempDirFailsWithThePath) {
  try {
    mount_archive(scratch_.path() + "/absent");
    ADD_FAILURE() << "mount succeeded";
  } catch (const Error& error) {
    // Only the text up to .tmp is compared, leaving the rest of the attempted directory name
    // unchecked.
    const std::string prefix =
        std::string(ENOENT_TEXT) + " at path \"" + scratch_.path() + "/absent/.tmp";
    EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
  }
}

TEST_F(ArchiveEngineTest, FailedGenesisWriteRemovesTheDirectory) {
  // Every failure while creating the genesis log must leave no directory behind, including writes
  // that move no bytes or stop after ten.
  const struct {
    const char* name;
    Fault fault;
    const char* error;
  } cases[] = {
      {"create", {Call::Open, EACCES}, EACCES_TEXT},
      {"write", {Call::Pwrite, ENOSPC}, ENOSPC_TEXT},
      {"device full", {Call::Pwrite, 0}, SHORT_WRITE},
      {"write stops part-way", {Call::Pwrite, 0, 10}, SHORT_WRITE},
      {"flush", {Call::Fdatasync, EIO}, EIO_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inject({c.fault});
    EXPECT_THROW_MSG(mount_archive(scratch_.path()), c.error);
    heal();
    EXPECT_TRUE(scratch_.entries().empty());
  }
}

TEST_F(ArchiveEngineTest, UnreadableMetadataCountsAsMissingLog) {
  // The first look at the log decides whether it exists; when it does, a
  // second one reads its length, and a failure there is an error.
  const std::string path = scratch_.path() + "/" + LOG_FILE_NAME;
  // The log here is a bare file handed to ChronicleArchive rather than to a mounted engine.
  const std::string content = "an existing log";
  // When the first stat fails, the existing bytes are taken for no log and are replaced by a lone
  // genesis record. When only the second fails, the error comes out and the content is untouched.
  const struct {
    const char* name;
    Fault fault;
    const char* error;  // nullptr: no error
    std::string after;
  } cases[] = {
      {"first look fails", {Call::Stat, EACCES}, nullptr, std::string(RECORD_SIZE, '\0')},
      {"length unreadable", {Call::Stat, EIO, 0, 2}, EIO_TEXT, content},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, content);
    ChronicleArchive chronicle(path);
    inject({c.fault});
    if (c.error != nullptr) {
      EXPECT_THROW_MSG(chronicle.ensure_genesis(), c.error);
    } else {
      chronicle.ensure_genesis();
    }
    heal();
    EXPECT_EQ(read_file(path), c.after);
  }
}

// ---------------------------------------------------------------------------
// Ingest.

TEST_F(ArchiveEngineTest, IngestAppendsCountsAndReturnsTheReceipt) {
  auto engine = make_engine();
  // The timestamps of both receipts must lie between these two readings of the clock.
  const std::int64_t before = unix_now_signed();
  const IngestReceipt first = engine->ingest("hello", 1);
  const IngestReceipt second = engine->ingest("hello", 6);
  const std::int64_t after = unix_now_signed();

  EXPECT_EQ(first.record_id, 1u);
  EXPECT_EQ(second.record_id, 2u);
  // A receipt's hash is the first 32 hex digits, or 16 bytes, of the payload's SHA-256, so equal
  // payloads give equal hashes.
  EXPECT_EQ(first.hash, to_hex(as_bytes(sha256("hello"))).substr(0, 32));
  EXPECT_EQ(second.hash, first.hash);
  EXPECT_EQ(first.action_code, 1);
  EXPECT_EQ(second.action_code, 6);
  EXPECT_GE(first.timestamp, before);
  EXPECT_LE(second.timestamp, after);
  EXPECT_EQ(engine->records_appended(), 2u);

  const std::string log = log_of(*engine);
  // Genesis plus two records make 3 × RECORD_SIZE bytes.
  ASSERT_EQ(log.size(), 3 * RECORD_SIZE);
  const auto prev_hash_hex = [&](std::size_t k) {
    return to_hex(std::string_view(log).substr(k * RECORD_SIZE + PREV_HASH_OFFSET, 16));
  };
  // Record 1 links to the all-zero genesis record, a fixed value. Record 2 links to record 1, so
  // its link differs even though both records carry the same payload hash.
  EXPECT_EQ(prev_hash_hex(1), "f5a5fd42d16a20302798ef6ed309979b");
  EXPECT_NE(prev_hash_hex(2), prev_hash_hex(1));
  EXPECT_EQ(to_hex(std::string_view(log).substr(RECORD_SIZE + PAYLOAD_HASH_OFFSET, 16)),
            first.hash);
  EXPECT_TRUE(engine->audit().intact);

  // The store keeps one entry for the repeated payload, referenced twice.
  const DedupEntry* entry = engine->dedup().find(sha256("hello"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ref_count, 2u);
}

TEST_F(ArchiveEngineTest, EmptyPayloadIsIngested) {
  auto engine = make_engine();
  // An empty payload is hashed and appended like any other, becoming the second record.
  EXPECT_EQ(engine->ingest("", 1).hash, "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(engine->record_count(), 2u);
}

TEST_F(ArchiveEngineTest, DemonstrationSequence) {
  auto engine = make_engine();
  const struct {
    const char* payload;
    std::uint16_t code;
    const char* hash;
  } documents[] = {
      {"HIGH_COURT_AFFIDAVIT_SEC_63_BSA_CASE_01", 1, "f36834a7a315afa652f085d9372b2d90"},
      {"RBI_ANNUAL_REGULATORY_SOLVENCY_FILING_2026", 2, "4d8def0f43d0938878a8746fbc073891"},
      {"INCOME_TAX_SCRUTINY_RECONCILIATION_REPORT", 3, "96ccfc6f3d5d9a3462929029c2f2dc1f"},
  };
  for (const auto& d : documents) EXPECT_EQ(engine->ingest(d.payload, d.code).hash, d.hash);
  for (int i = 0; i < 5; ++i)
    engine->ingest("REPEATED_ENTERPRISE_DATABASE_SNAPSHOT_BACKUP_CHUNK", 1);

  // Worked example: the payload lengths are 39, 42 and 41, and the repeated one is 50. Four unique
  // blocks store 39 + 42 + 41 + 50 = 172 bytes, the four repeats save 4 × 50 = 200, and the ratio
  // is (172 + 200) / 172, about 2.1628 as a float. Three plus five ingests give eight appended, or
  // nine records with genesis.
  EXPECT_EQ(engine->records_appended(), 8u);
  EXPECT_EQ(engine->record_count(), 9u);
  EXPECT_TRUE(engine->audit().intact);
  const DedupStats stats = engine->dedup().dedup_stats();
  EXPECT_EQ(stats.unique_blocks, 4u);
  EXPECT_EQ(engine->dedup().stored_bytes(), 172u);
  EXPECT_EQ(engine->dedup().saved_bytes(), 200u);
  EXPECT_EQ(stats.dedup_ratio, 2.1627907752990723f);
}

TEST_F(ArchiveEngineTest, LogOfPartialLengthStillTakesAnAppend) {
  auto engine = make_engine();
  std::string content;
  // The 100 bytes run from 255 down to 156 and make no whole number of records.
  for (int i = 0; i < 100; ++i) content += static_cast<char>(255 - i);
  write_file(engine->log_path(), content);
  // record_count rounds down: 100 / 64 = 1, RECORD_SIZE being 64, as the 164-byte result below
  // shows.
  EXPECT_EQ(engine->record_count(), 1u);

  engine->ingest("x", 1);
  const std::string log = log_of(*engine);
  ASSERT_EQ(log.size(), 164u);
  // The append lands at byte 100 and links to the last whole 64 bytes, which start at 100 − 64 =
  // 36. The chain no longer holds, so audit fails, and the count becomes 164 / 64 = 2.
  const ShortDigest link = chain_link(reinterpret_cast<const std::uint8_t*>(content.data()) + 36);
  EXPECT_EQ(log.substr(100 + PREV_HASH_OFFSET, SHORT_DIGEST_SIZE),
            std::string(reinterpret_cast<const char*>(link.data()), link.size()));
  EXPECT_EQ(engine->record_count(), 2u);
  EXPECT_FALSE(engine->audit().intact);
}

TEST_F(ArchiveEngineTest, ShortLogFailsTheIngestAndCountsNothing) {
  auto engine = make_engine();
  // 63 bytes hold no whole record, so record_count is 0 and ingest refuses with the
  // corrupt-archive error, changing neither the log nor the store.
  write_file(engine->log_path(), std::string(RECORD_SIZE - 1, '\0'));
  EXPECT_THROW_MSG(engine->ingest("x", 1), "Corrupt chronicle archive");
  EXPECT_EQ(log_of(*engine), std::string(RECORD_SIZE - 1, '\0'));
  EXPECT_EQ(engine->records_appended(), 0u);
  EXPECT_EQ(engine->dedup().dedup_stats().unique_blocks, 0u);
  EXPECT_EQ(engine->record_count(), 0u);
}

TEST_F(ArchiveEngineTest, RecordCountErrors) {
  auto engine = make_engine();
  // With the log removed, counting reports ENOENT rather than zero.
  std::filesystem::remove(engine->log_path());
  EXPECT_THROW_MSG(engine->record_count(), ENOENT_TEXT);
}

// ---------------------------------------------------------------------------
// Injected failures: the exact error, and nothing changed.

TEST_F(ArchiveEngineTest, FailedIngestLeavesLogCounterAndStoreAsTheyWere) {
  // A fault gives the call and the errno, then how many bytes pass before the failure, then which
  // call of that kind fails; errno 0 makes the call report no progress.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    const char* error;
    // Bytes the failed append leaves at the end of the log: none, unless
    // cutting the log back failed too.
    std::size_t left_behind = 0;
  } cases[] = {
      {"open", {{Call::Open, EACCES}}, EACCES_TEXT},
      {"length", {{Call::Fstat, EIO}}, EIO_TEXT},
      {"read error", {{Call::Pread, EIO}}, EIO_TEXT},
      {"read at end of file", {{Call::Pread, 0}}, SHORT_READ},
      {"read stops part-way", {{Call::Pread, 0, 10}}, SHORT_READ},
      {"read part-way then error", {{Call::Pread, EIO, 10}}, EIO_TEXT},
      {"write error", {{Call::Pwrite, ENOSPC}}, ENOSPC_TEXT},
      {"device full", {{Call::Pwrite, 0}}, SHORT_WRITE},
      {"write stops part-way", {{Call::Pwrite, 0, 10}}, SHORT_WRITE},
      {"write part-way then error", {{Call::Pwrite, EIO, 10}}, EIO_TEXT},
      {"flush", {{Call::Fdatasync, EIO}}, EIO_TEXT},
      {"write part-way, cut fails",
       {{Call::Pwrite, 0, 10}, {Call::Ftruncate, EIO}},
       SHORT_WRITE,
       10},
      {"flush, cut fails",
       {{Call::Fdatasync, EIO}, {Call::Ftruncate, EROFS}},
       EIO_TEXT,
       RECORD_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine();
    // One record comes first, so the store holds 'first' as one 5-byte block with next block id 2,
    // and every case must leave this as it is.
    engine->ingest("first", 1);
    const std::string before = log_of(*engine);

    inject(c.faults);
    EXPECT_THROW_MSG(engine->ingest("second", 2), c.error);
    heal();

    const std::string after = log_of(*engine);
    // Bytes remain only when cutting the log back also fails: the 10 written before the stop, or a
    // whole record after a failed flush.
    ASSERT_EQ(after.size(), before.size() + c.left_behind);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(engine->records_appended(), 1u);
    EXPECT_EQ(engine->dedup().dedup_stats().unique_blocks, 1u);
    EXPECT_EQ(engine->dedup().stored_bytes(), 5u);
    EXPECT_EQ(engine->dedup().next_block_id(), 2u);
    EXPECT_EQ(engine->dedup().find(sha256("second")), nullptr);
    // After a failed flush, or a cut back that failed, the engine appends
    // nothing more; after anything else it goes on.
    const bool refused = c.left_behind != 0 || c.faults.back().call == Call::Fdatasync;
    EXPECT_EQ(engine->append_failure().has_value(), refused);
    if (refused) {
      EXPECT_THROW(engine->ingest("third", 3), Error);
      EXPECT_EQ(log_of(*engine), after);
    } else {
      // A cleanly failed ingest used no record number, so the next record is still 2.
      EXPECT_EQ(engine->ingest("third", 3).record_id, 2u);
      EXPECT_TRUE(engine->audit().intact);
    }
  }
}

TEST_F(ArchiveEngineTest, BatchIngestGivesTheReceiptsOfSingleIngests) {
  // The batch holds a duplicate and an empty payload, and both engines start from the same
  // one-record log so that record numbers line up.
  const std::vector<std::string_view> payloads = {"alpha", "beta", "alpha", ""};
  auto singles = make_engine();
  auto batched = make_engine();
  singles->ingest("before", 1);
  batched->ingest("before", 1);

  const std::int64_t before = unix_now_signed();
  const std::vector<IngestReceipt> receipts = batched->ingest_batch(payloads, 5);
  const std::int64_t after = unix_now_signed();
  ASSERT_EQ(receipts.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    const IngestReceipt single = singles->ingest(payloads[i], 5);
    EXPECT_EQ(receipts[i].record_id, single.record_id);
    EXPECT_EQ(receipts[i].hash, single.hash);
    EXPECT_EQ(receipts[i].action_code, 5);
    EXPECT_GE(receipts[i].timestamp, before);
    EXPECT_LE(receipts[i].timestamp, after);
  }
  EXPECT_EQ(batched->records_appended(), singles->records_appended());
  // Genesis, 'before' and four payloads make six records.
  EXPECT_EQ(batched->record_count(), 6u);
  EXPECT_TRUE(batched->audit().intact);
  EXPECT_EQ(batched->dedup().stored_bytes(), singles->dedup().stored_bytes());
  EXPECT_EQ(batched->dedup().saved_bytes(), singles->dedup().saved_bytes());
  EXPECT_EQ(batched->dedup().next_block_id(), singles->dedup().next_block_id());
  ASSERT_NE(batched->dedup().find(sha256("alpha")), nullptr);
  // alpha appears twice in the batch, so its entry is referenced twice.
  EXPECT_EQ(batched->dedup().find(sha256("alpha"))->ref_count, 2u);
}

TEST_F(ArchiveEngineTest, BatchIsWrittenAndFlushedOnce) {
  // A second write or flush would meet the injected failure.
  auto engine = make_engine();
  const std::vector<std::string_view> payloads(256, "same");
  // The second call of each of pwrite, fdatasync and pread fails, so 256 payloads succeed only if
  // the batch reads, writes and flushes once each.
  inject({{Call::Pwrite, EIO, 0, 2}, {Call::Fdatasync, EIO, 0, 2}, {Call::Pread, EIO, 0, 2}});
  EXPECT_EQ(engine->ingest_batch(payloads, 1).back().record_id, 256u);
  heal();
  // 256 records numbered 1 to 256, plus genesis.
  EXPECT_EQ(engine->record_count(), 257u);
  EXPECT_TRUE(engine->audit().intact);
}

TEST_F(ArchiveEngineTest, FailedBatchLeavesLogCounterAndStoreAsTheyWere) {
  const struct {
    const char* name;
    std::vector<Fault> faults;
    const char* error;
  } cases[] = {
      {"open", {{Call::Open, EACCES}}, EACCES_TEXT},
      {"read", {{Call::Pread, EIO}}, EIO_TEXT},
      {"write error", {{Call::Pwrite, ENOSPC}}, ENOSPC_TEXT},
      {"write stops part-way", {{Call::Pwrite, 0, 100}}, SHORT_WRITE},
      {"write part-way then error", {{Call::Pwrite, EFBIG, 150}}, "File too large (os error 27)"},
      {"flush", {{Call::Fdatasync, EIO}}, EIO_TEXT},
  };
  // 'first' repeats the earlier payload, so a failed batch must also leave its reference count at
  // 1 and save nothing.
  const std::vector<std::string_view> payloads = {"second", "third", "first"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine();
    engine->ingest("first", 1);
    const std::string before = log_of(*engine);

    inject(c.faults);
    EXPECT_THROW_MSG(engine->ingest_batch(payloads, 1), c.error);
    heal();

    // Even writes that stopped at 100 or 150 bytes leave the log exactly as before, so the partial
    // bytes of the batch were cut back.
    EXPECT_EQ(log_of(*engine), before);
    EXPECT_EQ(engine->records_appended(), 1u);
    EXPECT_EQ(engine->dedup().stored_bytes(), 5u);
    EXPECT_EQ(engine->dedup().saved_bytes(), 0u);
    EXPECT_EQ(engine->dedup().find(sha256("first"))->ref_count, 1u);
    EXPECT_EQ(engine->dedup().find(sha256("second")), nullptr);
    // After a failed flush the engine refuses further batches; otherwise the retried batch begins
    // at record 2.
    if (c.faults.back().call == Call::Fdatasync) {
      EXPECT_THROW(engine->ingest_batch(payloads, 1), Error);
    } else {
      EXPECT_EQ(engine->ingest_batch(payloads, 1).front().record_id, 2u);
    }
    EXPECT_TRUE(engine->audit().intact);
  }
}

TEST_F(ArchiveEngineTest, FailedAuditAndCountReportTheError) {
  auto engine = make_engine();
  for (int i = 0; i < 3; ++i) engine->ingest("doc " + std::to_string(i), 1);
  const std::string before = log_of(*engine);

  const struct {
    const char* name;
    Fault fault;
    const char* error;
  } audit_cases[] = {
      {"open", {Call::Open, EACCES}, EACCES_TEXT},
      {"length", {Call::Fstat, EIO}, EIO_TEXT},
      {"read error", {Call::Pread, EIO}, EIO_TEXT},
      {"log cut during the walk", {Call::Pread, 0}, SHORT_READ},
      {"log cut part-way through the walk", {Call::Pread, 0, 100}, SHORT_READ},
  };
  // Audit opens, sizes and reads the whole log; a read that ends early, at once or after 100
  // bytes, is an error rather than a verdict.
  for (const auto& c : audit_cases) {
    SCOPED_TRACE(std::string("audit: ") + c.name);
    inject({c.fault});
    EXPECT_THROW_MSG(engine->audit().intact, c.error);
    heal();
  }

  const struct {
    const char* name;
    Fault fault;
    const char* error;
  } count_cases[] = {
      {"open", {Call::Open, EACCES}, EACCES_TEXT},
      {"length", {Call::Fstat, EIO}, EIO_TEXT},
  };
  // record_count only opens and sizes the log, so only those two failures apply.
  for (const auto& c : count_cases) {
    SCOPED_TRACE(std::string("count: ") + c.name);
    inject({c.fault});
    EXPECT_THROW_MSG(engine->record_count(), c.error);
    heal();
  }

  // None of the failures changed the log, which still holds genesis plus three records.
  EXPECT_EQ(log_of(*engine), before);
  EXPECT_TRUE(engine->audit().intact);
  EXPECT_EQ(engine->record_count(), 4u);
}

// ---------------------------------------------------------------------------
// An archive directory that outlives the engine.

namespace fs = std::filesystem;

// A correctly chained log of `n` records, as another system might have written
// it: no store entries go with it.
std::string chain_of(std::size_t n) {
  // The genesis record is all zeros; each later record k links to the one before, with a fixed
  // base plus k as its timestamp, action 1 and the digest of 'copied k'. chain_of(n) holds n
  // records, genesis included.
  std::string log(RECORD_SIZE, '\0');
  for (std::size_t k = 1; k < n; ++k) {
    // The previous record is the last RECORD_SIZE bytes appended so far.
    const auto* prev = reinterpret_cast<const std::uint8_t*>(log.data()) + log.size() - RECORD_SIZE;
    const RecordBytes record =
        build_record(1700000000 + k, 1, sha256("copied " + std::to_string(k)), prev).encode();
    log.append(reinterpret_cast<const char*>(record.data()), record.size());
  }
  return log;
}

// Everything under `root`: each entry's relative path, kind, and its bytes or
// link target.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  // Links are described by their target and are not followed, so a comparison catches a replaced
  // link as well as changed bytes.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      tree[name] = "file " + read_file(entry.path().string());
    } else {
      tree[name] = entry.is_directory() ? "directory" : "special";
    }
  }
  return tree;
}

class ArchiveDirectoryTest : public ::testing::Test {
 protected:
  void TearDown() override { heal(); }

  // The mount's report on a torn tail is kept before the mount is moved into the engine, so tests
  // can inspect what the mount found.
  std::unique_ptr<ArchiveEngine> open_engine(MountAccess access = MountAccess::Write) {
    MountedArchive mounted = mount_archive_directory(dir_, access);
    last_torn_tail_ = mounted.torn_tail;
    return std::make_unique<ArchiveEngine>(std::move(mounted), NodeKeys{});
  }
  std::string log_path() const { return dir_ + "/" + LOG_FILE_NAME; }
  std::string store_path() const { return dir_ + "/" + DEDUP_STORE_FILE_NAME; }

  // Writes an entry to the store file at `position`, as a writer would.
  void put_entry(std::uint64_t position, std::string_view payload, std::uint64_t marker_position) {
    // The marker position records which position the entry claims; the tests below use a marker
    // other than the position to make an entry invalid.
    const StoreEntry entry{sha256(payload), payload.size(), homomorphic_hash(payload)};
    const StoreEntryBytes bytes = encode_store_entry(entry, marker_position);
    // An absent store file is made empty; writing at position × STORE_ENTRY_SIZE may leave a
    // zero-filled hole before the entry.
    if (!fs::exists(store_path())) write_file(store_path(), "");
    const File file(store_path(), File::Mode::ReadWrite);
    file.write_all_at(bytes.data(), bytes.size(), position * STORE_ENTRY_SIZE);
  }

  ScratchDir scratch_;
  std::string dir_ = scratch_.path() + "/archive";
  std::optional<TornTail> last_torn_tail_;
};

TEST_F(ArchiveDirectoryTest, MountCreatesTheDirectoryAndEveryEngineKeepsIt) {
  {
    auto engine = open_engine(MountAccess::Read);
    // A reader mount of a missing directory still creates it, with mode 0700 and a genesis-only
    // log, and has no run directory.
    EXPECT_EQ(engine->archive_directory(), dir_);
    EXPECT_EQ(engine->run_directory(), nullptr);
    EXPECT_EQ(engine->log_path(), log_path());
    EXPECT_NE(engine->directory(), nullptr);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(log_path()), chain_of(1));

  // A path given with a slash at its end names the same log.
  dir_ += "/";
  // log_path() now has a double slash; cutting it at the length of dir_ and adding the name gives
  // the single-slash path the engine must report.
  EXPECT_EQ(open_engine()->log_path(), log_path().substr(0, dir_.size()) + LOG_FILE_NAME);
}

TEST_F(ArchiveDirectoryTest, RecordNumbersArePositionsInTheLog) {
  for (std::uint64_t run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    // Each engine is a new run, yet record numbers carry on: 1, 2 and 3, then 4 and 5 for the
    // batch.
    EXPECT_EQ(open_engine()->ingest("same document", 1).record_id, run);
  }
  const std::vector<std::string_view> payloads = {"x", "y"};
  const std::vector<IngestReceipt> batch = open_engine()->ingest_batch(payloads, 1);
  EXPECT_EQ(batch.at(0).record_id, 4u);
  EXPECT_EQ(batch.at(1).record_id, 5u);

  // An archive of 1000 records after its genesis record, made before it had
  // a transparency log (a log replaced under a signed checkpoint is refused).
  for (const char* evidence : {"checkpoint", "tile", "tree.hashes"}) {
    fs::remove_all(dir_ + "/" + evidence);
  }
  // chain_of(1001) holds genesis plus records at positions 1 to 1000, so the next ingest becomes
  // 1001; records_appended counts only this engine's two.
  write_file(log_path(), chain_of(1001));
  auto engine = open_engine();
  EXPECT_EQ(engine->ingest("next", 1).record_id, 1001u);
  EXPECT_EQ(engine->ingest("next", 1).record_id, 1002u);
  EXPECT_EQ(engine->records_appended(), 2u);
  EXPECT_TRUE(engine->audit().intact);
}

TEST_F(ArchiveDirectoryTest, OnlyAWriterCutsATornTail) {
  open_engine()->ingest("a", 1);
  const std::string whole = read_file(log_path());
  // Ten stray bytes after the last whole record form a torn tail.
  write_file(log_path(), whole + std::string(10, 'x'));

  auto reader = open_engine(MountAccess::Read);
  ASSERT_TRUE(last_torn_tail_.has_value());
  EXPECT_EQ(last_torn_tail_->bytes, 10u);
  EXPECT_FALSE(last_torn_tail_->removed);
  // The reader reports the tail and leaves the file as it is, and its audit ignores those bytes.
  EXPECT_TRUE(reader->audit().intact);
  EXPECT_EQ(read_file(log_path()), whole + std::string(10, 'x'));

  // A writer mount cuts the tail away, leaving the log as it was before the stray bytes.
  open_engine(MountAccess::Write);
  ASSERT_TRUE(last_torn_tail_.has_value());
  EXPECT_EQ(last_torn_tail_->bytes, 10u);
  EXPECT_TRUE(last_torn_tail_->removed);
  EXPECT_EQ(read_file(log_path()), whole);
}

TEST_F(ArchiveDirectoryTest, RefusalsChangeNothing) {
  const std::string file = scratch_.path() + "/file";
  const std::string quoted_log = debug_quote(log_path());
  const struct {
    const char* name;
    std::function<void()> make;
    std::string directory;  // empty: dir_
    MountAccess access;
    std::vector<Fault> faults;
    std::string error;
  } cases[] = {
      {"path is a file",
       [&] { write_file(file, "x"); },
       file,
       MountAccess::Read,
       {},
       "Not a directory (os error 20) at path " + debug_quote(file)},
      {"path inside a file",
       [&] { write_file(file, "x"); },
       file + "/archive",
       MountAccess::Read,
       {},
       "Not a directory (os error 20) at path " + debug_quote(file + "/archive")},
      {"parent missing",
       [] {},
       scratch_.path() + "/missing/archive",
       MountAccess::Write,
       {},
       "No such file or directory (os error 2) at path " +
           debug_quote(scratch_.path() + "/missing/archive")},
      {"directory cannot be created",
       [] {},
       "",
       MountAccess::Read,
       {{Call::Mkdir, EACCES}},
       "Permission denied (os error 13) at path " + debug_quote(dir_)},
      {"log is a link",
       [&] {
         fs::create_directory(dir_);
         write_file(file, chain_of(2));
         fs::create_symlink(file, log_path());
       },
       "",
       MountAccess::Read,
       {},
       "chronicle log is not a regular file (a symbolic link) at path " + quoted_log},
      {"log is a directory",
       [&] { fs::create_directories(log_path()); },
       "",
       MountAccess::Write,
       {},
       "chronicle log is not a regular file (a directory) at path " + quoted_log},
      {"log cannot be written by a writer",
       [&] {
         fs::create_directory(dir_);
         write_file(log_path(), chain_of(2) + "torn");
       },
       "",
       MountAccess::Write,
       {{Call::Openat, EACCES, 0, 2}},  // after the one of the directory's parent
       "Permission denied (os error 13) at path " + quoted_log},
      {"read-only file system",
       [&] {
         fs::create_directory(dir_);
         write_file(log_path(), "");
       },
       "",
       MountAccess::Write,
       {{Call::Openat, EROFS, 0, 2}},
       "Read-only file system (os error 30) at path " + quoted_log},
      {"log unreadable",
       [&] {
         fs::create_directory(dir_);
         write_file(log_path(), "");
       },
       "",
       MountAccess::Read,
       {{Call::Openat, EIO}},
       "Input/output error (os error 5) at path " + quoted_log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty scratch directory and compares the whole tree before and
    // after the failed mount.
    for (const std::string& entry : scratch_.entries())
      fs::remove_all(scratch_.path() + "/" + entry);
    c.make();
    const auto before = tree_of(scratch_.path());
    inject(c.faults);
    EXPECT_THROW_MSG(mount_archive_directory(c.directory.empty() ? dir_ : c.directory, c.access),
                     c.error);
    heal();
    EXPECT_EQ(tree_of(scratch_.path()), before);
  }
}

TEST_F(ArchiveDirectoryTest, DedupStatsCoverEveryIngestOfTheArchive) {
  // Three engines, as three runs: duplicates across them count as such.
  const std::vector<std::vector<std::string_view>> runs = {
      {"alpha", "beta"}, {"alpha", "gamma", "alpha"}, {"", "beta"}};
  // The reference registers every payload of every run, so each new engine's store-backed figures
  // must match it in total.
  HomomorphicHashDedup reference;
  for (const auto& run : runs) {
    auto engine = open_engine();
    engine->ingest(run.front(), 1);
    // The first payload goes through ingest and the rest through a batch, so both paths write
    // store entries.
    if (run.size() > 1) engine->ingest_batch(std::span(run).subspan(1), 1);
    for (const std::string_view payload : run) reference.register_payload(payload);
    const DedupStats stats = engine->dedup_stats();
    const DedupStats expected = reference.dedup_stats();
    EXPECT_EQ(stats.unique_blocks, expected.unique_blocks);
    EXPECT_EQ(stats.stored_bytes, expected.stored_bytes);
    EXPECT_EQ(stats.saved_bytes, expected.saved_bytes);
    EXPECT_EQ(stats.dedup_ratio, expected.dedup_ratio);
  }
  // A reader sees the same figures.
  EXPECT_EQ(open_engine(MountAccess::Read)->dedup_stats().saved_bytes, 14u);
}

TEST_F(ArchiveDirectoryTest, DedupStatsCountOnlyRecordsWithAValidEntry) {
  // Records 1-3 were copied in without entries; entry 1 is absent (a hole),
  // entry 2 carries another position's marker, entry 3 describes another
  // payload, entry 6 has no record (its writer died before the record).
  fs::create_directory(dir_);
  // Genesis and records 1 to 3, with the entries below placed by put_entry; positions 0 and 1 stay
  // as a zero-filled hole.
  write_file(log_path(), chain_of(4));
  put_entry(2, "copied 2", 5);
  put_entry(3, "something else", 3);
  put_entry(6, "never written", 6);
  {
    auto engine = open_engine();
    // Only the two new records have valid entries: one unique 'abc' block, 3 bytes stored and 3
    // saved by its repeat.
    EXPECT_EQ(engine->ingest("abc", 1).record_id, 4u);
    EXPECT_EQ(engine->ingest("abc", 1).record_id, 5u);
    const DedupStats stats = engine->dedup_stats();
    EXPECT_EQ(stats.unique_blocks, 1u);
    EXPECT_EQ(stats.stored_bytes, 3u);
    EXPECT_EQ(stats.saved_bytes, 3u);
    EXPECT_TRUE(engine->audit().intact);
  }
  // The next record at position 6 replaces the stale entry.
  auto engine = open_engine();
  // The stale entry at position 6 is overwritten with 'defg', giving two blocks and 3 + 4 = 7
  // bytes stored.
  EXPECT_EQ(engine->ingest("defg", 1).record_id, 6u);
  const DedupStats stats = engine->dedup_stats();
  EXPECT_EQ(stats.unique_blocks, 2u);
  EXPECT_EQ(stats.stored_bytes, 7u);
  // No store file at all: no figures, and nothing is created by reading.
  fs::remove(store_path());
  // Without a store file the figures are zero, and reading them does not create one.
  EXPECT_EQ(engine->dedup_stats().unique_blocks, 0u);
  EXPECT_FALSE(fs::exists(store_path()));
}

// Documents known only by their hashes are archived as their bytes would be:
// the same records, receipts, store entries and dedup figures, in an archive
// directory and in the run's own chronicle.
TEST_F(ArchiveDirectoryTest, DocumentsKnownByTheirHashesAreArchivedAsTheirBytesWouldBe) {
  // The payloads include a NUL-and-0xff pair, an empty payload and a repeated one.
  const std::vector<std::string_view> payloads = {"alpha", std::string_view("\0\xff", 2), "",
                                                  "alpha"};
  std::vector<DocumentHashes> documents;
  for (const std::string_view payload : payloads) documents.push_back(hash_document(payload));

  const std::string by_bytes_dir = scratch_.path() + "/by-bytes";
  auto by_bytes = std::make_unique<ArchiveEngine>(
      mount_archive_directory(by_bytes_dir, MountAccess::Write), NodeKeys{});
  auto by_hashes = open_engine();
  auto own_by_bytes = std::make_unique<ArchiveEngine>(mount_archive(scratch_.path()), NodeKeys{});
  auto own_by_hashes = std::make_unique<ArchiveEngine>(mount_archive(scratch_.path()), NodeKeys{});
  by_bytes->ingest("before", 1);
  by_hashes->ingest("before", 1);

  const std::vector<IngestReceipt> expected = by_bytes->ingest_batch(payloads, 7);
  std::vector<IngestReceipt> receipts;
  // ingest_documents fills the receipts vector it is given instead of returning one.
  by_hashes->ingest_documents(documents, 7, receipts);
  ASSERT_EQ(receipts.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(receipts[i].record_id, expected[i].record_id);
    EXPECT_EQ(receipts[i].hash, expected[i].hash);
    EXPECT_EQ(receipts[i].action_code, 7);
    // Record 1 holds 'before', so payload i sits at record i + 2.
    const ChronicleRecord record = ChronicleRecord::decode(by_hashes->record_at(i + 2));
    EXPECT_EQ(receipts[i].record_timestamp, record.timestamp);
    EXPECT_EQ(record.action_code, 7);
    EXPECT_EQ(to_hex(record.payload_hash.data(), record.payload_hash.size()), receipts[i].hash);
  }
  // Both archive directories end with byte-identical store files.
  EXPECT_EQ(read_file(store_path()), read_file(by_bytes_dir + "/" + DEDUP_STORE_FILE_NAME));
  EXPECT_TRUE(by_hashes->audit().intact);
  // before, alpha, the two-byte payload and the empty one make four unique blocks.
  EXPECT_EQ(by_hashes->dedup_stats().unique_blocks, 4u);

  // Two more engines, each in its own run directory, repeat the comparison for the run's own
  // store; four payloads after genesis end at record 4.
  own_by_bytes->ingest_batch(payloads, 7);
  own_by_hashes->ingest_documents(documents, 7, receipts);
  EXPECT_EQ(receipts.back().record_id, 4u);
  EXPECT_EQ(own_by_hashes->dedup().stored_bytes(), own_by_bytes->dedup().stored_bytes());
  EXPECT_EQ(own_by_hashes->dedup().saved_bytes(), own_by_bytes->dedup().saved_bytes());
  const DedupEntry* alpha = own_by_hashes->dedup().find(sha256("alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->ref_count, 2u);
  EXPECT_EQ(alpha->homomorphic_hash, homomorphic_hash("alpha"));
  EXPECT_EQ(alpha->size, 5u);
  EXPECT_TRUE(own_by_hashes->audit().intact);
}

// The records of a document: its full SHA-256 held against the store's
// entries where they are valid, the record's 16 bytes elsewhere; a broken
// link changes nothing.
TEST_F(ArchiveDirectoryTest, FindDocumentHoldsTheWholeDigestWhereTheStoreHasIt) {
  auto engine = open_engine();
  const std::vector<std::string_view> payloads = {"wanted", "other", "wanted"};
  engine->ingest_batch(payloads, 1);
  const Digest digest = sha256("wanted");
  // The same first 16 bytes, another digest.
  Digest twin = digest;
  // Flipping the last byte keeps the first 16 bytes, which is all that a record holds, so only a
  // store entry can tell the twin apart.
  twin.back() ^= 1;
  // Each lookup uses a fresh reader engine and checks the codes and timestamps of the found
  // records against the writer's log.
  const auto ids = [&](const Digest& wanted) {
    std::vector<std::uint64_t> found;
    for (const FoundRecord& record : open_engine(MountAccess::Read)->find_document(wanted)) {
      found.push_back(record.record_id);
      EXPECT_EQ(record.action_code, 1);
      EXPECT_EQ(record.timestamp,
                ChronicleRecord::decode(engine->record_at(record.record_id)).timestamp);
    }
    return found;
  };
  // 'wanted' is at records 1 and 3; the twin and an absent digest find nothing.
  EXPECT_EQ(ids(digest), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(ids(twin), std::vector<std::uint64_t>{});
  EXPECT_EQ(ids(sha256("absent")), std::vector<std::uint64_t>{});

  // Record 2's reserved bytes altered: record 3's link no longer holds.
  {
    const File log(log_path(), File::Mode::ReadWrite);
    // One byte in record 2's reserved field breaks record 3's link, so audit fails, yet the lookup
    // returns the same records.
    log.write_all_at("x", 1, 2 * RECORD_SIZE + RESERVED_OFFSET);
  }
  EXPECT_FALSE(engine->audit().intact);
  EXPECT_EQ(ids(digest), (std::vector<std::uint64_t>{1, 3}));

  // Record 1's entry marked for another position, record 3's gone: both fall
  // back on their 16 bytes, which the twin shares.
  put_entry(1, "wanted", 5);
  {
    const File store(store_path(), File::Mode::ReadWrite);
    store.truncate(3 * STORE_ENTRY_SIZE);
  }
  // Entry 1 now carries marker 5, and the truncation to three entries dropped position 3. Without
  // valid entries, both records are matched on their 16 bytes, so the twin finds them too.
  EXPECT_EQ(ids(twin), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(ids(digest), (std::vector<std::uint64_t>{1, 3}));
}

// The file names written to, in order.
std::vector<std::string> g_written;

TEST_F(ArchiveDirectoryTest, StoreEntriesAreWrittenOnceBeforeTheRecords) {
  auto engine = open_engine();
  SysCalls recording = real_sys();
  recording.pwrite = [](int fd, const void* buffer, std::size_t size, off_t offset) {
    // The name of the written file comes from the descriptor's link under /proc/self/fd, so this
    // recording works only where that exists, as on Linux.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    g_written.push_back(fs::read_symlink(link).filename().string() + " " + std::to_string(size) +
                        " at " + std::to_string(offset));
    return real_sys().pwrite(fd, buffer, size, offset);
  };
  // The engine was opened before recording starts, so only the writes of the ingests are listed.
  sys() = recording;
  const std::vector<std::string_view> payloads = {"a", "b", "c"};
  engine->ingest_batch(payloads, 1);
  engine->ingest("d", 1);
  sys() = real_sys();
  // The batch of three gives one 192-byte write to each file at offset 64, store first. The single
  // ingest then writes 64 bytes at 256 = 4 × 64 to each file, so entries and records share
  // positions.
  EXPECT_EQ(g_written, (std::vector<std::string>{
                           "dedup_store.bin 192 at 64", "chronicle_25yr.log 192 at 64",
                           "dedup_store.bin 64 at 256", "chronicle_25yr.log 64 at 256"}));
  EXPECT_EQ(engine->dedup_stats().unique_blocks, 4u);
}

TEST_F(ArchiveDirectoryTest, FailedIngestLeavesLogAndStoreAsTheyWere) {
  // Opens: the log, then the store. Writes: the store's entries, then the
  // log's records.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    const char* error;
  } cases[] = {
      {"log cannot be opened",
       {{Call::Openat, EACCES}},
       "Permission denied (os error 13) at path \"LOG\""},
      {"store cannot be opened",
       {{Call::Openat, EACCES, 0, 2}},
       "Permission denied (os error 13) at path \"STORE\""},
      {"store write fails", {{Call::Pwrite, ENOSPC}}, ENOSPC_TEXT},
      {"store write stops part-way", {{Call::Pwrite, 0, 70}}, SHORT_WRITE},
      {"log write fails", {{Call::Pwrite, EFBIG, 0, 2}}, "File too large (os error 27)"},
      {"log write stops part-way", {{Call::Pwrite, 0, 100, 2}}, SHORT_WRITE},
      {"flush fails", {{Call::Fdatasync, EIO}}, EIO_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh archive directory holding one ingest.
    fs::remove_all(dir_);
    auto engine = open_engine();
    engine->ingest("first", 1);
    const std::string log_before = read_file(log_path());
    const std::string store_before = read_file(store_path());

    // The actual quoted paths are put into the expected text here, in place of the LOG and STORE
    // placeholders.
    std::string error = c.error;
    if (const auto at = error.find("\"LOG\""); at != std::string::npos) {
      error.replace(at, 5, debug_quote(log_path()));
    }
    if (const auto at = error.find("\"STORE\""); at != std::string::npos) {
      error.replace(at, 7, debug_quote(store_path()));
    }
    // Two payloads make a 128-byte store write, so stopping at 70 cuts into the second entry; the
    // log's write is the second pwrite, hence nth 2.
    const std::vector<std::string_view> payloads = {"second", "third"};
    inject(c.faults);
    EXPECT_THROW_MSG(engine->ingest_batch(payloads, 1), error);
    heal();

    EXPECT_EQ(read_file(log_path()), log_before);
    EXPECT_EQ(read_file(store_path()), store_before);
    EXPECT_EQ(engine->dedup_stats().unique_blocks, 1u);
    // After a failed flush only a new engine appends again.
    if (c.faults.back().call == Call::Fdatasync) engine = open_engine();
    // A failed batch used no record numbers, so the retried batch starts at 2 and adds its two
    // blocks to the one already stored.
    EXPECT_EQ(engine->ingest_batch(payloads, 1).front().record_id, 2u);
    EXPECT_EQ(engine->dedup_stats().unique_blocks, 3u);
  }
}

}  // namespace
}  // namespace talvenmar
