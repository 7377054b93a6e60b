#!/usr/bin/env bash
# The exact library and gridfit alone: the toolbox and the automatic fitter
# switched off, warnings as errors. Every test that needs either must skip
# or not be built, and the rest must pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-minimal}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWELLGRID_WERROR=ON \
  -DWELLGRID_BUILD_TOOLBOX=OFF -DWELLGRID_BUILD_AUTOFIT=OFF -DWELLGRID_BUILD_BENCH=OFF
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure
