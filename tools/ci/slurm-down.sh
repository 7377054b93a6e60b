#!/usr/bin/env bash
# Stop the one-node cluster started by slurm-up.sh and remove its state
# folder (pass --keep-state to keep the configuration, logs and job records).
# munged is left running: other programs on the machine may use it. Safe to
# run when nothing is running.
set -euo pipefail

dir=${WELLGRID_SLURM_DIR:-/var/lib/wellgrid-slurm}
keep=0
[ "${1:-}" = --keep-state ] && keep=1

stop() {
  local pidfile=$1 pid
  [ -s "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid"
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
if [ -f "$dir/slurm.conf" ]; then
  # Cancel what is left, so no job outlives its daemons.
  SLURM_CONF=$dir/slurm.conf scancel --full --quiet --user=root 2>/dev/null || true
fi
stop "$dir/slurmd.pid"
stop "$dir/slurmctld.pid"
if [ "$keep" -eq 0 ] && [ -f "$dir/slurm.conf" ]; then
  # Only a folder this script's partner wrote is removed.
  grep -q '^# Written by tools/ci/slurm-up.sh' "$dir/slurm.conf" && rm -rf "$dir"
fi
echo "slurm-down: stopped" >&2
