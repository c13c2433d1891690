/*
 * Writes and parses the log's line-based texts (checkpoint bodies, offline record proofs and
 * witness bodies) and checks record proofs under a verifier key. Each parser consumes a
 * string_view one newline-ended line at a time through take_line. It reads fields in a fixed order
 * and throws Error at the first fault. The two checkers catch those errors and report them as
 * reasons. Both then use verify_parsed, which opens the signed note, parses the checkpoint inside
 * it, matches its origin to the key's name, and walks the record's leaf hash up the path to the
 * signed root.
 */
#include "evidence/log_texts.hpp"

#include <charconv>
#include <cstring>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

namespace {

// Splits off the next line (without its newline); throws `missing` when no
// newline is left.
std::string_view take_line(std::string_view& text, const char* missing) {
  // Only a line ended by a newline is taken: for "a\nb" the first call returns "a" and the second
  // throws `missing`, since "b" has no newline.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) throw Error(missing);
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// A decimal number without sign or leading zeros.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // Accepts "0" but refuses "", "07" and "+7"; the leading-zero rule gives each number a single
  // text, so a value written back with std::to_string yields the same line.
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] == '+') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports values above the largest uint64 as an error, and the end check refuses
  // trailing text, as in "12 " or "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Hash> parse_hash(std::string_view text) {
  const std::optional<std::string> bytes = decode_base64(text);
  // Any base64 that does not decode to exactly HASH_SIZE bytes is refused, so the memcpy below
  // never reads past the decoded string.
  if (!bytes || bytes->size() != HASH_SIZE) return std::nullopt;
  Hash hash;
  std::memcpy(hash.data(), bytes->data(), HASH_SIZE);
  return hash;
}

std::string hash_text(const Hash& hash) { return to_base64(hash.data(), hash.size()); }

// Hash lines up to the empty line; throws when one is not a hash or there are
// more than `limit`.
std::vector<Hash> take_hash_lines(std::string_view& text, std::size_t limit, const char* what) {
  std::vector<Hash> hashes;
  for (;;) {
    const std::string_view line = take_line(text, "The text ends before its empty line");
    if (line.empty()) return hashes;
    const std::optional<Hash> hash = parse_hash(line);
    if (!hash) throw Error(std::string("A line of the ") + what + " is not the base64 of 32 bytes");
    // The count is checked before the push, so exactly `limit` hash lines are accepted and line
    // limit+1 throws; a malformed hash line throws before the count is looked at.
    if (hashes.size() == limit) {
      throw Error(std::string("The ") + what + " has more than " + std::to_string(limit) +
                  " hashes");
    }
    hashes.push_back(*hash);
  }
}

// The first line, "<keyword> <decimal>".
std::uint64_t take_numbered_line(std::string_view& text, std::string_view keyword) {
  const std::string_view line = take_line(text, "The text ends early");
  const std::string prefix = std::string(keyword) + " ";
  // The prefix includes the space: "index 5" gives 5, while "index" alone or "index5" gives
  // nothing and throws below.
  const std::optional<std::uint64_t> value = line.substr(0, prefix.size()) == prefix
                                                 ? parse_decimal(line.substr(prefix.size()))
                                                 : std::nullopt;
  if (!value) {
    throw Error("Expected a line \"" + prefix + "<number>\" in decimal without leading zeros");
  }
  return *value;
}

// The most hash lines a proof or a witness body may carry; the parsers throw past these, which
// bounds the vectors an input text can build.
constexpr std::size_t MAX_INCLUSION_LINES = 64;
constexpr std::size_t MAX_CONSISTENCY_LINES = 63;

}  // namespace

bool valid_origin(std::string_view origin) {
  if (!valid_key_name(origin)) return false;
  for (const char c : origin) {
    // Besides valid_key_name's rules, bytes below 0x20 and DEL are refused; the unsigned cast
    // keeps bytes of 0x80 and above, as in multibyte UTF-8, from counting as controls.
    if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string checkpoint_text(const Checkpoint& checkpoint) {
  // Produces exactly the three lines parse_checkpoint_text reads, each with its newline, and no
  // extension lines.
  return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
         hash_text(checkpoint.root) + "\n";
}

Checkpoint parse_checkpoint_text(std::string_view text) {
  Checkpoint checkpoint;
  const std::string_view origin = take_line(text, "A checkpoint has no origin line");
  if (!valid_origin(origin)) {
    throw Error("The checkpoint's origin is empty, not UTF-8, or holds a space or a \"+\"");
  }
  checkpoint.origin = std::string(origin);
  const std::optional<std::uint64_t> size =
      parse_decimal(take_line(text, "A checkpoint has no tree size line"));
  if (!size) {
    throw Error("The checkpoint's tree size is not a decimal number without leading zeros");
  }
  checkpoint.size = *size;
  const std::optional<Hash> root = parse_hash(take_line(text, "A checkpoint has no root line"));
  if (!root) throw Error("The checkpoint's root is not the base64 of 32 bytes");
  checkpoint.root = *root;
  // Extension lines may follow, each ending in a newline.
  if (!text.empty() && text.back() != '\n') throw Error("A checkpoint's last line has no newline");
  return checkpoint;
}

std::string record_proof_text(const RecordProof& proof) {
  std::string text(TLOG_PROOF_HEADER);
  text += '\n';
  // The extra line, when present, comes straight after the header, the only place
  // parse_record_proof looks for it.
  if (proof.extra) text += "extra " + to_base64(*proof.extra) + "\n";
  text += "index " + std::to_string(proof.index) + "\n";
  for (const Hash& hash : proof.path) {
    text += hash_text(hash);
    text += '\n';
  }
  // The empty line ends the path even when it has no hashes; the signed note follows verbatim and
  // is not checked here.
  text += '\n';
  text += proof.checkpoint_note;
  return text;
}

RecordProof parse_record_proof(std::string_view text) {
  if (take_line(text, "The proof has no first line") != TLOG_PROOF_HEADER) {
    throw Error("The proof's first line is not \"" + std::string(TLOG_PROOF_HEADER) + "\"");
  }
  RecordProof proof;
  constexpr std::string_view extra = "extra ";
  // Only a line starting with "extra " is taken as extra data; otherwise the next line must be the
  // index line.
  if (text.substr(0, extra.size()) == extra) {
    const std::string_view line = take_line(text, "The proof ends early");
    proof.extra = decode_base64(line.substr(extra.size()));
    if (!proof.extra) throw Error("The proof's extra data is not standard base64");
  }
  proof.index = take_numbered_line(text, "index");
  proof.path = take_hash_lines(text, MAX_INCLUSION_LINES, "inclusion path");
  // Everything after the empty line is the note, kept as it stands for open_note; only its
  // presence is checked here.
  if (text.empty()) throw Error("The proof has no checkpoint");
  proof.checkpoint_note = std::string(text);
  return proof;
}

std::string witness_body_text(const WitnessBody& body) {
  std::string text = "old " + std::to_string(body.old_size) + "\n";
  for (const Hash& hash : body.consistency) text += hash_text(hash) + "\n";
  text += '\n';
  text += body.checkpoint_note;
  return text;
}

WitnessBody parse_witness_body(std::string_view text) {
  WitnessBody body;
  body.old_size = take_numbered_line(text, "old");
  body.consistency = take_hash_lines(text, MAX_CONSISTENCY_LINES, "consistency proof");
  if (text.empty()) throw Error("The witness body has no checkpoint");
  body.checkpoint_note = std::string(text);
  return body;
}

namespace {

// What is checked of a parsed proof once its key is known: the checkpoint
// opens under the key and names the key's origin, and the record leads up the
// path to its root.
EvidenceVerdict verify_parsed(const RecordProof& proof, std::string_view record,
                              const NoteVerifier& verifier, std::string* origin) {
  EvidenceVerdict verdict;
  verdict.record_id = proof.index;
  // The signature is checked before anything is parsed, so only text the key signed is read as a
  // checkpoint.
  const NoteVerdict note = open_note(proof.checkpoint_note, verifier);
  if (!note.valid) {
    verdict.reason = "checkpoint: " + note.reason;
    return verdict;
  }
  Checkpoint checkpoint;
  try {
    checkpoint = parse_checkpoint_text(note.text);
  } catch (const Error& error) {
    verdict.reason = "checkpoint: " + error.message();
    return verdict;
  }
  verdict.tree_size = checkpoint.size;
  // The origin is handed out before it is matched against the key, so a caller learns which origin
  // a mismatching checkpoint named.
  if (origin != nullptr) *origin = checkpoint.origin;
  if (checkpoint.origin != verifier.name) {
    verdict.reason =
        "checkpoint: its origin " + checkpoint.origin + " is not the key's name " + verifier.name;
    return verdict;
  }
  // An index must lie below the size: a tree of 5 records holds indexes 0 to 4, and index 5 stops
  // here.
  if (proof.index >= checkpoint.size) {
    verdict.reason = "proof: record #" + std::to_string(proof.index) +
                     " is beyond the checkpoint's " + std::to_string(checkpoint.size) + " records";
    return verdict;
  }
  // The record's bytes are hashed as a leaf and walked up `path` at `index` to the signed root.
  if (!check_record(proof.path, checkpoint.size, checkpoint.root, proof.index, leaf_hash(record))) {
    verdict.reason = "inclusion: the record and the path do not lead to the checkpoint's root";
    return verdict;
  }
  verdict.valid = true;
  return verdict;
}

}  // namespace

EvidenceVerdict evidence_verify(std::string_view proof_text, std::string_view record,
                                std::string_view verifier_key) {
  EvidenceVerdict verdict;
  NoteVerifier verifier;
  try {
    verifier = parse_verifier_key(verifier_key);
  } catch (const Error& error) {
    verdict.reason = "verifier key: " + error.message();
    return verdict;
  }
  RecordProof proof;
  try {
    proof = parse_record_proof(proof_text);
  } catch (const Error& error) {
    verdict.reason = "proof: " + error.message();
    return verdict;
  }
  return verify_parsed(proof, record, verifier, nullptr);
}

std::string standalone_proof_text(std::uint64_t index, const RecordBytes& record,
                                  std::span<const Hash> path, std::string_view checkpoint_note) {
  RecordProof proof;
  proof.index = index;
  proof.path.assign(path.begin(), path.end());
  proof.checkpoint_note = std::string(checkpoint_note);
  // The record's bytes go in the extra line, which is where check_standalone_proof takes the
  // record from, with nothing but the text.
  proof.extra = std::string(reinterpret_cast<const char*>(record.data()), record.size());
  return record_proof_text(proof);
}

StandaloneVerdict check_standalone_proof(std::string_view proof_text, const NoteVerifier& verifier,
                                         const Digest* document_digest) {
  StandaloneVerdict verdict;
  RecordProof proof;
  try {
    proof = parse_record_proof(proof_text);
  } catch (const Error& error) {
    verdict.reason = "proof: " + error.message();
    return verdict;
  }
  verdict.record_id = proof.index;
  if (!proof.extra) {
    verdict.reason = "proof: it has no extra line holding the record";
    return verdict;
  }
  // The size check comes before the memcpy, which copies exactly RECORD_SIZE bytes out of the
  // extra data.
  if (proof.extra->size() != RECORD_SIZE) {
    verdict.reason = "proof: its extra data is " + std::to_string(proof.extra->size()) +
                     " bytes, not a record's " + std::to_string(RECORD_SIZE);
    return verdict;
  }
  RecordBytes record;
  std::memcpy(record.data(), proof.extra->data(), RECORD_SIZE);
  verdict.record = record;
  // The checked leaf is the hash of the extra bytes themselves, so the record returned is the one
  // proven; origin is filled as soon as the checkpoint parses, valid or not.
  const EvidenceVerdict checked = verify_parsed(proof, *proof.extra, verifier, &verdict.origin);
  verdict.tree_size = checked.tree_size;
  if (!checked.valid) {
    verdict.reason = checked.reason;
    return verdict;
  }
  // The document is compared only once the proof holds: SHORT_DIGEST_SIZE bytes of its digest
  // against the record's bytes from PAYLOAD_HASH_OFFSET.
  if (document_digest != nullptr &&
      std::memcmp(document_digest->data(), record.data() + PAYLOAD_HASH_OFFSET,
                  SHORT_DIGEST_SIZE) != 0) {
    verdict.reason =
        "document: the first 16 bytes of its SHA-256 are not the record's payload hash";
    return verdict;
  }
  verdict.valid = true;
  return verdict;
}

}  // namespace talvenmar
