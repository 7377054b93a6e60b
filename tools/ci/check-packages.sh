#!/usr/bin/env bash
# Checks that the one package list covers the build: every find_package and
# find_program in the CMake files names something that a line of
# tools/debian-packages.txt provides (find:NAME, prog:NAME), and that no
# other file of the repository installs Debian packages of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
list="$root/tools/debian-packages.txt"
cd "$root"
status=0

# Provided by CMake itself or by this project.
builtin=" Threads velmstructs "

provided=" $(awk '!/^#/ && NF >= 3 { for (i = 3; i <= NF; i++) printf "%s ", $i }' "$list") "

cmake_files=$(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' 2>/dev/null ||
  find . -name CMakeLists.txt -o -name '*.cmake')
for name in $(grep -ho 'find_package *( *[A-Za-z0-9_]*' $cmake_files | sed 's/.*( *//' | sort -u); do
  [[ "$builtin" == *" $name "* ]] && continue
  if [[ "$provided" != *" find:$name "* ]]; then
    echo "check-packages: find_package($name) is not provided by any line of tools/debian-packages.txt" >&2
    status=1
  fi
done
for name in $(grep -hoE 'find_program *\( *[A-Za-z0-9_]+ +(NAMES +)?[A-Za-z0-9_.+-]+' $cmake_files |
  awk '{print $NF}' | sort -u); do
  if [[ "$provided" != *" prog:$name "* ]]; then
    echo "check-packages: find_program(... $name) is not provided by any line of tools/debian-packages.txt" >&2
    status=1
  fi
done

# apt-get install only in the two places that read the list.
others=$(git grep -l -E 'apt-get( -[a-z]+)* install' -- ':!tools/setup' ':!tools/debian-packages.txt' \
  ':!tools/ci/check-packages.sh' ':!tools/ci/setup_test.sh' ':!*.md' 2>/dev/null || true)
if [ -n "$others" ]; then
  echo "check-packages: these files install packages themselves; read tools/debian-packages.txt instead: $others" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check-packages: every package the build looks for is in tools/debian-packages.txt"
exit $status
