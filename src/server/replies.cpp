/*
 * Turns engine results and published files into Reply values. engine_reply chooses a helper by
 * route kind; the helper queries the engine and shapes JSON or text. An Error thrown on the way is
 * mapped to a status by failure_reply, and any other std::exception becomes 500. published_reply
 * reads only the checkpoint or a tile from the directory and puts the CORS field on every outcome,
 * 404 and 500 included. error_reply falls back to a fixed text when writing its body throws Error.
 */
#include "server/replies.hpp"

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/utc_time.hpp"
#include "bridge/json_writer.hpp"
#include "evidence/log_texts.hpp"
#include "evidence/tile_reader.hpp"

namespace talvenmar::server {
namespace {

using nlohmann::json;

// Every time is sent twice: as raw seconds and as RFC 3339 UTC text.
void add_time(json& object, std::uint64_t seconds) {
  object["timestamp"] = seconds;
  object["time"] = rfc3339_utc(seconds);
}

Reply text_reply(std::string body, std::string content_type) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

// NotFound and Damaged both give 404, so a record that fails its checks reads as absent.
// InvalidArgument gives 400 and every other kind 500.
Reply failure_reply(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound:
    case ErrorKind::Damaged:
      return error_reply(404, error.message());
    case ErrorKind::InvalidArgument:
      return error_reply(400, error.message());
    default:
      return error_reply(500, error.message());
  }
}

// Records at or below after_record_id are skipped; 0 means start from the beginning. At most
// `limit` records are taken, and `next` is set only when another qualifying record follows. Trace
// with limit 2 and found ids 3, 5, 9: it adds 3 and 5, then reaches 9 with the page full, sets
// next to 5 and stops. A follow-up request with after_record_id=5 gives [9] and a null next.
// Routing keeps limit at 1 or more.
Reply find_reply(ArchiveService& engine, const Route& route) {
  const std::vector<FoundRecord> found = engine.find(route.digest);
  json records = json::array();
  std::optional<std::uint64_t> next;
  for (const FoundRecord& record : found) {
    if (record.record_id <= route.after_record_id && route.after_record_id != 0) continue;
    if (records.size() == route.limit) {
      next = records.back()["record_id"].get<std::uint64_t>();
      break;
    }
    json item = {{"record_id", record.record_id}, {"action_code", record.action_code}};
    add_time(item, record.timestamp);
    records.push_back(std::move(item));
  }
  // `total` counts every record of the document, not just this page. With no records the body is
  // still sent, with status 404.
  json body = {{"sha256", to_hex(route.digest.data(), route.digest.size())},
               {"total", found.size()},
               {"records", std::move(records)},
               {"next_after_record_id", next ? json(*next) : json(nullptr)}};
  return json_reply(found.empty() ? 404 : 200, body);
}

Reply record_reply(ArchiveService& engine, const Route& route) {
  const RecordBytes bytes = engine.record(route.number);
  // Shows the decoded fields next to the raw encoded record, which is sent in base64. `link` is
  // the record's prev_hash in hex.
  const ChronicleRecord record = ChronicleRecord::decode(bytes);
  json body = {{"record_id", route.number},
               {"action_code", record.action_code},
               {"payload_hash", to_hex(record.payload_hash.data(), record.payload_hash.size())},
               {"link", to_hex(record.prev_hash.data(), record.prev_hash.size())},
               {"record", to_base64(bytes.data(), bytes.size())}};
  add_time(body, record.timestamp);
  return json_reply(200, body);
}

}  // namespace

Reply json_reply(unsigned status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  write_json(body, reply.body);
  reply.body.push_back('\n');
  return reply;
}

Reply error_reply(unsigned status, std::string_view text) {
  // Texts of failures may quote paths or bytes: valid UTF-8 only.
  json body = json::object();
  body["error"] = std::string(text);
  try {
    return json_reply(status, body);
  } catch (const Error&) {
    return json_reply(status, json{{"error", "the failure's text is not valid UTF-8"}});
  }
}

Reply receipt_reply(const IngestReceipt& receipt, const DocumentHashes& document) {
  // `sha256` is hex-encoded here, but `payload_hash` is passed on as the receipt holds it.
  json body = {{"record_id", receipt.record_id},
               {"sha256", to_hex(document.digest.data(), document.digest.size())},
               {"payload_hash", receipt.hash},
               {"size", document.size}};
  add_time(body, receipt.record_timestamp);
  Reply reply = json_reply(201, body);
  reply.fields.emplace_back("Location", "/v1/records/" + std::to_string(receipt.record_id));
  return reply;
}

Reply engine_reply(ArchiveService& engine, const Route& route,
                   const std::function<nlohmann::json()>& status) {
  // Every failure of a read is turned into a reply here, so none propagates to the caller.
  try {
    switch (route.kind) {
      case RouteKind::kStatus:
        return json_reply(200, status());
      case RouteKind::kFindDocument:
        return find_reply(engine, route);
      case RouteKind::kRecord:
        return record_reply(engine, route);
      case RouteKind::kRecordProof: {
        // The proof text bundles the record, its inclusion path and the checkpoint's note.
        const RecordInclusion inclusion = engine.prove(route.number);
        return text_reply(standalone_proof_text(route.number, inclusion.record, inclusion.path,
                                                inclusion.checkpoint.note),
                          "text/plain; charset=utf-8");
      }
      case RouteKind::kConsistency: {
        // Proves consistency from the old size in route.number up to the current checkpoint. The
        // text carries that size, the proof and the note.
        const TreeConsistency consistency = engine.consistency(route.number);
        WitnessBody body;
        body.old_size = route.number;
        body.consistency = consistency.proof;
        body.checkpoint_note = consistency.checkpoint.note;
        return text_reply(witness_body_text(body), "text/plain; charset=utf-8");
      }
      // Route kinds that are not engine reads are answered 404.
      default:
        return error_reply(404, "not found");
    }
  } catch (const Error& error) {
    return failure_reply(error);
  } catch (const std::exception& error) {
    return error_reply(500, error.what());
  }
}

Reply published_reply(const ArchiveDirectory& directory, const Route& route) {
  Reply reply;
  reply.content_type = "application/octet-stream";
  reply.fields.emplace_back("Access-Control-Allow-Origin", "*");
  try {
    std::optional<std::string> bytes;
    if (route.kind == RouteKind::kCheckpoint) {
      // The read is capped at CHECKPOINT_MAX_BYTES. The short max-age lets caches hold the
      // checkpoint for a few seconds only.
      bytes = read_whole(directory, CHECKPOINT_FILE_NAME, CHECKPOINT_MAX_BYTES);
      reply.content_type = "text/plain; charset=utf-8";
      reply.fields.emplace_back("Cache-Control", "no-cache, max-age=5");
    } else if (route.kind == RouteKind::kTile) {
      bytes = read_tile(directory, route.tile.tile, route.tile.entries);
      // A full-width tile never changes, so it may be cached as immutable for 31536000 seconds
      // (365 days). A partial tile may still grow, so it is cached for 60 seconds.
      reply.fields.emplace_back("Cache-Control", route.tile.tile.width == TILE_WIDTH
                                                     ? "public, max-age=31536000, immutable"
                                                     : "public, max-age=60");
    }
    // An empty result means the file is absent; a route of any other kind leaves bytes empty too.
    // Both are answered 404.
    if (!bytes) {
      Reply missing = error_reply(404, "not found");
      missing.fields.emplace_back("Access-Control-Allow-Origin", "*");
      return missing;
    }
    reply.body = std::move(*bytes);
    return reply;
  } catch (const Error& error) {
    Reply failed = error_reply(500, error.message());
    failed.fields.emplace_back("Access-Control-Allow-Origin", "*");
    return failed;
  }
}

}  // namespace talvenmar::server
