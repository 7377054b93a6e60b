#!/usr/bin/env bash
# make_manifest.sh PLATES_DIR FOLDER: a small screen in FOLDER for the
# workflow tests: a manifest of three real pictures from PLATES_DIR (a 96
# colony photo, a 96 liquid plate, a 384 colony photo) and one picture that
# is not a picture at all, so that a failed plate is part of every run.
set -euo pipefail
plates=$1 dir=$2
mkdir -p "$dir"
echo "this is not a picture" >"$dir/broken.bmp"
cat >"$dir/screen.csv" <<CSV
image,format,plate_id,time
$plates/colonies96_bacolonyzer_photo.bmp,8x12,bac96,0
$plates/well96_ot2_yellow.bmp,8x12,ot2,0
$plates/colonies384_colonyzer_photo.bmp,16x24,col384,0
broken.bmp,8x12,broken,0
CSV
