/*
 * Implements the four evidence tools. Each reads its arguments, asks the archive service for a
 * checkpoint, an inclusion or a consistency result, and lays the pieces out as the object its
 * schema describes. archive_prove_tool and archive_consistency_tool first build the text forms
 * (record_proof_text, witness_body_text) and reuse them. evidence_verify_tool never touches the
 * archive: it decodes the record and hands the proof, the bytes and the key to evidence_verify.
 */
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "bridge/mcp_tool_functions.hpp"
#include "bridge/mcp_tool_schemas.hpp"
#include "evidence/log_texts.hpp"

namespace talvenmar {

using nlohmann::json;

namespace {

// Encodes each hash's bytes in standard base64, keeping their order; an empty vector gives an
// empty array.
json hash_list(const std::vector<Hash>& hashes) {
  json list = json::array();
  for (const Hash& hash : hashes) list.push_back(to_base64(hash.data(), hash.size()));
  return list;
}

// The inclusion hashes as a JSON array, taken from the text of a proof
// without extra data (a header line, an index line, then one line per hash),
// which holds them in base64 already.
json inclusion_list(std::string_view proof_text, std::size_t count) {
  // Builds the array's text by hand. It skips two lines, the header and the index, then quotes
  // each of the next count lines. This relies on record_proof_text writing one base64 hash per
  // line; for example, count 2 gives ["h1","h2"].
  std::string text = "[";
  std::size_t line = 0;
  for (int skip = 0; skip < 2; ++skip) line = proof_text.find('\n', line) + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = proof_text.find('\n', line);
    if (i > 0) text += ',';
    text += '"';
    text.append(proof_text, line, end - line);
    text += '"';
    line = end + 1;
  }
  text += ']';
  // The array text is handed back inside a JSON binary value, not parsed into a JSON array.
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

json archive_checkpoint_tool(BridgeContext& context, std::string_view, const json&) {
  const CurrentCheckpoint current = context.archive.checkpoint();
  const SignedCheckpoint& checkpoint = current.checkpoint;
  json result = json::object();
  result["checkpoint"] = checkpoint.note;
  result["tree_size"] = checkpoint.checkpoint.size;
  result["root_hash"] =
      to_base64(checkpoint.checkpoint.root.data(), checkpoint.checkpoint.root.size());
  result["verifier_key"] = current.verifier_key;
  return result;
}

json archive_prove_tool(BridgeContext& context, std::string_view, const json& arguments) {
  const std::uint64_t record_id = integer_of(arguments["record_id"]);
  RecordInclusion inclusion = context.archive.prove(record_id);
  RecordProof proof;
  proof.index = record_id;
  proof.path = std::move(inclusion.path);
  // The proof takes a copy of the note, because the note itself is moved into the result further
  // down.
  proof.checkpoint_note = inclusion.checkpoint.note;
  json result = json::object();
  result["record_id"] = record_id;
  result["tree_size"] = inclusion.checkpoint.checkpoint.size;
  result["record"] = to_base64(inclusion.record.data(), inclusion.record.size());
  // Built once and used twice: for the inclusion list and, moved, as the proof member.
  std::string proof_text = record_proof_text(proof);
  result["inclusion"] = inclusion_list(proof_text, proof.path.size());
  // The move happens only after the copy into proof.checkpoint_note, so both the proof text and
  // this member carry the same note.
  result["checkpoint"] = std::move(inclusion.checkpoint.note);
  result["proof"] = std::move(proof_text);
  return result;
}

json archive_consistency_tool(BridgeContext& context, std::string_view, const json& arguments) {
  const std::uint64_t old_size = integer_of(arguments["old_size"]);
  TreeConsistency consistency = context.archive.consistency(old_size);
  WitnessBody body;
  body.old_size = old_size;
  body.consistency = std::move(consistency.proof);
  body.checkpoint_note = consistency.checkpoint.note;
  json result = json::object();
  result["old_size"] = old_size;
  result["tree_size"] = consistency.checkpoint.checkpoint.size;
  result["consistency"] = hash_list(body.consistency);
  result["checkpoint"] = consistency.checkpoint.note;
  result["witness_body"] = witness_body_text(body);
  return result;
}

json evidence_verify_tool(BridgeContext&, std::string_view, const json& arguments) {
  const std::string& proof = arguments["proof"].get_ref<const std::string&>();
  const std::string& record = arguments["record"].get_ref<const std::string&>();
  const std::string& verifier_key = arguments["verifier_key"].get_ref<const std::string&>();
  EvidenceVerdict verdict;
  // A record that is not base64 gives valid false with a reason instead of an exception. record_id
  // and tree_size then stay as EvidenceVerdict's default construction leaves them.
  if (const std::optional<std::string> bytes = decode_base64(record)) {
    verdict = evidence_verify(proof, *bytes, verifier_key);
  } else {
    verdict.reason = "record: not standard base64";
  }
  json result = json::object();
  result["valid"] = verdict.valid;
  result["reason"] = verdict.reason;
  result["record_id"] = verdict.record_id;
  result["tree_size"] = verdict.tree_size;
  return result;
}

}  // namespace talvenmar
