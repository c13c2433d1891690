/*
 * Keeps each agent tool's title, description and outputSchema as raw JSON text and turns it into a
 * value on demand. tool_descriptions in mcp_tools.cpp calls these functions once, caches the list,
 * and adds each tool's name, inputSchema and annotations. Every call parses anew, so a caller may
 * change the returned value freely. A malformed text would make json::parse throw at the first
 * tools/list, not at compile time. qr_encode's frame items are the one part not written as text:
 * they are built from FRAME_FIELDS, the same declaration that qr_decode's frames argument uses.
 */
#include "bridge/mcp_tool_schemas.hpp"

#include <string>

#include "archive/settings.hpp"
#include "optical/optical_frame_codec.hpp"

namespace talvenmar {
namespace {

using nlohmann::json;

// The hash pattern asks for 32 digits because 16 bytes take two lower-case hexadecimal digits
// each; record_id's minimum is 1 because, as the description says, a new chronicle's first
// document is record 1.
constexpr char ARCHIVE_INGEST_SCHEMA[] = R"({
  "title": "Ingest a document",
  "description": "Appends a document to the chronicle as a new record chained to the one before it, and returns the record's number and the document's payload hash (the first 16 bytes of its SHA-256 in lower-case hexadecimal). Identical documents get the same hash and new record numbers.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "hash": {
        "type": "string",
        "pattern": "^[0-9a-f]{32}$",
        "description": "Payload hash: the first 16 bytes of the document's SHA-256 as 32 lower-case hexadecimal digits."
      },
      "record_id": {
        "type": "integer",
        "minimum": 1,
        "description": "Number of the new record; the first document of a new chronicle is 1."
      }
    },
    "required": ["hash", "record_id"]
  }
})";

// Paging runs through next_after_record_id. Going by the description, a first call with
// after_record_id's default 0 and limit 2, for a document with records 3, 7 and 9, lists 3 and 7
// with next 7; a call with 7 then lists 9 with null. action_code's maximum 65535 is the range of
// 16 bits.
constexpr char ARCHIVE_FIND_SCHEMA[] = R"({
  "title": "Find a document's records",
  "description": "Tells whether and when a document was archived: lists the records whose payload hash is that of the given text (the first 16 bytes of its SHA-256), oldest first, a page at a time, with its record number, Unix time stamp and action code; how many there are in all; and whether the whole chain is intact. An empty list with total 0 means the document is not in the chronicle. To get the next page, call again with after_record_id set to the answer's next_after_record_id.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "records": {
        "type": "array",
        "description": "The page: the document's first records numbered above after_record_id, in log order.",
        "items": {
          "type": "object",
          "properties": {
            "record_id": {"type": "integer", "minimum": 0, "description": "The record's number in the log."},
            "timestamp": {"type": "integer", "minimum": 0, "description": "When the record was written, in seconds since 1970-01-01 UTC."},
            "action_code": {"type": "integer", "minimum": 0, "maximum": 65535, "description": "The record's action code; 1 for an ingested document."}
          },
          "required": ["record_id", "timestamp", "action_code"]
        }
      },
      "intact": {
        "type": "boolean",
        "description": "True when every link of the whole chain holds, from the same pass over the log."
      },
      "total": {
        "type": "integer",
        "minimum": 0,
        "description": "How many records the document has in the whole chronicle, whatever the page."
      },
      "next_after_record_id": {
        "type": ["integer", "null"],
        "minimum": 0,
        "description": "The after_record_id that gets the next page; null when no more of the document's records follow."
      }
    },
    "required": ["records", "intact", "total", "next_after_record_id"]
  }
})";

// first_broken_record is typed integer or null so that an intact chain still carries the member
// that "required" lists; a broken chain is an ordinary result, not an isError one.
constexpr char ARCHIVE_VERIFY_SCHEMA[] = R"({
  "title": "Verify the chronicle",
  "description": "Re-walks the whole chronicle and reports whether every record's link to its predecessor still holds and, when one does not, the number of the first broken record. A broken chain is the answer intact: false, not an error.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "intact": {
        "type": "boolean",
        "description": "True when every link of the chain holds."
      },
      "first_broken_record": {
        "type": ["integer", "null"],
        "minimum": 0,
        "description": "The number of the first record whose link does not hold; null when the chain is intact."
      }
    },
    "required": ["intact", "first_broken_record"]
  }
})";

// dedup_ratio worked through: 100 stored bytes and 300 saved give (100 + 300) / 100 = 4; with
// nothing stored or saved the description makes it 1.
constexpr char ARCHIVE_DEDUP_STATS_SCHEMA[] = R"({
  "title": "Deduplication figures",
  "description": "Reports the content-hash deduplication figures of the documents in the chronicle (this session's, or every one ever ingested into an archive directory): how many distinct documents there are, the bytes they take once, the bytes their repeats saved, and the ratio of all bytes to the stored ones.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "unique_blocks": {"type": "integer", "minimum": 0, "description": "Distinct documents ingested."},
      "dedup_ratio": {"type": "number", "description": "(stored_bytes + saved_bytes) / stored_bytes as a 32-bit figure; 1 when nothing was stored or saved."},
      "stored_bytes": {"type": "integer", "minimum": 0, "description": "Bytes of the distinct documents."},
      "saved_bytes": {"type": "integer", "minimum": 0, "description": "Bytes of the repeated documents, which took no space."}
    },
    "required": ["unique_blocks", "dedup_ratio", "stored_bytes", "saved_bytes"]
  }
})";

// Both digests are 64 hexadecimal digits, the 32 bytes of a SHA-256; the schema has no member for
// the blinding value, which keeps to the description's word that it is never returned.
constexpr char ZK_PROVE_SCHEMA[] = R"({
  "title": "Prove solvency",
  "description": "Builds a solvency proof: a hash commitment to the reserve figure under the server's secret blinding value, placed as a leaf of a Merkle tree, with the audit statement attached; then verifies it. Returns the commitment, the Merkle root, the statement, the audit epoch and the verdict, never the blinding value; the same arguments give the same proof as the zk-prove command.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "commitment": {"type": "string", "pattern": "^[0-9a-f]{64}$", "description": "SHA-256 commitment to the reserve and the blinding value, in hexadecimal."},
      "merkle_root": {"type": "string", "pattern": "^[0-9a-f]{64}$", "description": "Root of the Merkle tree whose leaf is the commitment, in hexadecimal."},
      "statement": {"type": "string", "description": "The audit statement."},
      "audit_epoch": {"type": "integer", "minimum": 0, "description": "The audit epoch every proof carries."},
      "verified": {"type": "boolean", "description": "True when the root recomputed from the commitment matches merkle_root."}
    },
    "required": ["commitment", "merkle_root", "statement", "audit_epoch", "verified"]
  }
})";

// frames has no "items" in this text; qr_encode_schema adds them from FRAME_FIELDS. Since frames
// is required, an empty text still answers with an empty array.
constexpr char QR_ENCODE_SCHEMA[] = R"({
  "title": "Encode optical frames",
  "description": "Cuts a text into numbered optical frames for carrying across an air gap: each frame holds one chunk of the text's UTF-8 bytes in hexadecimal, its position, the number of frames and the CRC-32 of the chunk. Give the frames to qr_decode, in any order, to get the text back. An empty text has no frames.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "frames": {"type": "array", "description": "Every frame, in index order."}
    },
    "required": ["frames"]
  }
})";

// payload_hex's pattern takes any even number of lower-case digits, zero included; payload may be
// null while payload_hex is still given, so bytes that are not UTF-8 still reach the client.
constexpr char QR_DECODE_SCHEMA[] = R"({
  "title": "Decode optical frames",
  "description": "Reassembles a payload from optical frames as qr_encode gives them, in any order, after checking that none is missing, duplicated or damaged. Returns the bytes as text (null when they are not UTF-8) and in hexadecimal. Frames that fail a check give an error result whose text says which check, and at which frame.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "payload": {"type": ["string", "null"], "description": "The decoded bytes as text; null when they are not valid UTF-8."},
      "payload_hex": {"type": "string", "pattern": "^([0-9a-f]{2})*$", "description": "The decoded bytes in lower-case hexadecimal."}
    },
    "required": ["payload", "payload_hex"]
  }
})";

// missing is required yet always empty in a result, because a result needs every frame; frames not
// found are named in the error text instead. The three picture formats match PICTURE_MIME_TYPES in
// the header.
constexpr char QR_DECODE_IMAGES_SCHEMA[] = R"({
  "title": "Decode optical frames from pictures",
  "description": "Reads a payload back from pictures of the QR codes that qr_encode (with images) or the qr-encode command draws: finds every QR code in every picture (several per picture, in any order, the same frame seen twice counted once), and when every frame is there reassembles the payload, checking each frame's CRC-32. When frames are missing the error result says how many were received and names the missing ones (numbered from 1, as the page shows them), so that they can be shown again. Pictures are PNG, JPEG or binary PGM, in base64.",
  "outputSchema": {
    "type": "object",
    "properties": {
      "payload": {"type": ["string", "null"], "description": "The decoded bytes as text; null when they are not valid UTF-8."},
      "payload_hex": {"type": "string", "pattern": "^([0-9a-f]{2})*$", "description": "The decoded bytes in lower-case hexadecimal."},
      "received": {"type": "integer", "minimum": 1, "description": "Frames read from the pictures, each counted once."},
      "total": {"type": "integer", "minimum": 1, "description": "Frames in the sequence."},
      "missing": {"type": "array", "items": {"type": "integer"}, "description": "Numbers (from 1) of the frames not found; empty, since a result needs every frame."}
    },
    "required": ["payload", "payload_hex", "received", "total", "missing"]
  }
})";

}  // namespace

// Parsed on every call, giving a fresh value to which tool_descriptions then adds name,
// inputSchema and annotations.
json archive_ingest_schema() { return json::parse(ARCHIVE_INGEST_SCHEMA); }

json archive_find_schema() { return json::parse(ARCHIVE_FIND_SCHEMA); }

json archive_verify_schema() { return json::parse(ARCHIVE_VERIFY_SCHEMA); }

json archive_dedup_stats_schema() { return json::parse(ARCHIVE_DEDUP_STATS_SCHEMA); }

json zk_prove_schema() { return json::parse(ZK_PROVE_SCHEMA); }

json qr_encode_schema() {
  json schema = json::parse(QR_ENCODE_SCHEMA);
  // operator[] walks into the parsed frames member and creates "items" there.
  // object_schema(FRAME_FIELDS) gives an object that needs index, total, crc32 and chunk_hex,
  // allows no other member, and caps crc32 at UINT32_MAX, so qr_encode's output and qr_decode's
  // input describe frames alike.
  schema["outputSchema"]["properties"]["frames"]["items"] = object_schema(FRAME_FIELDS);
  return schema;
}

json qr_decode_schema() { return json::parse(QR_DECODE_SCHEMA); }

// Not extended like qr_encode's: the picture item schema appears in inputSchema through
// QR_DECODE_IMAGES_ARGUMENTS, and the output names no picture.
json qr_decode_images_schema() { return json::parse(QR_DECODE_IMAGES_SCHEMA); }

}  // namespace talvenmar
