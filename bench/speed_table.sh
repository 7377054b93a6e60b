#!/usr/bin/env bash
# The speed figures of the README in one run (not a test; prints what it
# measures, as Markdown tables):
#  1. whole runs (map and search) of the literal reference beside gridfit's
#     own on 2 and on 8 cores, on the synthetic plates 8 x 12, 16 x 24 and
#     32 x 48 at 800 x 550 and 1600 x 1100, short and full searches, with the
#     share of the kernel's time spent on scores computed ahead and dropped;
#  2. the score kernel beside the divider-bound probe, on one core, and the
#     score shared between threads (WELLGRID_SHARED_SCORE) on the 8 cores;
#  3. `report` (the colour-axis model) at 12, 46 and 64 megapixels beside the
#     linear extrapolation from 12;
#  4. `wellgrid fit --search` on dense records, on the 2 cores
#     (bench/dense_records.sh).
# The literal runs are timed by their CPU time (one thread each, several run
# side by side on the literal cores); gridfit's by wall time, best of three.
# On a shared machine take the figures of a quiet moment: the load average
# is printed before and after.
#   bench/speed_table.sh [BUILD_DIR]
# Environment: WELLGRID_BENCH_TWO (default 0,1), WELLGRID_BENCH_EIGHT
# (0-7), WELLGRID_BENCH_ONE (2), WELLGRID_BENCH_LITERAL (cores for the
# literal runs, default 8-13), WELLGRID_BENCH_SKIP (any of literal, two,
# eight, shared, kernel, report, dense, separated by commas).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-bench}")
bench="$build/bench/wellgrid_bench"
two=${WELLGRID_BENCH_TWO:-0,1}
eight=${WELLGRID_BENCH_EIGHT:-0-7}
one=${WELLGRID_BENCH_ONE:-2}
literal=${WELLGRID_BENCH_LITERAL:-8-13}
skip=${WELLGRID_BENCH_SKIP:-}
out=${WELLGRID_BENCH_OUT:-$(mktemp -d)}
mkdir -p "$out"
skipped() { [[ ",$skip," == *",$1,"* ]]; }
export WELLGRID_BENCH_LARGE=1

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "results in $out" >&2

# Each literal configuration in its own process, one per literal core.
literal_cores=()
for part in ${literal//,/ }; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; ++c)); do literal_cores+=("$c"); done
  else
    literal_cores+=("$part")
  fi
done
configs=$("$bench" --benchmark_list_tests --benchmark_filter='WholeRunLiteral' | sed 's|/iterations:1||')
if ! skipped literal; then
  i=0
  for config in $configs; do
    core=${literal_cores[$((i % ${#literal_cores[@]}))]}
    echo "$core $config"
    i=$((i + 1))
  done | xargs -P "${#literal_cores[@]}" -L 1 sh -c \
    'taskset -c "$0" "'"$bench"'" --benchmark_filter="^$1/" --benchmark_format=json \
       --benchmark_out="'"$out"'/literal-$(echo "$1" | tr / _).json" >/dev/null 2>&1' &
  literal_pid=$!
fi

if ! skipped two; then
  taskset -c "$two" "$bench" --benchmark_filter='^BM_WholeRun/' --benchmark_format=json \
    --benchmark_out="$out/two.json" >/dev/null 2>&1
fi
if [[ -n ${literal_pid:-} ]]; then wait "$literal_pid"; fi
if ! skipped eight; then
  taskset -c "$eight" "$bench" --benchmark_filter='^BM_WholeRun/' --benchmark_format=json \
    --benchmark_out="$out/eight.json" >/dev/null 2>&1
fi
if ! skipped shared; then
  taskset -c "$eight" "$bench" --benchmark_filter='^BM_SharedScore/' --benchmark_repetitions=3 \
    --benchmark_format=json --benchmark_out="$out/shared.json" >/dev/null 2>&1
fi
if ! skipped kernel; then
  taskset -c "$one" "$bench" --benchmark_filter='^BM_ScoreKernel/|^BM_DividerProbe' --benchmark_repetitions=7 \
    --benchmark_format=json --benchmark_out="$out/kernel.json" >/dev/null 2>&1
fi
if ! skipped report; then
  taskset -c "$one" "$bench" --benchmark_filter='^BM_PCAfindSize/(12|46|64)/' --benchmark_repetitions=2 \
    --benchmark_format=json --benchmark_out="$out/report.json" >/dev/null 2>&1
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$out" <<'EOF'
import glob, json, os, sys
out = sys.argv[1]

def runs(path):
    try:
        with open(path) as f:
            found = json.load(f)["benchmarks"]
    except (OSError, ValueError, KeyError):
        return []
    return [b for b in found if b.get("run_type", "iteration") == "iteration"]

def seconds(b, key):
    scale = {"s": 1, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
    return b[key] * scale

def config(name):
    # BM_WholeRun[Literal]/w/h/rows/cols/noise[/threads]/...
    parts = name.split("/")
    return tuple(int(p) for p in parts[1:6])

literal = {}
for path in glob.glob(os.path.join(out, "literal-*.json")):
    for b in runs(path):
        literal[config(b["name"])] = (seconds(b, "cpu_time"), int(b.get("passes", 0)))

def best(path):
    # The fastest repetition by wall time, with the CPU time of its search
    # thread (which the load of other processes inflates less).
    found = {}
    for b in runs(path):
        c = config(b["name"])
        t = seconds(b, "real_time")
        if c not in found or t < found[c][0]:
            found[c] = (t, int(b.get("passes", 0)), seconds(b, "cpu_time"), b.get("dropped_share"))
    return found

two, eight = best(os.path.join(out, "two.json")), best(os.path.join(out, "eight.json"))

def cell(fast, c):
    if c not in fast:
        return "-"
    t, _, cpu, _ = fast[c]
    if c in literal:
        return "%.2f s, %.1fx (%.2f s, %.1fx)" % (t, literal[c][0] / t, cpu, literal[c][0] / cpu)
    return "%.2f s (%.2f s)" % (t, cpu)

print("| plate | search | literal | 2 cores (search thread's CPU) | 8 cores (search thread's CPU) |")
print("| --- | --- | --- | --- | --- |")
for c in sorted(set(literal) | set(two) | set(eight), key=lambda c: (c[0], c[2], c[4])):
    w, h, rows, cols, noise = c
    passes = (literal.get(c) or two.get(c) or eight.get(c))[1]
    search = ("full" if passes >= 3000 else "short, %d passes" % passes) + ", noise %d" % noise
    lit = "%.1f s" % literal[c][0] if c in literal else "-"
    print("| %d x %d, %d x %d | %s | %s | %s | %s |" % (w, h, rows, cols, search, lit, cell(two, c), cell(eight, c)))

def dropped(fast, c):
    if c not in fast or fast[c][3] is None:
        return "-"
    return "%.1f %%" % (100 * fast[c][3])

if two or eight:
    print()
    print("| plate | search | scores dropped, share of the kernel's time: 2 cores | 8 cores |")
    print("| --- | --- | --- | --- |")
    for c in sorted(set(two) | set(eight), key=lambda c: (c[0], c[2], c[4])):
        w, h, rows, cols, noise = c
        passes = (two.get(c) or eight.get(c))[1]
        search = ("full" if passes >= 3000 else "short") + ", noise %d" % noise
        print("| %d x %d, %d x %d | %s | %s | %s |" % (w, h, rows, cols, search, dropped(two, c), dropped(eight, c)))

kernel = runs(os.path.join(out, "kernel.json"))
if kernel:
    probe = min(b["per_element"] for b in kernel if b["name"].startswith("BM_DividerProbe"))
    print()
    print("| score kernel, 1600 x 1100, one core | ns a disc pixel | times the probe (%.2f ns) |" % (probe * 1e9))
    print("| --- | --- | --- |")
    for fmt in ("8/12", "16/24", "32/48"):
        per = [b["per_pixel"] for b in kernel if b["name"].startswith("BM_ScoreKernel/" + fmt)]
        if per:
            print("| %s | %.2f | %.2fx |" % (fmt.replace("/", " x "), min(per) * 1e9, min(per) / probe))

shared = runs(os.path.join(out, "shared.json"))
if shared:
    per = {}
    for b in shared:
        _, rows, cols, helpers = b["name"].split("/")[:4]
        key = (int(rows), int(cols))
        per.setdefault(key, {})
        per[key][int(helpers)] = min(per[key].get(int(helpers), 1e99), seconds(b, "real_time"))
    counts = sorted({h for v in per.values() for h in v})
    print()
    print("| shared score, 1600 x 1100 | " + " | ".join("%d helpers" % h for h in counts) + " |")
    print("| --- |" + " --- |" * len(counts))
    for key in sorted(per):
        print("| %d x %d | " % key + " | ".join("%.2f ms" % (per[key][h] * 1e3) if h in per[key] else "-" for h in counts) + " |")

report = runs(os.path.join(out, "report.json"))
if report:
    t = {}
    for b in report:
        mp = int(b["name"].split("/")[1])
        t[mp] = min(t.get(mp, 1e99), seconds(b, "real_time"))
    if 12 in t:
        print()
        print("| `report`, 96 wells | time | linear extrapolation from 12 MP | ratio |")
        print("| --- | --- | --- | --- |")
        for mp in sorted(t):
            lin = t[12] * mp / 12
            print("| %d megapixels | %.2f s | %.2f s | %.2fx |" % (mp, t[mp], lin, t[mp] / lin))
EOF
if ! skipped dense; then
  echo
  WELLGRID_BENCH_CORES="$two" "$root/bench/dense_records.sh" "$build"
fi
