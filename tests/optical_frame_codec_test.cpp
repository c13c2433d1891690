/*
 * Tests the codec that splits a payload into hex-coded frames, each with a CRC-32, and joins them
 * back. encode_frames and for_each_frame cut the payload into numbered chunks; a chunk size of 0
 * behaves as 128 bytes. decode_frames accepts frames in any order and hex digits in either case.
 * It throws a fixed message for lost, doubled, misnumbered, badly coded or corrupted frames. The
 * cases pin the order of the checks: first the count against the first frame's total, then
 * position by position the sequence before the hex and checksum.
 */
#include "optical/optical_frame_codec.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "base/hex.hpp"
#include "hex_vectors.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

// Used to check counts and chunk sizes at the very top of the 64-bit range.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view DEMO_PAYLOAD =
    "CRITICAL_NATIONAL_INFRASTRUCTURE_COMMAND_KEY_AIRGAPPED_NODE";

// Bytes of every value, high ones included, in an order that is not a plain ramp.
std::string binary_payload(std::size_t size) {
  std::string bytes(size, '\0');
  // 151 is odd and so coprime to 256, which makes every 256 consecutive indices yield each byte
  // value once; for example, i=0 gives 7 and i=1 gives 158.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 151 + 7) % 256);
  return bytes;
}

// A list's frames in a vector of their own (their text still the list's).
std::vector<OpticalFrame> listed(const FrameList& list) { return {list.begin(), list.end()}; }

std::vector<OpticalFrame> demo_frames() {
  // Encoded once and kept in a static; each call copies the frames into a new vector that the
  // caller may alter. 59 bytes at 20 per frame gives 3 frames.
  static const FrameList frames = encode_frames(DEMO_PAYLOAD, 20);
  return listed(frames);
}

std::string decode(const std::vector<OpticalFrame>& frames) { return decode_frames(frames); }

// The count is the ceiling of payload over chunk, done without payload+chunk-1, which would wrap
// at MAX. For example, 61 at 20 gives 4, MAX at MAX-1 gives 2, and chunk 0 counts as 128, so MAX
// at 0 gives MAX/128+1; an empty payload gives no frames.
TEST(OpticalFrameCount, CeilingDivisionThatCannotWrap) {
  struct Case {
    std::uint64_t payload, chunk, frames;
  };
  const Case cases[] = {
      {0, 20, 0},   {0, 0, 0},     {1, 1, 1},         {59, 20, 3},   {60, 20, 3},
      {61, 20, 4},  {300, 0, 3},   {128, 0, 1},       {129, 0, 2},   {128, 64, 2},
      {59, MAX, 1}, {MAX, MAX, 1}, {MAX, MAX - 1, 2}, {MAX, 1, MAX}, {MAX, 0, MAX / 128 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame_count(c.payload, c.chunk), c.frames) << c.payload << " at " << c.chunk;
  }
}

TEST(OpticalEncode, ChunksFramesAndReassemblesThePayload) {
  struct Case {
    std::size_t payload;
    std::uint64_t chunk;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {59, 20, {20, 20, 19}},
      {300, 0, {128, 128, 44}},
      {300, 128, {128, 128, 44}},
      {128, 64, {64, 64}},
      {3, 1, {1, 1, 1}},
      {33, 32, {32, 1}},
      {5, 1000, {5}},
      {5, MAX, {5}},
      {0, 20, {}},
      {0, 0, {}},
      {0, MAX, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " bytes at " + std::to_string(c.chunk));
    const std::string payload = binary_payload(c.payload);
    const FrameList frames = encode_frames(payload, c.chunk);
    // Each frame must carry its zero-based index and the shared total, two lowercase hex digits
    // per byte, and the CRC-32 of its raw bytes.
    ASSERT_EQ(frames.size(), c.lengths.size());
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const OpticalFrame& frame = frames[i];
      EXPECT_EQ(frame.index, i);
      EXPECT_EQ(frame.total, c.lengths.size());
      ASSERT_EQ(frame.chunk_hex.size(), 2 * c.lengths[i]);
      EXPECT_EQ(frame.chunk_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
      const std::string chunk = decode_hex(frame.chunk_hex);
      EXPECT_EQ(frame.crc32, crc32(chunk));
      joined += chunk;
    }
    EXPECT_EQ(joined, payload);

    // for_each_frame hands out the same frames, one reused text at a time.
    std::size_t visited = 0;
    // The callback may fire no more times than encode_frames produced frames, and each frame must
    // equal the listed one at the same position.
    for_each_frame(payload, c.chunk, [&](const OpticalFrame& frame) {
      ASSERT_LT(visited, frames.size());
      EXPECT_EQ(frame, frames[visited]);
      ++visited;
    });
    EXPECT_EQ(visited, frames.size());
  }
}

TEST(OpticalEncode, KnownFrames) {
  // 33 bytes at 32 per frame leave the second frame holding only the final byte.
  const auto frames = encode_frames("CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD", 32);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].crc32, 0x5BE4D023u);
  EXPECT_EQ(frames[0].chunk_hex.substr(0, 16), "434c415353494649");
  EXPECT_EQ(frames[1], (OpticalFrame{"44", 1, 2, 0xA3B36A04u}));

  // Any chunk size at least as large as the payload gives a single frame.
  for (std::uint64_t chunk : {3u, 4u, 1000u}) {
    const FrameList abc = encode_frames("abc", chunk);
    EXPECT_EQ(listed(abc), (std::vector<OpticalFrame>{{"616263", 0, 1, 0x352441C2u}}));
  }
  // The CRC-32 check value.
  for (std::uint64_t chunk : {9u, 0u}) {
    const FrameList check = encode_frames("123456789", chunk);
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0].crc32, 0xCBF43926u);
  }
}

TEST(OpticalDecode, ReassemblesInAnyArrivalOrder) {
  const std::vector<OpticalFrame> frames = demo_frames();
  ASSERT_EQ(frames.size(), 3u);
  // The frames arrive in the order 2, 0, 1; the later comparison also shows that decode leaves its
  // argument unsorted.
  const std::vector<OpticalFrame> arrived = {frames[2], frames[0], frames[1]};
  EXPECT_EQ(decode(arrived), DEMO_PAYLOAD);
  EXPECT_EQ(arrived, (std::vector<OpticalFrame>{frames[2], frames[0], frames[1]}));

  std::vector<std::size_t> order(frames.size());
  std::iota(order.begin(), order.end(), 0);
  // Starting from the sorted order, next_permutation visits all six orders of the three frames
  // exactly once.
  do {
    std::vector<OpticalFrame> shuffled;
    for (std::size_t i : order) shuffled.push_back(frames[i]);
    EXPECT_EQ(decode(shuffled), DEMO_PAYLOAD);
  } while (std::next_permutation(order.begin(), order.end()));

  // At chunk 1 this reverses 1000 one-byte frames, and at chunk 0 eight frames of 128 bytes.
  for (std::uint64_t chunk : {1u, 7u, 64u, 0u}) {
    const std::string payload = binary_payload(1000);
    const FrameList frames = encode_frames(payload, chunk);
    std::vector<OpticalFrame> reversed = listed(frames);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(decode(reversed), payload) << "chunk " << chunk;
  }
}

TEST(OpticalDecode, AcceptsUpperAndMixedCaseAndEmptyChunks) {
  std::vector<OpticalFrame> frames = demo_frames();
  const std::string upper = to_upper(std::string(frames[0].chunk_hex));
  std::string mixed(frames[1].chunk_hex);
  // Uppercases the first digit of each pair, so the chunk mixes both cases.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = to_upper(mixed.substr(i, 1))[0];
  frames[0].chunk_hex = upper;
  frames[1].chunk_hex = mixed;
  EXPECT_EQ(decode(frames), DEMO_PAYLOAD);

  // An empty chunk decodes to nothing with CRC 0, even as a trailing frame after a full one.
  EXPECT_EQ(decode({{"", 0, 1, 0}}), "");
  EXPECT_EQ(decode({{"6869", 0, 1, crc32("hi")}}), "hi");
  EXPECT_EQ(decode({{"6869", 0, 2, crc32("hi")}, {"", 1, 2, 0}}), "hi");
}

TEST(OpticalDecode, RefusesDamagedSequences) {
  const std::vector<OpticalFrame> f = demo_frames();
  // Each helper copies a frame and changes exactly one field, so every case breaks only one thing.
  auto with = [](OpticalFrame frame, std::uint64_t index, std::uint64_t total) {
    frame.index = index;
    frame.total = total;
    return frame;
  };
  auto hex = [&](std::string_view chunk_hex, std::uint64_t index) {
    OpticalFrame frame = f[index];
    frame.chunk_hex = chunk_hex;
    return frame;
  };
  auto crc = [&](std::uint32_t value, std::uint64_t index) {
    OpticalFrame frame = f[index];
    frame.crc32 = value;
    return frame;
  };
  std::string flipped(f[1].chunk_hex);
  // Changing one digit between 0 and 1 keeps the hex valid, so only the checksum can catch it.
  flipped[5] = flipped[5] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::vector<OpticalFrame> frames;
    std::string message;
  };
  // The count check runs before any ordering, so a duplicate that keeps the count at 3 shows as a
  // broken sequence at the index it displaced. Frames are then checked in sorted position, with
  // the sequence before the hex and checksum at each position. The lowest failing position wins,
  // and the hex position in a message counts characters within the chunk.
  const Case cases[] = {
      {"empty list", {}, "No frames provided"},
      {"frames of an empty payload", listed(encode_frames("", 20)), "No frames provided"},
      {"one frame lost", {f[0], f[2]}, "Missing frames: received 2, expected 3"},
      {"one frame twice", {f[0], f[1], f[2], f[1]}, "Missing frames: received 4, expected 3"},
      {"count before sequence", {f[0], f[0]}, "Missing frames: received 2, expected 3"},
      {"duplicate replaces 1", {f[0], f[0], f[2]}, "Frame sequence broken at index 1"},
      {"indexes 1, 2, 3",
       {with(f[0], 1, 3), with(f[1], 2, 3), with(f[2], 3, 3)},
       "Frame sequence broken at index 0"},
      {"index beyond count", {f[0], f[1], with(f[2], 5, 3)}, "Frame sequence broken at index 2"},
      {"first frame's total wins",
       {with(f[1], 1, 5), with(f[0], 0, 2)},
       "Missing frames: received 2, expected 5"},
      {"odd digits", {f[0], hex("6162636", 1), f[2]}, "Odd number of digits"},
      {"invalid digit", {f[0], hex("61g2", 1), f[2]}, "Invalid character 'g' at position 2"},
      {"flipped digit", {f[0], hex(flipped, 1), f[2]}, "CHECKSUM CORRUPTION on frame 1"},
      {"changed checksum", {f[0], crc(f[1].crc32 ^ 1, 1), f[2]}, "CHECKSUM CORRUPTION on frame 1"},
      {"checksum reported at sorted position",
       {f[2], crc(0, 0), f[1]},
       "CHECKSUM CORRUPTION on frame 0"},
      {"empty chunk needs crc 0", {{"", 0, 1, 1}}, "CHECKSUM CORRUPTION on frame 0"},
      {"lowest position wins", {hex("zz", 2), f[0], crc(0, 1)}, "CHECKSUM CORRUPTION on frame 1"},
      {"sequence checked before hex",
       {f[0], f[1], with(hex("zz", 2), 7, 3)},
       "Frame sequence broken at index 2"},
      {"hex error at a lower position first",
       {hex("zz", 0), with(f[1], 4, 3), f[2]},
       "Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MSG(decode(c.frames), c.message);
  }

  // The two frames with totals 2 and 5 decode when the total-2 frame comes first.
  const std::string two_frames = decode({with(f[0], 0, 2), with(f[1], 1, 5)});
  EXPECT_EQ(two_frames, DEMO_PAYLOAD.substr(0, 40));
}

TEST(OpticalDecode, SurfacesHexReferenceErrors) {
  for (const testing::HexDecodeCase& c : testing::load_hex_decode_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // Invalid inputs get checksum 0, which is never compared because the hex error surfaces first;
    // valid ones get their true CRC, so decoding succeeds and its hex is compared.
    const std::uint32_t checksum = c.ok ? crc32(decode_hex(c.input)) : 0;
    const std::vector<OpticalFrame> frames = {{c.input, 0, 1, checksum}};
    if (c.ok) {
      EXPECT_EQ(to_hex(decode_frames(frames)), c.expected);
    } else {
      EXPECT_THROW_MSG(decode_frames(frames), c.expected);
    }
  }
}

}  // namespace
}  // namespace talvenmar
