#!/usr/bin/env bash
# Figures for the Snakemake workflow (not a test; prints what it measures):
#  1. per-plate overhead of the workflow over `wellgrid batch` on N copies of
#     a real picture, both on the same 2 cores (taskset), 2 plates at a time;
#  2. time for `snakemake --dry-run` to plan a screen of M plates (empty
#     files: planning never reads a picture), with the group jobs the Slurm
#     profile would submit, and the size of the plate listing.
#   bench/workflow_figures.sh [WELLGRID [PLATES_DIR [N [M]]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wellgrid=$(realpath "${1:-$root/build/app/wellgrid/wellgrid}")
plates=$(realpath "${2:-$root/../shared/data/plates}")
n=${3:-24}
m=${4:-10000}
cpus=${WELLGRID_BENCH_CPUS:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

# 1. Overhead per plate.
mkdir -p "$work/o/batch" "$work/o/flow"
{
  echo "image,format,plate_id"
  for i in $(seq "$n"); do echo "$plates/colonies96_bacolonyzer_photo.bmp,8x12,p$i"; done
} >"$work/o/screen.csv"
t0=$(now)
(cd "$work/o/batch" && taskset -c "$cpus" "$wellgrid" batch "$work/o/screen.csv" -o screen --jobs 2 >/dev/null 2>&1) || true
t1=$(now)
(cd "$work/o/flow" && taskset -c "$cpus" snakemake -s "$root/workflow/Snakefile" --cores 2 -q \
  --config input="$work/o/screen.csv" outdir=screen wellgrid="$wellgrid" >/dev/null 2>&1)
t2=$(now)
python3 - "$n" "$t0" "$t1" "$t2" <<'PY'
import sys
n, t0, t1, t2 = int(sys.argv[1]), *map(float, sys.argv[2:])
b, f = t1 - t0, t2 - t1
print(f"{n} plates of 96 on 2 cores: wellgrid batch {b:.2f} s ({b / n:.3f} s a plate), "
      f"workflow {f:.2f} s ({f / n:.3f} s a plate); overhead {(f - b) / n:.3f} s a plate")
PY

# 2. Planning a large screen.
mkdir -p "$work/p/pics" "$work/p/run"
(cd "$work/p/pics" && seq -f "plate%06g.bmp" "$m" | xargs touch)
{
  echo "image,format"
  seq -f "pics/plate%06g.bmp,32x48" "$m"
} >"$work/p/screen.csv"
t0=$(now)
"$wellgrid" batch "$work/p/screen.csv" --list >"$work/p/list.txt"
t1=$(now)
(cd "$work/p/run" && snakemake -s "$root/workflow/Snakefile" --profile "$root/workflow/profiles/slurm" \
  --dry-run --config input="$work/p/screen.csv" outdir=screen wellgrid="$wellgrid" >"$work/p/dry.log" 2>&1)
t2=$(now)
groups=$(grep -c "^group job plates" "$work/p/dry.log" || true)
python3 - "$m" "$t0" "$t1" "$t2" "$(stat -c %s "$work/p/list.txt")" "$groups" <<'PY'
import sys
m, t0, t1, t2, size, groups = int(sys.argv[1]), *map(float, sys.argv[2:5]), int(sys.argv[5]), sys.argv[6]
print(f"{m} plates: listing {t1 - t0:.2f} s ({size} bytes); snakemake --dry-run with the Slurm profile "
      f"{t2 - t1:.1f} s ({(t2 - t1) / m * 1000:.2f} ms a plate), {groups} Slurm jobs")
PY
