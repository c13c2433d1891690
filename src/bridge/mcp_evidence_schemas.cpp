/*
 * Holds the JSON Schema texts of the four evidence tools as raw string constants: the signed
 * checkpoint, the inclusion proof, the consistency proof and offline verification. Each constant
 * gives a title, a description for the agent and an outputSchema. Its required list names every
 * member the matching tool function in mcp_evidence_tools.cpp puts in its result. Each public
 * accessor parses its constant with nlohmann::json on every call and returns the new value. A
 * constant that failed to parse would throw at that call, not when the program is built.
 */
#include "bridge/mcp_tool_schemas.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// The properties mirror what archive_checkpoint_tool fills in: the note text, the size, the base64
// root and the verifier key. tree_size has minimum 1 because the count includes the genesis
// record.
constexpr char ARCHIVE_CHECKPOINT_SCHEMA[] = R"({
  "title": "Signed checkpoint of the chronicle",
  "description": "Returns a checkpoint of the chronicle's transparency log covering every record acknowledged so far: a signed note (C2SP tlog-checkpoint in a C2SP signed note, Ed25519) stating the log's origin, the number of records in its Merkle tree (RFC 9162) and the tree's root hash. Anyone holding the verifier key can check it offline; keep it to check later that the log only grew (archive_consistency).",
  "outputSchema": {
    "type": "object",
    "properties": {
      "checkpoint": {"type": "string", "description": "The signed note: origin, tree size and base64 root hash on three lines, an empty line, the signature line."},
      "tree_size": {"type": "integer", "minimum": 1, "description": "Records in the tree, the genesis record included; record n is leaf n."},
      "root_hash": {"type": "string", "description": "The tree's root hash in standard base64."},
      "verifier_key": {"type": "string", "description": "The signed-note verifier key: <origin>+<key ID in hexadecimal>+<base64 of 0x01 and the Ed25519 public key>."}
    },
    "required": ["checkpoint", "tree_size", "root_hash", "verifier_key"]
  }
})";

// record_id starts at 0 because it is a leaf index, while tree_size counts leaves and so starts at
// 1. archive_prove_tool lists the hashes of inclusion from the same text it returns as proof, so
// the two always agree.
constexpr char ARCHIVE_PROVE_SCHEMA[] = R"({
  "title": "Prove a record is in the chronicle",
  "description": "Returns the evidence that one record is in the chronicle's transparency log: the record's 64 bytes, its inclusion proof (RFC 9162) up to a signed checkpoint covering every record acknowledged so far, and the whole offline proof (c2sp.org/tlog-proof@v1) that evidence_verify, or any tool that knows the formats, checks with nothing but the verifier key. A record beyond the log is an error naming the log's size.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "record_id": {"type": "integer", "minimum": 0, "description": "The record's number, its leaf index in the tree."},
      "tree_size": {"type": "integer", "minimum": 1, "description": "Records in the tree the checkpoint signs."},
      "record": {"type": "string", "description": "The record's 64 bytes in standard base64: the leaf whose hash the proof starts from."},
      "inclusion": {"type": "array", "items": {"type": "string"}, "description": "The inclusion proof's hashes in standard base64, from the leaf's sibling up."},
      "checkpoint": {"type": "string", "description": "The signed checkpoint the proof leads to."},
      "proof": {"type": "string", "description": "The offline proof: c2sp.org/tlog-proof@v1, the index, the inclusion hashes, an empty line and the signed checkpoint."}
    },
    "required": ["record_id", "tree_size", "record", "inclusion", "checkpoint", "proof"]
  }
})";

// old_size may be 0, and the consistency list is empty then or when old_size equals the tree size,
// since there is nothing to prove. witness_body is the text witness_body_text builds from the same
// hashes.
constexpr char ARCHIVE_CONSISTENCY_SCHEMA[] = R"({
  "title": "Prove the chronicle only grew",
  "description": "Returns the consistency proof (RFC 9162) from an earlier tree size to a signed checkpoint covering every record acknowledged so far: with it, anyone holding the earlier checkpoint checks that the log only grew and nothing in it was rewritten. Also returns the body of a C2SP tlog-witness add-checkpoint request for the same step. An old size beyond the log is an error naming the log's size.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "old_size": {"type": "integer", "minimum": 0, "description": "The earlier tree size."},
      "tree_size": {"type": "integer", "minimum": 1, "description": "Records in the tree the checkpoint signs."},
      "consistency": {"type": "array", "items": {"type": "string"}, "description": "The consistency proof's hashes in standard base64; empty when old_size is 0 or the tree size."},
      "checkpoint": {"type": "string", "description": "The signed checkpoint the proof leads to."},
      "witness_body": {"type": "string", "description": "The witness request body: old <size>, the proof's hashes one per line, an empty line and the signed checkpoint."}
    },
    "required": ["old_size", "tree_size", "consistency", "checkpoint", "witness_body"]
  }
})";

// A failed check is reported through valid and reason rather than as an error. That is why
// record_id and tree_size allow 0, for proofs whose fields could not be read. evidence_verify_tool
// copies these four members from its verdict.
constexpr char EVIDENCE_VERIFY_SCHEMA[] = R"({
  "title": "Check an offline proof of a record",
  "description": "Checks an offline proof (c2sp.org/tlog-proof@v1) that a record is in a transparency log, with nothing but the proof, the record and the log's verifier key: the checkpoint's signature holds under the key, its origin is the key's name, and the record's hash and the inclusion proof lead to the signed root. Trusts nothing of the archive it runs beside. A proof that does not hold is the answer valid: false with the reason, not an error.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "valid": {"type": "boolean", "description": "True when every check holds."},
      "reason": {"type": "string", "description": "What failed; empty when valid."},
      "record_id": {"type": "integer", "minimum": 0, "description": "The record's index the proof states (0 when it could not be read)."},
      "tree_size": {"type": "integer", "minimum": 0, "description": "The tree size of the proof's checkpoint (0 when it could not be read)."}
    },
    "required": ["valid", "reason", "record_id", "tree_size"]
  }
})";

}  // namespace

json archive_checkpoint_schema() { return json::parse(ARCHIVE_CHECKPOINT_SCHEMA); }

json archive_prove_schema() { return json::parse(ARCHIVE_PROVE_SCHEMA); }

json archive_consistency_schema() { return json::parse(ARCHIVE_CONSISTENCY_SCHEMA); }

json evidence_verify_schema() { return json::parse(EVIDENCE_VERIFY_SCHEMA); }

}  // namespace talvenmar
