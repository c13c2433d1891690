// The service's one commit queue: bounded, and one write for the documents
// and the agent bridge's ingests that wait together.
#include "server/committer.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chronicle/content_dedup.hpp"
#include "server/metrics.hpp"
#include "test_support.hpp"

namespace talvenmar::testing {
namespace {

using server::Committer;
using server::IngestOutcome;

TEST(ServerCommitter, QueueIsBoundedAndSharedByDocumentsAndBridgeIngests) {
  ScratchDir scratch;
  ArchiveService engine(mount_archive(scratch.path()), NodeKeys{});
  server::Metrics metrics;
  constexpr std::size_t MAX_QUEUED = 4;
  Committer committer(engine, metrics, {}, MAX_QUEUED);

  // Hold the committer's thread so that everything below waits together.
  std::promise<void> release;
  std::promise<void> holding;
  committer.run([&](ArchiveService&) {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();

  std::vector<std::uint64_t> documents;
  std::vector<std::string> bridge;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(committer.submit(
        hash_document("document " + std::to_string(i)), [&](IngestOutcome outcome) {
          documents.push_back(std::get<IngestReceipt>(outcome.result).record_id);
        }));
    EXPECT_TRUE(committer.submit_bridge(
        [&, i](ArchiveService&, IngestBatch& ingests) -> Committer::BridgeAnswer {
          ingests.add(std::to_string(i), "agent " + std::to_string(i), IngestAnswer::METHOD_RESULT);
          return [&](std::string& response) { bridge.push_back(response); };
        }));
  }
  // Full: neither kind is taken, and nothing of them is ever called.
  EXPECT_FALSE(committer.submit(hash_document("one too many"),
                                [](IngestOutcome) { ADD_FAILURE() << "answered"; }));
  EXPECT_FALSE(
      committer.submit_bridge([](ArchiveService&, IngestBatch&) -> Committer::BridgeAnswer {
        ADD_FAILURE() << "run";
        return {};
      }));
  release.set_value();
  committer.stop();

  ASSERT_EQ(documents.size(), 2u);
  ASSERT_EQ(bridge.size(), 2u);
  // One commit: the documents, then the bridge's ingests, in one append.
  EXPECT_EQ(documents, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_NE(bridge[0].find("\"record_id\":3"), std::string::npos) << bridge[0];
  EXPECT_NE(bridge[1].find("\"record_id\":4"), std::string::npos) << bridge[1];
  EXPECT_NE(metrics.text(std::nullopt).find("talvenmar_commit_batch_size_count 1\n"),
            std::string::npos)
      << metrics.text(std::nullopt);
}

}  // namespace
}  // namespace talvenmar::testing
