#!/usr/bin/env bash
# Throughput of `wellgrid batch` against the single-plate commands run one
# after another, on COPIES copies of a 12-megapixel picture of a 96-well and
# of a 1536-well plate, on the cores given (default 0,1: two cores).
#
#   tools/batch_throughput.sh [BUILD_DIR] [COPIES] [CORES]
#
# The 12-megapixel pictures (4032 x 3024, a phone camera's size) are the
# shared 96 and 1536 photographs enlarged by nearest neighbour; the copies
# are hard links to one file, so the figures are of the computation and not
# of the disk. The single-plate way is what a person typed per plate before:
# fit --auto, measure and overlay. Prints plates per minute for both and
# their ratio. Not a test: it takes minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
copies="${2:-100}"
cores="${3:-0,1}"
wellgrid="$build/app/wellgrid/wellgrid"
plates="$root/../shared/data/plates"
[ -x "$wellgrid" ] || { echo "batch_throughput: no $wellgrid (build first)" >&2; exit 1; }
[ -d "$plates" ] || { echo "batch_throughput: no $plates" >&2; exit 1; }
jobs=$(( $(echo "$cores" | tr ',' '\n' | wc -l) ))
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Enlarges a 24-bit bottom-up BMP to 4032 x 3024 by nearest neighbour.
enlarge() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
offset, = struct.unpack_from('<I', data, 10)
w, h = struct.unpack_from('<ii', data, 18)
stride = (w * 3 + 3) // 4 * 4
W, H = 4032, 3024
xs = [x * w // W for x in range(W)]
cache = {}
rows = []
for y in range(H):
    sy = y * h // H
    if sy not in cache:
        row = data[offset + sy * stride: offset + sy * stride + w * 3]
        cache[sy] = b''.join(row[3 * x: 3 * x + 3] for x in xs)
    rows.append(cache[sy])
pixels = b''.join(rows)
header = b'BM' + struct.pack('<IHHI', 54 + len(pixels), 0, 0, 54)
info = struct.pack('<IiiHHIIiiII', 40, W, H, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
open(dst, 'wb').write(header + info + pixels)
PY
}

seconds() { date +%s.%N; }

run_format() {
  local name="$1" picture="$2" format="$3"
  local dir="$work/$name"
  mkdir -p "$dir/in"
  enlarge "$plates/$picture" "$dir/picture.bmp"
  for i in $(seq -w 1 "$copies"); do ln "$dir/picture.bmp" "$dir/in/plate$i.bmp"; done

  local t0 t1 t2
  t0=$(seconds)
  taskset -c "$cores" "$wellgrid" batch "$dir/in" -o "$dir/out" --format "$format" --jobs "$jobs" \
    >"$dir/batch.out" 2>"$dir/batch.err" || true
  t1=$(seconds)
  for f in "$dir"/in/*.bmp; do
    taskset -c "$cores" "$wellgrid" fit --auto "$format" "$f" -o "$dir/p.grd" >/dev/null 2>&1 || true
    taskset -c "$cores" "$wellgrid" measure "$f" "$dir/p.grd" -o "$dir/m.csv" >/dev/null 2>&1 || true
    taskset -c "$cores" "$wellgrid" overlay "$f" "$dir/p.grd" -o "$dir/o.png" >/dev/null 2>&1 || true
  done
  t2=$(seconds)
  python3 - "$name" "$copies" "$t0" "$t1" "$t2" "$(cat "$dir/batch.out")" <<'PY'
import sys
name, n, t0, t1, t2, summary = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:6]), sys.argv[6]
batch, single = t1 - t0, t2 - t1
print(f"{name}: {n} plates of 4032x3024; batch {batch:.1f} s = {n / batch * 60:.1f} plates/min "
      f"({summary}); single-plate commands {single:.1f} s = {n / single * 60:.1f} plates/min; "
      f"ratio {single / batch:.2f}")
PY
  rm -rf "$dir"
}

echo "cores $cores, $jobs jobs, $(nproc) processors on the machine"
run_format 96 colonies96_bacolonyzer_photo.bmp 8x12
run_format 1536 colonies1536_gitter_photo.bmp 32x48
