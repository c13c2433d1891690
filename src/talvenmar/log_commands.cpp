#include "talvenmar/log_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "evidence/log_texts.hpp"

namespace talvenmar::people {
namespace {

// Writes `text` to `path` whole or not at all: into a new file beside it,
// flushed, then renamed over it.
void write_file_atomically(const std::string& path, std::string_view text) {
  const std::filesystem::path target(path);
  const std::string temporary = (target.parent_path() / ("." + target.filename().string() +
                                                         ".tmp-" + std::to_string(::getpid())))
                                    .string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error_at(errno, path);
  try {
    write_all(fd, text);
    if (::fsync(fd) != 0) throw os_error_at(errno, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw os_error_at(error, path);
  }
}

// A negative verdict of the archive: a record that is not there, or not the
// one the checkpoint signed.
bool negative(const Error& error) {
  return error.kind() == ErrorKind::NotFound || error.kind() == ErrorKind::Damaged;
}

}  // namespace

int run_prove(Session& session) {
  const cmdline::Values& values = session.values();
  const std::uint64_t record_id = values.number("record_id");
  RecordInclusion inclusion;
  try {
    inclusion = session.engine(MountAccess::Write).prove(record_id);
  } catch (const Error& error) {
    if (!negative(error)) throw;
    warn_negative(error.message());
    return kExitNegative;
  }
  const std::string proof =
      standalone_proof_text(record_id, inclusion.record, inclusion.path, inclusion.checkpoint.note);
  if (const auto out = values.optional_text("output")) {
    write_file_atomically(std::string(*out), proof);
  } else {
    session.report().text(proof);
  }
  return kExitSuccess;
}

int run_checkpoint(Session& session) {
  ArchiveEngine& engine = session.engine(MountAccess::Write);
  const SignedCheckpoint& checkpoint = engine.current_checkpoint();
  Report& report = session.report();
  if (report.json()) {
    const Hash& root = checkpoint.checkpoint.root;
    report.object({{"checkpoint", checkpoint.note},
                   {"origin", checkpoint.checkpoint.origin},
                   {"tree_size", checkpoint.checkpoint.size},
                   {"root_hash", to_base64(root.data(), root.size())},
                   {"verifier_key", engine.transparency_log().verifier_key()}});
  } else {
    report.text(checkpoint.note);
  }
  return kExitSuccess;
}

int run_consistency(Session& session) {
  const std::uint64_t old_size = session.values().number("old_size");
  TreeConsistency consistency;
  try {
    consistency = session.engine(MountAccess::Write).consistency(old_size);
  } catch (const Error& error) {
    if (!negative(error) && error.kind() != ErrorKind::InvalidArgument) throw;
    warn_negative(error.message());
    return kExitNegative;
  }
  WitnessBody body;
  body.old_size = old_size;
  body.consistency = consistency.proof;
  body.checkpoint_note = consistency.checkpoint.note;
  const std::string witness = witness_body_text(body);
  Report& report = session.report();
  if (report.json()) {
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
  return kExitSuccess;
}

}  // namespace talvenmar::people
