#!/usr/bin/python3
"""Three verdicts from Python: numpy's PCG64, a 32-bit LCG, and a stream that turns bad.

Run from a build tree:  PYTHONPATH=build/release/python /usr/bin/python3 doc/examples/verdict.py
(installed, the package is found without PYTHONPATH).
"""

import numpy as np

import vardelix


def lcg32_words(count, seed=1):
    """x' = 1664525 x + 1013904223 mod 2^32, every output word whole (its low bits have short periods)."""
    words = np.empty(count, dtype=np.uint64)
    words[0] = seed
    filled, a, c = 1, 1664525, 1013904223
    while filled < count:  # the next `filled` words at once: x + filled steps = A x + C
        step = min(filled, count - filled)
        words[filled:filled + step] = (a * words[:step] + c) & 0xFFFFFFFF
        c = (a * c + c) & 0xFFFFFFFF
        a = (a * a) & 0xFFFFFFFF
        filled += step
    return words.astype("<u4")


# A good generator, streamed: tested at 1, 2, 4 and 8 MiB.
good = vardelix.test(np.random.Generator(np.random.PCG64(2026)), max_bytes=8 << 20)
print("PCG64:", good.word, "after", good.bytes, "bytes")

# A weak one, as an array: its low bits give it away.
weak = vardelix.test(lcg32_words(1 << 18))
print("LCG32:", weak.word, "-", weak.reason)

# A callable that turns into a byte counter after 2 MiB: where does it fail?
rng = np.random.Generator(np.random.PCG64(7))
sent = [0]


def turning(n):
    chunk = rng.bytes(n) if sent[0] < 2 << 20 else bytes(range(256)) * (n // 256)
    sent[0] += len(chunk)
    return chunk


turned = vardelix.test(turning, max_bytes=16 << 20)
print("turning:", turned.word, "first failing at", turned.failed_at, "bytes")

# The table, row by row.
for row in weak.rows[:3]:
    print("  %-18s %-14s %s" % (row.test, row.parameters, row.grade))
