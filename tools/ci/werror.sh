#!/usr/bin/env bash
# The main build as CI builds it: every target with warnings as errors
# (-Wall -Wextra -Werror), then the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-werror}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWELLGRID_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure
