#!/usr/bin/env python3
"""Writes a deterministic carreg session: RECORDS record lines over COLORS
colors, answered "y" after each line but the last and "n" after that, then
a query for the first color. With --records-only, writes just the records,
one "brand;owner;color;number" line each, as the other tools read them.

    bench/session.py RECORDS COLORS SEED [--records-only] > FILE
"""
import random
import sys


def records(count, colors, seed):
    """Yields (brand, owner, color, number); owners repeat, so ties occur."""
    rng = random.Random(seed)
    for i in range(count):
        yield (f"Brand{rng.randrange(1000)}",
               f"Owner{rng.randrange(max(1, count // 4)):07d}",
               f"color{rng.randrange(colors)}",
               f"AB-{i % 100000}")


def query():
    return "color0"


def write(out, count, colors, seed, records_only=False):
    """Writes the session, or with records_only just its records, to out."""
    for i, rec in enumerate(records(count, colors, seed)):
        out.write(";".join(rec) + "\n")
        if not records_only:
            out.write("y\n" if i + 1 < count else "n\n")
    if not records_only:
        out.write(query() + "\n")


def main(argv):
    if len(argv) not in (4, 5) or (len(argv) == 5 and argv[4] != "--records-only"):
        sys.exit(__doc__)
    write(sys.stdout, int(argv[1]), int(argv[2]), int(argv[3]), len(argv) == 5)


if __name__ == "__main__":
    main(sys.argv)
