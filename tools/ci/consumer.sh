#!/usr/bin/env bash
# Installs the libraries into a scratch prefix and builds and runs the
# consumer project of tools/ci/consumer against them through
# find_package(velmstructs): the installed package config, the namespaced
# targets velmstructs::velmstructs and velmstructs::autofit and the headers
# must be enough for a project outside the tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S . -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DWELLGRID_BUILD_TESTS=OFF \
  -DWELLGRID_BUILD_BENCH=OFF -DWELLGRID_BUILD_TOOLBOX=OFF -DWELLGRID_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$scratch/prefix"
cmake --build "$scratch/build"
cmake --install "$scratch/build"
cmake -S tools/ci/consumer -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$scratch/prefix"
cmake --build "$scratch/consumer"
"$scratch/consumer/consumer"
