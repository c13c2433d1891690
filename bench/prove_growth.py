#!/usr/bin/env python3
"""What a proof costs as the archive grows: `archive_prove` through one `mcp`
server on an archive directory of 1,000 records and one of RECORDS records.

Writes a correctly chained log into each fresh archive directory (under
TMPDIR), starts a server on each (its mount builds the tiles), proves one
record to warm it up, then ROUNDS times, alternating the two servers, sends a
burst of BURST proofs of random records and waits for every answer. Prints
the wall time per proof of both, in microseconds, and the median of the
per-round ratios (large against small): 1.0 would be a proof that costs the
same in any archive; an inclusion proof holds about log2 n hashes, so its
answer grows with the archive.

  bench/prove_growth.py [BINARY] [RECORDS] [ROUNDS] [BURST]
      (default build/talvenmar-archive, 1000000, 8, 800)
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from ingest_during_audit import chained_log

PROVE = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":'
         '{"name":"archive_prove","arguments":{"record_id":%d}}}\n')


def start(binary, root, records):
    archive = os.path.join(root, str(records))
    os.mkdir(archive, 0o700)
    path = os.path.join(archive, "chronicle_25yr.log")
    with open(path, "wb") as log:
        log.write(chained_log(records))
    os.chmod(path, 0o600)
    server = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=dict(os.environ, TALVENMAR_ARCHIVE_DIR=archive))
    server.stdout.readline()  # the ready notification
    burst(server, [records - 1])
    return server


def burst(server, record_ids):
    server.stdin.write("".join(PROVE % (i, r) for i, r in enumerate(record_ids)).encode())
    server.stdin.flush()
    for _ in record_ids:
        if b'"inclusion"' not in server.stdout.readline():
            raise SystemExit("a proof failed")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive")
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 800
    root = tempfile.mkdtemp()
    rng = random.Random(7)
    servers = {}
    try:
        for n in (1000, records):
            servers[n] = start(binary, root, n)
        per = {n: [] for n in servers}
        ratios = []
        for i in range(rounds):
            took = {}
            for n in (sorted(servers) if i % 2 == 0 else sorted(servers, reverse=True)):
                ids = [rng.randrange(n) for _ in range(size)]
                begin = time.perf_counter()
                burst(servers[n], ids)
                took[n] = time.perf_counter() - begin
                per[n].append(took[n] / size * 1e6)
            ratios.append(took[records] / took[1000])
        print("per proof: %.1f us at 1,000 records, %.1f us at %s; ratio %.2f (rounds %s)" % (
            statistics.median(per[1000]), statistics.median(per[records]), format(records, ","),
            statistics.median(ratios), " ".join("%.2f" % r for r in ratios)))
    finally:
        for server in servers.values():
            server.stdin.close()
            server.wait()
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
