/*
 * Tests the chronicle, a log of 64-byte records, each holding a time stamp, an action code, a
 * shortened payload hash, the link of the record before it and reserved bytes. The record tests
 * check the encoding and the links. ChronicleFile tests use an archive opened on a bare path and
 * call ensure_genesis, append, append_records and verify_chain. SharedLog tests open the log
 * through an ArchiveDirectory, whose mount prepares the log and reports a torn tail. Injected
 * faults make opens, reads, writes, flushes and cuts fail, and a lock probe records which advisory
 * lock is held during each read and write.
 */
#include "chronicle/chronicle_archive.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "chronicle/archive_directory.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"

namespace talvenmar {
namespace {

using testing::Call;
using testing::Fault;
using testing::Injected;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// The pointer is valid only while `s` is unchanged, so callers take it again after appending to a
// string.
const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string as_string(const RecordBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The chain link of the 64 bytes of `record`, as raw bytes.
std::string link_of(const std::string& record) {
  // chain_link reads RECORD_SIZE bytes from the pointer, so `record` must hold at least one whole
  // record.
  const ShortDigest link = chain_link(bytes_of(record));
  return std::string(reinterpret_cast<const char*>(link.data()), link.size());
}

// A correctly chained log of `n` records: the genesis record, then records
// with distinct time stamps, action codes and payloads.
std::string chain_of(std::size_t n) {
  // Each later record is linked to the last RECORD_SIZE bytes of the log so far. The log is 64
  // bytes for n of 0 or 1, and 192 bytes for n = 3.
  std::string log = as_string(GENESIS_RECORD);
  for (std::size_t k = 1; k < n; ++k) {
    // This is recomputed on each pass because `log +=` may reallocate. build_record reads `prev`
    // before the string grows.
    const auto* prev = bytes_of(log) + log.size() - RECORD_SIZE;
    // Record k gets time stamp 1700000000 + k, action code k and the hash of "doc k", so no two
    // records are equal and the swap and duplicate cases of the audit tests are real changes.
    const ChronicleRecord record = build_record(1700000000 + k, static_cast<std::uint16_t>(k),
                                                sha256("doc " + std::to_string(k)), prev);
    log += as_string(record.encode());
  }
  return log;
}

TEST(ChronicleRecord, GenesisIsZeroBytesWithTheKnownLink) {
  EXPECT_EQ(ChronicleRecord{}.encode(), GENESIS_RECORD);
  EXPECT_EQ(to_hex(link_of(as_string(GENESIS_RECORD))), "f5a5fd42d16a20302798ef6ed309979b");
}

TEST(ChronicleRecord, FieldsLandAtTheirOffsetsLittleEndian) {
  // Action code 513 is 0x0201, so little-endian encoding puts 0x01 at byte 8 and 0x02 at byte 9,
  // right after the eight time-stamp bytes.
  const ChronicleRecord record =
      build_record(0x0102030405060708ull, 513, sha256(""), GENESIS_RECORD.data());
  const RecordBytes bytes = record.encode();
  const std::string hex = to_hex(bytes.data(), bytes.size());
  EXPECT_EQ(hex.substr(0, 16), "0807060504030201");
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[9], 0x02);
  // Two hex characters per byte, so 32 characters are the 16 stored bytes of the shortened digest.
  EXPECT_EQ(hex.substr(2 * PAYLOAD_HASH_OFFSET, 32), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(hex.substr(2 * PREV_HASH_OFFSET, 32), "f5a5fd42d16a20302798ef6ed309979b");
  // Every hex digit from the reserved offset to the end must be '0', so the encoder never fills
  // the reserved area itself.
  EXPECT_EQ(hex.substr(2 * RESERVED_OFFSET), std::string(2 * RESERVED_SIZE, '0'));
}

TEST(ChronicleRecord, DecodeReadsBackEveryField) {
  ChronicleRecord record;
  record.timestamp = 0xfedcba9876543210ull;
  record.action_code = 0xbeef;
  for (std::size_t i = 0; i < SHORT_DIGEST_SIZE; ++i) {
    record.payload_hash[i] = static_cast<std::uint8_t>(i + 1);
    record.prev_hash[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  // Distinct non-zero patterns in every field make a swapped or misplaced field show up in the
  // round trip.
  for (std::size_t i = 0; i < RESERVED_SIZE; ++i) record.reserved[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(ChronicleRecord::decode(record.encode()), record);
}

TEST(ChronicleRecord, ChangingAnyByteOfThePredecessorBreaksTheLink) {
  const std::string log = chain_of(3);
  // Record 1 of a three-record chain; its link is stored in record 2's prev_hash.
  const std::string predecessor = log.substr(RECORD_SIZE, RECORD_SIZE);
  const std::string prev_hash = log.substr(2 * RECORD_SIZE + PREV_HASH_OFFSET, SHORT_DIGEST_SIZE);
  ASSERT_EQ(link_of(predecessor), prev_hash);
  for (std::size_t i = 0; i < RECORD_SIZE; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    std::string altered = predecessor;
    // Flipping a single low bit at each of the 64 positions in turn shows that the link covers
    // every byte, including the time stamp and the reserved bytes.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_NE(link_of(altered), prev_hash);
  }
}

// A log in a private directory.
class ChronicleFile : public ::testing::Test {
 protected:
  // Every ChronicleFile test works on a single log file inside its own scratch directory, so
  // `scratch_.entries()` shows whether an operation created anything.
  std::string path() const { return scratch_.path() + "/" + LOG_FILE_NAME; }
  // A new handle on each call, so per-handle state such as a recorded flush failure does not carry
  // from one check to the next.
  ChronicleArchive archive() const { return ChronicleArchive(path()); }
  ScratchDir scratch_;
};

TEST_F(ChronicleFile, UnmountedArchiveRefusesEveryOperation) {
  // A default-built archive has no path or directory; each operation throws before touching the
  // disk, and the test checks that no file appears.
  ChronicleArchive unmounted;
  EXPECT_THROW_MSG(unmounted.append("x", 1), "Archive log not mounted");
  const Digest digest = sha256("x");
  ChronicleRecord record;
  EXPECT_THROW_MSG(unmounted.append_records(std::span(&digest, 1), 1, std::span(&record, 1)),
                   "Archive log not mounted");
  EXPECT_THROW_MSG(unmounted.verify_chain(), "Archive log not mounted");
  EXPECT_THROW_MSG(unmounted.ensure_genesis(), "Archive log not mounted");
  EXPECT_TRUE(scratch_.entries().empty());
}

// Only an absent or zero-length log receives the genesis record; a 5-byte fragment or a valid
// chain is left byte for byte.
TEST_F(ChronicleFile, EnsureGenesisWritesOnlyAMissingOrEmptyLog) {
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"missing", std::nullopt, as_string(GENESIS_RECORD)},
      {"empty", std::string(), as_string(GENESIS_RECORD)},
      {"short", std::string("abcde"), "abcde"},
      {"two records", chain_of(2), chain_of(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so the "missing" case really starts without a file.
    std::filesystem::remove(path());
    if (c.before) write_file(path(), *c.before);
    archive().ensure_genesis();
    EXPECT_EQ(read_file(path()), c.after);
  }
}

TEST_F(ChronicleFile, AppendLinksToTheLastRecordAndWritesItAtTheEnd) {
  ChronicleArchive chronicle = archive();
  chronicle.ensure_genesis();
  // Bracketing the appends with clock readings bounds the time stamps without knowing their exact
  // values.
  const std::uint64_t before = unix_now();
  const ChronicleRecord first = chronicle.append("hello", 7);
  const ChronicleRecord second = chronicle.append("hello", 8);
  const std::uint64_t after = unix_now();

  const std::string log = read_file(path());
  ASSERT_EQ(log.size(), 3 * RECORD_SIZE);
  EXPECT_EQ(log.substr(0, RECORD_SIZE), as_string(GENESIS_RECORD));
  EXPECT_EQ(log.substr(RECORD_SIZE, RECORD_SIZE), as_string(first.encode()));
  EXPECT_EQ(log.substr(2 * RECORD_SIZE), as_string(second.encode()));

  EXPECT_EQ(first.prev_hash, chain_link(GENESIS_RECORD.data()));
  EXPECT_EQ(second.prev_hash, chain_link(bytes_of(log) + RECORD_SIZE));
  // The same payload gives the same payload hash; only the links and action codes differ between
  // the two records.
  EXPECT_EQ(first.payload_hash, second.payload_hash);
  EXPECT_EQ(to_hex(first.payload_hash.data(), SHORT_DIGEST_SIZE),
            to_hex(as_bytes(sha256("hello"))).substr(0, 32));
  EXPECT_EQ(first.action_code, 7);
  EXPECT_EQ(second.action_code, 8);
  EXPECT_GE(first.timestamp, before);
  EXPECT_LE(second.timestamp, after);
  EXPECT_TRUE(chronicle.verify_chain());
}

TEST_F(ChronicleFile, BatchWritesTheRecordsOfAsManySingleAppends) {
  // Each record of a batch links to the one before it in the batch, the first
  // to the log's last record; only the clock readings can differ from single
  // appends, so the expected log is rebuilt from the batch's own time stamps.
  const std::vector<Digest> digests = {sha256("one"), sha256("two"), sha256("one"), sha256("")};
  write_file(path(), chain_of(2));
  ChronicleArchive chronicle = archive();
  std::vector<ChronicleRecord> batch(digests.size());
  // The return value is the index of the first new record: chain_of(2) holds records 0 and 1, so
  // the batch starts at 2.
  EXPECT_EQ(chronicle.append_records(digests, 9, batch), 2u);

  std::string expected = chain_of(2);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const auto* prev = bytes_of(expected) + expected.size() - RECORD_SIZE;
    // Rebuilding each record with the batch's own time stamp and the previous expected record
    // shows each batch link equals that of a single append.
    const ChronicleRecord single = build_record(batch[i].timestamp, 9, digests[i], prev);
    EXPECT_EQ(batch[i], single) << "record " << i;
    expected += as_string(single.encode());
  }
  EXPECT_EQ(read_file(path()), expected);
  EXPECT_TRUE(chronicle.verify_chain());

  // A batch of one is a single append.
  ChronicleRecord one;
  // After the four-record batch the log holds records 0 to 5, so this batch of one starts at index
  // 6.
  EXPECT_EQ(chronicle.append_records(std::span(&digests[1], 1), 4, std::span(&one, 1)), 6u);
  EXPECT_EQ(one.prev_hash, chain_link(bytes_of(expected) + expected.size() - RECORD_SIZE));
}

TEST_F(ChronicleFile, LogShorterThanOneRecordIsCorruptAndLeftAsItWas) {
  // Lengths 0, 1 and 63 all fall short of one record; each must throw without writing or
  // truncating anything.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, RECORD_SIZE - 1}) {
    SCOPED_TRACE(length);
    const std::string content(length, '\x5a');
    write_file(path(), content);
    EXPECT_THROW_MSG(archive().append("x", 1), "Corrupt chronicle archive");
    EXPECT_EQ(read_file(path()), content);
  }
}

TEST_F(ChronicleFile, AppendToMissingLogIsTheSystemError) {
  // The bare-path archive does not create a missing log on append or audit; the operating-system
  // error comes back as is.
  EXPECT_THROW_MSG(archive().append("x", 1), "No such file or directory (os error 2)");
  EXPECT_THROW_MSG(archive().verify_chain(), "No such file or directory (os error 2)");
  EXPECT_TRUE(scratch_.entries().empty());
}

// A log of 100 bytes is not a whole number of records, yet the bare-path archive still appends at
// the end. Its predecessor is the last 64 bytes, starting at 100 − 64 = 36, and the file grows to
// 164 bytes.
TEST_F(ChronicleFile, AppendToALogOfPartialLengthLinksToItsLastSixtyFourBytes) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>(i * 7);
  write_file(path(), content);
  const ChronicleRecord record = archive().append("x", 1);
  const std::string log = read_file(path());
  ASSERT_EQ(log.size(), 164u);
  EXPECT_EQ(log.substr(0, 100), content);
  EXPECT_EQ(record.prev_hash, chain_link(bytes_of(content) + 36));
  EXPECT_EQ(log.substr(100), as_string(record.encode()));
}

TEST_F(ChronicleFile, AuditVerdicts) {
  const std::string chain = chain_of(4);
  // Cuts record k out of the four-record chain, for building swapped and duplicated logs.
  const auto record = [&](std::size_t k) { return chain.substr(k * RECORD_SIZE, RECORD_SIZE); };
  // Record 0 supplies the first link but is not checked itself.
  std::string odd_first(RECORD_SIZE, '\x77');
  // The 0x77 record is followed by a record linked to it, and the audit accepts this, so record 0
  // need not be the genesis record.
  odd_first += as_string(build_record(5, 1, sha256("a"), bytes_of(odd_first)).encode());
  // Time stamps and reserved bytes are not examined either.
  std::string unexamined = chain_of(2);
  // A time stamp of 0 and reserved bytes of 0xee in the last record leave the audit's verdict
  // intact, since nothing links to that record's own contents.
  ChronicleRecord odd = build_record(0, 9, sha256("b"), bytes_of(unexamined) + RECORD_SIZE);
  odd.reserved.fill(0xee);
  unexamined += as_string(odd.encode());

  const struct {
    const char* name;
    std::string log;
    bool intact;
  } cases[] = {
      {"genesis alone", chain_of(1), true},
      {"four records", chain, true},
      {"empty", "", false},
      {"100 bytes", chain.substr(0, 100), false},
      {"swapped records", record(0) + record(2) + record(1) + record(3), false},
      {"last record twice", chain + record(3), false},
      {"record 0 not zeros", odd_first, true},
      {"reserved and time stamp not examined", unexamined, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.log);
    EXPECT_EQ(archive().verify_chain(), c.intact);
    // Every audit, intact or not, leaves the file unchanged.
    EXPECT_EQ(read_file(path()), c.log);
  }
}

TEST_F(ChronicleFile, AlteringAnyByteBreaksTheChainUnlessNothingLinksToIt) {
  // Every byte of a record but the last is covered by its successor's link.
  // The last record's own prev_hash is still checked; the rest of it is not.
  const std::string chain = chain_of(3);
  const std::size_t last = chain.size() - RECORD_SIZE;
  ChronicleArchive chronicle = archive();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    std::string altered = chain;
    // Flipping the high bit of one byte at a time, across all three records.
    altered[i] = static_cast<char>(altered[i] ^ 0x80);
    write_file(path(), altered);
    const bool in_last_prev_hash =
        i >= last + PREV_HASH_OFFSET && i < last + PREV_HASH_OFFSET + SHORT_DIGEST_SIZE;
    // Example with records at 0, 64 and 128: a byte below 128 is covered by the next record's
    // link, so the audit fails. A byte at 128 or above passes unless it lies in the last record's
    // prev_hash, which is compared against record 1.
    EXPECT_EQ(chronicle.verify_chain(), i >= last && !in_last_prev_hash);
  }
}

TEST_F(ChronicleFile, LogCutAtAnyLengthIsIntactOnlyAtARecordBoundary) {
  const std::string chain = chain_of(4);
  ChronicleArchive chronicle = archive();
  for (std::size_t length = 0; length <= chain.size(); ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    write_file(path(), chain.substr(0, length));
    // For the bare-path archive a cut log is intact only at a whole-record length: 128 passes,
    // while 0 and 129 fail.
    EXPECT_EQ(chronicle.verify_chain(), length > 0 && length % RECORD_SIZE == 0);
  }
}

TEST_F(ChronicleFile, AuditFollowsLinksAcrossItsReadBuffer) {
  // Several thousand records span more than one read of the audit; a broken
  // link on either side of a read boundary, or far into the log, is found.
  const std::size_t n = 3000;
  const std::string chain = chain_of(n);
  write_file(path(), chain);
  ChronicleArchive chronicle = archive();
  EXPECT_TRUE(chronicle.verify_chain());
  // Indices on either side of 1024 and 2048, and near the end, so a broken link is caught
  // whichever read brings in the altered record and its successor.
  for (const std::size_t k : {std::size_t{1}, std::size_t{1022}, std::size_t{1023},
                              std::size_t{1024}, std::size_t{2047}, std::size_t{2048}, n - 2}) {
    SCOPED_TRACE("record " + std::to_string(k));
    std::string altered = chain;
    // A reserved byte is not checked in its own record, but altering it changes the link stored in
    // record k + 1.
    altered[k * RECORD_SIZE + RESERVED_OFFSET] ^= 0x01;
    write_file(path(), altered);
    EXPECT_FALSE(chronicle.verify_chain());
  }
}

// ---------------------------------------------------------------------------
// The log of an archive directory: one that outlives the run and that other
// processes use.

class SharedLog : public ChronicleFile {
 protected:
  // Each call opens the scratch directory again, with write access unless told otherwise, and
  // shares it with the handle built from it.
  std::shared_ptr<const ArchiveDirectory> directory(
      ArchiveDirectory::Access access = ArchiveDirectory::Access::Write) const {
    return std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(scratch_.path(), access));
  }
  ChronicleArchive shared() const { return ChronicleArchive(directory()); }
  // Expected errors name the log by this quoted form of its path.
  std::string quoted() const { return debug_quote(path()); }
};

TEST_F(SharedLog, WriterPreparesTheLogAndReaderLeavesItAsFound) {
  const std::string chain = chain_of(3);
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::string after_writer;
    std::string after_reader;
    std::uint64_t torn = 0;
  } cases[] = {
      {"missing", std::nullopt, chain_of(1), chain_of(1)},
      {"empty", std::string(), chain_of(1), ""},
      {"whole records", chain, chain, chain},
      {"one byte of a record", chain + "x", chain, chain + "x", 1},
      {"all but one byte of a record", chain + std::string(63, 'x'), chain,
       chain + std::string(63, 'x'), 63},
      {"part of the genesis record alone", std::string(30, '\0'), chain_of(1),
       std::string(30, '\0'), 30},
  };
  for (const auto& c : cases) {
    // Each case runs once per access mode, from the same starting file.
    for (const MountAccess access : {MountAccess::Write, MountAccess::Read}) {
      const bool writer = access == MountAccess::Write;
      SCOPED_TRACE(std::string(c.name) + (writer ? ", writer" : ", reader"));
      std::filesystem::remove(path());
      if (c.before) write_file(path(), *c.before);
      // A value is returned only when the log ends in a partial record; `bytes` is the length past
      // the last whole record, and `removed` tells whether the mount cut it.
      const std::optional<TornTail> torn = shared().mount(access);
      EXPECT_EQ(read_file(path()), writer ? c.after_writer : c.after_reader);
      ASSERT_EQ(torn.has_value(), c.torn != 0);
      if (c.torn != 0) {
        EXPECT_EQ(torn->bytes, c.torn);
        // Only a write mount removes the torn tail.
        EXPECT_EQ(torn->removed, writer);
      }
      // A log the mount creates is its owner's alone.
      if (!c.before) {
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        // The permission bits, masked with 07777, must be exactly owner read and write, whichever
        // mode created the file.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
      }
    }
  }
}

TEST_F(SharedLog, LogThatCannotBeOpenedIsRefusedWithItsPath) {
  for (const int errnum : {EACCES, EPERM, EROFS}) {
    for (const MountAccess access : {MountAccess::Write, MountAccess::Read}) {
      SCOPED_TRACE(os_error_text(errnum));
      write_file(path(), chain_of(3) + "xyz");
      ChronicleArchive log = shared();
      // The fault applies to the openat call through the directory, and only while `fault` is in
      // scope; the message must carry the operating-system text and the quoted path.
      const Injected fault({{Call::Openat, errnum}});
      EXPECT_THROW_MSG(log.mount(access), os_error_text(errnum) + " at path " + quoted());
      // The original log, torn tail included, is left unchanged after a failed open.
      EXPECT_EQ(read_file(path()), chain_of(3) + "xyz");
    }
  }
}

TEST_F(SharedLog, MountRefusesWhatIsNotARegularFile) {
  const std::string target = scratch_.path() + "/target";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* kind;
  } cases[] = {
      {"link to a log",
       [&] {
         write_file(target, chain_of(2));
         // The log name is a symbolic link to a valid log; it is refused rather than followed, and
         // the target must stay unchanged.
         std::filesystem::create_symlink(target, path());
       },
       "a symbolic link"},
      {"dangling link", [&] { std::filesystem::create_symlink(target, path()); },
       "a symbolic link"},
      {"directory", [&] { std::filesystem::create_directory(path()); }, "a directory"},
      {"named pipe", [&] { ASSERT_EQ(mkfifo(path().c_str(), 0600), 0); }, "a named pipe"},
      {"socket",
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The path plus its terminating zero must fit in sun_path, or bind cannot name it.
         ASSERT_LT(path().size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path().c_str(), path().size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       "a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all because one case leaves a directory at the log path.
    std::filesystem::remove_all(path());
    std::filesystem::remove(target);
    c.make();
    const std::vector<std::string> before = scratch_.entries();
    for (const MountAccess access : {MountAccess::Write, MountAccess::Read}) {
      EXPECT_THROW_MSG(
          shared().mount(access),
          std::string("chronicle log is not a regular file (") + c.kind + ") at path " + quoted());
    }
    // Appending without an explicit mount meets the same refusal, so the append path checks the
    // file type too.
    EXPECT_THROW_MSG(shared().append("x", 1), std::string("chronicle log is not a regular file (") +
                                                  c.kind + ") at path " + quoted());
    // No entry is added or removed in the directory by any refused call.
    EXPECT_EQ(scratch_.entries(), before);
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(read_file(target), chain_of(2));
    }
  }
}

TEST_F(SharedLog, AppendCutsATornTailAndContinuesTheChain) {
  const std::string chain = chain_of(3);
  // Every torn length from 1 to 63 bytes is tried.
  for (std::size_t torn = 1; torn < RECORD_SIZE; ++torn) {
    SCOPED_TRACE(torn);
    write_file(path(), chain + std::string(torn, '\xee'));
    ChronicleArchive log = shared();
    const std::vector<Digest> digests = {sha256("a"), sha256("b")};
    std::vector<ChronicleRecord> records(2);
    const std::uint64_t first = log.append_records(digests, 1, records);
    // The torn bytes are cut before the append, so the new records are 3 and 4 and link to the
    // last whole record, not to the last 64 bytes.
    EXPECT_EQ(first, 3u);
    const std::string after = read_file(path());
    // Exactly the three whole records plus two new ones: none of the 0xee bytes remain.
    ASSERT_EQ(after.size(), chain.size() + 2 * RECORD_SIZE);
    EXPECT_EQ(after.substr(0, chain.size()), chain);
    EXPECT_TRUE(log.verify_chain());
  }
  // A log shorter than one record is corrupt, and left as it is.
  write_file(path(), std::string(40, '\0'));
  EXPECT_THROW_MSG(shared().append("x", 1), "Corrupt chronicle archive");
  EXPECT_EQ(read_file(path()), std::string(40, '\0'));
}

TEST_F(SharedLog, AuditCoversTheWholeRecordsOnly) {
  const std::string chain = chain_of(4);
  std::string altered = chain;
  // Byte 5 of record 2 lies in its time stamp, so only record 3's link shows the change, and
  // record 3 is reported as the first broken one.
  altered[2 * RECORD_SIZE + 5] ^= 0x01;
  const struct {
    const char* name;
    std::string log;
    bool intact;
    std::uint64_t first_broken = 0;
  } cases[] = {
      {"whole records", chain, true},
      {"a partial record at the end", chain + std::string(63, 'x'), true},
      {"record 2 altered", altered + "xyz", false, 3},
      {"empty", "", false, 0},
      {"less than one record", std::string(63, '\0'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.log);
    const ChainAudit audit = shared().audit();
    EXPECT_EQ(audit.intact, c.intact);
    if (!c.intact) {
      EXPECT_EQ(audit.first_broken_record, c.first_broken);
    }
    EXPECT_EQ(read_file(path()), c.log);
  }
}

TEST_F(SharedLog, ReplacedDirectoryChangesNothingForTheHandle) {
  // The path now leads to another archive; the handle goes on in the
  // directory it opened, wherever that was moved.
  ScratchDir elsewhere;
  const std::string other = elsewhere.path() + "/other";
  const std::string moved = elsewhere.path() + "/moved";
  std::filesystem::create_directory(other);
  write_file(other + "/" + LOG_FILE_NAME, chain_of(5));
  const std::string own = scratch_.path() + "/own";
  std::filesystem::create_directory(own);
  auto directory = std::make_shared<const ArchiveDirectory>(
      ArchiveDirectory::open(own, ArchiveDirectory::Access::Write));
  ChronicleArchive log(directory);
  // The mount writes the genesis record into the empty directory before the directory is renamed
  // away.
  log.mount(MountAccess::Write);
  std::filesystem::rename(own, moved);
  // The old path now leads, through a link, to a five-record log that must stay untouched.
  std::filesystem::create_directory_symlink(other, own);

  std::vector<ChronicleRecord> records(1);
  const Digest digest = sha256("d");
  // Index 1 and a 128-byte file in the moved directory: the genesis record plus this one, written
  // through the directory the handle opened.
  EXPECT_EQ(log.append_records(std::span(&digest, 1), 1, records), 1u);
  EXPECT_EQ(read_file(moved + "/" + LOG_FILE_NAME).size(), 2 * RECORD_SIZE);
  EXPECT_EQ(read_file(other + "/" + LOG_FILE_NAME), chain_of(5));
  EXPECT_EQ(log.audit().intact, true);
}

// ---------------------------------------------------------------------------
// A failed flush.

TEST_F(ChronicleFile, FailedFlushOrCutBackRefusesEveryLaterAppend) {
  // Each case makes one append fail. `refused_after` says whether that handle then refuses further
  // appends.
  const struct {
    const char* name;
    std::vector<Fault> faults;
    std::string error;
    bool refused_after;
  } cases[] = {
      {"flush", {{Call::Fdatasync, EIO}}, "Input/output error (os error 5)", true},
      {"flush, then the cut back",
       {{Call::Fdatasync, EIO}, {Call::Ftruncate, EIO}},
       "Input/output error (os error 5)",
       true},
      {"write, then the cut back",
       {{Call::Pwrite, ENOSPC, 10}, {Call::Ftruncate, EIO}},
       "No space left on device (os error 28)",
       true},
      // A write that fails and is cut back leaves the log as it was: the next
      // append may go ahead.
      {"write", {{Call::Pwrite, EFBIG}}, "File too large (os error 27)", false},
      {"write part-way",
       {{Call::Pwrite, ENOSPC, 10}},
       "No space left on device (os error 28)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), chain_of(2));
    ChronicleArchive chronicle = archive();
    {
      const Injected fault(c.faults);
      EXPECT_THROW_MSG(chronicle.append("a", 1), c.error);
    }
    // flush_failure() holds the recorded failure exactly when later appends are refused.
    EXPECT_EQ(chronicle.flush_failure().has_value(), c.refused_after);
    const std::string after_failure = read_file(path());
    if (c.refused_after) {
      // The refusal quotes the error recorded when the flush failed, not the error from the later
      // append.
      EXPECT_THROW_MSG(chronicle.append("b", 1),
                       "appends to the chronicle log are refused until the program is restarted: "
                       "a flush of the log failed (Input/output error (os error 5))");
      EXPECT_EQ(read_file(path()), after_failure);
      // Reading goes on.
      EXPECT_EQ(chronicle.verify_chain(), after_failure.size() % RECORD_SIZE == 0);
      // Another handle (a restarted process) appends again.
      EXPECT_NO_THROW(archive().append("c", 1));
    } else {
      // The failed write was cut back, leaving the two original records, so the same handle
      // appends a third.
      EXPECT_EQ(after_failure, chain_of(2));
      EXPECT_NO_THROW(chronicle.append("b", 1));
      EXPECT_EQ(read_file(path()).size(), 3 * RECORD_SIZE);
    }
  }
}

// ---------------------------------------------------------------------------
// Locks.

// Checks, from a descriptor of its own, which advisory lock the log holds
// while the chronicle reads or writes it.
std::string g_probed_path;
// Filled by the hooked pread and pwrite, one "read: …" or "write: …" entry per call, in call
// order.
std::vector<std::string> g_probes;

std::string lock_held_on_probed_path() {
  // Opens the log through real_sys(), bypassing whatever sys() currently holds, so the probe
  // itself is not recorded or hooked.
  const int fd = real_sys().open(g_probed_path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "unopened";
  std::string held = "none";
  // flock locks belong to the open file description, so this new descriptor conflicts with a lock
  // held on the chronicle's own descriptor, even in the same process. Taking the exclusive lock
  // means no lock was held; closing the descriptor releases the probe's lock.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    held = "none";
  } else if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    held = "shared";
  } else {
    held = "exclusive";
  }
  close(fd);
  return held;
}

TEST_F(SharedLog, AppendsHoldTheExclusiveLockAndAuditsReadWithoutALock) {
  // A copy of the real call table whose pread and pwrite record the lock state before doing the
  // real call.
  SysCalls probing = real_sys();
  probing.pread = [](int fd, void* buffer, std::size_t size, off_t offset) {
    g_probes.push_back("read: " + lock_held_on_probed_path());
    return real_sys().pread(fd, buffer, size, offset);
  };
  probing.pwrite = [](int fd, const void* buffer, std::size_t size, off_t offset) {
    g_probes.push_back("write: " + lock_held_on_probed_path());
    return real_sys().pwrite(fd, buffer, size, offset);
  };
  g_probed_path = path();
  // The mount writes the genesis record, the append reads its predecessor and
  // writes its record, the audit reads once it has let go of the lock.
  const std::vector<std::string> expected = {"write: exclusive", "read: exclusive",
                                             "write: exclusive", "read: none"};
  for (const bool in_directory : {true, false}) {
    SCOPED_TRACE(in_directory ? "archive directory" : "the run's own log");
    std::filesystem::remove(path());
    g_probes.clear();
    ChronicleArchive log = in_directory ? shared() : archive();
    // Hooking starts only after the handle is built, so only the mount, append and audit calls are
    // probed.
    sys() = probing;
    if (in_directory) {
      log.mount(MountAccess::Write);
    } else {
      log.ensure_genesis();
      // The genesis write of the bare-path log is dropped, so that log is compared with the last
      // three expected entries only.
      g_probes.clear();  // the private mount is the run's alone
    }
    log.append("a", 1);
    log.audit();
    // Restored before the checks so read_file and the final probe are not hooked.
    sys() = real_sys();
    EXPECT_EQ(g_probes,
              std::vector<std::string>(expected.end() - (in_directory ? 4 : 3), expected.end()));
    // Once the calls return, no lock stays held on the log.
    EXPECT_EQ(lock_held_on_probed_path(), "none");
  }
}

TEST_F(SharedLog, AppendDuringAnAuditGoesAheadAndTheAuditCoversTheRecordsBeforeIt) {
  // The audit is paused between two reads of a log that spans several; an
  // append from another handle takes the exclusive lock and finishes
  // meanwhile. The audit's verdict is that of the records before it.
  const std::size_t n = 3000;
  write_file(path(), chain_of(n));
  std::string seen;
  std::uint64_t visited = 0;
  bool appended = false;
  {
    // The callback runs during a read of the audit and checks, from a fresh descriptor, that the
    // exclusive lock is free, which shows that the audit holds no lock between reads.
    const Injected pause({{Call::Pread, 0, 0, 2, [&] {
                             const int fd = real_sys().open(path().c_str(), O_RDWR | O_CLOEXEC, 0);
                             ASSERT_GE(fd, 0);
                             appended = flock(fd, LOCK_EX | LOCK_NB) == 0;
                             close(fd);
                             // The append uses its own handle and runs while the audit is paused
                             // between reads.
                             if (appended) shared().append("during", 1);
                           }}});
    const ChainAudit audit = shared().audit([&](std::uint64_t, const std::uint8_t*) { ++visited; });
    EXPECT_TRUE(audit.intact);
  }
  EXPECT_TRUE(appended);
  // The visitor counts 3000 records, not 3001: the record appended mid-audit is outside the
  // audit's range.
  EXPECT_EQ(visited, n);
  EXPECT_EQ(read_file(path()).size(), (n + 1) * RECORD_SIZE);
  EXPECT_TRUE(shared().verify_chain());
}

}  // namespace
}  // namespace talvenmar
