#!/usr/bin/python3
"""Gathers the result lines of the benchmark programs ("@@|section|figure|
value|note") and the Google Benchmark JSON of octdb_bench_micro into one
table, then the figures set against the aims of the work (for reading; no
figure fails the run).

    bench_table.py [--check SECTION ...] FILE...

--check: exit 1 when a listed section is missing, or when a line says
DIFFERENT, MISSING or NO (a wrong result, never a slow one).
"""

import argparse
import json
import os
import re
import sys


def read_lines(path):
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if not line.startswith("@@|"):
                continue
            parts = line.rstrip("\n").split("|")
            while len(parts) < 5:
                parts.append("")
            rows.append((parts[1], parts[2], parts[3], "|".join(parts[4:])))
    return rows


def read_micro(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    rows = []
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
        ns = b["real_time"] * scale
        note = ""
        if "per_placeholder_ns" in b:
            note = "%.0f ns per placeholder" % (b["per_placeholder_ns"] * 1e9)
        rows.append(("add-on's own work (Google Benchmark)", b["name"],
                     "%.1f ns/op" % ns if ns < 100 else "%.0f ns/op" % ns, note))
    return rows


def number(text):
    m = re.match(r"\s*(-?[0-9.]+)", text)
    return float(m.group(1)) if m else None


def aims(rows):
    """The figures the work aims at, set against the measured ones."""
    get = {}
    for section, figure, value, _ in rows:
        get[(section, figure)] = value
    out = []

    def ratio(section, figure, limit, label, below=True):
        v = get.get((section, figure))
        if v is None:
            return
        x = number(v)
        if x is None:
            return
        met = x <= limit if below else x >= limit
        out.append(("aims", label, "%.3f (aim %s %.2f)" % (x, "<=" if below else ">=", limit),
                    "met" if met else "not met"))

    ratio("fire to row, SQLite", "time ratio add-on/(a)", 1.10, "SQLite: add-on/(a)")
    ratio("fire to row, PostgreSQL", "time ratio add-on/(a)", 1.02, "PostgreSQL: add-on/(a)")
    ratio("fire to row, SQLite", "time ratio add-on/(c)", 1.0, "SQLite: add-on/(c), faster than the script")
    ratio("fire to row, PostgreSQL", "time ratio add-on/(c)", 1.0,
          "PostgreSQL: add-on/(c), faster than the script")
    ratio("store and forward, SQLite", "time ratio store/raw", 1.2, "storing/raw write+flush (SQLite run)")
    ratio("store and forward, PostgreSQL", "time ratio store/raw", 1.2,
          "storing/raw write+flush (PostgreSQL run)")
    ratio("scale: placeholders per statement", "add-on cost per placeholder, 64 vs 8", 1.25,
          "linear in placeholders (64 vs 8, per placeholder)")
    ratio("scale: fan-out entries per firing", "add-on cost per entry, largest vs 10 entries", 1.25,
          "linear in fan-out entries (per entry)")
    v = get.get(("memory over many firings", "peak RSS growth, first mark to last"))
    base = get.get(("memory over many statements, raw loop (a)", "peak RSS growth, first mark to last"))
    if v is not None:
        x = number(v)
        b = number(base) if base is not None else 0
        # Flat: the add-on grows by at most 1 MiB more than the raw loop does
        # over the same statements.
        out.append(("aims", "memory flat (add-on growth minus raw loop growth)",
                    "%.0f KiB" % (x - (b or 0)) if x is not None else v,
                    "met" if x is not None and x - (b or 0) <= 1024 else "not met"))
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--check", nargs="*", default=None)
    p.add_argument("--title", default="")
    p.add_argument("files", nargs="+")
    a = p.parse_args()

    rows = []
    for path in a.files:
        if not os.path.exists(path):
            continue
        rows += read_micro(path) if path.endswith(".json") else read_lines(path)
    rows += aims(rows)

    if a.title:
        print(a.title)
    widths = [0, 0, 0]
    for section, figure, value, _ in rows:
        widths[0] = max(widths[0], len(figure))
        widths[1] = max(widths[1], len(value))
    last = None
    for section, figure, value, note in rows:
        if section != last:
            print("\n== %s" % section)
            last = section
        print("  %-*s  %*s  %s" % (widths[0], figure, widths[1], value, note))

    if a.check is not None:
        sections = {r[0] for r in rows}
        bad = [s for s in a.check if s not in sections]
        for s in bad:
            print("missing section: %s" % s, file=sys.stderr)
        wrong = [r for r in rows if r[0] != "aims" and
                 re.search(r"\b(DIFFERENT|MISSING|NO)\b", r[2] + " " + r[3])]
        for r in wrong:
            print("wrong result: %s: %s %s" % (r[0], r[1], r[2]), file=sys.stderr)
        return 1 if bad or wrong else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
