#!/usr/bin/env bash
# tools/setup as a user without root names the missing packages and stops;
# with everything installed it installs nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
printf 'cmake build\nwellgrid-no-such-package build,test\n' >"$scratch/list"
chmod 644 "$scratch/list"

# Everything on the machine already: nothing to do, no apt-get.
printf 'cmake build\n' >"$scratch/present"
chmod 644 "$scratch/present"
WELLGRID_PACKAGE_LIST="$scratch/present" PATH="$scratch/nobin:$PATH" bash "$root/tools/setup" install build

if [ "$(id -u)" -eq 0 ]; then
  run_as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
else
  run_as_user() { "$@"; }
fi
set +e
msg=$(WELLGRID_PACKAGE_LIST="$scratch/list" run_as_user bash "$root/tools/setup" install build 2>&1)
status=$?
set -e
if [ $status -ne 1 ] || [[ "$msg" != *"apt-get install -y --no-install-recommends wellgrid-no-such-package"* ]] ||
  [[ "$msg" == *" cmake"* ]]; then
  echo "setup_test: expected exit 1 naming only the missing package, got $status: $msg" >&2
  exit 1
fi
echo "setup_test: passed"
