/*
 * Runs the add and find commands against the archive service the session holds. add_usage_error
 * and find_usage_error reject bad argument shapes before a run. run_add hashes every input through
 * one shared buffer, hands the whole batch to add_documents and prints one receipt per file in
 * input order. run_find gets a digest from --sha256 or by hashing the input, asks the archive for
 * its records and turns an empty answer into STATUS_NEGATIVE.
 */
#include "talvenmar/archive_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "service/archive_service.hpp"
#include "talvenmar/input.hpp"

namespace talvenmar::people {
namespace {

// The files of add: those given, or standard input alone.
std::vector<std::string_view> add_files(const cmdline::Values& values) {
  std::vector<std::string_view> files = values.texts("file");
  // With no FILE given, the single entry "-" stands for standard input, which add_usage_error has
  // already refused when it is a terminal.
  if (files.empty()) files.emplace_back("-");
  return files;
}

std::string digest_hex(const Digest& digest) { return to_hex(digest.data(), digest.size()); }

}  // namespace

std::string add_usage_error(const cmdline::Values& values) {
  const std::vector<std::string_view> files = values.texts("file");
  // isatty(0) returns 1 only when descriptor 0 is a terminal, so piped or redirected input passes
  // this check.
  if (files.empty() && isatty(0) == 1) {
    return "missing FILE (standard input is a terminal: give - to read it)";
  }
  // Two or more "-" entries would each try to drain the same stream, so only one is allowed.
  if (std::count(files.begin(), files.end(), "-") > 1) {
    return "'-' is given more than once: standard input can be read only once";
  }
  return {};
}

int run_add(Session& session) {
  const std::vector<std::string_view> files = add_files(session.values());
  // The archive first: one that cannot be used is reported before a long
  // read. Mounting appends nothing; every file is read before anything is,
  // so a file that cannot be read leaves the log as it was.
  ArchiveService& archive = session.archive(MountAccess::Write);
  std::vector<DocumentHashes> documents;
  documents.reserve(files.size());
  // One 1 MiB buffer, left uninitialised, is reused for every file in turn.
  const auto buffer = std::make_unique_for_overwrite<char[]>(ADD_BUFFER_BYTES);
  for (const std::string_view file : files) {
    documents.push_back(hash_document_input(file, "adding", {buffer.get(), ADD_BUFFER_BYTES}));
  }

  // The checkpoint covers the new records before they are reported.
  const std::vector<IngestReceipt> receipts = archive.add_documents(documents);

  Report& report = session.report();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // receipts is read as one receipt per file, in the same order as files and documents.
    const IngestReceipt& receipt = receipts[i];
    const std::string sha256 = digest_hex(documents[i].digest);
    if (report.json()) {
      nlohmann::json object = {{"record_id", receipt.record_id},
                               {"sha256", sha256},
                               {"name", json_text(files[i])},
                               {"payload_hash", receipt.hash},
                               {"size", documents[i].size}};
      add_time(object, receipt.record_timestamp);
      report.object(object);
    } else {
      // Text form is the record id, two spaces, the hex digest, two spaces, then the file name.
      report.line(
          line_with_file_name(std::to_string(receipt.record_id) + "  " + sha256 + "  ", files[i]));
    }
  }
  return STATUS_SUCCESS;
}

std::string find_usage_error(const cmdline::Values& values) {
  const std::optional<std::string_view> hex = values.optional_text("sha256");
  const bool file = values.has("file");
  if (file && hex) return "FILE and option '--sha256' cannot be used together";
  if (!file && !hex) return "missing FILE (or option '--sha256')";
  // Both letter cases are accepted; a wrong length such as 63 digits, or any other character, is
  // refused here.
  if (hex && (hex->size() != 2 * DIGEST_SIZE ||
              hex->find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)) {
    return "invalid value '" + std::string(*hex) +
           "' for '--sha256': expected 64 hexadecimal digits";
  }
  return {};
}

int run_find(Session& session) {
  const cmdline::Values& values = session.values();
  // Reading never creates an archive.
  session.existing_archive_directory();
  const ArchiveService& archive = session.archive(MountAccess::Read);
  Digest digest;
  if (const std::optional<std::string_view> hex = values.optional_text("sha256")) {
    // find_usage_error already required 2 * DIGEST_SIZE hex digits, so the decoded bytes are meant
    // to fill digest.
    const std::string bytes = decode_hex(*hex);
    std::copy(bytes.begin(), bytes.end(), digest.begin());
  } else {
    digest = hash_input(values.text("file"), "hashing the document");
  }
  const std::vector<FoundRecord> found = archive.find(digest);

  Report& report = session.report();
  for (const FoundRecord& record : found) {
    if (report.json()) {
      nlohmann::json object = {{"record_id", record.record_id},
                               {"action_code", record.action_code}};
      add_time(object, record.timestamp);
      report.object(object);
    } else {
      report.line(std::to_string(record.record_id) + "  " + rfc3339_utc(record.timestamp) + "  " +
                  std::to_string(record.action_code));
    }
  }
  // Status is STATUS_NEGATIVE when no record matches, even though nothing failed.
  return found.empty() ? STATUS_NEGATIVE : STATUS_SUCCESS;
}

}  // namespace talvenmar::people
