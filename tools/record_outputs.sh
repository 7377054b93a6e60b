#!/usr/bin/env bash
# record_outputs.sh BUILD_DIR OUT_DIR [PLATES_DIR]
#
# Runs gridfit and every toolbox command on the bundled example and on the
# real plate pictures, and keeps every byte they write (stdout, stderr, exit
# status and every file) under OUT_DIR, one folder per picture. Recording
# twice, before and after a change, and comparing the folders with
# `diff -r` shows whether any output moved:
#   tools/record_outputs.sh build /tmp/before
#   ... change, rebuild ...
#   tools/record_outputs.sh build /tmp/after && diff -r /tmp/before /tmp/after
# The real pictures are read where they lie; nothing is copied into the repo.
# WELLGRID_RECORD_SEARCH=0 skips the searches (gridfit, fit), the slow part.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR [PLATES_DIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "$0")/.." && pwd)
plates=${3:-$here/../shared/data/plates}
search=${WELLGRID_RECORD_SEARCH:-1}
gridfit=$build/app/gridfit
wellgrid=$build/app/wellgrid/wellgrid
maker=$build/examples/make_example_plate
for program in "$gridfit" "$maker"; do
  [ -x "$program" ] || { echo "$0: $program: not built" >&2; exit 1; }
done
have_toolbox=0
[ -x "$wellgrid" ] && have_toolbox=1

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# run NAME COMMAND...: runs in the current folder, keeping stdout, stderr and
# the exit status under NAME.
run() {
  local name=$1
  shift
  local status=0
  "$@" >"$name.stdout" 2>"$name.stderr" || status=$?
  echo "$status" >"$name.status"
}

# record FOLDER: every command on FOLDER/tmp.bmp and FOLDER/grid.grd.
record() {
  local dir=$1
  cd "$dir"
  if [ "$search" = 1 ]; then
    run gridfit "$gridfit"
  fi
  run gridfit_q "$gridfit" -q
  mv gridout.grd gridfit_q.grd
  if [ "$have_toolbox" = 1 ]; then
    local w=$wellgrid
    run grid_show "$w" grid show grid.grd
    run grid_list "$w" grid list grid.grd --header
    run grid_list_o "$w" grid list grid.grd -o grid_list.tsv
    run report "$w" report tmp.bmp grid.grd
    run report_header "$w" report tmp.bmp grid.grd --header --prefix 'p:'
    run report_csv "$w" report tmp.bmp grid.grd --table csv
    run report_tsv "$w" report tmp.bmp grid.grd --table tsv -o report.tsv
    run whiteness "$w" whiteness tmp.bmp grid.grd --marked whiteness_marked.bmp
    run pixels "$w" pixels tmp.bmp grid.grd
    for method in search diagonal gaps; do
      run "score_$method" "$w" score tmp.bmp grid.grd --method "$method"
    done
    run overlay "$w" overlay tmp.bmp grid.grd -o overlay.png
    run map_linearity "$w" map linearity tmp.bmp --raw linearity.raw --threshold 1 --marked linearity.bmp
    run map_distance "$w" map distance tmp.bmp --raw distance.raw --threshold 1 --marked distance.png
    run filter "$w" filter tmp.bmp --radius 3 --marked filter.bmp
    run tiff "$w" tiff tmp.bmp
    run help "$w" help
    if [ "$search" = 1 ]; then
      run fit "$w" fit tmp.bmp grid.grd -o fit.grd
      run fit_robust "$w" fit tmp.bmp grid.grd -o fit_robust.grd --refine robust
    fi
  fi
  # The inputs are links or the example's own; keep only what was written.
  rm -f tmp.bmp
}

# The bundled example.
mkdir -p "$out/example"
"$maker" "$out/example" >/dev/null
record "$out/example"

# The real pictures: a profile from the readings table through `grid new`,
# one record per grid of the picture.
if [ "$have_toolbox" = 1 ] && [ -f "$plates/plates_readings.csv" ]; then
  tail -n +2 "$plates/plates_readings.csv" | while IFS=, read -r file grid rows cols width height \
      tlx tly trx try blx bly pitch ratio; do
    name=${file%.bmp}
    dir=$out/$name
    append=
    [ -f "$dir/grid.grd" ] && append=--append
    mkdir -p "$dir"
    "$wellgrid" grid new --size "${width}x${height}" --rows "$rows" --cols "$cols" --spot-ratio "$ratio" \
      --first "$tlx,$tly" --first-row-end "$trx,$try" --first-col-end "$blx,$bly" \
      -o "$dir/grid.grd" $append 2>>"$dir/grid_new.stderr"
    ln -sf "$plates/$file" "$dir/tmp.bmp"
  done
  for dir in "$out"/*/; do
    [ "$dir" = "$out/example/" ] && continue
    record "$dir"
  done
  # The automatic fit from the format alone.
  # The help is read whole first: grep -q stops early, and under pipefail
  # the writer's broken pipe would count as "no --auto".
  fit_help=$("$wellgrid" help fit 2>/dev/null || true)
  if grep -q -- --auto <<<"$fit_help"; then
    cd "$out/well96_ot2_yellow"
    ln -sf "$plates/well96_ot2_yellow.bmp" tmp.bmp
    run fit_auto "$wellgrid" fit tmp.bmp --auto 8x12 -o fit_auto.grd
    rm -f tmp.bmp
  fi
elif [ "$have_toolbox" = 0 ]; then
  echo "$0: no toolbox in $build: recorded gridfit on the example only" >&2
else
  echo "$0: $plates: no plates_readings.csv: recorded the example only" >&2
fi
echo "recorded in $out"
