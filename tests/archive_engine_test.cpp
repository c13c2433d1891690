#include "engine/archive_engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.hpp"
#include "engine/file_io.hpp"
#include "engine/hex.hpp"
#include "engine/sha256.hpp"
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

constexpr const char* kEio = "Input/output error (os error 5)";
constexpr const char* kEacces = "Permission denied (os error 13)";
constexpr const char* kEnospc = "No space left on device (os error 28)";
constexpr const char* kEnoent = "No such file or directory (os error 2)";
constexpr const char* kShortRead = "failed to fill whole buffer";
constexpr const char* kShortWrite = "failed to write whole buffer";

// Every engine here mounts inside a private directory; the seam is restored
// after each test whatever happens.
class ArchiveEngineTest : public ::testing::Test {
 protected:
  void TearDown() override { heal(); }

  std::unique_ptr<ArchiveEngine> make_engine() const {
    return std::make_unique<ArchiveEngine>(mount_archive(scratch_.path()), NodeKeys{});
  }
  static std::string log_of(const ArchiveEngine& engine) { return read_file(*engine.log_path); }

  ScratchDir scratch_;
};

// ---------------------------------------------------------------------------
// Mount and lifetime.

TEST_F(ArchiveEngineTest, FreshEngineHoldsTheGenesisRecordAlone) {
  auto engine = make_engine();
  const std::vector<std::string> dirs = scratch_.entries();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].size(), 10u);
  EXPECT_EQ(dirs[0].substr(0, 4), ".tmp");
  EXPECT_EQ(*engine->log_path, scratch_.path() + "/" + dirs[0] + "/chronicle_25yr.log");
  EXPECT_EQ(engine->chronicle.log_path(), engine->log_path);
  EXPECT_EQ(engine->archive_dir.path(), scratch_.path() + "/" + dirs[0]);
  EXPECT_EQ(log_of(*engine), std::string(RECORD_SIZE, '\0'));
  EXPECT_EQ(engine->sealed_record_count(), 1u);
  EXPECT_TRUE(engine->chronicle.verify_chain());
  EXPECT_EQ(engine->records_appended, 0u);
  EXPECT_EQ(engine->dedup.dedup_stats().unique_blocks, 0u);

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
  const ArchiveEngine engine(mount_archive(scratch_.path()), keys);
  EXPECT_EQ(engine.notary.signer_name, "signer");
  EXPECT_EQ(engine.notary.signing_key, keys.notary.signing_key);
  EXPECT_EQ(engine.tsa.authority_name, "authority");
  EXPECT_EQ(engine.tsa.next_serial, 42u);
  EXPECT_EQ(engine.tsa.signing_key, keys.tsa.signing_key);
  EXPECT_EQ(engine.hardware_vault_key, keys.hardware_vault_key);
}

TEST_F(ArchiveEngineTest, MountInAMissingTempDirFailsWithThePath) {
  try {
    mount_archive(scratch_.path() + "/absent");
    ADD_FAILURE() << "mount succeeded";
  } catch (const Error& error) {
    const std::string prefix =
        std::string(kEnoent) + " at path \"" + scratch_.path() + "/absent/.tmp";
    EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
  }
}

TEST_F(ArchiveEngineTest, FailedGenesisWriteRemovesTheDirectory) {
  const struct {
    const char* name;
    Fault fault;
    const char* error;
  } cases[] = {
      {"create", {Call::Open, EACCES}, kEacces},
      {"write", {Call::Pwrite, ENOSPC}, kEnospc},
      {"device full", {Call::Pwrite, 0}, kShortWrite},
      {"write stops part-way", {Call::Pwrite, 0, 10}, kShortWrite},
      {"flush", {Call::Fdatasync, EIO}, kEio},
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
  const std::string content = "an existing log";
  const struct {
    const char* name;
    Fault fault;
    const char* error;  // nullptr: no error
    std::string after;
  } cases[] = {
      {"first look fails", {Call::Stat, EACCES}, nullptr, std::string(RECORD_SIZE, '\0')},
      {"length unreadable", {Call::Stat, EIO, 0, 2}, kEio, content},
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
  const std::int64_t before = unix_now_signed();
  const IngestReceipt first = engine->ingest("hello", 1);
  const IngestReceipt second = engine->ingest("hello", 6);
  const std::int64_t after = unix_now_signed();

  EXPECT_EQ(first.record_id, 1u);
  EXPECT_EQ(second.record_id, 2u);
  EXPECT_EQ(first.hash, to_hex(as_bytes(sha256("hello"))).substr(0, 32));
  EXPECT_EQ(second.hash, first.hash);
  EXPECT_EQ(first.action_code, 1);
  EXPECT_EQ(second.action_code, 6);
  EXPECT_GE(first.timestamp, before);
  EXPECT_LE(second.timestamp, after);
  EXPECT_EQ(engine->records_appended, 2u);

  const std::string log = log_of(*engine);
  ASSERT_EQ(log.size(), 3 * RECORD_SIZE);
  const auto prev_hash_hex = [&](std::size_t k) {
    return to_hex(std::string_view(log).substr(k * RECORD_SIZE + PREV_HASH_OFFSET, 16));
  };
  EXPECT_EQ(prev_hash_hex(1), "f5a5fd42d16a20302798ef6ed309979b");
  EXPECT_NE(prev_hash_hex(2), prev_hash_hex(1));
  EXPECT_EQ(to_hex(std::string_view(log).substr(RECORD_SIZE + PAYLOAD_HASH_OFFSET, 16)),
            first.hash);
  EXPECT_TRUE(engine->chronicle.verify_chain());

  const DedupEntry* entry = engine->dedup.find(sha256("hello"));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->ref_count, 2u);
}

TEST_F(ArchiveEngineTest, EmptyPayloadIsIngested) {
  auto engine = make_engine();
  EXPECT_EQ(engine->ingest("", 1).hash, "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(engine->sealed_record_count(), 2u);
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

  EXPECT_EQ(engine->records_appended, 8u);
  EXPECT_EQ(engine->sealed_record_count(), 9u);
  EXPECT_TRUE(engine->chronicle.verify_chain());
  const DedupStats stats = engine->dedup.dedup_stats();
  EXPECT_EQ(stats.unique_blocks, 4u);
  EXPECT_EQ(engine->dedup.stored_bytes(), 172u);
  EXPECT_EQ(engine->dedup.saved_bytes(), 200u);
  EXPECT_EQ(stats.dedup_ratio, 2.1627907752990723f);
}

TEST_F(ArchiveEngineTest, LogOfPartialLengthStillTakesAnAppend) {
  auto engine = make_engine();
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>(255 - i);
  write_file(*engine->log_path, content);
  EXPECT_EQ(engine->sealed_record_count(), 1u);

  engine->ingest("x", 1);
  const std::string log = log_of(*engine);
  ASSERT_EQ(log.size(), 164u);
  const ShortDigest link = chain_link(reinterpret_cast<const std::uint8_t*>(content.data()) + 36);
  EXPECT_EQ(log.substr(100 + PREV_HASH_OFFSET, SHORT_DIGEST_SIZE),
            std::string(reinterpret_cast<const char*>(link.data()), link.size()));
  EXPECT_EQ(engine->sealed_record_count(), 2u);
  EXPECT_FALSE(engine->chronicle.verify_chain());
}

TEST_F(ArchiveEngineTest, ShortLogFailsTheIngestAndCountsNothing) {
  auto engine = make_engine();
  write_file(*engine->log_path, std::string(RECORD_SIZE - 1, '\0'));
  EXPECT_THROW_MSG(engine->ingest("x", 1), "Corrupt chronicle archive");
  EXPECT_EQ(log_of(*engine), std::string(RECORD_SIZE - 1, '\0'));
  EXPECT_EQ(engine->records_appended, 0u);
  EXPECT_EQ(engine->dedup.dedup_stats().unique_blocks, 0u);
  EXPECT_EQ(engine->sealed_record_count(), 0u);
}

TEST_F(ArchiveEngineTest, RecordCountErrors) {
  auto engine = make_engine();
  std::filesystem::remove(*engine->log_path);
  EXPECT_THROW_MSG(engine->sealed_record_count(), kEnoent);
  engine->log_path.reset();
  EXPECT_THROW_MSG(engine->sealed_record_count(), "Path not found");
}

// ---------------------------------------------------------------------------
// Injected failures: the exact error, and nothing changed.

TEST_F(ArchiveEngineTest, FailedIngestLeavesLogCounterAndStoreAsTheyWere) {
  const struct {
    const char* name;
    std::vector<Fault> faults;
    const char* error;
    // Bytes the failed append leaves at the end of the log: none, unless
    // cutting the log back failed too.
    std::size_t left_behind = 0;
  } cases[] = {
      {"open", {{Call::Open, EACCES}}, kEacces},
      {"length", {{Call::Fstat, EIO}}, kEio},
      {"read error", {{Call::Pread, EIO}}, kEio},
      {"read at end of file", {{Call::Pread, 0}}, kShortRead},
      {"read stops part-way", {{Call::Pread, 0, 10}}, kShortRead},
      {"read part-way then error", {{Call::Pread, EIO, 10}}, kEio},
      {"write error", {{Call::Pwrite, ENOSPC}}, kEnospc},
      {"device full", {{Call::Pwrite, 0}}, kShortWrite},
      {"write stops part-way", {{Call::Pwrite, 0, 10}}, kShortWrite},
      {"write part-way then error", {{Call::Pwrite, EIO, 10}}, kEio},
      {"flush", {{Call::Fdatasync, EIO}}, kEio},
      {"write part-way, cut fails",
       {{Call::Pwrite, 0, 10}, {Call::Ftruncate, EIO}},
       kShortWrite,
       10},
      {"flush, cut fails", {{Call::Fdatasync, EIO}, {Call::Ftruncate, EROFS}}, kEio, RECORD_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine();
    engine->ingest("first", 1);
    const std::string before = log_of(*engine);

    inject(c.faults);
    EXPECT_THROW_MSG(engine->ingest("second", 2), c.error);
    heal();

    const std::string after = log_of(*engine);
    ASSERT_EQ(after.size(), before.size() + c.left_behind);
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_EQ(engine->records_appended, 1u);
    EXPECT_EQ(engine->dedup.dedup_stats().unique_blocks, 1u);
    EXPECT_EQ(engine->dedup.stored_bytes(), 5u);
    EXPECT_EQ(engine->dedup.next_block_id(), 2u);
    EXPECT_EQ(engine->dedup.find(sha256("second")), nullptr);
    if (c.left_behind == 0) {
      EXPECT_EQ(engine->ingest("third", 3).record_id, 2u);
      EXPECT_TRUE(engine->chronicle.verify_chain());
    }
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
      {"open", {Call::Open, EACCES}, kEacces},
      {"length", {Call::Fstat, EIO}, kEio},
      {"read error", {Call::Pread, EIO}, kEio},
      {"log cut during the walk", {Call::Pread, 0}, kShortRead},
      {"log cut part-way through the walk", {Call::Pread, 0, 100}, kShortRead},
  };
  for (const auto& c : audit_cases) {
    SCOPED_TRACE(std::string("audit: ") + c.name);
    inject({c.fault});
    EXPECT_THROW_MSG(engine->chronicle.verify_chain(), c.error);
    heal();
  }

  const struct {
    const char* name;
    Fault fault;
    const char* error;
  } count_cases[] = {
      {"open", {Call::Open, EACCES}, kEacces},
      {"length", {Call::Fstat, EIO}, kEio},
  };
  for (const auto& c : count_cases) {
    SCOPED_TRACE(std::string("count: ") + c.name);
    inject({c.fault});
    EXPECT_THROW_MSG(engine->sealed_record_count(), c.error);
    heal();
  }

  EXPECT_EQ(log_of(*engine), before);
  EXPECT_TRUE(engine->chronicle.verify_chain());
  EXPECT_EQ(engine->sealed_record_count(), 4u);
}

}  // namespace
}  // namespace talvenmar
