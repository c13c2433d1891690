#!/usr/bin/env python3
"""How long an ingest waits for a reader: `ingest` runs on an archive
directory of RECORDS records, alone and while `verify` walks the whole chain
in another process.

Writes a correctly chained log of RECORDS records into a fresh archive
directory (under TMPDIR), then ROUNDS times: one `ingest` alone, and one
`ingest` started once a `verify` has been walking the log for a while (a
quarter of the time a whole walk takes). Prints the median wall time of both,
in milliseconds, their difference, and the time of one whole `verify`. The
process start-up and the ingest's own flush are in both figures.

  bench/ingest_during_audit.py [BINARY] [RECORDS] [ROUNDS]
      (default build/talvenmar-archive, 2000000, 15)
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def chained_log(records):
    log = bytearray(64 * records)
    previous = bytes(64)
    for k in range(1, records):
        record = bytearray(64)
        record[0:8] = k.to_bytes(8, "little")
        record[8:10] = (1).to_bytes(2, "little")
        record[10:26] = hashlib.sha256(b"document %d" % k).digest()[:16]
        record[26:42] = hashlib.sha256(previous).digest()[:16]
        previous = bytes(record)
        log[64 * k : 64 * k + 64] = record
    return log


def timed(args, env):
    start = time.perf_counter()
    subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive")
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 2000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    root = tempfile.mkdtemp()
    try:
        archive = os.path.join(root, "archive")
        os.mkdir(archive, 0o700)
        with open(os.path.join(archive, "chronicle_25yr.log"), "wb") as log:
            log.write(chained_log(records))
        os.chmod(os.path.join(archive, "chronicle_25yr.log"), 0o600)
        env = dict(os.environ, TALVENMAR_ARCHIVE_DIR=archive)
        verify_ms = timed([binary, "verify"], env)
        alone, during = [], []
        for i in range(rounds):
            alone.append(timed([binary, "ingest", "--payload", "alone %d" % i], env))
            reader = subprocess.Popen([binary, "verify"], env=env, stdout=subprocess.DEVNULL)
            time.sleep(verify_ms / 4000)
            during.append(timed([binary, "ingest", "--payload", "during %d" % i], env))
            walking = reader.poll() is None
            reader.wait()
            if not walking:
                sys.exit("the verify ended before the ingest did: use more records")
        a, d = statistics.median(alone), statistics.median(during)
        print("records %d, whole verify %.0f ms" % (records, verify_ms))
        print("ingest alone  %.2f ms (median of %d)" % (a, rounds))
        print("ingest during %.2f ms (median of %d)" % (d, rounds))
        print("difference    %.2f ms" % (d - a))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
