#!/usr/bin/env python3
"""How far `checkpoint` lags behind the durable log while a server's client
does not read its answers, or reads them slowly.

Starts `BINARY mcp` on a fresh archive directory (the checkpoint interval as
TALVENMAR_CHECKPOINT_INTERVAL_MS sets it, default one second), and a client
that writes ingest lines as fast as the server takes them. In mode `unread`
the client never reads the answers, so the server's output fills and its
writes wait for room; in mode `slow` it reads 4 KiB every 50 ms, so the
server goes on appending in small batches between writes that wait. The
script watches the log's length and the size in `checkpoint` every
millisecond, and for every record notes when it was first seen in the log and
when a checkpoint first covered it. Prints the largest and the median of
these lags over RUNS runs of SECONDS each, and the largest lag of each run.

  bench/checkpoint_lag.py [BINARY] [MODE] [RUNS] [SECONDS]
      (default build/talvenmar-archive, unread, 5, 3)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RECORD = 64
LINE = b'{"jsonrpc":"2.0","id":%d,"method":"archive/ingest","params":{"payload":"lag-%d"}}\n'


def published_size(directory):
    try:
        with open(os.path.join(directory, "checkpoint"), "rb") as f:
            return int(f.read().split(b"\n")[1])
    except (OSError, IndexError, ValueError):
        return 0


def run(binary, mode, seconds):
    with tempfile.TemporaryDirectory() as parent:
        directory = os.path.join(parent, "archive")
        env = dict(os.environ, TALVENMAR_ARCHIVE_DIR=directory)
        server = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  env=env, bufsize=0)
        server.stdout.readline()  # the ready line
        stop = threading.Event()

        def write():
            i = 0
            try:
                while not stop.is_set():
                    server.stdin.write(b"".join(LINE % (i + k, i + k) for k in range(256)))
                    i += 256
            except (BrokenPipeError, ValueError):
                pass

        def read_slowly():
            while not stop.is_set():
                if not os.read(server.stdout.fileno(), 4096):
                    return
                time.sleep(0.05)

        threads = [threading.Thread(target=write, daemon=True)]
        if mode == "slow":
            threads.append(threading.Thread(target=read_slowly, daemon=True))
        for thread in threads:
            thread.start()
        log = os.path.join(directory, "chronicle_25yr.log")
        seen = []  # (records, time first seen), records increasing
        lags = []
        covered = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            now = time.monotonic()
            records = os.path.getsize(log) // RECORD
            if not seen or records > seen[-1][0]:
                seen.append((records, now))
            size = published_size(directory)
            # Every record below `size` is covered now; those not covered
            # before get their lag from the moment their length was seen.
            for records_then, when in seen:
                if covered < records_then <= size:
                    lags.append(now - when)
            covered = max(covered, size)
            time.sleep(0.001)
        waiting = [now - when for records_then, when in seen if records_then > covered]
        stop.set()
        server.kill()
        server.wait()
        return lags, max(waiting, default=0.0)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive"
    mode = sys.argv[2] if len(sys.argv) > 2 else "unread"
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3
    if mode not in ("unread", "slow"):
        sys.exit("MODE is unread or slow")
    all_lags = []
    for n in range(runs):
        lags, waiting = run(binary, mode, seconds)
        all_lags += lags
        print(f"run {n + 1}: {len(lags)} lengths covered, largest lag {max(lags, default=0) * 1000:.0f} ms, "
              f"longest still waiting at the end {waiting * 1000:.0f} ms")
    if all_lags:
        print(f"{mode}: largest lag {max(all_lags) * 1000:.0f} ms, "
              f"median {statistics.median(all_lags) * 1000:.0f} ms over {len(all_lags)} lengths")


if __name__ == "__main__":
    main()
