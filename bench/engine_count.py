#!/usr/bin/python3
"""The engine's rows of bench/run: vardelix.engine.count on a numpy array,
beside the tool on the same bytes in a cached file, and beside numpy's own
way of counting the ones of every window (np.unpackbits, a sum per window,
np.bincount). Each pair is timed in turn, RUNS times; the table's columns are
bench/run's: minimum and median seconds of each, the ratio of the minimums
(of the medians in brackets). The engine's time is the call alone (the array
is made once); the tool's is its whole run, start to exit.

usage: PYTHONPATH=build/release/python bench/engine_count.py VARDELIX FILE RUNS
ONLY=regex limits the rows to the labels that match.
"""

import os
import re
import statistics
import subprocess
import sys
import time

import numpy as np

from vardelix import engine

# Bytes per piece of the numpy peer: its unpacked bits take eight times as much.
PEER_PIECE = 16 << 20


def peer_count(data, m, jump):
    """The histogram of ones per window (m bits, jump bits between windows) with numpy alone."""
    step = m + jump
    # A whole number of steps in a whole number of bytes per piece.
    unit = step * 8 // np.gcd(step, 8)
    piece = max(unit // 8, PEER_PIECE // (unit // 8) * (unit // 8))
    counts = np.zeros(m + 1, dtype=np.int64)
    windows = (len(data) * 8 - m) // step + 1
    for first in range(0, len(data), piece):
        bits = np.unpackbits(data[first:first + piece], bitorder="little")
        start = first * 8
        if len(bits) < m:
            break
        n = min(windows - start // step, (len(bits) - m) // step + 1)
        if n * step > len(bits):  # the last window's jump runs past the data
            bits = np.pad(bits, (0, n * step - len(bits)))
        if jump == 0:
            ones = bits[:n * m].reshape(n, m).sum(axis=1, dtype=np.int64)
        else:
            ones = bits[:n * step].reshape(n, step)[:, :m].sum(axis=1, dtype=np.int64)
        counts += np.bincount(ones, minlength=m + 1)
    values = np.flatnonzero(counts)
    return values, counts[values]


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def row(label, call, floor_label, floor, runs):
    if os.environ.get("ONLY") and not re.search(os.environ["ONLY"], label):
        return
    a, b = [], []
    for _ in range(runs):
        b.append(seconds(floor))
        a.append(seconds(call))
    amin, amed, bmin, bmed = min(a), statistics.median(a), min(b), statistics.median(b)
    print("%-44s %8.3f %8.3f   %-22s %8.3f %8.3f  %5.2f x (%.2f)"
          % (label, amin, amed, floor_label, bmin, bmed, amin / bmin, amed / bmed), flush=True)


def main():
    tool, path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    data = np.fromfile(path, dtype=np.uint8)
    mib = len(data) >> 20
    for m in (1, 7, 8, 64, 100, 1000, 65536):
        for jump in (0, 3):
            opt = "-m %d" % m + (" -j %d" % jump if jump else "")
            args = [tool, "-m", str(m)] + (["-j", str(jump)] if jump else []) + ["-p", path]

            def run_tool(args=args):
                subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

            def run_engine(m=m, jump=jump):
                return engine.count(data, m, jump=jump)

            row("engine.count %s (%d MiB array)" % (opt, mib), run_engine, "vardelix %s -p F" % opt, run_tool, runs)
            if m in (7, 8, 64, 1000) and jump == 0 or m == 100:
                # The peer's result is checked once against the engine's.
                values, counts = peer_count(data, m, jump)
                got = run_engine()
                if not (np.array_equal(values, got[0]) and np.array_equal(counts, got[1])):
                    print("  THE NUMPY PEER'S HISTOGRAM DIFFERS FROM THE ENGINE'S")
                row("engine.count %s (%d MiB array)" % (opt, mib), run_engine, "numpy unpackbits",
                    lambda m=m, jump=jump: peer_count(data, m, jump), runs)


if __name__ == "__main__":
    main()
