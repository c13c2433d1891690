// The transparency log of an archive directory: tiles and checkpoints checked
// by an independent implementation (Go's sumdb/tlog and sumdb/note, through
// tests/tlog_verifier), the writer's refusals of a damaged directory, several
// writers on one directory, and the directory served by a static web server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "evidence/checkpoint_agreement.hpp"
#include "evidence/directory_log.hpp"
#include "evidence/tile_reader.hpp"
#include "evidence/tile_repair.hpp"
#include "evidence/tile_tree_store.hpp"
#include "fault_injection.hpp"
#include "test_support.hpp"
#include "tlog_verifier_run.hpp"

namespace talvenmar {
namespace {

using testing::read_file;
using testing::run_verifier;
using testing::ScratchDir;
using testing::tree_snapshot;
using testing::VerifierRun;
using testing::write_file;

constexpr const char* ORIGIN = "archive.example/test-log";
// A sparse file this long takes no room, and seconds and gigabytes to read.
constexpr off_t HUGE_FILE = 3'000'000'000;

Ed25519Seed test_seed(const std::string& text = "tile store test seed") {
  return log_key_seed(text);
}

std::string verifier_key(const std::string& seed_text = "tile store test seed",
                         const std::string& origin = ORIGIN) {
  Ed25519Seed seed = test_seed(seed_text);
  return NoteSigner(origin, seed).verifier_key();
}

// Record i of the test logs: any 64 bytes will do for the tree.
RecordBytes test_record(std::uint64_t i) {
  const Digest digest = sha256("record " + std::to_string(i));
  RecordBytes record;
  std::copy(digest.begin(), digest.end(), record.begin());
  std::copy(digest.begin(), digest.end(), record.begin() + 32);
  return record;
}

std::string root_text(const Checkpoint& checkpoint) {
  return "size " + std::to_string(checkpoint.size) + " root " +
         to_base64(checkpoint.root.data(), checkpoint.root.size()) + "\n";
}

class TileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVENMAR_REQUIRE_TOOL(testing::go_verifier());
    path_ = scratch_.path() + "/archive";
    directory_ = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path_, ArchiveDirectory::Access::Write));
  }

  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  // Extends the log to `size` records, as appends would have left it.
  void grow_log(std::uint64_t size) {
    std::string bytes;
    for (std::uint64_t i = records_; i < size; ++i) {
      const RecordBytes record = test_record(i);
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    const int fd = ::open(file(LOG_FILE_NAME).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    records_ = size;
  }

  DirectoryLog mount(const std::string& seed_text = "tile store test seed",
                     const std::string& origin = ORIGIN) {
    return DirectoryLog(directory_, LogIdentity{seed_text, origin});
  }

  // The root that the records of the test log make, from the tree in memory.
  static Hash reference_root(std::uint64_t size) {
    MemoryTreeStore memory;
    std::vector<RecordBytes> records;
    for (std::uint64_t i = 0; i < size; ++i) records.push_back(test_record(i));
    memory.append(records);
    return tree_hash(size, memory);
  }

  std::string save(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_.path() + "/" + name;
    write_file(path, bytes);
    return path;
  }

  ScratchDir scratch_;
  std::string path_;
  std::shared_ptr<const ArchiveDirectory> directory_;
  std::uint64_t records_ = 0;
};

// Every checkpoint the log publishes as it grows across tile boundaries: Go's
// tlog.TreeHash through the published tiles gives its root, which is the root
// of the same records in memory; each one is consistent with every earlier
// one and proves its records; no partial tile is left beside its full tile.
TEST_F(TileStoreTest, GrowingLogPublishesWhatGoVerifies) {
  const std::string key = verifier_key();
  DirectoryLog writer = mount();
  std::vector<std::pair<std::uint64_t, std::string>> earlier;  // size, checkpoint file
  for (const std::uint64_t size : {1, 2, 255, 256, 257, 600, 65536, 65537, 70000}) {
    grow_log(size);
    const SignedCheckpoint checkpoint = writer.publish();
    ASSERT_EQ(checkpoint.checkpoint.size, size);
    EXPECT_EQ(checkpoint.checkpoint.root, reference_root(size)) << size;
    EXPECT_EQ(read_file(file(CHECKPOINT_FILE_NAME)), checkpoint.note);

    const VerifierRun tiles = run_verifier({"tiles", key, path_});
    EXPECT_EQ(tiles.status, 0) << tiles.output;
    EXPECT_EQ(tiles.output, root_text(checkpoint.checkpoint));

    for (const auto& [old_size, old_file] : earlier) {
      const std::string body = save("witness", writer.log().witness_body(old_size, checkpoint));
      const VerifierRun run = run_verifier({"consistency", key, old_file, body});
      EXPECT_EQ(run.status, 0) << old_size << " to " << size << ": " << run.output;
    }
    for (const std::uint64_t index : {std::uint64_t{0}, size / 2, size - 1}) {
      const RecordBytes record = test_record(index);
      const std::string record_file =
          save("record", std::string(reinterpret_cast<const char*>(record.data()), 64));
      const std::string proof = save("proof", writer.log().record_proof(index, checkpoint));
      const VerifierRun run = run_verifier({"inclusion", key, proof, record_file});
      EXPECT_EQ(run.status, 0) << index << " of " << size << ": " << run.output;
    }
    earlier.emplace_back(size, save("checkpoint-" + std::to_string(size), checkpoint.note));

    // A new writer's mount accepts what was published.
    EXPECT_NO_THROW(mount());
  }

  std::uint64_t partial_tiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(file("tile"))) {
    const std::string name = entry.path().filename();
    if (!entry.is_directory() || !name.ends_with(".p")) continue;
    ++partial_tiles;
    // Neither a partial tile nor the directory that held them outlives the
    // full tile at their place.
    const std::filesystem::path full = entry.path().parent_path() / name.substr(0, name.size() - 2);
    EXPECT_FALSE(std::filesystem::exists(full)) << full << " beside " << entry.path();
    EXPECT_FALSE(std::filesystem::is_empty(entry)) << entry.path();
  }
  EXPECT_GT(partial_tiles, 0u);
}

// Proofs read the upper levels of the tree from memory filled from the hash
// file: as the log grows under one writer, and after another writer's mount,
// they stay the proofs of the same records' tree held wholly in memory.
TEST_F(TileStoreTest, ProofsAgreeWithTheTreeInMemoryAsTheLogGrows) {
  DirectoryLog writer = mount();
  MemoryTreeStore memory;
  for (const std::uint64_t size : {300, 70000, 70001, 131073}) {
    SCOPED_TRACE(size);
    for (std::uint64_t i = memory.size(); i < size; ++i) {
      const RecordBytes record = test_record(i);
      memory.append(std::span(&record, 1));
    }
    grow_log(size);
    writer.publish();
    DirectoryLog other = mount();
    const std::vector<std::uint64_t> indexes = {0,     1,     255,      256,      257,
                                                65535, 65536, size / 3, size - 2, size - 1};
    for (const TransparencyLog* log : {&writer.log(), &other.log()}) {
      for (const std::uint64_t index : indexes) {
        if (index >= size) continue;
        EXPECT_EQ(log->inclusion(index, size), prove_record(size, index, memory)) << index;
      }
      for (const std::uint64_t old_size : indexes) {
        if (old_size > size) continue;
        EXPECT_EQ(log->consistency(old_size, size), prove_tree(size, old_size, memory)) << old_size;
      }
    }
  }
}

// Files meant for publication are 0644 less the umask; the lock stays private.
TEST_F(TileStoreTest, PublishedFilesAreReadableByOthers) {
  grow_log(300);
  mount().publish();
  for (const char* relative :
       {"checkpoint", "tile/0/000", "tile/0/001.p/44", "tile/entries/000", "tile/1/000.p/1"}) {
    struct stat st;
    ASSERT_EQ(::stat(file(relative).c_str(), &st), 0) << relative;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << relative;
  }
  struct stat st;
  ASSERT_EQ(::stat(file(CHECKPOINT_LOCK_FILE_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A changed byte anywhere in a proof makes Go's verifier refuse it.
TEST_F(TileStoreTest, ChangedProofsFailGoVerification) {
  const std::string key = verifier_key();
  grow_log(300);
  DirectoryLog writer = mount();
  writer.publish();
  const SignedCheckpoint old_checkpoint = *writer.log().latest();
  const std::string old_file = save("old", old_checkpoint.note);
  grow_log(1000);
  const SignedCheckpoint checkpoint = writer.publish();

  const RecordBytes record = test_record(7);
  const std::string record_bytes(reinterpret_cast<const char*>(record.data()), 64);
  const std::string proof = writer.log().record_proof(7, checkpoint);
  const std::string body = writer.log().witness_body(300, checkpoint);
  ASSERT_EQ(run_verifier({"inclusion", key, save("p", proof), save("r", record_bytes)}).status, 0);
  ASSERT_EQ(run_verifier({"consistency", key, old_file, save("w", body)}).status, 0);

  // Replaces the character at `offset` by another base64 character.
  auto changed = [](std::string text, std::size_t offset) {
    text[offset] = text[offset] == 'A' ? 'B' : 'A';
    return text;
  };
  const std::size_t path_start = proof.find("index 7\n") + 8;
  const std::size_t note_start = proof.find("\n\n") + 2;
  const std::size_t signature = proof.rfind(' ') + 5;
  struct Case {
    const char* what;
    std::string proof;
    std::string record;
  };
  const std::vector<Case> inclusion_cases = {
      {"first path hash", changed(proof, path_start + 3), record_bytes},
      {"last path hash", changed(proof, note_start - 10), record_bytes},
      {"index",
       [&] {
         std::string text = proof;
         text.replace(proof.find("index 7"), 7, "index 8");
         return text;
       }(),
       record_bytes},
      {"root in the checkpoint", changed(proof, proof.find('\n', note_start + 25) + 5),
       record_bytes},
      {"signature", changed(proof, signature), record_bytes},
      {"record", proof,
       [&] {
         std::string bytes = record_bytes;
         bytes[63] ^= 1;
         return bytes;
       }()},
  };
  for (const Case& c : inclusion_cases) {
    const VerifierRun run =
        run_verifier({"inclusion", key, save("p", c.proof), save("r", c.record)});
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
  }

  const std::size_t first_proof_line = body.find('\n') + 1;
  const std::vector<std::pair<const char*, std::string>> consistency_cases = {
      {"first proof hash", changed(body, first_proof_line + 2)},
      {"last proof hash", changed(body, body.find("\n\n") - 5)},
      {"old size", "old 301" + body.substr(body.find('\n'))},
  };
  for (const auto& [what, text] : consistency_cases) {
    const VerifierRun run = run_verifier({"consistency", key, old_file, save("w", text)});
    EXPECT_EQ(run.status, 1) << what << ": " << run.output;
  }
}

// A writer's mount refuses a directory whose log or tiles no longer match its
// signed checkpoint, naming what is wrong, and changes nothing.
TEST_F(TileStoreTest, MountRefusesDamageAndChangesNothing) {
  grow_log(700);
  mount().publish();
  const std::string published = read_file(file(CHECKPOINT_FILE_NAME));
  const std::string log = file(LOG_FILE_NAME);
  const std::string q_log = debug_quote(log);

  auto change_byte = [](const std::string& path, std::uint64_t offset) {
    std::string bytes = read_file(path);
    bytes[offset] ^= 0x01;
    write_file(path, bytes);
  };
  Ed25519Seed other_seed = test_seed("another seed");
  const NoteSigner other(ORIGIN, other_seed);
  const std::string resigned = other.sign(published.substr(0, published.find("\n\n") + 1));
  const std::string no_signature_reason =
      open_note(resigned, parse_verifier_key(verifier_key())).reason;

  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"last record changed", [&] { change_byte(log, 699 * 64 + 20); },
       "Record #699 differs from the signed checkpoint at path " + q_log},
      {"log cut below the checkpoint", [&] { ::truncate(log.c_str(), 650 * 64); },
       "The log holds 650 whole records, fewer than the 700 of the signed checkpoint: it was "
       "cut or damaged at path " +
           q_log},
      {"torn tail below the checkpoint", [&] { ::truncate(log.c_str(), 699 * 64 + 10); },
       "The log holds 699 whole records, fewer than the 700 of the signed checkpoint: it was "
       "cut or damaged at path " +
           q_log},
      {"edge tile removed", [&] { std::filesystem::remove(file("tile/0/002.p/188")); },
       "Tile tile/0/002.p/188 of the tree of 700 records is missing at path " +
           debug_quote(file("tile/0/002.p/188"))},
      {"edge tile changed", [&] { change_byte(file("tile/1/000.p/2"), 40); },
       "The tiles do not reproduce the root of the signed checkpoint of 700 records at path " +
           debug_quote(file("tile"))},
      {"checkpoint signed by another key", [&] { write_file(file("checkpoint"), resigned); },
       "The checkpoint is not signed by this archive's log key (TALVENMAR_LOG_ORIGIN \"" +
           std::string(ORIGIN) + "\" and TALVENMAR_LOG_SIGNING_SEED): " + no_signature_reason +
           " at path " + debug_quote(file("checkpoint"))},
  };
  const std::string pristine = scratch_.path() + "/pristine";
  std::filesystem::copy(path_, pristine, std::filesystem::copy_options::recursive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(path_);
    std::filesystem::copy(pristine, path_, std::filesystem::copy_options::recursive);
    directory_ = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path_, ArchiveDirectory::Access::Write));
    c.damage();
    const auto before = tree_snapshot(path_);
    EXPECT_THROW_MSG(mount(), c.refusal);
    EXPECT_EQ(tree_snapshot(path_), before);
  }

  // The same key for another origin: its signatures are not this log's.
  std::filesystem::remove_all(path_);
  std::filesystem::copy(pristine, path_, std::filesystem::copy_options::recursive);
  directory_ = std::make_shared<const ArchiveDirectory>(
      ArchiveDirectory::open(path_, ArchiveDirectory::Access::Write));
  EXPECT_THROW(mount("tile store test seed", "archive.example/other-log"), Error);
}

// Files whose sizes are known in advance are never read beyond them: a
// sparse file of gigabytes in the place of one is refused from its length,
// naming it, with nothing changed, and no read asks for more than the file
// may hold.
TEST_F(TileStoreTest, OversizedEvidenceFilesAreRefusedUnread) {
  grow_log(700);
  mount().publish();
  struct Case {
    const char* relative;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"checkpoint", "checkpoint holds 3000000000 bytes, more than the 65536 it may hold"},
      {"tile/0/002.p/188", "Tile tile/0/002.p/188 holds 3000000000 bytes, not 6016"},
      {"tile/entries/002.p/188", "Tile tile/entries/002.p/188 holds 3000000000 bytes, not 12408"},
      {"tile/1/000.p/2", "Tile tile/1/000.p/2 holds 3000000000 bytes, not 64"},
  };
  static std::size_t largest_read;
  SysCalls recording = real_sys();
  recording.pread = [](int fd, void* buffer, std::size_t size, off_t offset) {
    largest_read = std::max(largest_read, size);
    return real_sys().pread(fd, buffer, size, offset);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string path = file(c.relative);
    const std::string bytes = read_file(path);
    ASSERT_EQ(::truncate(path.c_str(), HUGE_FILE), 0);
    largest_read = 0;
    sys() = recording;
    try {
      mount();
      ADD_FAILURE() << "mounted";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), c.refusal + " at path " + debug_quote(path));
      EXPECT_EQ(error.kind(), ErrorKind::Damaged);
    }
    sys() = real_sys();
    EXPECT_LE(largest_read, CHECKPOINT_MAX_BYTES + 1);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(HUGE_FILE));
    write_file(path, bytes);
  }
  EXPECT_NO_THROW(mount());
}

// The private file of linear hashes is derived from the tiles: missing, cut
// or wrong at its right edge, it is made again at the mount, and the proofs
// read from it still hold.
TEST_F(TileStoreTest, HashFileIsRebuiltFromTheTiles) {
  const std::string key = verifier_key();
  grow_log(700);
  mount().publish();
  const std::string hashes_path = file(TREE_HASHES_FILE_NAME);
  const std::string intact = read_file(hashes_path);
  ASSERT_EQ(intact.size(), stored_hash_count(700) * HASH_SIZE);
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"removed", [&] { std::filesystem::remove(hashes_path); }},
      {"cut", [&] { ::truncate(hashes_path.c_str(), 100 * HASH_SIZE); }},
      {"longer", [&] { write_file(hashes_path, intact + std::string(3 * HASH_SIZE, 'x')); }},
      {"last hash changed",
       [&] {
         std::string bytes = intact;
         bytes[bytes.size() - 1] ^= 1;
         write_file(hashes_path, bytes);
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    damage();
    DirectoryLog writer = mount();
    // Never made shorter: another writer may have it mapped.
    EXPECT_EQ(read_file(hashes_path).substr(0, intact.size()), intact);
    const RecordBytes record = test_record(699);
    const std::string proof = save("p", writer.log().record_proof(699, *writer.log().latest()));
    const std::string record_file =
        save("r", std::string(reinterpret_cast<const char*>(record.data()), 64));
    EXPECT_EQ(run_verifier({"inclusion", key, proof, record_file}).status, 0);
  }
}

// A writer whose publication failed after "tree.hashes" grew keeps the file
// mapped; a second writer that mounts meanwhile (another process) must not
// cut it back to the checkpoint's size, or the first one's next proof reads
// its mapping beyond the file's end and dies of SIGBUS. A file cut by hand is
// damage that a proof names instead.
TEST_F(TileStoreTest, ASecondWritersMountNeverCutsTheHashesAnotherMaps) {
  grow_log(300);
  DirectoryLog first = mount();
  first.publish();
  (void)first.log().inclusion(5, 300);  // maps the file
  grow_log(601);
  {
    const testing::Injected failing({{testing::Call::Renameat, EROFS}});
    EXPECT_THROW(first.publish(), Error);
  }
  ASSERT_EQ(first.log().size(), 601u);
  const std::string hashes_path = file(TREE_HASHES_FILE_NAME);
  ASSERT_EQ(std::filesystem::file_size(hashes_path), stored_hash_count(601) * HASH_SIZE);
  const std::vector<Hash> path = first.log().inclusion(600, 601);

  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    try {
      DirectoryLog mounted = mount();
      ::_exit(mounted.log().size() == 300 ? 0 : 3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::filesystem::file_size(hashes_path), stored_hash_count(601) * HASH_SIZE);
  EXPECT_EQ(first.log().inclusion(600, 601), path);
  const RecordBytes last = test_record(600);
  EXPECT_TRUE(check_record(path, 601, reference_root(601), 600, leaf_hash(last.data(), 64)));

  ASSERT_EQ(::truncate(hashes_path.c_str(), stored_hash_count(300) * HASH_SIZE), 0);
  try {
    (void)first.log().inclusion(600, 601);
    ADD_FAILURE() << "a proof read a cut file";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Damaged);
    EXPECT_EQ(error.message(),
              "The tree hashes file holds " + std::to_string(stored_hash_count(300) * HASH_SIZE) +
                  " bytes, fewer than the " + std::to_string(stored_hash_count(601) * HASH_SIZE) +
                  " written to it: it was cut at path " + debug_quote(hashes_path));
  }
}

// `verify` finds the first record that no longer hashes to the signed tree.
TEST_F(TileStoreTest, RecordsAreHeldAgainstTheCheckpoint) {
  grow_log(700);
  mount().publish();
  auto check = [&] {
    return check_records_against_checkpoint(*directory_,
                                            LogIdentity{"tile store test seed", ORIGIN});
  };
  CheckpointAgreement agreement = check();
  EXPECT_TRUE(agreement.agrees);

  // Records beyond the checkpoint are not its business.
  grow_log(800);
  EXPECT_TRUE(check().agrees);

  std::string log = read_file(file(LOG_FILE_NAME));
  log[100 * 64 + 3] ^= 0x40;
  log[500 * 64 + 3] ^= 0x40;
  write_file(file(LOG_FILE_NAME), log);
  agreement = check();
  EXPECT_FALSE(agreement.agrees);
  EXPECT_EQ(agreement.first_differing_record, std::optional<std::uint64_t>(100));

  ::truncate(file(LOG_FILE_NAME).c_str(), 90 * 64);
  agreement = check();
  EXPECT_FALSE(agreement.agrees);
  EXPECT_EQ(agreement.first_differing_record, std::optional<std::uint64_t>(90));
}

// `verify` holds every published tile of every level, and the private file
// of stored hashes, against what the records make: here the full tile of
// level 1 (the hashes of 256 level-0 tiles), which no writer reads again.
TEST_F(TileStoreTest, AuditHoldsEveryTileAndTheHashFileAgainstTheRecords) {
  grow_log(70000);
  mount().publish();
  auto audit = [&] {
    return check_records_against_checkpoint(*directory_,
                                            LogIdentity{"tile store test seed", ORIGIN});
  };
  CheckpointAgreement agreement = audit();
  EXPECT_TRUE(agreement.agrees);
  EXPECT_EQ(agreement.tiles_problem, std::nullopt);
  EXPECT_EQ(agreement.hashes_file_problem, std::nullopt);

  const std::string tile = read_file(file("tile/1/000"));
  std::string changed = tile;
  changed[100 * 32] ^= 0x01;
  write_file(file("tile/1/000"), changed);
  agreement = audit();
  EXPECT_TRUE(agreement.agrees);
  EXPECT_EQ(agreement.tiles_problem,
            "Tile tile/1/000 does not hold the hashes the records make "
            "at path " +
                debug_quote(file("tile/1/000")));
  write_file(file("tile/1/000"), tile);

  ::truncate(file(TREE_HASHES_FILE_NAME).c_str(), 1000 * HASH_SIZE);
  agreement = audit();
  EXPECT_TRUE(agreement.agrees);
  EXPECT_EQ(agreement.tiles_problem, std::nullopt);
  EXPECT_EQ(agreement.hashes_file_problem, "it holds 1000 hashes, fewer than the " +
                                               std::to_string(stored_hash_count(70000)) +
                                               " of the tree of 70000 records");
}

// Tiles beyond the size of the checkpoint show what was published after it
// (here, a checkpoint of 300 records put back over the one of 601): a
// writer's mount holds the level-0 tiles at the checkpoint's right edge
// against the log and refuses records that no longer match them; a
// publication never overwrites a tile with other bytes, and stops the store;
// `verify` holds every level-0 tile beyond against the records. With the
// same records, the writer signs again the tree it signed before.
TEST_F(TileStoreTest, TilesBeyondAnOlderCheckpointAreKept) {
  grow_log(300);
  mount().publish();
  const std::string older = read_file(file(CHECKPOINT_FILE_NAME));
  grow_log(601);
  mount().publish();
  const std::string newer = read_file(file(CHECKPOINT_FILE_NAME));
  const std::string pristine = scratch_.path() + "/pristine";
  std::filesystem::copy(path_, pristine, std::filesystem::copy_options::recursive);
  auto put_back = [&](std::optional<std::uint64_t> changed_record) {
    std::filesystem::remove_all(path_);
    std::filesystem::copy(pristine, path_, std::filesystem::copy_options::recursive);
    directory_ = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path_, ArchiveDirectory::Access::Write));
    write_file(file(CHECKPOINT_FILE_NAME), older);
    if (changed_record) {
      std::string log = read_file(file(LOG_FILE_NAME));
      log[*changed_record * 64 + 5] ^= 0x20;
      write_file(file(LOG_FILE_NAME), log);
    }
  };
  auto audit = [&] {
    return check_records_against_checkpoint(*directory_,
                                            LogIdentity{"tile store test seed", ORIGIN});
  };

  // The full tile where the checkpoint has tile/0/001.p/44.
  put_back(300);
  auto before = tree_snapshot(path_);
  EXPECT_THROW_MSG(mount(),
                   "Record #300 differs from tile tile/0/001 published beyond the signed "
                   "checkpoint of 300 records at path " +
                       debug_quote(file("tile/0/001")));
  EXPECT_EQ(tree_snapshot(path_), before);
  CheckpointAgreement agreement = audit();
  EXPECT_FALSE(agreement.agrees);
  EXPECT_EQ(agreement.first_record_differing_beyond, std::optional<std::uint64_t>(300));
  EXPECT_EQ(agreement.first_differing_record, std::nullopt);

  // Beyond the place the mount looks at: the publication stops on the
  // partial tile of 601 records, and keeps it.
  put_back(550);
  const std::string partial = read_file(file("tile/0/002.p/89"));
  DirectoryLog writer = mount();
  const std::string conflict =
      "Tile tile/0/002.p/89 already holds other bytes than the log's records make, and "
      "published tiles never change at path " +
      debug_quote(file("tile/0/002.p/89"));
  EXPECT_THROW_MSG(writer.publish(), conflict);
  ASSERT_TRUE(writer.tile_conflict());
  EXPECT_EQ(writer.tile_conflict()->kind(), ErrorKind::Damaged);
  EXPECT_THROW_MSG(writer.publish(), conflict);
  EXPECT_EQ(read_file(file("tile/0/002.p/89")), partial);
  EXPECT_EQ(read_file(file(CHECKPOINT_FILE_NAME)), older);
  agreement = audit();
  EXPECT_FALSE(agreement.agrees);
  EXPECT_EQ(agreement.first_record_differing_beyond, std::optional<std::uint64_t>(550));

  put_back(std::nullopt);
  EXPECT_TRUE(audit().agrees);
  EXPECT_EQ(mount().publish().note, newer);
  EXPECT_EQ(run_verifier({"tiles", verifier_key(), path_}).output,
            root_text(parse_checkpoint_text(newer.substr(0, newer.find("\n\n") + 1))));
}

// A full tile that someone else put where the next one goes stops the
// publication that would fill it; the tile and `checkpoint` stay as they
// were.
TEST_F(TileStoreTest, PublicationStopsOnAFullTileWithOtherBytes) {
  grow_log(300);
  DirectoryLog writer = mount();
  const SignedCheckpoint signed_before = writer.publish();
  const std::string other(FULL_TILE_BYTES, 'x');
  write_file(file("tile/0/001"), other);
  grow_log(600);
  const std::string conflict =
      "Tile tile/0/001 already holds other bytes than the log's records make, and published "
      "tiles never change at path " +
      debug_quote(file("tile/0/001"));
  EXPECT_THROW_MSG(writer.publish(), conflict);
  EXPECT_THROW_MSG(writer.current(), conflict);
  EXPECT_EQ(read_file(file("tile/0/001")), other);
  EXPECT_EQ(read_file(file(CHECKPOINT_FILE_NAME)), signed_before.note);
  // A tile cut short by a write that did not finish is written again.
  write_file(file("tile/0/001"), other.substr(0, 100));
  EXPECT_EQ(mount().publish().checkpoint.size, 600u);
  EXPECT_EQ(run_verifier({"tiles", verifier_key(), path_}).status, 0);
}

// Two writers on one directory take turns: each takes the other's newer
// checkpoint before adding to it, so every checkpoint extends the ones before.
TEST_F(TileStoreTest, WritersTakeEachOthersCheckpoints) {
  const std::string key = verifier_key();
  DirectoryLog first = mount();
  DirectoryLog second = mount();
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  std::uint64_t size = 1;
  for (int round = 0; round < 6; ++round) {
    size += 97 * static_cast<std::uint64_t>(round + 1);
    grow_log(size);
    DirectoryLog& writer = round % 2 == 0 ? first : second;
    const SignedCheckpoint checkpoint = writer.publish();
    ASSERT_EQ(checkpoint.checkpoint.size, size);
    for (const auto& [old_size, old_file] : seen) {
      const std::string body = save("w", writer.log().witness_body(old_size, checkpoint));
      EXPECT_EQ(run_verifier({"consistency", key, old_file, body}).status, 0);
    }
    seen.emplace_back(size, save("c" + std::to_string(size), checkpoint.note));
  }
  EXPECT_EQ(run_verifier({"tiles", key, path_}).status, 0);

  // A checkpoint removed behind a writer's back is not signed over again.
  std::filesystem::remove(file(CHECKPOINT_FILE_NAME));
  grow_log(size + 5);
  EXPECT_THROW_MSG(second.publish(), "The checkpoint of " + std::to_string(size) +
                                         " records was removed or replaced by another at path " +
                                         debug_quote(file(CHECKPOINT_FILE_NAME)));
}

// The files of the signed tree that are missing, hold other bytes, are of
// the wrong length or are no regular files are written again from the
// records, at every level, and the hash file too: the audit then finds
// nothing, Go reads the tree, and a second repair writes nothing. Records
// that no longer make the root get nothing written, nor does a directory
// that is not empty in a tile's place.
TEST_F(TileStoreTest, RepairWritesTheDamagedTilesAgainFromTheRecords) {
  grow_log(70000);
  const SignedCheckpoint checkpoint = mount().publish();
  const std::string pristine = scratch_.path() + "/pristine";
  std::filesystem::copy(path_, pristine, std::filesystem::copy_options::recursive);
  const CheckpointKey key =
      checkpoint_key(LogIdentity{"tile store test seed", ORIGIN}, true, std::nullopt);
  auto restore = [&] {
    std::filesystem::remove_all(path_);
    std::filesystem::copy(pristine, path_, std::filesystem::copy_options::recursive);
    directory_ = std::make_shared<const ArchiveDirectory>(
        ArchiveDirectory::open(path_, ArchiveDirectory::Access::Write));
  };
  auto flip = [&](const std::string& relative, std::uint64_t offset) {
    testing::flip_bit(file(relative), offset);
  };

  restore();
  std::filesystem::remove(file("tile/1/000"));
  flip("tile/0/005", 7 * 32);
  ASSERT_EQ(::truncate(file("tile/2/000.p/1").c_str(), 10), 0);
  testing::replace_file_with(file("tile/entries/007"), "named pipe");
  testing::replace_file_with(file("tile/0/010"), "link", pristine + "/tile/0/010");
  testing::replace_file_with(file("tile/entries/273.p/112"), "directory");
  ASSERT_EQ(::truncate(file(TREE_HASHES_FILE_NAME).c_str(), 1000 * HASH_SIZE), 0);
  const std::vector<std::string> damaged = {
      "tile/0/005",     "tile/entries/007",       "tile/0/010",         "tile/1/000",
      "tile/2/000.p/1", "tile/entries/273.p/112", TREE_HASHES_FILE_NAME};
  EXPECT_EQ(repair_tiles(directory_, key).repaired, damaged);
  for (const std::string& relative : damaged) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file(relative))))
        << relative;
    EXPECT_EQ(read_file(file(relative)), read_file(pristine + "/" + relative)) << relative;
  }
  const CheckpointAgreement audit = check_records_against_checkpoint(*directory_, key);
  EXPECT_TRUE(audit.agrees);
  EXPECT_EQ(audit.tiles_problem, std::nullopt);
  EXPECT_EQ(audit.hashes_file_problem, std::nullopt);
  const VerifierRun tiles = run_verifier({"tiles", verifier_key(), path_});
  EXPECT_EQ(tiles.output, root_text(checkpoint.checkpoint));
  EXPECT_EQ(repair_tiles(directory_, key).repaired, std::vector<std::string>{});

  // A changed record: the tile of its leaf is not the damage, and neither
  // is a missing one written.
  restore();
  flip(LOG_FILE_NAME, 300 * RECORD_SIZE + 5);
  std::filesystem::remove(file("tile/0/000"));
  auto before = tree_snapshot(path_);
  EXPECT_EQ(repair_tiles(directory_, key).repaired, std::vector<std::string>{});
  EXPECT_EQ(tree_snapshot(path_), before);

  restore();
  testing::replace_file_with(file("tile/0/003"), "directory");
  write_file(file("tile/0/003/kept"), "something");
  std::filesystem::remove(file("tile/0/004"));
  before = tree_snapshot(path_);
  EXPECT_THROW_MSG(repair_tiles(directory_, key),
                   "tile/0/003 is a directory that is not empty, where a file goes: nothing was "
                   "repaired at path " +
                       debug_quote(file("tile/0/003")));
  EXPECT_EQ(tree_snapshot(path_), before);
}

// A static web server on 127.0.0.1 serves the directory as it is, and a tile
// client reads the same tree from it.
TEST_F(TileStoreTest, TileClientOverHttpGetsTheSameRoot) {
  grow_log(1000);
  const SignedCheckpoint checkpoint = mount().publish();

  const testing::StaticWebServer server(path_);
  ASSERT_NE(server.base(), "") << server.banner();
  const VerifierRun run = run_verifier({"tiles", verifier_key(), server.base()});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, root_text(checkpoint.checkpoint));
}

}  // namespace
}  // namespace talvenmar
