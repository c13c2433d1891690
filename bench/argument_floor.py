#!/usr/bin/env python3
"""What a long command-line argument costs a whole run, before any work on it.

Times, interleaved round by round so that a noisy machine hits them alike:

  floor    a minimal static C program that reads a 100 KiB argument once
           (strlen), minus the same program given a one-byte argument: the
           kernel's copy of the argument into the new process, and the first
           touch of its pages;
  excess   `qr-encode -p <the same 100 KiB> -c 64` minus `status` of the
           program under test.

Prints the median of each difference over the rounds, and their ratio. Any
whole-run measurement of qr-encode pays the floor; the work on the payload
(hexadecimal, CRC-32, the report) comes on top of it.

  bench/argument_floor.py [BINARY] [ROUNDS]     (default build/talvenmar-archive, 300)
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

MINIMAL = r"""
#include <string.h>
int main(int argc, char **argv) {
  size_t n = 0;
  for (int i = 1; i < argc; ++i) n += strlen(argv[i]);
  return n == 7;
}
"""


def run(argv, env):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("%s ended with status %d" % (argv[0], os.waitstatus_to_exitcode(status)))
    return elapsed / 1000.0


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/talvenmar-archive")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(1)
    payload = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(100 * 1024))
    with tempfile.TemporaryDirectory() as scratch:
        source = os.path.join(scratch, "minimal.c")
        minimal = os.path.join(scratch, "minimal")
        with open(source, "w") as f:
            f.write(MINIMAL)
        subprocess.run(["cc", "-O2", "-static-pie", source, "-o", minimal], check=True)
        env = dict(os.environ, TMPDIR="/dev/shm" if os.access("/dev/shm", os.W_OK) else scratch)
        commands = [
            [minimal, payload],
            [minimal, "x"],
            [binary, "qr-encode", "-p", payload, "-c", "64"],
            [binary, "status"],
        ]
        times = [[] for _ in commands]
        for r in range(rounds + 3):
            order = list(range(len(commands)))
            rng.shuffle(order)
            for i in order:
                t = run(commands[i], env)
                if r >= 3:  # the first rounds warm the caches
                    times[i].append(t)
    floor = statistics.median(a - b for a, b in zip(times[0], times[1]))
    excess = statistics.median(a - b for a, b in zip(times[2], times[3]))
    print("floor  (100 KiB argument, read once): %6.0f us" % floor)
    print("excess (qr-encode - status):          %6.0f us" % excess)
    print("excess / floor: %.2f over %d rounds" % (excess / floor, rounds))


if __name__ == "__main__":
    main()
