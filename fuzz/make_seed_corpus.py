#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into fuzz/corpus/<target>/ from the
project's own test cases: the bridge vectors of json_faults.tsv, the argument
vectors of tests/cli_test.cpp and the frame lists of the codec tests, and a
few byte streams for the line reader. Files are
named after the SHA-1 of their content, as libFuzzer names what it finds, so
running this again adds nothing twice and keeps the inputs that fuzzing found.

Usage: fuzz/make_seed_corpus.py [path of json_faults.tsv]
"""

import codecs
import hashlib
import json
import os
import re
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def save(target, data):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


# --------------------------------------------------------------------------
# JSON reader and bridge: every input line of the vectors, and every expected
# response (valid JSON of many shapes, good for the round trip).


def bridge_vectors(path):
    with open(path, "rb") as tsv:
        rows = tsv.read().split(b"\n")
    for row in rows:
        if not row:
            continue
        literal, _, expected = row.partition(b"\t")
        line = json.loads(literal.decode("utf-8")).encode("utf-8", "surrogatepass")
        yield line, expected


BRIDGE_REQUESTS = [
    b'{"jsonrpc":"2.0","id":1,"method":"archive/verify"}',
    b'{"jsonrpc":"2.0","id":2,"method":"archive/ingest","params":{"payload":"hello"}}',
    b'{"id":3,"method":"archive/ingest","params":{"payload":42}}',
    b'{"id":4,"method":"archive/ingest","params":[1,2]}',
    b'{"id":"x","method":"archive/ingest","params":{"payload":"a","extra":null}}',
    b'{"id":{"b":[1,{"c":-0.5}],"a":1e300},"method":"archive/verify","params":"anything"}',
    b'{"id":18446744073709551615,"method":"archive/ingest"}',
    b'{"id":-9223372036854775808,"method":"Archive/Verify"}',
    b"[" * 127 + b"]" * 127,
    b"[" * 128 + b"]" * 128,
    b'\t {"id":5,"method":"archive/verify"}  \r',
    "\u00a0{\"id\":6,\"method\":\"archive/verify\"}\u3000".encode("utf-8"),
    # The agent-client methods and their tools.
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    b'"capabilities":{},"clientInfo":{"name":"c","version":"1"}}}',
    b'{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":20250618}}',
    b'{"jsonrpc":"2.0","method":"notifications/initialized"}',
    b'{"jsonrpc":"2.0","id":3,"method":"ping","params":{"_meta":{"x":1}}}',
    b'{"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"x"}}',
    b'{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"archive_ingest",'
    b'"arguments":{"payload":"hello","note":[1]}}}',
    b'{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"archive_ingest",'
    b'"arguments":{"payload":5}}}',
    b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"archive_verify",'
    b'"arguments":null}}',
    b'{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":7}}',
    b'{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"archive_ingest",'
    b'"arguments":"hello"}}',
]


# Where the JSON reader and the library's parser part ways: texts the fuzzer
# compares with an allowance.
JSON_DIFFERENCES = [
    b"-0",
    b"[-0,0,-0.0]",
    b"\xef\xbb\xbf{\"a\":1}",
    b"[1]\0trailing",
    b"[" * 128 + b"]" * 128,
    b'{"a":{"b":1},"a":[2]}',
    b"[18446744073709551616,-9223372036854775809,1e-400,5e-324]",
]


def json_and_bridge(tsv_path):
    for line, expected in bridge_vectors(tsv_path):
        save("json_reader_fuzz", line)
        save("bridge_fuzz", line)
        if expected:
            save("json_reader_fuzz", expected)
    for request in BRIDGE_REQUESTS:
        save("json_reader_fuzz", request)
        save("bridge_fuzz", request)
    for text in JSON_DIFFERENCES:
        save("json_reader_fuzz", text)


# --------------------------------------------------------------------------
# Command line: the argument vectors of the parser's tests, joined with NUL
# bytes as cli_fuzz splits them, and a few that are not UTF-8.

STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
CASE = re.compile(r"^\s*\{\{((?:\"(?:[^\"\\]|\\.)*\"\s*,?\s*)*)\}")


def c_string(text):
    return codecs.escape_decode(text.encode("utf-8"))[0]


def cli_vectors():
    with open(os.path.join(ROOT, "tests", "cli_test.cpp"), encoding="utf-8") as source:
        for line in source:
            match = CASE.match(line)
            if match:
                yield [c_string(s) for s in STRING.findall(match.group(1))]


NOT_UTF8 = [
    [b"ingest", b"-p", b"\xff\xfe"],
    [b"ingest", b"--payload=\xc3"],
    [b"qr-encode", b"-p", b"\xed\xa0\x80", b"-c", b"3"],
    [b"st\xe9tus"],
    [b"zk-prove", b"-s", b"\xf4\x90\x80\x80", b"-r", b"1"],
    [b"--\x80"],
    [b"help", b"zk-prove\xc0\xaf"],
]


def cli():
    count = 0
    for args in cli_vectors():
        save("cli_fuzz", b"\0".join(args))
        count += 1
    if count < 50:
        sys.exit("found only %d argument vectors in tests/cli_test.cpp" % count)
    for args in NOT_UTF8:
        save("cli_fuzz", b"\0".join(args))


# --------------------------------------------------------------------------
# Frame decoder: frame lists in frame_decoder_fuzz's layout (index, total,
# little-endian CRC-32, chunk length, chunk text), as the codec tests build them.

DEMO_PAYLOAD = b"CRITICAL_NATIONAL_INFRASTRUCTURE_COMMAND_KEY_AIRGAPPED_NODE"


def encode(payload, chunk):
    chunks = [payload[i : i + chunk] for i in range(0, len(payload), chunk)]
    return [(c.hex().encode(), i, len(chunks), zlib.crc32(c)) for i, c in enumerate(chunks)]


def frame_list(frames):
    out = b""
    for chunk_hex, index, total, crc in frames:
        assert len(chunk_hex) < 256 and index < 256 and total < 256
        out += struct.pack("<BBIB", index, total, crc, len(chunk_hex)) + chunk_hex
    return out


def frames():
    f = encode(DEMO_PAYLOAD, 20)
    flipped = bytearray(f[1][0])
    flipped[5] = ord("1") if flipped[5] == ord("0") else ord("0")

    def with_(frame, index, total):
        return (frame[0], index, total, frame[3])

    def hex_(text, k):
        return (text, f[k][1], f[k][2], f[k][3])

    def crc_(value, k):
        return (f[k][0], f[k][1], f[k][2], value)

    binary = bytes((i * 151 + 7) % 256 for i in range(300))
    lists = [
        f,
        [f[2], f[0], f[1]],
        list(reversed(encode(binary[:120], 7))),
        encode(binary[:64], 64),
        encode(b"CLASSIFIED_DEFENSE_AIRGAP_PAYLOAD", 32),
        encode(b"abc", 1),
        [(f[0][0].upper(), 0, 3, f[0][3]), f[1], f[2]],
        [(b"", 0, 1, 0)],
        [(b"6869", 0, 2, zlib.crc32(b"hi")), (b"", 1, 2, 0)],
        [],
        [f[0], f[2]],
        [f[0], f[1], f[2], f[1]],
        [f[0], f[0], f[2]],
        [with_(f[0], 1, 3), with_(f[1], 2, 3), with_(f[2], 3, 3)],
        [f[0], f[1], with_(f[2], 5, 3)],
        [with_(f[1], 1, 5), with_(f[0], 0, 2)],
        [with_(f[0], 0, 2), with_(f[1], 1, 5)],
        [f[0], hex_(b"6162636", 1), f[2]],
        [f[0], hex_(b"61g2", 1), f[2]],
        [f[0], hex_(bytes(flipped), 1), f[2]],
        [f[0], crc_(f[1][3] ^ 1, 1), f[2]],
        [f[2], crc_(0, 0), f[1]],
        [(b"", 0, 1, 1)],
        [hex_(b"zz", 2), f[0], crc_(0, 1)],
        [f[0], f[1], with_(hex_(b"zz", 2), 7, 3)],
    ]
    for frame_list_ in lists:
        save("frame_decoder_fuzz", frame_list(frame_list_))


# --------------------------------------------------------------------------
# Line reader: streams in line_reader_fuzz's layout (a byte with the number of
# piece sizes and the repeat code, the piece sizes, the stream).


def stream(sizes, body, repeat_code=0):
    assert 1 <= len(sizes) <= 16 and repeat_code < 16
    return bytes([repeat_code << 4 | (len(sizes) - 1)] + sizes) + body


def line_reader():
    requests = b"\n".join(BRIDGE_REQUESTS[:4]) + b"\n"
    seeds = [
        # One byte per read: every CR LF and every character split.
        stream([0], "{\"id\":1}\r\n\u00e9\u4e2d\U0001F600\r\nlast".encode("utf-8")),
        stream([1, 2, 6], b"\n\n  \r\n\t\r\r\n" + requests),
        # A line that is not UTF-8 ends the input; so does one cut short at the end.
        stream([3], b"ok\r\n\xff\nnever\n"),
        stream([4, 0], "ab\n\u20ac\u20ac".encode("utf-8")[:-1]),
        # Long first lines, repeated up to 256 KiB and 2 MiB, then short ones.
        stream([0xE3, 0x40], b"x" * 4095 + "\u00e9\r\nnext\r\n".encode("utf-8"), repeat_code=14),
        stream([0xFF], b"y" * 8190 + "\u00e9\nafter".encode("utf-8"), repeat_code=15),
    ]
    for seed in seeds:
        save("line_reader_fuzz", seed)


def ingest_requests():
    """Requests of the shape the bridge reads directly, and near misses."""
    seeds = [
        b'{"jsonrpc":"2.0","id":1,"method":"archive/ingest","params":{"payload":"doc-1"}}',
        b'{"jsonrpc": "2.0", "id": "a", "method": "archive/ingest", "params": {"payload": ""}}',
        b' {"params":{"payload":"p"},"method":"archive/ingest","id":null} ',
        b'{"method":"archive/ingest","params":{"payload":"x"}}',
        b'{"id":18446744073709551615,"method":"archive/ingest","params":{"payload":"x"}}',
        b'{"id":1,"method":"archive/ingest","params":{"payload":"a\\"b"}}',
        b'{"id":1,"id":2,"method":"archive/ingest","params":{"payload":"x"}}',
        "{\"id\":\"\u00e9\",\"method\":\"archive/ingest\",\"params\":{\"payload\":\"\U0001F600\"}}".encode(),
    ]
    for seed in seeds:
        save("ingest_request_fuzz", seed)


def server_routes():
    """Requests of the service: the method's byte, the target, then a tokens
    file after a line feed."""
    token_line = b"sha256:" + hashlib.sha256(b"t").hexdigest().encode() + b" read,write name\n"
    seeds = [
        b"\x00/tile/0/x001/234",
        b"\x00/tile/entries/005.p/7",
        b"\x00/tile/../tree.hashes",
        b"\x00/tile/%2e%2e/chronicle_25yr.log",
        b"\x00//checkpoint",
        b"\x00/v1/documents/" + b"ab" * 32 + b"?after_record_id=5&limit=10",
        b"\x00/v1/records/18446744073709551615/proof",
        b"\x00/v1/consistency?old=12",
        b"\x01/v1/documents\n" + token_line,
        b"\x01/v1/documents\n# comment\nsha256:00 read\n",
    ]
    for seed in seeds:
        save("server_routes_fuzz", seed)


def main():
    tsv = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        ROOT, "tests", "vectors", "json_faults.tsv"
    )
    json_and_bridge(tsv)
    cli()
    frames()
    line_reader()
    ingest_requests()
    server_routes()


if __name__ == "__main__":
    main()
