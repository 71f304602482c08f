#!/usr/bin/env python3
"""bench/attacks.py: reljoin on relation files made to cost it more than their size.

usage: bench/attacks.py [-b RELJOIN] [-m MEASURED_RUN] [-d DIR] [-r RUNS] [-t SECONDS] [NAME...]

Each attack is a file built so that a naive join would take time or memory
growing faster than the file, and most have a twin: a file of about the same
size and shape that lacks the trick. Each file is run RUNS times (default 3)
with the output and the warnings sent to DIR; the cheapest run counts. The
table gives the processor time, the peak memory, the file's size, memory as a
multiple of the file, and time as a multiple of the twin's. A run that takes
longer than SECONDS (default 300) is stopped and shown as such. Each run is
started by MEASURED_RUN (default build-dev/tests/measured_run, built with the
tests), so that its peak memory is the program's alone.

Files are generated into DIR (default /tmp/reljoin-attacks) on first use.
"""
import argparse
import os
import subprocess
import sys


def left_rows_of_widths(count, right, many_widths, right_values):
    # Left rows of widths 1..count (or all count/2 wide) against `right` rows
    # of `right_values` values after their key.
    out = ["L(" + ", ".join("c%d" % c for c in range(count)) + ")\n"]
    for i in range(count):
        width = i + 1 if many_widths else count // 2
        out.append(str(i % right) + ",x" * (width - 1) + "\n")
    out.append("\nR(c0" + "".join(", y%d" % k for k in range(right_values)) + ")\n")
    row_tail = ",y" * right_values + "\n"
    out.extend(str(j) + row_tail for j in range(right))
    out.append("\njoin(L, R)\n")
    return "".join(out)


def seven(first, i):
    return first + "%06d" % i


def one_name_repeated(n, repeated):
    names = ", ".join(seven("c", 0 if repeated else i) for i in range(n))
    tail = ")\n1\n\njoin(R, R)\n" if repeated else ")\n1\n\nS(x)\n1\n\njoin(R, S)\n"
    return "R(" + names + tail


def shared_names(n, shared):
    row = ",".join("1" * n)
    r = ", ".join(seven("a", i) for i in range(n))
    s = ", ".join(seven("a" if shared else "b", i) for i in range(n))
    return "R(" + r + ")\n" + row + "\n\nS(" + s + ")\n" + row + "\n\njoin(R, S)\n"


def unknown_join_names(relations, length):
    import random
    rnd = random.Random(6)
    name = lambda: "".join(chr(97 + rnd.randrange(26)) for _ in range(length))
    out = [name() + "(a)\n1\n\n" for _ in range(relations)]
    out.append("join(%s, %s, %s)\n" % (name(), name(), name()))
    return "".join(out)


def named_many_times(rows, columns, times):
    out = ["R(" + ", ".join("c%d" % c for c in range(columns)) + ")\n"]
    out.extend(",".join(str(r * columns + c) for c in range(columns)) + "\n" for r in range(rows))
    out.append("\njoin(" + ", ".join(["R"] * times) + ")\n")
    return "".join(out)


def intermediate_product(rows):
    out = ["A(a)\n"] + ["%d\n" % i for i in range(rows)]
    out += ["\nB(b)\n"] + ["%d\n" % i for i in range(rows)]
    out.append("\nC(a, b)\n7, 7\n\njoin(A, B, C)\n")
    return "".join(out)


def one_row_relations(n):
    return "".join("R%d(a)\n%d\n\n" % (i, i % 10) for i in range(n)) + "join(R0, R1)\n"


def one_relation_defined(n):
    return "R(a)\n1\n\n" * n + "join(R, R)\n"


# name: (attack, twin or None)
ATTACKS = {
    "widths": (lambda: left_rows_of_widths(1200, 2400, True, 1200),
               lambda: left_rows_of_widths(1200, 2400, False, 1200)),
    "one-name": (lambda: one_name_repeated(400000, True), lambda: one_name_repeated(400000, False)),
    "shared-names": (lambda: shared_names(320000, True), lambda: shared_names(320000, False)),
    "did-you-mean": (lambda: unknown_join_names(40000, 250), lambda: unknown_join_names(40000, 257)),
    "named-many-times": (lambda: named_many_times(283, 283, 80000), None),
    "product": (lambda: intermediate_product(16000), None),
    "tiny-relations": (lambda: one_row_relations(2000000), None),
    "redefined": (lambda: one_relation_defined(3000000), None),
}


def generated(directory, name, make):
    path = os.path.join(directory, name + ".txt")
    if not os.path.exists(path):
        with open(path + ".part", "w") as f:
            f.write(make())
        os.replace(path + ".part", path)
    return path


def run_once(reljoin, path, directory, limit, measure):
    """(processor seconds, peak bytes) of one successful run; None when it fails or overruns.

    The run is started by tests/measured_run, which reports the program's own
    peak: a child forked from this script would count the script's memory
    (and that of every file it has generated) in its peak."""
    out = os.path.join(directory, "out.txt")
    p = subprocess.Popen([measure, reljoin, path, out], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        text, _ = p.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, 9)
        p.communicate()
        return None
    fields = text.split()
    if p.returncode != 0 or len(fields) != 3 or fields[2] != b"0":
        return None
    return float(fields[0]), int(fields[1]) * 1024


def cheapest(reljoin, path, directory, runs, limit, measure):
    best = None
    for _ in range(runs):
        r = run_once(reljoin, path, directory, limit, measure)
        if r is None:
            return None
        best = r if best is None else (min(best[0], r[0]), min(best[1], r[1]))
    return best


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-b", default=os.environ.get("RELJOIN", os.path.join(here, "..", "build", "reljoin")))
    parser.add_argument("-m", default=os.path.join(here, "..", "build-dev", "tests", "measured_run"))
    parser.add_argument("-d", default="/tmp/reljoin-attacks")
    parser.add_argument("-r", type=int, default=3)
    parser.add_argument("-t", type=float, default=300)
    parser.add_argument("names", nargs="*", default=list(ATTACKS))
    args = parser.parse_args()
    if not os.access(args.m, os.X_OK):
        sys.exit("attacks.py: no %s; build it with: cmake --build build-dev --target measured_run" % args.m)
    os.makedirs(args.d, exist_ok=True)
    print("| attack | file | CPU s | peak MB | memory ÷ file | twin CPU s | time ÷ twin |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name in args.names:
        attack, twin = ATTACKS[name]
        path = generated(args.d, name, attack)
        size = os.path.getsize(path)
        a = cheapest(args.b, path, args.d, args.r, args.t, args.m)
        t = cheapest(args.b, generated(args.d, name + "-twin", twin), args.d, args.r, args.t, args.m) if twin else None
        cells = ["%s" % name, "%.1f MB" % (size / 1e6)]
        if a is None:
            cells += ["> %.0f or failed" % args.t, "", ""]
        else:
            cells += ["%.2f" % a[0], "%.0f" % (a[1] / 1e6), "%.1f" % (a[1] / size)]
        if t is None:
            cells += ["", ""]
        else:
            cells += ["%.2f" % t[0], "%.1f" % (a[0] / max(t[0], 1e-3)) if a else ""]
        print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
