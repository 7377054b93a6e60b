#!/usr/bin/env bash
# The workflow run locally gives what `wellgrid batch` gives on the same
# manifest, byte for byte apart from time stamps; the broken plate does not
# stop the others and the run record lists it; a second run does nothing, and
# a changed picture reruns only its plate and the collect step.
#   workflow_local_test.sh WELLGRID PLATES_DIR
# Exits 77 (skipped) without snakemake or without the shared pictures.
set -euo pipefail
wellgrid=$1 plates=$2
here=$(cd "$(dirname "$0")" && pwd)
snakefile=$here/../../workflow/Snakefile
if ! command -v snakemake >/dev/null; then
  echo "SKIPPED: snakemake is not installed (Debian: snakemake)"
  exit 77
fi
if [ ! -f "$plates/colonies96_bacolonyzer_photo.bmp" ]; then
  echo "SKIPPED: the shared pictures are not in $plates"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/make_manifest.sh" "$plates" "$work/input"
manifest=$work/input/screen.csv

# The reference: one batch run. Both runs write a folder named "screen" in
# their own working folder, so that paths in the records agree.
mkdir -p "$work/batch" "$work/flow"
status=0
(cd "$work/batch" && "$wellgrid" batch "$manifest" -o screen --jobs 2 >/dev/null 2>&1) || status=$?
[ "$status" -eq 1 ] || { echo "FAIL: wellgrid batch exited $status, expected 1 (one broken plate)"; exit 1; }

smk() { (cd "$work/flow" && snakemake -s "$snakefile" --cores 2 --keep-going \
  --config input="$manifest" outdir=screen wellgrid="$wellgrid" "$@"); }
smk >"$work/flow.log" 2>&1 || { cat "$work/flow.log"; echo "FAIL: snakemake run"; exit 1; }
python3 "$here/compare_runs.py" "$work/batch/screen" "$work/flow/screen"
python3 - "$work/flow/screen/run.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
status = {p["plate_id"]: p["status"] for p in run["plates"]}
assert status.get("broken") == "failed", f"broken plate not listed as failed: {status}"
assert sum(s == "ok" for s in status.values()) == 3, f"expected three plates ok: {status}"
PY

# Nothing changed: nothing to do.
smk -n >"$work/dry.log" 2>&1
grep -q "Nothing to be done" "$work/dry.log" || { cat "$work/dry.log"; echo "FAIL: an unchanged rerun has work to do"; exit 1; }
# One picture changed: its plate and the collect step, nothing else.
sleep 1
echo "still not a picture" >"$work/input/broken.bmp"
smk -n -q >"$work/dry.log" 2>&1 || true
grep -qE '^plate +1 ' "$work/dry.log" && grep -qE '^collect +1 ' "$work/dry.log" ||
  { cat "$work/dry.log"; echo "FAIL: a changed picture should rerun one plate and the collect step"; exit 1; }
echo "workflow and batch agree; the failed plate is listed; reruns redo only what changed"
