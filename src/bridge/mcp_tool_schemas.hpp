// What tools/list shows of each agent tool: its arguments, declared once
// each in the tables below (from which its input schema, the checks of its
// arguments and their messages derive), and, from the functions, its
// {"title", "description", "outputSchema"}. The defaults an argument shares
// with the command line come from the settings.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "archive/settings.hpp"
#include "bridge/mcp_tool_arguments.hpp"
#include "optical/optical_frame_codec.hpp"

namespace talvenmar {

using enum ArgumentType;

// archive_ingest takes exactly one of the two (ARCHIVE_INGEST_DOCUMENT).
inline constexpr Argument ARCHIVE_INGEST_ARGUMENTS[] = {
    {.name = "payload",
     .type = STRING,
     .description = "The document's text; its UTF-8 bytes are hashed and recorded. Give this or "
                    "content_base64, not both."},
    {.name = "content_base64",
     .type = STRING,
     .description = "The document's exact bytes in standard base64 with padding, for a document "
                    "that is not text; they are hashed and recorded as they are. Give this or "
                    "payload, not both.",
     .base64 = true},
};
// Order matters. mcp_tools_ingest takes element 0 as the text and element 1 as the base64 bytes,
// and called_tool joins the names for its complaints: "payload or content_base64 is required" when
// neither is given, "give only one of payload and content_base64" when both are. Neither Argument
// is marked required, since the rule spans the two.
inline constexpr std::string_view ARCHIVE_INGEST_DOCUMENT[] = {"payload", "content_base64"};

// after_record_id keeps the full range, so it also takes a string of decimal digits; limit's
// minimum 1 refuses 0 with "... must be an integer from 1 to" the cap.
inline constexpr Argument ARCHIVE_FIND_ARGUMENTS[] = {
    {.name = "payload",
     .type = STRING,
     .required = true,
     .description = "The document's text, exactly as it was ingested."},
    {.name = "after_record_id",
     .type = INTEGER,
     .description = "Only records numbered above this one are listed: the next_after_record_id "
                    "of the page before.",
     .default_value = [] { return nlohmann::json(0); }},
    {.name = "limit",
     .type = INTEGER,
     .description = "The most records the page lists.",
     .minimum = 1,
     .maximum = ARCHIVE_FIND_MAX_LIMIT,
     .default_value = [] { return nlohmann::json(ARCHIVE_FIND_DEFAULT_LIMIT); }},
};

// Neither is required, so a zk_prove call with no arguments passes the checks; reserve keeps the
// full range and so also takes its decimal digits as a string.
inline constexpr Argument ZK_PROVE_ARGUMENTS[] = {
    {.name = "reserve",
     .type = INTEGER,
     .description = "The reserve figure to commit to; it is hidden in the commitment.",
     .default_value = [] { return nlohmann::json(ZK_PROVE_DEFAULT_RESERVE); }},
    {.name = "statement",
     .type = STRING,
     .description = "The audit statement attached to the proof unchanged; it enters no digest.",
     .default_value = [] { return nlohmann::json(ZK_PROVE_DEFAULT_STATEMENT); }},
};

// chunk_size's description spells out 128; this stops the build if the default changes and the
// text does not.
static_assert(DEFAULT_CHUNK_SIZE == 128, "chunk_size's description names the default chunk size");
// chunk_size keeps the full range, so it takes digit strings too, with 0 standing for the default;
// images defaults to false, so the PNG frames are added only on request.
inline constexpr Argument QR_ENCODE_ARGUMENTS[] = {
    {.name = "payload",
     .type = STRING,
     .required = true,
     .description = "The text to frame; its UTF-8 bytes are cut into chunks."},
    {.name = "chunk_size",
     .type = INTEGER,
     .description = "Bytes per frame; 0 means 128.",
     .default_value = [] { return nlohmann::json(QR_ENCODE_DEFAULT_CHUNK_SIZE); }},
    {.name = "images",
     .type = BOOLEAN,
     .description =
         "When true, the result's content also carries every frame drawn as a QR code, one PNG "
         "image per frame in index order, for showing on a screen; they count towards the "
         "result's size limit. The server's settings TALVENMAR_QR_MODULE_PIXELS and "
         "TALVENMAR_QR_ECC choose the module size and error correction level.",
     .default_value = [] { return nlohmann::json(false); }},
};

// The members of one optical frame, as qr_encode gives them and qr_decode
// takes them.
inline constexpr Argument FRAME_FIELDS[] = {
    {.name = "index",
     .type = INTEGER,
     .required = true,
     .description = "Position of the frame, from 0."},
    {.name = "total",
     .type = INTEGER,
     .required = true,
     .description = "Number of frames in the sequence."},
    {.name = "crc32",
     .type = INTEGER,
     .required = true,
     .description = "CRC-32 of the chunk's bytes.",
     .maximum = UINT32_MAX},
    {.name = "chunk_hex",
     .type = STRING,
     .required = true,
     .description = "The chunk's bytes in hexadecimal."},
};

// The items lambda gives the same object_schema(FRAME_FIELDS) that qr_encode_schema puts into its
// output, so one declaration serves both tools; each element is then checked by check_frame, which
// TOOLS names together with FRAME_FIELDS.
inline constexpr Argument QR_DECODE_ARGUMENTS[] = {
    {.name = "frames",
     .type = ARRAY,
     .required = true,
     .description = "The frames, in any order.",
     .items = [] { return object_schema(FRAME_FIELDS); }},
};

// The MIME types of the pictures qr_decode_images reads.
inline constexpr std::string_view PICTURE_MIME_TYPES[] = {"image/png", "image/jpeg",
                                                          "image/x-portable-graymap"};

// The members of one picture of qr_decode_images.
inline constexpr Argument PICTURE_FIELDS[] = {
    {.name = "data",
     .type = STRING,
     .required = true,
     .description = "The picture file's bytes in base64."},
    {.name = "mime_type",
     .type = STRING,
     .required = true,
     .description = "The picture's format.",
     .one_of = PICTURE_MIME_TYPES},
};

// mime_type's one_of makes a wrong type answer "... must be image/png, image/jpeg or
// image/x-portable-graymap"; the elements go through check_picture as qr_decode's go through
// check_frame.
inline constexpr Argument QR_DECODE_IMAGES_ARGUMENTS[] = {
    {.name = "images",
     .type = ARRAY,
     .required = true,
     .description = "The pictures, in any order.",
     .items = [] { return object_schema(PICTURE_FIELDS); }},
};

// With no minimum, 0 passes for the genesis record; the full range lets record_id come as decimal
// digits too.
inline constexpr Argument ARCHIVE_PROVE_ARGUMENTS[] = {
    {.name = "record_id",
     .type = INTEGER,
     .required = true,
     .description = "The record's number in the log (as archive_ingest and archive_find give it); "
                    "0 is the genesis record."},
};

// old_size 0 is in range too, giving the empty proof the description names.
inline constexpr Argument ARCHIVE_CONSISTENCY_ARGUMENTS[] = {
    {.name = "old_size",
     .type = INTEGER,
     .required = true,
     .description =
         "The tree size of the earlier checkpoint; 0 for none (the proof is then empty)."},
};

// All three are required and checked in this order, so when proof and record are both absent the
// complaint names proof.
inline constexpr Argument EVIDENCE_VERIFY_ARGUMENTS[] = {
    {.name = "proof",
     .type = STRING,
     .required = true,
     .description = "The whole offline proof text, as archive_prove gives it."},
    {.name = "record",
     .type = STRING,
     .required = true,
     .description = "The record's bytes in standard base64."},
    {.name = "verifier_key",
     .type = STRING,
     .required = true,
     .description = "The log's signed-note verifier key, as archive_checkpoint gives it."},
};

// Defined in mcp_tool_schemas.cpp; each returns a fresh value holding title, description and
// outputSchema, to which tool_descriptions adds the rest.
nlohmann::json archive_ingest_schema();
nlohmann::json archive_find_schema();
nlohmann::json archive_verify_schema();
nlohmann::json archive_dedup_stats_schema();
nlohmann::json zk_prove_schema();
nlohmann::json qr_encode_schema();
nlohmann::json qr_decode_schema();
nlohmann::json qr_decode_images_schema();
// The transparency log's tools (mcp_evidence_schemas.cpp).
nlohmann::json archive_checkpoint_schema();
nlohmann::json archive_prove_schema();
nlohmann::json archive_consistency_schema();
nlohmann::json evidence_verify_schema();

}  // namespace talvenmar
