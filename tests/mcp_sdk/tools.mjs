// What both transports' client tests expect of the server's tools.

// The first 16 bytes of SHA-256("hello") in hexadecimal.
export const HELLO_HASH = '2cf24dba5fb0a30e26e83b2ac5b9e29e';
// The tools, in the order tools/list gives them.
export const TOOL_NAMES = [
  'archive_ingest',
  'archive_find',
  'archive_verify',
  'archive_dedup_stats',
  'zk_prove',
  'qr_encode',
  'qr_decode',
  'qr_decode_images',
  'archive_checkpoint',
  'archive_prove',
  'archive_consistency',
  'evidence_verify',
];
