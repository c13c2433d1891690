#include "chronicle/content_dedup.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace talvenmar {
namespace {

// The sum as its definition states it, one byte at a time.
std::uint64_t reference_hash(std::string_view payload) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    sum += static_cast<std::uint8_t>(payload[i]) * std::uint64_t{31} * (i + 1);
  }
  return sum;
}

TEST(DedupHash, KnownValues) {
  EXPECT_EQ(homomorphic_hash(""), 0u);
  EXPECT_EQ(homomorphic_hash("abc"), 18290u);
  EXPECT_EQ(homomorphic_hash("\xff"), 255u * 31u);
  // All bytes 0xff: 255 * 31 * n(n+1)/2, the largest sums the blocks can hold.
  for (const std::uint64_t n : {15u, 16u, 17u, 4095u, 4096u, 4097u, 4111u, 100000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(homomorphic_hash(std::string(n, '\xff')), 255u * 31u * (n * (n + 1) / 2));
  }
}

TEST(DedupHash, AgreesWithTheBytewiseSumAtEveryAlignment) {
  std::mt19937 rng(7);
  std::string bytes(20000, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  for (std::size_t length = 0; length < bytes.size(); length += (length < 300 ? 1 : 1237)) {
    for (const std::size_t start : {0, 1, 15}) {
      const std::string_view payload = std::string_view(bytes).substr(start, length);
      ASSERT_EQ(homomorphic_hash(payload), reference_hash(payload))
          << "length " << length << " start " << start;
    }
  }
}

// A document streamed in pieces of one size, or of sizes that change from
// piece to piece, hashes as the one-shot functions hash it whole: pieces that
// end inside a 16-byte group, a 4096-byte block or a hashing piece included.
TEST(DedupHash, StreamedInPiecesOfAnySizeEqualsTheOneShotHashes) {
  std::mt19937 rng(11);
  std::string bytes(200000, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const std::string_view document(bytes);
  const DocumentHashes whole{sha256(document), document.size(), homomorphic_hash(document)};
  EXPECT_EQ(whole.homomorphic_hash, reference_hash(document));
  EXPECT_EQ(hash_document(document), whole);

  const std::vector<std::size_t> sizes = {1, 3, 15, 16, 17, 31, 33, 4095, 4097, 65535, 65537};
  for (std::size_t shape = 0; shape <= sizes.size(); ++shape) {
    // The last shape draws every piece's size afresh.
    const bool varying = shape == sizes.size();
    SCOPED_TRACE(varying ? std::string("varying") : std::to_string(sizes[shape]));
    HomomorphicHasher homomorphic;
    DocumentHasher hasher;
    for (std::size_t at = 0; at < document.size();) {
      const std::size_t size = varying ? sizes[rng() % sizes.size()] : sizes[shape];
      const std::string_view piece = document.substr(at, size);
      homomorphic.update(piece);
      hasher.update(piece);
      at += piece.size();
    }
    EXPECT_EQ(homomorphic.value(), whole.homomorphic_hash);
    EXPECT_EQ(homomorphic.size(), document.size());
    EXPECT_EQ(hasher.finish(), whole);
    // finish() starts afresh.
    hasher.update(document.substr(0, 5));
    EXPECT_EQ(hasher.finish(), hash_document(document.substr(0, 5)));
  }
  EXPECT_EQ(DocumentHasher().finish(), (DocumentHashes{sha256(""), 0, 0}));
}

TEST(DedupStore, EmptyStoreHasRatioOne) {
  const HomomorphicHashDedup store;
  EXPECT_EQ(store.dedup_stats().unique_blocks, 0u);
  EXPECT_EQ(store.dedup_stats().dedup_ratio, 1.0f);
  EXPECT_EQ(store.next_block_id(), 1u);
}

TEST(DedupStore, RepeatedPayloadIsOneBlockCountedEachTime) {
  HomomorphicHashDedup store;
  const std::string block(50, 'r');
  for (int i = 0; i < 5; ++i) store.register_payload(block);
  const DedupEntry* entry = store.find(sha256(block));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->digest, sha256(block));
  EXPECT_EQ(entry->block_id, 1u);
  EXPECT_EQ(entry->size, 50u);
  EXPECT_EQ(entry->ref_count, 5u);
  EXPECT_EQ(entry->homomorphic_hash, reference_hash(block));
  EXPECT_EQ(store.stored_bytes(), 50u);
  EXPECT_EQ(store.saved_bytes(), 200u);
  EXPECT_EQ(store.next_block_id(), 2u);
  EXPECT_EQ(store.dedup_stats().unique_blocks, 1u);
  EXPECT_EQ(store.dedup_stats().dedup_ratio, 5.0f);
}

TEST(DedupStore, EmptyPayloadTwiceLeavesRatioOne) {
  HomomorphicHashDedup store;
  store.register_payload("");
  store.register_payload("");
  const DedupEntry* entry = store.find(sha256(""));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, 0u);
  EXPECT_EQ(entry->ref_count, 2u);
  EXPECT_EQ(store.stored_bytes(), 0u);
  EXPECT_EQ(store.saved_bytes(), 0u);
  EXPECT_EQ(store.dedup_stats().unique_blocks, 1u);
  EXPECT_EQ(store.dedup_stats().dedup_ratio, 1.0f);
}

TEST(DedupStore, DemonstrationSequence) {
  HomomorphicHashDedup store;
  store.register_payload(std::string(39, 'a'));
  store.register_payload(std::string(42, 'b'));
  store.register_payload(std::string(41, 'c'));
  for (int i = 0; i < 5; ++i) store.register_payload(std::string(50, 'd'));
  EXPECT_EQ(store.dedup_stats().unique_blocks, 4u);
  EXPECT_EQ(store.stored_bytes(), 172u);
  EXPECT_EQ(store.saved_bytes(), 200u);
  EXPECT_EQ(store.dedup_stats().dedup_ratio, 2.1627907752990723f);
}

TEST(DedupStore, BlockIdsCountUniquePayloadsOnly) {
  HomomorphicHashDedup store;
  const char* const sequence[] = {"one", "one", "two", "one", "two", "three", "one"};
  for (const char* payload : sequence) store.register_payload(payload);
  const struct {
    const char* payload;
    std::uint64_t block_id;
    std::uint64_t ref_count;
  } expected[] = {{"one", 1, 4}, {"two", 2, 2}, {"three", 3, 1}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.payload);
    const DedupEntry* entry = store.find(sha256(e.payload));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->block_id, e.block_id);
    EXPECT_EQ(entry->ref_count, e.ref_count);
  }
  EXPECT_EQ(store.next_block_id(), 4u);
  EXPECT_EQ(store.find(sha256("four")), nullptr);
}

TEST(DedupStore, ManyBlocksWhoseDigestsShareTheirFirstBytes) {
  // Digests that agree in their first eight bytes (seven groups of them) land
  // in the same place of the index and must still be told apart by the rest,
  // through every growth of the index.
  constexpr std::uint64_t BLOCKS = 3000;
  const auto digest_of = [](std::uint64_t i) {
    Digest digest{};
    digest[0] = static_cast<std::uint8_t>(i % 7);
    for (int b = 0; b < 8; ++b) digest[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    return digest;
  };
  HomomorphicHashDedup store;
  for (std::uint64_t i = 0; i < BLOCKS; ++i) store.restore(digest_of(i), i, i);
  // Looking in between places what was registered so far; the rest follows.
  ASSERT_NE(store.find(digest_of(BLOCKS - 1)), nullptr);
  EXPECT_EQ(store.find(digest_of(BLOCKS - 1))->ref_count, 1u);
  for (std::uint64_t i = 0; i < BLOCKS; ++i) store.restore(digest_of(i), i, i);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < BLOCKS; ++i) {
    total += i;
    const DedupEntry* entry = store.find(digest_of(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->digest, digest_of(i));
    EXPECT_EQ(entry->block_id, i + 1);
    EXPECT_EQ(entry->ref_count, 2u);
    EXPECT_EQ(entry->size, i);
  }
  EXPECT_EQ(store.find(digest_of(BLOCKS)), nullptr);
  EXPECT_EQ(store.dedup_stats().unique_blocks, BLOCKS);
  EXPECT_EQ(store.stored_bytes(), total);
  EXPECT_EQ(store.saved_bytes(), total);
  EXPECT_EQ(store.next_block_id(), BLOCKS + 1);
}

TEST(DedupStore, DuplicatesAreDecidedByTheDigestAlone) {
  // register_digest trusts the digest it is given: a different payload under a
  // known digest is a duplicate, and the entry keeps its first size and hash.
  HomomorphicHashDedup store;
  const Digest digest = sha256("first");
  store.register_digest(digest, "first");
  store.register_digest(digest, "a longer second payload");
  const DedupEntry* entry = store.find(digest);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, 5u);
  EXPECT_EQ(entry->homomorphic_hash, reference_hash("first"));
  EXPECT_EQ(entry->ref_count, 2u);
  EXPECT_EQ(store.saved_bytes(), 23u);
}

void expect_same_figures(const DedupStats& tally, const DedupStats& reference) {
  EXPECT_EQ(tally.unique_blocks, reference.unique_blocks);
  EXPECT_EQ(tally.stored_bytes, reference.stored_bytes);
  EXPECT_EQ(tally.saved_bytes, reference.saved_bytes);
  EXPECT_EQ(tally.dedup_ratio, reference.dedup_ratio);
}

TEST(DigestTally, GivesTheFiguresOfTheStoreThatRegisteredThePayloads) {
  // Figures rebuilt from digests and lengths read back from disk.
  const char* const sequence[] = {"one", "", "one", "two", "", "three", "one"};
  HomomorphicHashDedup registered;
  DigestTally tally;
  for (const std::string_view payload : sequence) {
    registered.register_payload(payload);
    tally.add(sha256(payload), payload.size());
  }
  expect_same_figures(tally.stats(), registered.dedup_stats());
  expect_same_figures(DigestTally().stats(), HomomorphicHashDedup().dedup_stats());
}

TEST(DigestTally, RepeatsAcrossManyMergesCountOnce) {
  // Enough payloads for the buffer to be merged into the array many times,
  // with repeats inside one buffer, of digests already merged, and of the
  // smallest and largest digests seen (the ends of the merge).
  std::mt19937_64 random(7);
  HomomorphicHashDedup registered;
  DigestTally tally;
  std::vector<std::string> seen;
  for (int i = 0; i < 30 * static_cast<int>(DigestTally::MIN_PENDING); ++i) {
    std::string payload;
    if (!seen.empty() && random() % 3 == 0) {
      payload = seen[random() % seen.size()];
    } else {
      payload = "payload " + std::to_string(random() % 200000);
      seen.push_back(payload);
    }
    registered.register_payload(payload);
    tally.add(sha256(payload), payload.size());
  }
  Digest lowest{};
  Digest highest;
  highest.fill(0xff);
  for (int i = 0; i < 3; ++i) {
    tally.add(lowest, 1);
    tally.add(highest, 2);
  }
  const DedupStats reference = registered.dedup_stats();
  const DedupStats figures = tally.stats();
  EXPECT_EQ(figures.unique_blocks, reference.unique_blocks + 2);
  EXPECT_EQ(figures.stored_bytes, reference.stored_bytes + 3);
  EXPECT_EQ(figures.saved_bytes, reference.saved_bytes + 6);
}

}  // namespace
}  // namespace talvenmar
