/*
 * Runs the two evidence commands that need no archive. run_check takes the verifier key from --key
 * or a one-line --key-file through pinned_key, reads the proof with a cap of MAX_PROOF_BYTES and
 * checks it. Only when the proof holds does it hash the document and check the proof again against
 * that digest. print_verdict then writes the verdict as text facts or as one JSON object, and the
 * status is success or negative. run_key builds the signer from the configured origin and seed and
 * prints its verifier key.
 */
#include "talvenmar/evidence_commands.hpp"

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/little_endian.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/transparency_log.hpp"
#include "seals/signed_note.hpp"
#include "talvenmar/input.hpp"

namespace talvenmar::people {
namespace {

// The verifier key from --key, or the one line of --key-file (its line feed
// dropped).
NoteVerifier pinned_key(Session& session) {
  const cmdline::Values& values = session.values();
  std::string text;
  if (const auto key = values.optional_text("key")) {
    text = std::string(*key);
  } else {
    const std::string_view file = values.text("key_file");
    // read_at_most hands back one byte past the limit for a longer file, so the size test below
    // catches it without reading the whole file.
    text = read_at_most(file, MAX_KEY_FILE_BYTES);
    if (text.size() > MAX_KEY_FILE_BYTES) {
      throw Error(ErrorKind::InvalidArgument,
                  "the key file " + debug_quote(file) + " is larger than a verifier key");
    }
    // Strips a trailing "\n" and then a trailing "\r", so "KEY\r\n" becomes "KEY". Any line feed
    // still left marks a second line: "a\nb\n" becomes "a\nb" and is refused.
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    if (text.find('\n') != std::string::npos) {
      throw Error(ErrorKind::InvalidArgument,
                  "the key file " + debug_quote(file) + " holds more than one line");
    }
  }
  // The parser's own message is kept, but it is prefixed and thrown again as InvalidArgument.
  try {
    return parse_verifier_key(text);
  } catch (const Error& error) {
    throw Error(ErrorKind::InvalidArgument, "the verifier key is not valid: " + error.message());
  }
}

// `document` only says whether --document was given. A valid verdict that comes with a document
// has already passed the second check, the one against the digest.
void print_verdict(Report& report, const StandaloneVerdict& verdict, bool document) {
  if (!verdict.valid) {
    if (report.json()) {
      report.object({{"valid", false}, {"reason", json_text(verdict.reason)}});
    } else {
      report.line("invalid: " + verdict.reason);
    }
    return;
  }
  // The record bytes are read only on the valid path, because an invalid verdict returned above.
  const ChronicleRecord record = ChronicleRecord::decode(*verdict.record);
  const std::string payload_hash = to_hex(record.payload_hash.data(), record.payload_hash.size());
  if (report.json()) {
    nlohmann::json object = {{"valid", true},
                             {"record_id", verdict.record_id},
                             {"tree_size", verdict.tree_size},
                             {"origin", verdict.origin},
                             {"payload_hash", payload_hash},
                             {"action_code", record.action_code},
                             {"document_checked", document}};
    add_time(object, record.timestamp);
    report.object(object);
    return;
  }
  report.line("valid");
  report.fact("record_id", verdict.record_id);
  report.fact("tree_size", verdict.tree_size);
  report.fact("time", rfc3339_utc(record.timestamp));
  report.fact("origin", verdict.origin);
  report.fact("payload_hash", payload_hash);
  report.fact("action_code", record.action_code);
}

}  // namespace

int run_check(Session& session) {
  const cmdline::Values& values = session.values();
  const std::string_view proof_name = values.text("proof");
  const std::optional<std::string_view> document = values.optional_text("document");
  // An absent --document compares unequal to "-", so this rejects only the case where both would
  // read standard input, which can be read only once.
  if (proof_name == "-" && document == "-") {
    throw Error(ErrorKind::InvalidArgument,
                "the proof and the document cannot both be read from standard input");
  }
  const NoteVerifier verifier = pinned_key(session);
  const std::string proof = read_at_most(proof_name, MAX_PROOF_BYTES);
  StandaloneVerdict verdict;
  // An oversized proof is a negative verdict (status 1) with a reason, not an error, and it is
  // never parsed.
  if (proof.size() > MAX_PROOF_BYTES) {
    verdict.reason = "proof: it is longer than " + std::to_string(MAX_PROOF_BYTES) + " bytes";
  } else {
    verdict = check_standalone_proof(proof, verifier);
    // The document is read only for a proof that holds, and then once.
    if (verdict.valid && document) {
      // The second result replaces the first, so a document whose digest fails makes the whole
      // verdict invalid, carrying that reason.
      const Digest digest = hash_input(*document, "hashing the document");
      verdict = check_standalone_proof(proof, verifier, &digest);
    }
  }
  print_verdict(session.report(), verdict, document.has_value());
  // STATUS_NEGATIVE covers every invalid verdict, including the oversized one.
  return verdict.valid ? STATUS_SUCCESS : STATUS_NEGATIVE;
}

int run_key(Session& session) {
  const Settings& settings = session.settings();
  // The seed comes from the configured settings. Nothing here needs an archive directory.
  Ed25519Seed seed = log_key_seed(settings.log.signing_seed);
  const NoteSigner signer(settings.log.origin, seed);
  // Pinning the public default key pins nothing.
  session.warn_if_default_key();
  Report& report = session.report();
  if (report.json()) {
    // public_default_key reports whether the configured key is the public default, the same test
    // that triggers the warning above.
    report.object({{"verifier_key", signer.verifier_key()},
                   {"origin", settings.log.origin},
                   {"public_default_key", session.default_signing_key()}});
  } else {
    report.line(signer.verifier_key());
  }
  return STATUS_SUCCESS;
}

}  // namespace talvenmar::people
