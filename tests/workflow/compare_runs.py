#!/usr/bin/env python3
"""Compare two screen output folders (one from `wellgrid batch`, one from the
workflow): the same files, byte for byte, except that in the JSON records the
time stamps (started, finished, seconds) and run.json's "invocation" block
(the command line and mode that produced it) may differ.

    compare_runs.py EXPECTED ACTUAL

Prints each difference and exits 1 if there is any. Files that Snakemake keeps
for itself (.snakemake/, logs/) are not part of a screen's outputs."""

import json
import os
import sys

TIME_KEYS = {"started", "finished", "seconds"}
IGNORED_DIRS = {".snakemake", "logs"}


def files(root):
    found = set()
    for here, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in IGNORED_DIRS]
        for name in names:
            found.add(os.path.relpath(os.path.join(here, name), root))
    return found


def without_times(value):
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k not in TIME_KEYS}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def json_text(path, top_level_ignored):
    with open(path, encoding="utf-8") as f:
        record = json.load(f)
    for key in top_level_ignored:
        record.pop(key, None)
    return json.dumps(without_times(record), indent=1, sort_keys=False)


def main():
    if len(sys.argv) != 3:
        print("usage: compare_runs.py EXPECTED ACTUAL", file=sys.stderr)
        return 2
    expected, actual = sys.argv[1:]
    a, b = files(expected), files(actual)
    problems = [f"only in {expected}: {f}" for f in sorted(a - b)]
    problems += [f"only in {actual}: {f}" for f in sorted(b - a)]
    for name in sorted(a & b):
        pa, pb = os.path.join(expected, name), os.path.join(actual, name)
        if name.endswith(".json"):
            ignored = ["invocation"] if name == "run.json" else []
            same = json_text(pa, ignored) == json_text(pb, ignored)
        else:
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                same = fa.read() == fb.read()
        if not same:
            problems.append(f"differs: {name}")
    for p in problems:
        print(f"compare_runs: {p}", file=sys.stderr)
    if not problems:
        print(f"compare_runs: {len(a)} files agree")
    return 1 if problems else 0


sys.exit(main())
