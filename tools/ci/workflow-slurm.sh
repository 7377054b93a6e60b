#!/usr/bin/env bash
# The workflow through the Slurm profile on a one-node cluster: brings the
# cluster up, runs the small test screen with one Slurm job per plate, checks
# that each plate ran as its own job and that Slurm recorded it as completed
# (the job completion log, as there is no slurmdbd), compares the outputs with
# `wellgrid batch` on the same manifest, and takes the cluster down again.
#   tools/ci/workflow-slurm.sh [WELLGRID [PLATES_DIR]]
# Needs root, snakemake and slurm-wlm; defaults: build/app/wellgrid/wellgrid,
# ../shared/data/plates beside the checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
wellgrid=$(realpath "${1:-$root/build/app/wellgrid/wellgrid}")
plates=$(realpath "${2:-$root/../shared/data/plates}")
say() { echo "workflow-slurm: $*" >&2; }
[ -x "$wellgrid" ] || { say "$wellgrid: not a program (build first)"; exit 1; }
[ -f "$plates/colonies96_bacolonyzer_photo.bmp" ] || { say "$plates: the shared pictures are missing"; exit 1; }

export WELLGRID_SLURM_DIR=${WELLGRID_SLURM_DIR:-/var/lib/wellgrid-slurm}
work=$(mktemp -d)
down() {
  "$root/tools/ci/slurm-down.sh" || true
  rm -rf "$work"
}
trap down EXIT
eval "$("$root/tools/ci/slurm-up.sh")"

bash "$root/tests/workflow/make_manifest.sh" "$plates" "$work/input"
manifest=$work/input/screen.csv
mkdir -p "$work/batch" "$work/flow"
(cd "$work/batch" && "$wellgrid" batch "$manifest" -o screen --jobs 2 >/dev/null 2>&1) || true

say "running the workflow through workflow/profiles/slurm"
(cd "$work/flow" && timeout 900 snakemake -s "$root/workflow/Snakefile" \
  --profile "$root/workflow/profiles/slurm" --group-components plates=1 \
  --config input="$manifest" outdir=screen wellgrid="$wellgrid") >"$work/flow.log" 2>&1 ||
  { cat "$work/flow.log" >&2; say "the Slurm run failed"; exit 1; }

# Every plate was its own Slurm job: its job log names the plate, and the
# completion log has that job as COMPLETED on this cluster.
status=0
jobcomp=$WELLGRID_SLURM_DIR/jobcomp.log
for plate in $(cut -d, -f3 "$manifest" | tail -n +2); do
  log=$(grep -l -E "wildcards: plate=$plate\$" "$work/flow/logs/slurm/"*.log | head -n 1 || true)
  if [ -z "$log" ]; then
    say "no Slurm job log for plate $plate"
    status=1
    continue
  fi
  job=$(basename "$log" | cut -d- -f1)
  if grep -qE "^JobId=$job .*JobState=COMPLETED" "$jobcomp"; then
    say "plate $plate: Slurm job $job COMPLETED"
  else
    say "plate $plate: Slurm job $job not recorded as completed in $jobcomp"
    status=1
  fi
done
grep -qE "Name=wellgrid-collect JobState=COMPLETED" "$jobcomp" ||
  { say "the collect step did not run as a Slurm job"; status=1; }

python3 "$root/tests/workflow/compare_runs.py" "$work/batch/screen" "$work/flow/screen" || status=1
[ $status -eq 0 ] && say "the Slurm run equals wellgrid batch; every plate ran as a Slurm job"
exit $status
