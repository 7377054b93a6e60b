#!/usr/bin/env python3
"""Snakemake cluster-status script for Slurm: given a job ID printed by
`sbatch --parsable`, print running, success or failed.

Asks sacct first (clusters with slurmdbd), then the controller (which keeps a
finished job for MinJobAge seconds), so it works on clusters without job
accounting too. A query that fails for a moment (controller busy) answers
"running" and Snakemake asks again; a job no source knows is failed."""

import subprocess
import sys
import time

FAILED = {"BOOT_FAIL", "CANCELLED", "DEADLINE", "FAILED", "NODE_FAIL",
          "OUT_OF_MEMORY", "PREEMPTED", "TIMEOUT", "REVOKED"}


def verdict(state):
    state = state.split()[0].rstrip("+") if state else ""
    if state == "COMPLETED":
        return "success"
    if state in FAILED:
        return "failed"
    return "running"


def from_sacct(job):
    out = subprocess.run(["sacct", "-j", job, "-X", "-n", "-P", "-o", "State"],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        return None
    states = [s for s in out.stdout.split("\n") if s.strip()]
    return states[0] if states else None


def from_scontrol(job):
    out = subprocess.run(["scontrol", "-o", "show", "job", job],
                         capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        if "Invalid job id" in out.stderr:
            return "UNKNOWN"
        return None
    for field in out.stdout.split():
        if field.startswith("JobState="):
            return field[len("JobState="):]
    return None


def main():
    job = sys.argv[1].split(";")[0]
    for attempt in range(3):
        try:
            state = from_sacct(job)
            if state is None:
                state = from_scontrol(job)
        except (OSError, subprocess.TimeoutExpired):
            state = None
        if state == "UNKNOWN":
            print("failed")
            return
        if state is not None:
            print(verdict(state))
            return
        time.sleep(1 + attempt)
    print("running")


main()
