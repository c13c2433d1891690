// The same cases against every kind of log the engine can hold.
#include "storage/record_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.hpp"
#include "storage/directory_record_log.hpp"
#include "storage/memory_record_log.hpp"
#include "storage/run_record_log.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::Call;
using testing::ScratchDir;

struct LogKind {
  const char* name;
  std::function<std::unique_ptr<RecordLog>(const std::string& scratch)> mount;
  // Makes the next append fail; the log's own way (a full device).
  std::function<void(RecordLog&)> break_appends;
};

void PrintTo(const LogKind& kind, std::ostream* out) { *out << kind.name; }

void inject_full_device(RecordLog&) { testing::inject({{Call::Pwrite, ENOSPC}}); }

const LogKind KINDS[] = {
    {"Run",
     [](const std::string& scratch) -> std::unique_ptr<RecordLog> {
       return RunRecordLog::mount(scratch);
     },
     inject_full_device},
    {"Directory",
     [](const std::string& scratch) {
       return DirectoryRecordLog::mount(scratch + "/archive", MountAccess::Write).log;
     },
     inject_full_device},
    {"Memory",
     [](const std::string&) -> std::unique_ptr<RecordLog> {
       return std::make_unique<MemoryRecordLog>();
     },
     [](RecordLog& log) { static_cast<MemoryRecordLog&>(log).set_capacity(log.size()); }},
};

std::vector<DocumentHashes> documents_of(const std::vector<std::string>& payloads) {
  std::vector<DocumentHashes> documents;
  for (const std::string& payload : payloads) documents.push_back(hash_document(payload));
  return documents;
}

class RecordLogContract : public ::testing::TestWithParam<LogKind> {
 protected:
  void SetUp() override { log_ = GetParam().mount(scratch_.path()); }
  void TearDown() override { testing::heal(); }

  // Appends `payloads` and answers their records.
  std::vector<ChronicleRecord> append(const std::vector<std::string>& payloads,
                                      std::uint64_t* first = nullptr) {
    const std::vector<DocumentHashes> documents = documents_of(payloads);
    std::vector<ChronicleRecord> records(documents.size());
    const std::uint64_t at = log_->append(documents, 7, records);
    if (first) *first = at;
    return records;
  }

  ScratchDir scratch_;
  std::unique_ptr<RecordLog> log_;
};

TEST_P(RecordLogContract, BatchIsAppendedLinkedAndReadBack) {
  EXPECT_EQ(log_->size(), 1u);
  EXPECT_EQ(log_->read(0), GENESIS_RECORD);

  std::uint64_t first = 0;
  const std::vector<ChronicleRecord> records = append({"alpha", "beta", "alpha"}, &first);
  EXPECT_EQ(first, 1u);
  ASSERT_EQ(log_->size(), 4u);
  std::vector<RecordBytes> read(3);
  log_->read(1, read);
  RecordBytes previous = GENESIS_RECORD;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i], records[i].encode());
    EXPECT_EQ(records[i].action_code, 7u);
    EXPECT_EQ(records[i].prev_hash, chain_link(previous.data()));
    previous = read[i];
  }
  const Digest beta = sha256("beta");
  EXPECT_TRUE(
      std::equal(records[1].payload_hash.begin(), records[1].payload_hash.end(), beta.begin()));

  // A second batch goes on from the first.
  append({"gamma"}, &first);
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(log_->read(4).size(), RECORD_SIZE);
  EXPECT_EQ(ChronicleRecord::decode(log_->read(4)).prev_hash, chain_link(read[2].data()));
}

TEST_P(RecordLogContract, ReadsBeyondTheLogAreRefused) {
  append({"one", "two"});
  EXPECT_THROW_MSG(log_->read(3), "Record #3 is beyond the log of 3 records");
  std::vector<RecordBytes> two(2);
  EXPECT_THROW_MSG(log_->read(2, two), "Record #3 is beyond the log of 3 records");
  EXPECT_THROW_MSG(log_->read(9, two), "Record #9 is beyond the log of 3 records");
}

TEST_P(RecordLogContract, ScanSeesEveryRecordAndEveryDocumentInOrder) {
  const std::vector<std::string> payloads = {"a", "b", "a", "c"};
  append(payloads);
  std::vector<std::uint64_t> positions;
  const ChainAudit audit = log_->scan([&](std::uint64_t position, const std::uint8_t* record) {
    EXPECT_EQ(std::memcmp(record, log_->read(position).data(), RECORD_SIZE), 0);
    positions.push_back(position);
  });
  EXPECT_TRUE(audit.intact);
  EXPECT_EQ(positions, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  // A kept entry is the document appended; the genesis record has none.
  const std::vector<DocumentHashes> documents = documents_of(payloads);
  std::uint64_t seen = 0;
  log_->scan_documents(
      [&](std::uint64_t position, const std::uint8_t*, const DocumentHashes* document) {
        EXPECT_EQ(position, seen++);
        if (position == 0) {
          EXPECT_EQ(document, nullptr);
        } else if (document) {
          EXPECT_EQ(*document, documents[position - 1]);
        }
      });
  EXPECT_EQ(seen, 5u);
  // By payload hash: the records of "a" alone.
  const Digest a = sha256("a");
  ShortDigest short_a;
  std::copy_n(a.begin(), SHORT_DIGEST_SIZE, short_a.begin());
  std::vector<std::uint64_t> of_a;
  log_->scan_documents(
      [&](std::uint64_t position, const std::uint8_t*, const DocumentHashes* document) {
        if (document) {
          EXPECT_EQ(document->digest, a);
        }
        of_a.push_back(position);
      },
      &short_a);
  EXPECT_EQ(of_a, (std::vector<std::uint64_t>{1, 3}));
  const DedupStats stats = log_->dedup_stats();
  EXPECT_EQ(stats.unique_blocks, 3u);
}

TEST_P(RecordLogContract, TreeStoreHoldsTheRecords) {
  append({"x", "y", "z", "x", "y"});
  MemoryTreeStore expected;
  std::vector<RecordBytes> records(log_->size());
  log_->read(0, records);
  expected.append(records);
  TreeStore& tree = log_->tree();
  ASSERT_EQ(tree.size(), log_->size());
  for (std::uint64_t n = 1; n <= tree.size(); ++n) {
    EXPECT_EQ(tree_hash(n, tree), tree_hash(n, expected)) << n;
  }
  const SignedCheckpoint& checkpoint = log_->current_checkpoint();
  EXPECT_EQ(checkpoint.checkpoint.size, log_->size());
  EXPECT_EQ(checkpoint.checkpoint.root, tree_hash(log_->size(), expected));
}

TEST_P(RecordLogContract, CheckpointIsPublishedOnlyOverTheExpectedOne) {
  const SignedCheckpoint first = log_->current_checkpoint();
  ASSERT_TRUE(log_->latest_checkpoint());
  EXPECT_EQ(log_->latest_checkpoint()->note, first.note);

  append({"later", "still later"});
  TransparencyLog& tree = log_->transparency_log();
  ASSERT_EQ(tree.size(), log_->size());
  const SignedCheckpoint next = tree.sign_tree();
  const std::optional<SignedCheckpoint> latest = log_->latest_checkpoint();
  ASSERT_TRUE(latest);

  // Stale or made-up expectations are refused and change nothing.
  SignedCheckpoint other = *latest;
  other.note += "another signer\n";
  for (const std::optional<SignedCheckpoint>& stale :
       {std::optional<SignedCheckpoint>(), std::optional<SignedCheckpoint>(other)}) {
    EXPECT_FALSE(log_->publish_checkpoint(stale, next));
    EXPECT_EQ(log_->latest_checkpoint()->note, latest->note);
  }
  EXPECT_TRUE(log_->publish_checkpoint(latest, next));
  EXPECT_EQ(log_->latest_checkpoint()->note, next.note);
  EXPECT_EQ(log_->current_checkpoint().note, next.note);
  // The checkpoint before the append is stale now.
  EXPECT_FALSE(log_->publish_checkpoint(first, next));

  // A checkpoint over another tree is no checkpoint of this log.
  SignedCheckpoint wrong = next;
  wrong.checkpoint.root[0] ^= 1;
  EXPECT_THROW(log_->publish_checkpoint(log_->latest_checkpoint(), wrong), Error);
  EXPECT_EQ(log_->latest_checkpoint()->note, next.note);
}

TEST_P(RecordLogContract, FailedAppendLeavesTheLogAsItWas) {
  append({"kept"});
  const std::uint64_t size = log_->size();
  const RecordBytes last = log_->read(size - 1);

  GetParam().break_appends(*log_);
  const std::vector<DocumentHashes> documents = documents_of({"lost", "lost too"});
  std::vector<ChronicleRecord> records(documents.size());
  EXPECT_THROW(log_->append(documents, 7, records), Error);
  testing::heal();

  EXPECT_EQ(log_->size(), size);
  EXPECT_EQ(log_->read(size - 1), last);
  EXPECT_TRUE(log_->scan().intact);
  EXPECT_FALSE(log_->append_failure());
  EXPECT_EQ(log_->dedup_stats().unique_blocks, 1u);
  EXPECT_EQ(log_->tree().size(), size);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RecordLogContract, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<LogKind>& info) {
                           return std::string(info.param.name);
                         });

// A writer's checkpoints published by a thread of their own: the records
// appended get their checkpoint on the interval without another call on the
// log, and the end of the run publishes those the thread had not seen yet.
TEST(DirectoryRecordLogBesideAppends, PublishesOnItsOwnAndEverythingAtTheEnd) {
  using namespace std::chrono_literals;
  ScratchDir scratch;
  std::unique_ptr<RecordLog> log =
      DirectoryRecordLog::mount(scratch.path() + "/archive", MountAccess::Write, {}, 20ms).log;
  log->publish_beside_appends();
  EXPECT_FALSE(log->publish_wait());
  auto published = [&]() -> std::uint64_t {
    const std::unique_lock tree = log->lock_tree();
    const std::optional<SignedCheckpoint> latest = log->latest_checkpoint();
    return latest ? latest->checkpoint.size : 0;
  };
  auto append = [&](const std::vector<std::string>& payloads) {
    const std::vector<DocumentHashes> documents = documents_of(payloads);
    std::vector<ChronicleRecord> records(documents.size());
    log->append(documents, 7, records);
  };

  append({"one", "two", "three"});
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (published() < log->size() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(published(), log->size());
  const std::uint64_t before = log->size();

  append({"four", "five"});
  log->finish();
  EXPECT_EQ(log->size(), before + 2);
  EXPECT_EQ(published(), log->size());
}

}  // namespace
}  // namespace talvenmar
