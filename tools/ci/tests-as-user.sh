#!/usr/bin/env bash
# Runs the tests of bad input, faults and outputs as an unprivileged user, so
# that permission bits count (root ignores them) and nothing passes only
# because it ran as root. CI runs them as root as well, in the full ctest.
#
#   tools/ci/tests-as-user.sh [BUILD_DIR]      (default: build)
#
# As root: creates the system user wellgrid-ci when it is missing, hands it
# the test folders of the build tree for the run, runs the tests through
# setpriv, and gives the folders back. As any other user: runs the tests as
# that user.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tests='^(BadInput|Fault|OutputTest|CliCases|PictureIo)\.|^fuzz_replay_toolbox$'
user=wellgrid-ci

if [ "$(id -u)" -ne 0 ]; then
  exec ctest --test-dir "$build" -R "$tests" --output-on-failure
fi

if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user"
fi
uid="$(id -u "$user")"
gid="$(id -g "$user")"

# The tests write beside themselves (build/tests, build/fuzz): hand those
# folders over for the run, and give them back whatever the outcome.
owner="$(stat -c %u:%g "$build")"
writable=("$build/tests" "$build/fuzz" "$build/Testing")
mkdir -p "$build/Testing"
restore() { chown -R "$owner" "${writable[@]}"; }
trap restore EXIT
chown -R "$uid:$gid" "${writable[@]}"
# The user must reach the build tree through its parents.
for d in "$build" "$(dirname "$build")"; do
  [ -x "$d" ] || chmod o+x "$d"
done

setpriv --reuid="$uid" --regid="$gid" --clear-groups --reset-env \
  env HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin \
  ctest --test-dir "$build" -R "$tests" --output-on-failure
