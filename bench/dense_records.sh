#!/usr/bin/env bash
# How long `wellgrid fit --search` runs on a dense record (not a test; prints
# what it measures): a flat grey PNG of SIZE x SIZE pixels (a file of a few
# kilobytes) and records of N x N wells over the whole picture. On a flat
# picture the score never passes 2000, so the search runs all its 3000
# passes: the time is that of 3000 scores of a lattice of N x N wells. A
# normal plate over the same picture (48 x 48 wells 40 pixels apart in the
# middle, far enough from the edges that the search keeps every placement;
# its discs cover the picture about as often as the dense records' do) runs
# first, as the time the dense records are measured against.
#   bench/dense_records.sh [BUILD_DIR]
# Environment: WELLGRID_BENCH_CORES (taskset list, default 0,1),
# WELLGRID_BENCH_SIZE (2048), WELLGRID_BENCH_WELLS (wells a side, default
# "300 500"), WELLGRID_BENCH_NORMAL (wells a side of the normal plate, 48;
# empty for none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
wellgrid="$build/app/wellgrid/wellgrid"
cores=${WELLGRID_BENCH_CORES:-0,1}
size=${WELLGRID_BENCH_SIZE:-2048}
wells=${WELLGRID_BENCH_WELLS:-300 500}
normal=${WELLGRID_BENCH_NORMAL-48}
threads=$(taskset -c "$cores" nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/flat.png" "$size" <<'EOF'
import struct, sys, zlib
path, side = sys.argv[1], int(sys.argv[2])
row = b"\0" + bytes([128, 128, 128]) * side
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * side, 9)) + chunk(b"IEND", b""))
EOF
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); picture $(stat -c %s "$work/flat.png") bytes; $threads threads"
echo "| plate | wells | seconds | result (md5) |"
echo "| --- | --- | --- | --- |"
# run KIND N FIRST LAST: N x N wells from FIRST,FIRST to LAST on each axis.
run() {
  local kind=$1 n=$2 first=$3 last=$4
  "$wellgrid" grid new "$work/flat.png" --rows "$n" --cols "$n" --spot-ratio 0.5 --first "$first,$first" \
    --first-row-end "$last,$first" --first-col-end "$first,$last" -o "$work/record$n.txt"
  start=$(date +%s.%N)
  taskset -c "$cores" "$wellgrid" fit --search --threads "$threads" "$work/flat.png" "$work/record$n.txt" \
    -o "$work/out$n.txt" >/dev/null
  end=$(date +%s.%N)
  sum=$(md5sum <"$work/out$n.txt" | cut -c1-12)
  awk -v k="$kind" -v n="$n" -v a="$start" -v b="$end" -v m="$sum" \
    'BEGIN { printf "| %s | %s x %s | %.1f | %s |\n", k, n, n, b - a, m }'
}
if [ -n "$normal" ]; then
  margin=$(((size - (normal - 1) * 40) / 2))
  run "normal plate" "$normal" "$margin" "$((size - margin))"
fi
for n in $wells; do run "dense record" "$n" 5 "$((size - 8))"; done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
