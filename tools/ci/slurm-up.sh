#!/usr/bin/env bash
# Bring up a one-node Slurm cluster on this machine: munge, slurmctld and
# slurmd from the distribution's packages, with a configuration written for
# this host's name, cores and memory. Needs root. Safe to run twice: a running
# cluster started by this script is left as it is.
#
# Everything lives in one state folder (WELLGRID_SLURM_DIR, default
# /var/lib/wellgrid-slurm); /etc/slurm is never written. Clients find the
# cluster through SLURM_CONF, which this script prints as an export line:
#   eval "$(tools/ci/slurm-up.sh)"
# There is no slurmdbd (it needs MySQL): finished jobs are recorded by
# jobcomp/filetxt in $WELLGRID_SLURM_DIR/jobcomp.log, and the controller keeps
# them for `scontrol show job` for MinJobAge seconds.
set -euo pipefail

dir=${WELLGRID_SLURM_DIR:-/var/lib/wellgrid-slurm}
conf=$dir/slurm.conf
say() { echo "slurm-up: $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  say "must run as root (slurmd starts jobs as their users)"
  exit 1
fi
for prog in munged slurmctld slurmd scontrol sinfo; do
  command -v "$prog" >/dev/null || { say "$prog not found (Debian: munge slurm-wlm)"; exit 1; }
done

mkdir -p "$dir/state" "$dir/spool" "$dir/log"

# --- munge: reuse a running daemon, otherwise start one with the system key.
if ! munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1; then
  key=/etc/munge/munge.key
  if [ ! -s "$key" ]; then
    say "creating $key"
    install -d -m 0700 -o munge -g munge /etc/munge
    if command -v mungekey >/dev/null; then
      mungekey --create --keyfile="$key"
    else
      dd if=/dev/urandom of="$key" bs=1 count=1024 status=none
    fi
    chown munge:munge "$key"
    chmod 0400 "$key"
  fi
  install -d -m 0755 -o munge -g munge /run/munge
  install -d -m 0700 -o munge -g munge /var/log/munge /var/lib/munge
  runuser -u munge -- munged
  for _ in $(seq 50); do
    munge -n </dev/null 2>/dev/null | unmunge >/dev/null 2>&1 && break
    sleep 0.1
  done
  munge -n </dev/null | unmunge >/dev/null || { say "munged did not start"; exit 1; }
fi

# --- configuration for this host, rewritten only when the host changed.
host=$(hostname -s)
# slurmd -C reports what slurmd itself will detect; the node line must not
# claim more, or the node is drained as misconfigured.
node_line=$(slurmd -C | head -n 1)
cpus=$(sed -n 's/.*CPUs=\([0-9]*\).*/\1/p' <<<"$node_line")
mem=$(sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p' <<<"$node_line")
# Leave a little memory to the system so the node is never short of its claim.
mem=$((mem * 9 / 10))
# A job that states no memory gets its share per CPU, not the whole node.
mem_per_cpu=$((mem / cpus))
new_conf=$(cat <<CONF
# Written by tools/ci/slurm-up.sh for a one-node cluster on $host.
ClusterName=wellgrid
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldPort=${WELLGRID_SLURMCTLD_PORT:-6817}
SlurmdPort=${WELLGRID_SLURMD_PORT:-6818}
# Containers and CI machines rarely give slurmd a cgroup of its own.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.log
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
DefMemPerCPU=$mem_per_cpu
MinJobAge=3600
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
NodeName=$host CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
)
running() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
if [ ! -f "$conf" ] || [ "$(cat "$conf")" != "$new_conf" ]; then
  if running "$dir/slurmctld.pid" || running "$dir/slurmd.pid"; then
    say "configuration changed: restarting the cluster"
    WELLGRID_SLURM_DIR=$dir "$(dirname "$0")/slurm-down.sh" --keep-state
  fi
  printf '%s\n' "$new_conf" >"$conf"
fi
export SLURM_CONF=$conf

# --- daemons
if ! running "$dir/slurmctld.pid"; then
  slurmctld -f "$conf"
fi
if ! running "$dir/slurmd.pid"; then
  slurmd -f "$conf"
fi

# Wait until the node takes jobs.
state=
for _ in $(seq 100); do
  state=$(sinfo -h -n "$host" -o %t 2>/dev/null || true)
  case $state in
    idle* | mix* | alloc*) break ;;
    drain* | down*) scontrol update NodeName="$host" State=RESUME 2>/dev/null || true ;;
  esac
  sleep 0.2
done
case $state in
  idle* | mix* | alloc*) ;;
  *)
    say "node $host not ready (state '${state:-none}'); see $dir/log/"
    tail -n 20 "$dir/log/slurmctld.log" "$dir/log/slurmd.log" >&2 || true
    exit 1
    ;;
esac
say "cluster up: node $host, $cpus CPUs, ${mem} MB"
echo "export SLURM_CONF=$conf"
