/*
 * Builds the answers to the protocol's handshake. mcp_instructions writes the agent-facing text:
 * where the chronicle lives, then the fixed sentence on what every tool does. mcp_initialize
 * settles the protocol version, records it in the session and returns it with the capabilities and
 * that text. The archive directory it passes in comes from the archive service; ping carries no
 * state.
 */
#include "bridge/mcp_handshake.hpp"

#include "base/utf8.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

constexpr char SERVER_NAME[] = "talvenmar-archive";

constexpr char TOOLS_SENTENCE[] =
    "Call archive_ingest to append a document and get its record number and payload hash, "
    "archive_find to learn whether and when a document was archived, archive_verify to check "
    "every link of the chain (it names the first broken record), and archive_dedup_stats for the "
    "deduplication figures of every document the chronicle holds. zk_prove builds and checks "
    "a solvency proof for a reserve figure; qr_encode cuts a payload into CRC-32-checked optical "
    "frames (and, with images, draws them as QR code pictures) and qr_decode puts such frames, "
    "in any order, back together; qr_decode_images reads them back from photographs of the "
    "QR codes. archive_checkpoint gives a signed checkpoint of the chronicle's transparency log, "
    "archive_prove the offline proof that a record is in it, archive_consistency the proof that "
    "the log only grew since an earlier checkpoint, and evidence_verify checks an offline proof "
    "with nothing but the log's verifier key.";

}  // namespace

std::string mcp_instructions(const std::optional<std::string>& archive_directory) {
  std::string text;
  // No directory means the temporary chronicle kept for this session only.
  if (!archive_directory) {
    text =
        "This server keeps a hash-chained document chronicle for the length of the session, in a "
        "private temporary directory that is removed when the connection closes; nothing "
        "ingested persists.";
  } else if (is_valid_utf8(*archive_directory)) {
    text = "This server keeps the hash-chained document chronicle of the archive at " +
           *archive_directory + "; records persist across sessions.";
  } else {
    text =
        "This server keeps the hash-chained document chronicle of the archive directory it was "
        "started with; records persist across sessions.";
  }
  return text + " " + TOOLS_SENTENCE;
}

json mcp_initialize(BridgeContext& context, const json& request) {
  // The default is the first, newest entry. A requested version replaces it only on an exact
  // string match; a missing params, a non-object params or a non-string protocolVersion keep the
  // default.
  const char* version = PROTOCOL_VERSIONS[0];
  const auto params = request.find("params");
  if (params != request.end() && params->is_object()) {
    const auto requested = params->find("protocolVersion");
    if (requested != params->end() && requested->is_string()) {
      for (const char* known : PROTOCOL_VERSIONS) {
        if (requested->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  // A context without a session still gets an answer but records nothing.
  if (context.session != nullptr) context.session->protocol_version = version;
  json result = json::object();
  // listChanged is false: the tool list does not change while the server runs.
  result["capabilities"]["tools"]["listChanged"] = false;
  result["instructions"] = mcp_instructions(context.archive.archive_directory());
  result["protocolVersion"] = version;
  result["serverInfo"]["name"] = SERVER_NAME;
  result["serverInfo"]["version"] = TALVENMAR_VERSION;
  return result;
}

json mcp_ping(BridgeContext&, const json&) { return json::object(); }

}  // namespace talvenmar
