#!/usr/bin/env bash
# The series workflow runs one job per series and gives what `wellgrid
# series` gives for each, byte for byte apart from run.json; a series with a
# frame cut short fails its own job only and leaves no folder; a second run
# does nothing.
#   series_workflow_test.sh WELLGRID MAKE_SERIES
# Exits 77 (skipped) without snakemake.
set -euo pipefail
wellgrid=$1 make_series=$2
here=$(cd "$(dirname "$0")" && pwd)
snakefile=$here/../../workflow/Series.smk
if ! command -v snakemake >/dev/null; then
  echo "SKIPPED: snakemake is not installed (Debian: snakemake)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$make_series" "$work/good" --format 8x12 --frames 12 --size 460x330 --pitch 30 --seed 4
"$make_series" "$work/cut" --format 8x12 --frames 12 --size 460x330 --pitch 30 --seed 5
head -c 1000 "$work/cut/frame003.bmp" >"$work/cut/short" && mv "$work/cut/short" "$work/cut/frame003.bmp"
printf 'series_id,input,format,best\ngood,good/manifest.csv,8x12,\ncut,cut/manifest.csv,8x12,\nfolder,good,8x12,6\n' \
  >"$work/series.csv"

mkdir -p "$work/direct"
(cd "$work/direct" && "$wellgrid" series "$work/good/manifest.csv" --format 8x12 -o good --threads 2 >/dev/null)

smk() { (cd "$work" && snakemake -s "$snakefile" --cores 4 --keep-going \
  --config series="$work/series.csv" series_outdir=out wellgrid="$wellgrid" "$@"); }
if smk >"$work/flow.log" 2>&1; then
  cat "$work/flow.log"; echo "FAIL: the run with a cut frame should fail its job"; exit 1
fi
for name in wells.csv summary.csv frames.csv profile.grd series.html; do
  cmp "$work/direct/good/$name" "$work/out/good/$name" || { echo "FAIL: $name differs from wellgrid series"; exit 1; }
done
[ -s "$work/out/folder/run.json" ] || { cat "$work/flow.log"; echo "FAIL: the folder series did not run"; exit 1; }
[ ! -e "$work/out/cut" ] || { ls -R "$work/out/cut"; echo "FAIL: the cut series left a folder"; exit 1; }
grep -q "frame003.bmp" "$work/flow.log" || { cat "$work/flow.log"; echo "FAIL: the log does not name the cut frame"; exit 1; }

# Without the broken series, nothing is left to do.
printf 'series_id,input,format,best\ngood,good/manifest.csv,8x12,\nfolder,good,8x12,6\n' >"$work/series.csv"
smk -n >"$work/dry.log" 2>&1
grep -q "Nothing to be done" "$work/dry.log" || { cat "$work/dry.log"; echo "FAIL: an unchanged rerun has work to do"; exit 1; }
echo "one job per series, each as wellgrid series writes it; a broken series fails alone"
