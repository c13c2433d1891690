#!/usr/bin/env python3
"""What a proof costs as the archive grows: `archive_prove` through one `mcp`
server on an archive directory of 1,000 records and one of RECORDS records,
beside the floor that the size of the answers alone sets.

Writes a correctly chained log into each fresh archive directory (under
TMPDIR), starts a server on each (its mount builds the tiles) and proves one
record to warm it up. Then ROUNDS times, alternating, sends a burst of BURST
proofs of random records to each server and waits for every answer, reading
as a line client does (whatever the pipe holds, at most 1 MiB a read, until
every line has come).

An inclusion proof holds about log2 n hashes and the answer carries each of
them four times (in `inclusion`, in the proof's text, and both again in the
result's text), so the answer grows with the archive: about 3,340 bytes at
1,000 records and 5,260 at 1,000,000. The floor is a minimal C server that
answers each line at once with a canned line of the program's answer length
at each size, timed with the same bursts and the same client: what moving
the answers alone costs the client and the pipe.

Prints, for the program and for the floor, the time per answer in
microseconds at both sizes and the median of the per-round ratios (large
against small), and of that time the client's work once the last answer of
a burst has come (joining, splitting and checking the answers), which
follows the server's work instead of overlapping it. 1.0 would be a proof
that costs the same in any archive.

  bench/prove_growth.py [BINARY] [RECORDS] [ROUNDS] [BURST]
      (default build/talvenmar-archive, 1000000, 8, 200)
"""
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from ingest_during_audit import chained_log

PROVE = ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":'
         '{"name":"archive_prove","arguments":{"record_id":%d}}}\n')

CANNED = r"""
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
/* Answers each line of its input with a line of argv[1] bytes. */
int main(int argc, char **argv) {
  size_t n = (size_t)atol(argv[1]);
  char *line = malloc(n + 1), in[1 << 16], *out = malloc(1 << 20);
  memset(line, 'A', n);
  line[n] = '\n';
  if (write(1, "ready\n", 6) != 6) return 1;
  for (;;) {
    ssize_t got = read(0, in, sizeof in);
    size_t used = 0;
    if (got <= 0) return 0;
    for (ssize_t i = 0; i < got; ++i) {
      if (in[i] != '\n') continue;
      if (used + n + 1 > (1 << 20)) {
        if (write(1, out, used) != (ssize_t)used) return 1;
        used = 0;
      }
      memcpy(out + used, line, n + 1);
      used += n + 1;
    }
    if (used > 0 && write(1, out, used) != (ssize_t)used) return 1;
  }
}
"""


class Server:
    """A process spoken to in bursts of lines over pipes."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=env, bufsize=0)
        self.pending = b""
        self.arrived = 0.0  # when the last piece of output came
        self.transact(b"", 1)  # the ready line

    def transact(self, data, lines):
        """Writes data while reading until `lines` whole lines have come."""
        out, into = self.process.stdin.fileno(), self.process.stdout.fileno()
        os.set_blocking(out, False)
        view, sent = memoryview(data), 0
        chunks, seen = [self.pending], self.pending.count(b"\n")
        while seen < lines or sent < len(view):
            readable, writable, _ = select.select([into], [out] if sent < len(view) else [], [], 60)
            if not readable and not writable:
                raise SystemExit("no answer within 60 s")
            if writable:
                try:
                    sent += os.write(out, view[sent:sent + (1 << 20)])
                except BlockingIOError:
                    pass
            if readable:
                chunk = os.read(into, 1 << 20)
                if not chunk:
                    raise SystemExit("the server ended its output early")
                chunks.append(chunk)
                seen += chunk.count(b"\n")
                self.arrived = time.perf_counter()
        answers = b"".join(chunks).split(b"\n", lines)
        self.pending = answers.pop()
        return answers

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def prove(server, record_ids):
    answers = server.transact("".join(PROVE % (i, r) for i, r in enumerate(record_ids)).encode(),
                              len(record_ids))
    if any(b'"inclusion"' not in answer for answer in answers):
        raise SystemExit("a proof failed")
    return answers


def start(binary, root, records):
    archive = os.path.join(root, str(records))
    os.mkdir(archive, 0o700)
    path = os.path.join(archive, "chronicle_25yr.log")
    with open(path, "wb") as log:
        log.write(chained_log(records))
    os.chmod(path, 0o600)
    server = Server([binary, "mcp"], dict(os.environ, TALVENMAR_ARCHIVE_DIR=archive))
    # A proof of a record in the middle has the length of most answers.
    return server, len(prove(server, [records // 2])[0])


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive")
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    root = tempfile.mkdtemp()
    rng = random.Random(7)
    servers = {}
    try:
        canned = os.path.join(root, "canned")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", canned], input=CANNED.encode(), check=True)
        for n in (1000, records):
            program, length = start(binary, root, n)
            servers[("program", n)] = program
            servers[("floor", n)] = Server([canned, str(length)])
            print("answer at %s records: %d bytes" % (format(n, ","), length))
        per = {key: [] for key in servers}
        after = {key: [] for key in servers}
        ratios = {"program": [], "floor": []}
        for i in range(rounds):
            order = sorted(servers) if i % 2 == 0 else sorted(servers, reverse=True)
            took = {}
            for key in order:
                ids = [rng.randrange(key[1]) for _ in range(size)]
                begin = time.perf_counter()
                prove(servers[key], ids) if key[0] == "program" else servers[key].transact(
                    "".join(PROVE % (j, r) for j, r in enumerate(ids)).encode(), size)
                end = time.perf_counter()
                took[key] = end - begin
                per[key].append(took[key] / size * 1e6)
                after[key].append((end - servers[key].arrived) / size * 1e6)
            for kind in ratios:
                ratios[kind].append(took[(kind, records)] / took[(kind, 1000)])
        for kind in ("program", "floor"):
            print("%-7s %.1f us per answer at 1,000 records, %.1f us at %s; ratio %.2f (rounds %s)" % (
                kind, statistics.median(per[(kind, 1000)]), statistics.median(per[(kind, records)]),
                format(records, ","), statistics.median(ratios[kind]),
                " ".join("%.2f" % r for r in ratios[kind])))
            print("        of which the client's work after the last answer came: %.1f us and %.1f us" % (
                statistics.median(after[(kind, 1000)]), statistics.median(after[(kind, records)])))
    finally:
        for server in servers.values():
            server.close()
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
