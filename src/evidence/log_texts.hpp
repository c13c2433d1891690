// The texts a transparency log hands to others: the checkpoint (the signed
// statement of a tree's size and root), the offline proof of one record, and
// the body a witness receives to cosign a checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "chronicle/chronicle_archive.hpp"
#include "proofs/merkle_tree.hpp"
#include "seals/signed_note.hpp"

namespace talvenmar {

// The body of a checkpoint: "<origin>\n<size>\n<base64 root>\n".
struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  Hash root{};
  bool operator==(const Checkpoint&) const = default;
};

// An origin: the log's name and its key's name: not empty, no space of any
// kind, no "+", valid UTF-8, no control character.
bool valid_origin(std::string_view origin);

std::string checkpoint_text(const Checkpoint& checkpoint);
// Parses a checkpoint body (the text of an opened note). Extension lines after
// the third are allowed and ignored. Throws Error saying what is wrong: a bad
// origin, a size that is not a decimal number without leading zeros, a root
// that is not the base64 of 32 bytes, a missing line.
Checkpoint parse_checkpoint_text(std::string_view text);

// A checkpoint and the signed note that carries it.
struct SignedCheckpoint {
  Checkpoint checkpoint;
  std::string note;
};

inline constexpr std::string_view TLOG_PROOF_HEADER = "c2sp.org/tlog-proof@v1";

// The offline proof of one record: its index, its inclusion path, and the
// signed checkpoint the path leads to.
struct RecordProof {
  std::uint64_t index = 0;
  std::vector<Hash> path;
  std::string checkpoint_note;
  std::optional<std::string> extra;  // unauthenticated bytes, when present
};

// "c2sp.org/tlog-proof@v1\n[extra <base64>\n]index <i>\n<hash>\n...\n\n<note>".
std::string record_proof_text(const RecordProof& proof);
// Throws Error saying what is wrong with the text.
RecordProof parse_record_proof(std::string_view text);

// The proof of one record that stands alone (file extension .tlog-proof): the
// offline proof above whose extra line carries the record's 64 bytes, so that
// checking it needs nothing but the text and the verifier key, and a document
// is tied to it through the record's payload hash (the first 16 bytes of the
// document's SHA-256).
std::string standalone_proof_text(std::uint64_t index, const RecordBytes& record,
                                  std::span<const Hash> path, std::string_view checkpoint_note);

// The add-checkpoint body of a witness request: "old <size>\n", one line per
// consistency-proof hash, an empty line, then the signed checkpoint.
struct WitnessBody {
  std::uint64_t old_size = 0;
  std::vector<Hash> consistency;
  std::string checkpoint_note;
};

std::string witness_body_text(const WitnessBody& body);
// Throws Error saying what is wrong with the text (at most 63 proof lines).
WitnessBody parse_witness_body(std::string_view text);

// The verdict of checking a record's offline proof under a verifier key.
struct EvidenceVerdict {
  bool valid = false;
  std::string reason;  // what failed; empty when valid
  std::uint64_t record_id = 0;
  std::uint64_t tree_size = 0;
};

// Checks a record's offline proof with nothing but the proof, the record's
// bytes and the verifier key text: the proof parses, its checkpoint's note
// opens under the key, the checkpoint's origin is the key's name, and the
// record's leaf hash and the path lead to the signed root. record_id and
// tree_size are those the proof states, as far as it could be read. Throws only
// for an exhausted machine; every fault of the inputs is a reason.
EvidenceVerdict evidence_verify(std::string_view proof_text, std::string_view record,
                                std::string_view verifier_key);

// The verdict of checking a standalone proof.
struct StandaloneVerdict {
  bool valid = false;
  std::string reason;  // what failed; empty when valid
  // As far as the proof could be read: the record's number, the signed tree's
  // size and origin, and the record from the extra line.
  std::uint64_t record_id = 0;
  std::uint64_t tree_size = 0;
  std::string origin;
  std::optional<RecordBytes> record;
};

// Checks a standalone proof under a verifier key: the proof parses and its
// extra line holds exactly 64 bytes, which are the record; then everything
// evidence_verify checks (the checkpoint's signature and origin under the
// key, the record up its inclusion path to the signed root); with
// `document_digest`, last, that the record's payload hash is the digest's
// first 16 bytes. Throws only for an exhausted machine.
StandaloneVerdict check_standalone_proof(std::string_view proof_text, const NoteVerifier& verifier,
                                         const Digest* document_digest = nullptr);

}  // namespace talvenmar
