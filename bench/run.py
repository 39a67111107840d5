#!/usr/bin/env python3
"""Benchmarks carreg as the register grows, beside sqlite3's shell and awk
with a stable sort doing the same job on the same records, and checks the
targets. Prints one table; with --docs also writes docs/benchmarks.md and
the plot docs/benchmarks.png (gnuplot).

    bench/run.py [--runs N] [--docs]
    bench/run.py --builds [--runs N] [--docs]

Builds carreg with the default preset first, in build-bench/ of its own. Each tool's standard output
goes to a file; carreg runs in a fresh folder for its car.dat.

With --builds it times the 1M-record, 10-color workload for carreg built
by g++ and by clang++, each hardened and not, checks that all four print
and store the same bytes, and with --docs writes that table into the
"Compilers and hardening" section at the end of docs/benchmarks.md.
"""
import argparse
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import session

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
CARREG = os.path.join(TOP, "build-bench", "carreg")
SEED = 2026
ENTRY_LINE = len("ok\nContinue[y/n]? ")

# (name, records, colors)
WORKLOADS = [
    ("10k, 10 colors", 10_000, 10),
    ("100k, 10 colors", 100_000, 10),
    ("1M, 10 colors", 1_000_000, 10),
    ("100k, 1 color", 100_000, 1),
    ("1M, 1 color", 1_000_000, 1),
]
TOOLS = ["carreg", "sqlite3", "awk + sort -s"]

# (compiler, hardened): the builds that --builds compares, the first the
# default preset's.
BUILDS = [("g++", True), ("g++", False), ("clang++", True), ("clang++", False)]
BUILDS_WORKLOAD = ("1M, 10 colors", 1_000_000, 10)
BUILDS_HEADING = "## Compilers and hardening"


def command(tool, records_path, query):
    if tool == "carreg":
        return [CARREG]
    script = "peer_sqlite.sh" if tool == "sqlite3" else "peer_awk.sh"
    return ["bash", os.path.join(HERE, script), records_path, query]


def run_once(cmd, stdin_path, stdout_path, cwd):
    """Runs cmd; returns wall, user and system seconds and peak RSS in KiB.

    GNU time starts it: a peak resident set survives exec, so a child forked
    from this Python process would report Python's own as its peak."""
    usage_path = stdout_path + ".time"
    timed = ["/usr/bin/time", "-f", "%U %S %M", "-o", usage_path, "--"] + cmd
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout:
        start = time.perf_counter()
        status = subprocess.run(timed, stdin=fin, stdout=fout, cwd=cwd, check=False).returncode
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{cmd} exited with {status}")
    with open(usage_path) as f:
        user, system, peak = f.read().split()
    return wall, float(user), float(system), int(peak)


def count_syscalls(cmd, stdin_path, stdout_path, cwd):
    """The system calls of cmd and every process it starts, by strace -c."""
    log = stdout_path + ".strace"
    run_once(["strace", "-f", "-c", "-o", log, "--"] + cmd, stdin_path, stdout_path, cwd)
    with open(log) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    sys.exit(f"no total in {log}")


def same_job(carreg_out, peer_out, records):
    """Whether the peer printed what carreg printed after its entry phase."""
    with open(carreg_out, "rb") as a, open(peer_out, "rb") as b:
        a.seek(records * ENTRY_LINE)
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def measure(runs, work):
    rows = []
    for name, records, colors in WORKLOADS:
        session_path = os.path.join(work, "session")
        records_path = os.path.join(work, "records")
        with open(session_path, "w") as f:
            session.write(f, records, colors, SEED)
        with open(records_path, "w") as f:
            session.write(f, records, colors, SEED, records_only=True)
        query = session.query()
        matches = sum(1 for r in session.records(records, colors, SEED) if r[2] == query)
        outputs = {}
        for tool in TOOLS:
            cmd = command(tool, records_path, query)
            stdin_path = session_path if tool == "carreg" else os.devnull
            out = os.path.join(work, f"out.{TOOLS.index(tool)}")
            samples = []
            for _ in range(runs):
                with tempfile.TemporaryDirectory(dir=work) as cwd:
                    samples.append(run_once(cmd, stdin_path, out, cwd))
            outputs[tool] = out
            with tempfile.TemporaryDirectory(dir=work) as cwd:
                calls = count_syscalls(cmd, stdin_path, out + ".traced", cwd)
            wall, user, system = (statistics.median(s[i] for s in samples) for i in range(3))
            rows.append({
                "workload": name, "records": records, "matches": matches, "tool": tool,
                "wall": wall, "user": user, "sys": system,
                "peak_mib": max(s[3] for s in samples) / 1024,
                "calls_per_record": calls / records,
            })
            print(f"  {name}: {tool} {wall:.3f} s", file=sys.stderr)
        for tool in TOOLS[1:]:
            if not same_job(outputs["carreg"], outputs[tool], records):
                sys.exit(f"{tool} did not print what carreg printed for {name}")
    for row in rows:
        base = next(r for r in rows if r["workload"] == row["workload"] and r["tool"] == "carreg")
        row["us_per_record"] = row["wall"] / row["records"] * 1e6
        row["ratio"] = row["wall"] / base["wall"]
    return rows


def build_carreg(compiler, hardened):
    """Builds carreg with `compiler`, hardened or not, as the default preset
    does otherwise; returns its path."""
    name = f"build-bench-{'clang' if 'clang' in compiler else 'gcc'}-"
    build = os.path.join(TOP, name + ("hardened" if hardened else "plain"))
    subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    f"-DCMAKE_CXX_COMPILER={compiler}", "-DCARREG_TESTS=OFF",
                    f"-DCARREG_HARDEN={'ON' if hardened else 'OFF'}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "carreg"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "carreg")


def measure_builds(runs, work):
    """Times one workload for every build in BUILDS, the runs taken in turn
    so that a drift of the machine's speed meets every build alike. Every
    build must print and store exactly what the first one does."""
    name, records, colors = BUILDS_WORKLOAD
    session_path = os.path.join(work, "session")
    with open(session_path, "w") as f:
        session.write(f, records, colors, SEED)
    carregs = [build_carreg(compiler, hardened) for compiler, hardened in BUILDS]
    out = os.path.join(work, "out")
    samples = [[] for _ in BUILDS]
    first = None
    for _ in range(runs):
        for carreg, (compiler, _), taken in zip(carregs, BUILDS, samples):
            with tempfile.TemporaryDirectory(dir=work) as cwd:
                taken.append(run_once([carreg], session_path, out, cwd))
                with open(out, "rb") as f, open(os.path.join(cwd, "car.dat"), "rb") as dat:
                    made = (f.read(), dat.read())
            first = first or made
            if made != first:
                sys.exit(f"carreg built by {compiler} printed or stored other bytes")
    rows = []
    for carreg, (compiler, hardened), taken in zip(carregs, BUILDS, samples):
        with tempfile.TemporaryDirectory(dir=work) as cwd:
            calls = count_syscalls([carreg], session_path, out + ".traced", cwd)
        wall, user, system = (statistics.median(s[i] for s in taken) for i in range(3))
        walls = [s[0] for s in taken]
        rows.append({"compiler": compiler, "hardened": hardened, "wall": wall, "user": user,
                     "sys": system, "spread": max(walls) - min(walls),
                     "us_per_record": wall / records * 1e6, "calls_per_record": calls / records})
        print(f"  {name}: {compiler} {'hardened' if hardened else 'plain'} {wall:.3f} s",
              file=sys.stderr)
    for row in rows:
        row["ratio"] = row["wall"] / rows[0]["wall"]
    return rows


def builds_table(rows):
    lines = ["| compiler | hardening | wall s | spread s | user s | sys s | µs/record "
             "| syscalls/record | time ÷ hardened g++'s |", "|" + "---|" * 9]
    for r in rows:
        lines.append(
            f"| {r['compiler']} | {'on' if r['hardened'] else 'off'} | {r['wall']:.3f} | "
            f"{r['spread']:.3f} | {r['user']:.3f} | {r['sys']:.3f} | {r['us_per_record']:.2f} | "
            f"{r['calls_per_record']:.3f} | {r['ratio']:.2f} |")
    return "\n".join(lines)


def builds_reading(rows):
    """What the builds table shows, in figures taken from it."""
    def row(compiler, hardened):
        return next(r for r in rows if r["compiler"] == compiler and r["hardened"] == hardened)

    parts, changes = [], []
    for compiler in ("g++", "clang++"):
        on, off = row(compiler, True), row(compiler, False)
        changes.append(abs(on["wall"] - off["wall"]))
        parts.append(f"by {on['wall'] / off['wall'] - 1:+.1%} in wall time and "
                     f"{on['user'] / off['user'] - 1:+.1%} in user time under {compiler}")
    spread = min(r["spread"] for r in rows)
    noise = ("less than" if max(changes) < spread else "more than")
    calls = sorted({f"{r['calls_per_record']:.3f}" for r in rows})
    return (f"With the hardening, carreg's time changes {parts[0]}, and {parts[1]}; "
            f"the changes in wall time are {noise} the narrowest spread of one build's runs, "
            f"{spread:.3f} s. The system "
            f"calls per record are {' and '.join(calls)} for all four builds: carreg spends "
            "most of its time in them, one per record and pass, and the hardening adds "
            "none, only checks on a few buffers per record.")


def table(rows):
    head = ("| workload | matches | tool | wall s | user s | sys s | µs/record | peak MiB "
            "| syscalls/record | time ÷ carreg's |")
    lines = [head, "|" + "---|" * 10]
    for r in rows:
        lines.append(
            f"| {r['workload']} | {r['matches']} | {r['tool']} | {r['wall']:.3f} | "
            f"{r['user']:.3f} | {r['sys']:.3f} | {r['us_per_record']:.2f} | "
            f"{r['peak_mib']:.1f} | {r['calls_per_record']:.3f} | {r['ratio']:.2f} |")
    return "\n".join(lines)


def targets(rows):
    def carreg(name):
        return next(r for r in rows if r["workload"] == name and r["tool"] == "carreg")

    small, large, large_all = carreg("10k, 10 colors"), carreg("1M, 10 colors"), carreg("1M, 1 color")
    checks = [
        ("time per record at 1M within 1.3 × that at 10k",
         f"{large['us_per_record']:.2f} µs vs {small['us_per_record']:.2f} µs "
         f"(× {large['us_per_record'] / small['us_per_record']:.2f})",
         large["us_per_record"] <= 1.3 * small["us_per_record"]),
        ("all-match run at 1M within 1.5 × the 10-color run at 1M",
         f"{large_all['wall']:.3f} s vs {large['wall']:.3f} s "
         f"(× {large_all['wall'] / large['wall']:.2f})",
         large_all["wall"] <= 1.5 * large["wall"]),
        ("peak memory at 1M all-match at most 96 MiB",
         f"{large_all['peak_mib']:.1f} MiB", large_all["peak_mib"] <= 96),
        ("peak memory at 1M over 10 colors at most 24 MiB",
         f"{large['peak_mib']:.1f} MiB", large["peak_mib"] <= 24),
    ]
    for r in rows:
        if r["tool"] != "carreg":
            continue
        bound = 4 + r["matches"] / r["records"] + 0.05
        checks.append((f"system calls per record at {r['workload']} at most {bound:.3f}",
                       f"{r['calls_per_record']:.3f}", r["calls_per_record"] <= bound))
    return checks


def ensure_gnuplot():
    """Installs Debian's gnuplot-nox when it is missing and this is root."""
    if shutil.which("gnuplot"):
        return
    if os.geteuid() != 0:
        sys.exit("bench/run.py --docs needs gnuplot (apt-get install gnuplot-nox)")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-qq", "gnuplot-nox"], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def plot(rows, png, work):
    data = os.path.join(work, "plot.dat")
    series = []
    with open(data, "w") as f:
        for colors in ("10 colors", "1 color"):
            for tool in TOOLS:
                points = [r for r in rows if r["tool"] == tool and r["workload"].endswith(colors)]
                f.write(f"# {tool}, {colors}\n")
                for r in points:
                    f.write(f"{r['records']} {r['us_per_record']}\n")
                f.write("\n\n")
                series.append(f"{tool}, {colors}")
    plots = ", ".join(
        f"'{data}' index {i} with linespoints title '{title}'" for i, title in enumerate(series))
    script = (
        "set terminal pngcairo size 900,560\n"
        f"set output '{png}'\n"
        "set logscale xy\nset grid\n"
        "set xlabel 'records'\nset ylabel 'microseconds per record (wall)'\n"
        "set key outside right\n"
        "set title 'carreg beside sqlite3 and awk + sort -s: the whole job per record'\n"
        f"plot {plots}\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor()


# What the runs need beyond Python, by the name that they call, and the
# Debian package that brings it.
NEEDED = [("cmake", "cmake"), ("ninja", "ninja-build"), ("strace", "strace"),
          ("/usr/bin/time", "time"), ("sqlite3", "sqlite3"), ("awk", "gawk"),
          ("sort", "coreutils")]
BUILDS_NEEDED = [("g++", "g++"), ("clang++", "clang")]


def check_tools(builds):
    """Ends the run, naming every tool it needs that is missing."""
    needed = NEEDED + (BUILDS_NEEDED if builds else [])
    missing = [(tool, package) for tool, package in needed if not shutil.which(tool)]
    if missing:
        sys.exit("bench/run.py needs " + ", ".join(tool for tool, _ in missing) +
                 " (Debian: apt-get install " + " ".join(p for _, p in missing) + ")")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs per tool and workload")
    parser.add_argument("--docs", action="store_true", help="write docs/benchmarks.md and .png")
    parser.add_argument("--builds", action="store_true",
                        help="compare g++ and clang++ builds, hardened and not")
    args = parser.parse_args()
    check_tools(args.builds)
    print(f"bench/run.py: {args.runs} runs per tool and workload, one measurement at a time",
          file=sys.stderr)
    if args.builds:
        with tempfile.TemporaryDirectory(prefix="carreg-bench.") as work:
            rows = measure_builds(args.runs, work)
        text = builds_table(rows) + "\n\n" + textwrap.fill(builds_reading(rows), 76)
        print(text)
        if args.docs:
            write_builds_docs(os.path.join(TOP, "docs", "benchmarks.md"), text, args.runs)
        return 0
    if args.docs:
        ensure_gnuplot()

    subprocess.run(["cmake", "--preset", "default", "-B", "build-bench", "-DCARREG_TESTS=OFF"],
                   cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "build-bench", "--target", "carreg"],
                   cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory(prefix="carreg-bench.") as work:
        rows = measure(args.runs, work)
        checks = targets(rows)
        text = table(rows) + "\n\n" + "\n".join(
            f"- {'met' if ok else 'NOT MET'}: {what}: {figure}" for what, figure, ok in checks)
        print(text)
        if args.docs:
            docs = os.path.join(TOP, "docs")
            plot(rows, os.path.join(docs, "benchmarks.png"), work)
            write_docs(os.path.join(docs, "benchmarks.md"), text, args.runs)
    return 0 if all(ok for _, _, ok in checks) else 1


def split_builds_section(path):
    """The file cut where its "Compilers and hardening" section begins: what
    stands before it, and the section to the end ("" when there is none)."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return "", ""
    at = text.find(BUILDS_HEADING)
    return (text, "") if at < 0 else (text[:at], text[at:])


def write_builds_docs(path, measured, runs):
    """Writes the builds table and its reading as the section that ends
    docs/benchmarks.md."""
    text, old = split_builds_section(path)
    text = text.rstrip("\n") + "\n\n"
    # The sections after this one, which bench/run.py does not write, stay.
    at = old.find("\n## ", 1)
    rest = "" if at < 0 else old[at:]
    today = datetime.date.today().isoformat()
    with open(path, "w") as f:
        f.write(text + f"""{BUILDS_HEADING}

What the hardened build costs, and what the compiler does: the
{BUILDS_WORKLOAD[0]} workload for carreg built by g++ and by clang++,
RelWithDebInfo, each with the hardening (`-D_FORTIFY_SOURCE=3`,
`-fstack-protector-strong`, `-fstack-clash-protection`, `-fcf-protection`,
PIE, `-z relro -z now`) and without it (`-DCARREG_HARDEN=OFF`). Measured on
{today} on {os.cpu_count()} cores ({cpu_model()}); the median of {runs} runs, the
first build's time the unit; the runs are taken in turn, one of each build
after the other, and the spread is the slowest run less the fastest. All
four print and store the same bytes.

Reproduce with:

    bench/run.py --builds --runs {runs} --docs

{measured}
""" + rest)


def write_docs(path, text, runs):
    today = datetime.date.today().isoformat()
    kept = split_builds_section(path)[1]
    with open(path, "w") as f:
        f.write(f"""# Benchmarks

How carreg's time, memory and system calls grow with the register, beside
two tools a user might pick instead for the same job on the same records:
sqlite3's shell, and awk with `sort -s`. Each imports or reads the records,
prints them all as record blocks, then the owners of one color in owner
order (ties in entry order) and their record blocks; the benchmark checks
that both print byte for byte what carreg prints after its entry phase.
carreg is fed the whole session: every record line, "y" after each but the
last, "n" after that, and the query.

Measured on {today} on a machine with {os.cpu_count()} cores ({cpu_model()}),
carreg built with the default preset (RelWithDebInfo). Times are the median
of {runs} runs; peak memory is the largest resident set of the run and the
processes it starts; system calls are counted by `strace -f -c` in a run of
their own. Standard output goes to a file.

Reproduce with:

    bench/run.py --runs {runs} --docs

{text}

Reading the table: carreg's time is mostly system time, since it handles
the data file one whole record per call: a write per record in the entry,
a read per record in the listing and in each of the report's two passes,
and a positioned read per match. That design, not the sort, sets its
pace; the peers read and write in large blocks and spend a fraction of the
system calls. The sort is O(n log n) and touches only the matches, so the
all-match run costs little more than the ten-color one, and carreg's
memory grows with the matches (64 bytes each) rather than with the file.

![microseconds per record against records](benchmarks.png)
""")
        if kept:
            f.write("\n" + kept)


def stop(signum, _frame):
    """Ends the run as a stop by `signum`, by an exception, so that every
    temporary folder is removed and every running tool killed on the way
    out, and with the status that a shell gives a command it killed."""
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(128 + signal.SIGINT)
