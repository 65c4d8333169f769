#!/usr/bin/env bash
# Compiles, for Windows, every source with Windows branches (its own or those of a header it
# includes), with mingw-w64. Syntax only: Debian has no Windows builds of Boost and libcurl, so
# their headers come from the host, behind mingw-w64's own.
# Knob: WINDOWS_CXX (x86_64-w64-mingw32-g++-posix).
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${WINDOWS_CXX:-x86_64-w64-mingw32-g++-posix}
command -v "$cxx" >/dev/null || { echo "no $cxx: run scripts/install-deps.sh" >&2; exit 1; }

# Only Boost and libcurl of the host: its C library and system headers must stay out.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/boost "$shim/boost"
ln -s "$(dirname "$(find /usr/include -path '*/curl/curl.h' -print -quit)")" "$shim/curl"

branches='_WIN32|SIGBREAK'
mapfile -t headers < <(grep -rlE "$branches" --include='*.hpp' internal headless | sed 's|^internal/||')
sources=()
while IFS= read -r source; do
  if grep -qE "$branches" "$source"; then
    sources+=("$source")
    continue
  fi
  for header in "${headers[@]}"; do
    if grep -q "#include \"$header\"" "$source"; then
      sources+=("$source")
      break
    fi
  done
done < <(find internal headless -name '*.cpp' | sort)

failed=0
for source in "${sources[@]}"; do
  echo "windows: $source"
  "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN \
    -Iinternal -idirafter "$shim" "$source" || failed=1
done
exit $failed
