#!/usr/bin/env python3
"""Bursts of archive/ingest lines through the bridge, as an agent that sends
many documents at once does.

Starts `BINARY mcp` (with TMPDIR, or TALVENMAR_ARCHIVE_DIR, as set in the
environment), then ROUNDS times writes BURST ingest lines in one write and
reads their BURST answers before the next burst. Prints records per second and
milliseconds per burst over the whole exchange, the client's own work
included. Every burst costs the bridge one flush of the log, so on a fast disk
the figure is bounded by the work per line; compare with
`build/chronicle_bench --benchmark_filter=BatchAppend`, the same appends
without the bridge.

  bench/bridge_burst.py [BINARY] [ROUNDS] [BURST]   (default build/talvenmar-archive, 400, 256)
"""
import os
import subprocess
import sys
import time

LINE = b'{"jsonrpc":"2.0","id":%d,"method":"archive/ingest","params":{"payload":"doc-%d"}}\n'


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    burst = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    bridge = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    pending = bytearray()

    def read_lines(count):
        while pending.count(b"\n") < count:
            chunk = os.read(bridge.stdout.fileno(), 1 << 20)
            if not chunk:
                sys.exit("the bridge ended early")
            pending.extend(chunk)
        end = 0
        for _ in range(count):
            end = pending.index(b"\n", end) + 1
        lines = bytes(pending[:end]).split(b"\n")[:-1]
        del pending[:end]
        return lines

    read_lines(1)  # the ready notification
    next_id = 1
    start = time.perf_counter()
    for _ in range(rounds):
        data = b"".join(LINE % (i, i) for i in range(next_id, next_id + burst))
        next_id += burst
        os.write(bridge.stdin.fileno(), data)
        answers = read_lines(burst)
        if any(b'"result"' not in a for a in answers):
            sys.exit("an ingest failed: %r" % next(a for a in answers if b'"result"' not in a))
    elapsed = time.perf_counter() - start
    bridge.stdin.close()
    bridge.wait()
    print("%.0f records/s, %.3f ms per burst of %d" % (rounds * burst / elapsed, elapsed / rounds * 1000, burst))


if __name__ == "__main__":
    main()
