#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs every one of them for a
# bounded time, in parallel on the machine's cores; any finding (a crash, a
# sanitizer report, a broken invariant, an input that runs over 10 seconds
# or takes over 2 GB) fails the run.
#
#   fuzz/run_fuzzers.sh [SECONDS_EACH]     (default 60, or $WELLGRID_FUZZ_SECONDS)
#
# The build goes to $WELLGRID_FUZZ_BUILD (default build-fuzz beside fuzz/).
# A finding is printed with its bytes in base64: keep it as a regression
# input, fuzz/corpus/<target>/<what it shows>, and fix what it found; the
# replay tests run it in every build from then on.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${WELLGRID_FUZZ_SECONDS:-60}}"
build="${WELLGRID_FUZZ_BUILD:-$root/build-fuzz}"
# libFuzzer takes a time of 0 as no limit at all.
if ! [ "$seconds" -ge 1 ] 2>/dev/null; then
  echo "run_fuzzers.sh: the time per target must be a whole number of seconds, 1 or more" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DWELLGRID_FUZZ=ON -DWELLGRID_BUILD_TESTS=OFF -DWELLGRID_BUILD_BENCH=OFF -DWELLGRID_BUILD_TOOLBOX=OFF
cmake --build "$build" --target wellgrid_fuzzers

out="$build/fuzz/run"
rm -rf "$out"
mkdir -p "$out"
"$build/fuzz/fuzz_make_seeds" "$out/seeds"
targets=$(cat "$build/fuzz/targets.txt")

run_one() {
  local t="$1"
  mkdir -p "$out/corpus/$t"
  local inputs=("$out/corpus/$t" "$out/seeds/$t")
  [ -d "$root/fuzz/corpus/$t" ] && inputs+=("$root/fuzz/corpus/$t")
  if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/finding-$t-" "${inputs[@]}" >"$out/$t.log" 2>&1; then
    echo "$t" >"$out/$t.passed"
  fi
}
export -f run_one
export out build root seconds
jobs="$(nproc)"
echo "fuzzing $(echo $targets | wc -w) targets for ${seconds}s each, $jobs at a time"
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

passed=0
failed=0
for t in $targets; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -n1)
  if [ -f "$out/$t.passed" ]; then
    passed=$((passed + 1))
    echo "fuzz_$t: no finding in ${runs:-?} runs"
  else
    failed=$((failed + 1))
    echo "fuzz_$t: FINDING"
    grep -E -A30 'ERROR|invariant broken|runtime error|timeout|out-of-memory' "$out/$t.log" | head -60 || tail -n 40 "$out/$t.log"
    for f in "$out"/finding-"$t"-*; do
      [ -f "$f" ] || continue
      echo "input $(basename "$f") ($(stat -c %s "$f") bytes), base64:"
      base64 -w 76 "$f" | head -c 20000
      echo
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
