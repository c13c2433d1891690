/*
 * Runs the log commands. prove, checkpoint and consistency work through the session's writable
 * ArchiveService. status opens the directory read-only and gathers StatusFacts once, for either
 * the text or the JSON form. A NotFound or Damaged error from the archive, and for consistency
 * also InvalidArgument, becomes a warning and the negative status rather than an error.
 * status_object shares read_status and status_json with run_status for callers that want the JSON
 * object together with the problem flag.
 */
#include "talvenmar/log_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "chronicle/archive_directory.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "chronicle/dedup_store_file.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/tile_reader.hpp"
#include "seals/signed_note.hpp"
#include "talvenmar/input.hpp"
#include "talvenmar/output_file.hpp"

namespace talvenmar::people {
namespace {

// A negative verdict of the archive: a record that is not there, or not the
// one the checkpoint signed.
bool negative(const Error& error) {
  // Other kinds, such as Io, still propagate as errors with status 2.
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::Damaged;
}

// The bytes of the regular files below `path`, links not followed.
std::uint64_t bytes_below(const std::string& path) {
  // The error_code overloads never throw. A missing directory or a failed step ends the walk and
  // returns the total gathered so far, which is 0 for a missing directory.
  std::uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    // A symbolic link is skipped even when it points at a regular file, so nothing outside the
    // tree is counted.
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

}  // namespace

// Answers the usage error for both or neither of RECORD_ID and --file, and an empty string when
// exactly one is given.
std::string prove_usage_error(const cmdline::Values& values) {
  const bool record = values.has("record_id");
  const bool file = values.has("file");
  if (record && file) return "RECORD_ID and option '--file' cannot be used together";
  if (!record && !file) return "missing RECORD_ID (or option '--file')";
  return {};
}

int run_prove(Session& session) {
  const cmdline::Values& values = session.values();
  ArchiveService& archive = session.archive(MountAccess::Write);
  std::uint64_t record_id = 0;
  // With --file the document is hashed and looked up by digest. A digest with no record is a
  // negative verdict, reported before any proof is built.
  if (const std::optional<std::string_view> file = values.optional_text("file")) {
    const Digest digest = hash_input(*file, "hashing the document");
    const std::vector<FoundRecord> found = archive.find(digest);
    if (found.empty()) {
      warn_negative("no record of " +
                    (*file == "-" ? std::string("standard input") : debug_quote(*file)) +
                    " in the archive");
      return STATUS_NEGATIVE;
    }
    // Several records can share a digest; the last one that find returns is proved.
    record_id = found.back().record_id;
  } else {
    record_id = values.number("record_id");
  }
  RecordInclusion inclusion;
  try {
    // A record id that is absent or does not match the signed checkpoint is a negative verdict,
    // not an error.
    inclusion = archive.prove(record_id);
  } catch (const Error& error) {
    if (!negative(error)) throw;
    warn_negative(error.message());
    return STATUS_NEGATIVE;
  }
  const std::string proof =
      standalone_proof_text(record_id, inclusion.record, inclusion.path, inclusion.checkpoint.note);
  // With -o the proof replaces OUT whole; without it the proof goes to standard output as plain
  // text, even under --json.
  if (const auto out = values.optional_text("output")) {
    write_file_atomically(std::string(*out), proof);
  } else {
    session.report().text(proof);
  }
  return STATUS_SUCCESS;
}

int run_checkpoint(Session& session) {
  const CurrentCheckpoint current = session.archive(MountAccess::Write).checkpoint();
  const SignedCheckpoint& checkpoint = current.checkpoint;
  Report& report = session.report();
  if (report.json()) {
    const Hash& root = checkpoint.checkpoint.root;
    report.object({{"checkpoint", checkpoint.note},
                   {"origin", checkpoint.checkpoint.origin},
                   {"tree_size", checkpoint.checkpoint.size},
                   {"root_hash", to_base64(root.data(), root.size())},
                   {"verifier_key", current.verifier_key}});
  } else {
    report.text(checkpoint.note);
  }
  return STATUS_SUCCESS;
}

int run_consistency(Session& session) {
  const std::uint64_t old_size = session.values().number("old_size");
  TreeConsistency consistency;
  try {
    consistency = session.archive(MountAccess::Write).consistency(old_size);
  } catch (const Error& error) {
    // Unlike prove, an InvalidArgument from the archive also counts as a negative verdict here.
    if (!negative(error) && error.kind() != ErrorKind::InvalidArgument) throw;
    warn_negative(error.message());
    return STATUS_NEGATIVE;
  }
  // The witness body joins the old size, the proof hashes and the current signed checkpoint note
  // into one text, which both output forms print.
  WitnessBody body;
  body.old_size = old_size;
  body.consistency = consistency.proof;
  body.checkpoint_note = consistency.checkpoint.note;
  const std::string witness = witness_body_text(body);
  Report& report = session.report();
  if (report.json()) {
    // Each proof hash is one base64 string, in proof order.
    nlohmann::json hashes = nlohmann::json::array();
    for (const Hash& hash : consistency.proof)
      hashes.push_back(to_base64(hash.data(), hash.size()));
    report.object({{"old_size", old_size},
                   {"tree_size", consistency.checkpoint.checkpoint.size},
                   {"consistency", hashes},
                   {"checkpoint", consistency.checkpoint.note},
                   {"witness_body", witness}});
  } else {
    report.text(witness);
  }
  return STATUS_SUCCESS;
}

namespace {

// What status reports, read once for either form.
struct StatusFacts {
  // The directory as the session resolved it.
  std::string path;
  // Derived from the log file's size, not from the checkpoint.
  std::uint64_t records = 0;
  std::uint64_t private_bytes = 0;
  std::uint64_t published_bytes = 0;
  std::string verifier_key;
  // Unset when reading or verifying the checkpoint failed; `problem` then holds the message.
  std::optional<SignedCheckpoint> checkpoint;
  std::optional<std::string> problem;
  // The checkpoint file's modification time, in seconds since the epoch, set only together with
  // `checkpoint`.
  std::optional<std::uint64_t> signed_at;
  // Seconds since `signed_at`, and 0 when there is no checkpoint or the clock reads earlier than
  // that time.
  std::uint64_t age = 0;
};

StatusFacts read_status(Session& session) {
  StatusFacts facts;
  // Unlike the other log commands, status never mounts the archive. It only reads files in an
  // existing directory.
  facts.path = session.existing_archive_directory();
  const ArchiveDirectory directory =
      ArchiveDirectory::open(facts.path, ArchiveDirectory::Access::Read);
  const Settings& settings = session.settings();
  Ed25519Seed seed = log_key_seed(settings.log.signing_seed);
  // The key is derived from the configured settings, so a checkpoint signed under another key
  // shows up as checkpoint_problem.
  facts.verifier_key = NoteSigner(settings.log.origin, seed).verifier_key();

  // A missing or non-regular file counts as 0 bytes.
  auto size_of = [&](const char* relative) -> std::uint64_t {
    const std::optional<struct stat> st = directory.status(relative);
    return st && S_ISREG(st->st_mode) ? static_cast<std::uint64_t>(st->st_size) : 0;
  };
  // Integer division drops a trailing partial record. For example, 3 records plus half of another
  // count as 3.
  facts.records = size_of(LOG_FILE_NAME) / RECORD_SIZE;
  facts.private_bytes = size_of(LOG_FILE_NAME) + size_of(DEDUP_STORE_FILE_NAME) +
                        size_of(TREE_HASHES_FILE_NAME) + size_of(CHECKPOINT_LOCK_FILE_NAME);
  // Published bytes are the checkpoint file plus every regular file under "tile".
  facts.published_bytes = size_of(CHECKPOINT_FILE_NAME) + bytes_below(directory.path_of("tile"));

  // A failure to read or verify is recorded rather than thrown, so status still reports the rest.
  try {
    facts.checkpoint = read_checkpoint(directory, parse_verifier_key(facts.verifier_key));
  } catch (const Error& error) {
    facts.problem = error.message();
  }
  if (facts.checkpoint) {
    // The status of the checkpoint file is read again for its modification time, and that time is
    // taken to be the signing time.
    facts.signed_at = static_cast<std::uint64_t>(directory.status(CHECKPOINT_FILE_NAME)->st_mtime);
  }
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  facts.age = facts.signed_at && now > *facts.signed_at ? now - *facts.signed_at : 0;
  return facts;
}

nlohmann::json status_json(Session& session, const StatusFacts& facts) {
  const Settings& settings = session.settings();
  // The path goes through json_text, as the verdict reasons do elsewhere.
  nlohmann::json object = {{"archive", json_text(facts.path)},
                           {"records", facts.records},
                           {"origin", settings.log.origin},
                           {"verifier_key", facts.verifier_key},
                           {"public_default_key", session.default_signing_key()},
                           {"private_bytes", facts.private_bytes},
                           {"published_bytes", facts.published_bytes}};
  if (facts.checkpoint) {
    const Hash& root = facts.checkpoint->checkpoint.root;
    object["tree_size"] = facts.checkpoint->checkpoint.size;
    object["root_hash"] = to_base64(root.data(), root.size());
    object["checkpoint_age"] = facts.age;
    // add_time gets the checkpoint file's modification time, the same moment that checkpoint_age
    // counts from.
    add_time(object, *facts.signed_at);
  }
  if (facts.problem) object["checkpoint_problem"] = json_text(*facts.problem);
  return object;
}

}  // namespace

nlohmann::json status_object(Session& session, bool& problem) {
  const StatusFacts facts = read_status(session);
  // The flag mirrors checkpoint_problem in the object.
  problem = facts.problem.has_value();
  return status_json(session, facts);
}

int run_status(Session& session) {
  const StatusFacts facts = read_status(session);
  Report& report = session.report();
  if (report.json()) {
    report.object(status_json(session, facts));
  } else {
    report.fact("archive", facts.path);
    report.fact("records", facts.records);
    if (facts.checkpoint) {
      const Hash& root = facts.checkpoint->checkpoint.root;
      report.fact("tree_size", facts.checkpoint->checkpoint.size);
      report.fact("root_hash", to_base64(root.data(), root.size()));
      report.fact("checkpoint_time", rfc3339_utc(*facts.signed_at));
      report.fact("checkpoint_age", facts.age);
    }
    if (facts.problem) report.fact("checkpoint_problem", *facts.problem);
    report.fact("origin", session.settings().log.origin);
    report.fact("verifier_key", facts.verifier_key);
    // The text form prints the default-key flag as "yes" or "no"; the JSON form keeps it as a
    // boolean.
    report.fact("public_default_key", session.default_signing_key() ? "yes" : "no");
    report.fact("private_bytes", facts.private_bytes);
    report.fact("published_bytes", facts.published_bytes);
  }
  // A checkpoint that does not open under the configured key makes status negative, even though
  // every fact is still printed.
  return facts.problem ? STATUS_NEGATIVE : STATUS_SUCCESS;
}

}  // namespace talvenmar::people
