# Time series as a Snakemake workflow: one job per series, each running
# `wellgrid series` into its own folder. Series share nothing, so jobs run
# on any node that sees their frames and the output folder, in any order.
#
#   snakemake -s workflow/Series.smk --cores 8 --config series=series.csv series_outdir=out
#   snakemake -s workflow/Series.smk --profile workflow/profiles/slurm --config series=series.csv
#
# series.csv has a header row and one line per series:
#   series_id  the series' name, its folder OUTDIR/SERIES_ID/ (required)
#   input      a folder of frames or a manifest CSV (image, time), relative
#              to series.csv's folder (required)
#   format     RxC of the plate (required)
#   best       the frame to fit the grid on (optional; default the last)
# A series whose frames cannot be read fails its job (nothing is written
# for it); one with untracked frames or an untrusted fit is a result, the
# tables and run.json say so, and the job succeeds.

import csv
import os
import re


configfile: workflow.source_path("config.yaml")


SERIES_LIST = str(config.get("series", ""))
OUTDIR = str(config.get("series_outdir", "series")).rstrip("/") or "."
WELLGRID = str(config.get("wellgrid", "wellgrid"))
THREADS = int(config.get("series_threads", 2))

if not SERIES_LIST:
    raise WorkflowError("no series list: give --config series=SERIES.csv")


def read_series():
    base = os.path.dirname(os.path.abspath(SERIES_LIST))
    series = {}
    with open(SERIES_LIST, newline="") as f:
        for line, row in enumerate(csv.DictReader(f), start=2):
            sid, given, fmt = (row.get(k, "") or "" for k in ("series_id", "input", "format"))
            if not re.fullmatch(r"[A-Za-z0-9._-]+", sid) or sid.startswith("."):
                raise WorkflowError(f"{SERIES_LIST}: line {line}: series_id '{sid}' is not a folder name")
            if sid in series:
                raise WorkflowError(f"{SERIES_LIST}: line {line}: series_id '{sid}' repeated")
            if not given or not re.fullmatch(r"\d+[xX]\d+", fmt):
                raise WorkflowError(f"{SERIES_LIST}: line {line}: needs an input and a format RxC")
            series[sid] = {
                "input": given if os.path.isabs(given) else os.path.join(base, given),
                "format": fmt,
                "best": row.get("best", "") or "",
            }
    return series


SERIES = read_series()
OUTPUTS = ["wells.csv", "summary.csv", "frames.csv", "profile.grd", "series.html", "run.json"]

wildcard_constraints:
    series="[^/]+",


rule all:
    input:
        expand(f"{OUTDIR}/{{series}}/run.json", series=list(SERIES)),


rule series:
    """Track one series and write its tables, page and run record."""
    input:
        lambda wc: SERIES[wc.series]["input"],
    output:
        [f"{OUTDIR}/{{series}}/{name}" for name in OUTPUTS],
    params:
        wellgrid=WELLGRID,
        format=lambda wc: SERIES[wc.series]["format"],
        best=lambda wc: ["--best", SERIES[wc.series]["best"]] if SERIES[wc.series]["best"] else [],
        folder=lambda wc: f"{OUTDIR}/{wc.series}",
    threads: THREADS
    resources:
        mem_mb=4000,
        runtime=60,
    shell:
        # Exit status 3: untracked frames or an untrusted fit, everything
        # written; any other failure fails the job.
        "{params.wellgrid:q} series {input:q} --format {params.format:q} {params.best:q}"
        " -o {params.folder:q} --threads {threads} || test $? -eq 3"
