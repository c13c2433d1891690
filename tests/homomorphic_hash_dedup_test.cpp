/*
 * Tests homomorphic_hash, a position-weighted byte sum, and the HomomorphicHashDedup store, which
 * keys blocks by SHA-256 digest. reference_hash restates the sum byte by byte and serves as the
 * oracle for the hash at many lengths and offsets. The store tests follow ref counts, block ids,
 * stored and saved bytes and the dedup ratio through register_payload, register_digest and
 * restore, and check that find gives null for unknown digests. A store rebuilt with restore from
 * digests, sizes and hashes must match one built by registering the payloads themselves.
 */
#include "chronicle/homomorphic_hash_dedup.hpp"

#include <random>
#include <string>

#include "test_support.hpp"

namespace talvenmar {
namespace {

// The sum as its definition states it, one byte at a time.
std::uint64_t reference_hash(std::string_view payload) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Byte i weighs 31 * (i + 1): for "abc" the sum is 97*31*1 + 98*31*2 + 99*31*3 = 3007 + 6076 +
    // 9207 = 18290.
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
  // Every length up to 299, then steps of 1237, each at start offsets 0, 1 and 15 so the hash
  // meets data at several alignments; the fixed seed keeps the bytes the same each run, and substr
  // clips lengths that run past the end.
  for (std::size_t length = 0; length < bytes.size(); length += (length < 300 ? 1 : 1237)) {
    for (const std::size_t start : {0, 1, 15}) {
      const std::string_view payload = std::string_view(bytes).substr(start, length);
      ASSERT_EQ(homomorphic_hash(payload), reference_hash(payload))
          << "length " << length << " start " << start;
    }
  }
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
  // Four repeats of 50 bytes are saved, and the ratio 5 is the 250 registered bytes over the 50
  // stored.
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
  // Zero bytes stored and zero saved still give a ratio of 1, as the empty store does.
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
  // The ratio is (172 stored + 200 saved) / 172 = 372 / 172, about 2.1628 as a float.
  EXPECT_EQ(store.dedup_stats().dedup_ratio, 2.1627907752990723f);
}

TEST(DedupStore, BlockIdsCountUniquePayloadsOnly) {
  HomomorphicHashDedup store;
  const char* const sequence[] = {"one", "one", "two", "one", "two", "three", "one"};
  // Block ids follow first appearance ("one" 1, "two" 2, "three" 3) and repeats take none, so
  // next_block_id ends at 4.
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
  constexpr std::uint64_t kBlocks = 3000;
  // Byte 0 takes i % 7 and bytes 8 to 15 hold i little-endian, all others zero, so within each of
  // the seven groups the digests differ only from byte 8 on.
  const auto digest_of = [](std::uint64_t i) {
    Digest digest{};
    digest[0] = static_cast<std::uint8_t>(i % 7);
    for (int b = 0; b < 8; ++b) digest[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    return digest;
  };
  HomomorphicHashDedup store;
  for (int round = 0; round < 2; ++round) {
    // Each digest is restored twice with size and hash i: the first round assigns block id i + 1,
    // and the second raises ref_count to 2 and adds i to saved_bytes.
    for (std::uint64_t i = 0; i < kBlocks; ++i) store.restore(digest_of(i), i, i);
  }
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < kBlocks; ++i) {
    total += i;
    const DedupEntry* entry = store.find(digest_of(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->digest, digest_of(i));
    EXPECT_EQ(entry->block_id, i + 1);
    EXPECT_EQ(entry->ref_count, 2u);
    EXPECT_EQ(entry->size, i);
  }
  EXPECT_EQ(store.find(digest_of(kBlocks)), nullptr);
  EXPECT_EQ(store.dedup_stats().unique_blocks, kBlocks);
  EXPECT_EQ(store.stored_bytes(), total);
  EXPECT_EQ(store.saved_bytes(), total);
  EXPECT_EQ(store.next_block_id(), kBlocks + 1);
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
  // saved_bytes grows by the 23 bytes of the second payload, not the 5 bytes the entry keeps.
  EXPECT_EQ(store.saved_bytes(), 23u);
}

TEST(DedupStore, RestoringEntriesRebuildsTheStoreOfTheirPayloads) {
  // A store rebuilt from digests, sizes and hashes read back from disk.
  const char* const sequence[] = {"one", "", "one", "two", "", "three", "one"};
  HomomorphicHashDedup registered;
  HomomorphicHashDedup restored;
  for (const std::string_view payload : sequence) {
    registered.register_payload(payload);
    // The empty payload appears twice, so the zero-size duplicate is rebuilt too.
    restored.restore(sha256(payload), payload.size(), homomorphic_hash(payload));
  }
  EXPECT_EQ(restored.stored_bytes(), registered.stored_bytes());
  EXPECT_EQ(restored.saved_bytes(), registered.saved_bytes());
  EXPECT_EQ(restored.next_block_id(), registered.next_block_id());
  EXPECT_EQ(restored.dedup_stats().dedup_ratio, registered.dedup_stats().dedup_ratio);
  for (const std::string_view payload : sequence) {
    SCOPED_TRACE(payload);
    const DedupEntry* a = restored.find(sha256(payload));
    const DedupEntry* b = registered.find(sha256(payload));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->block_id, b->block_id);
    EXPECT_EQ(a->homomorphic_hash, b->homomorphic_hash);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(a->ref_count, b->ref_count);
  }
}

}  // namespace
}  // namespace talvenmar
