#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need; --bench adds
# the benchmark servers, --fuzz the compiler and runtime of the fuzz targets, --page the
# browser of the settings page's tests (with a font for its emoji in their screenshots), --gui
# Qt 6 for the desktop program with what its tests run it under (a virtual display, a tray,
# xdotool, and the font the page's text and symbols are drawn with). --print lists the packages
# instead, one a line.
# Packages already present are skipped; apt-get runs through sudo when not root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkgconf
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix  # the Windows compile check of scripts/test-all.sh
)
print=0
for option in "$@"; do
  case "$option" in
    --print) print=1 ;;
    --bench) packages+=(nginx-light wrk) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --page) packages+=(chromium fonts-noto-color-emoji) ;;
    --gui)
      packages+=(qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-svg-dev qt6-qpa-plugins libgl1-mesa-dri
                 fonts-dejavu-core  # the page's text, arrows, dashes and check marks on a fresh machine
                 xvfb xauth trayer xdotool x11-utils curl python3
                 dpkg-dev)  # dpkg-shlibdeps, which finds the Debian package's dependencies
      ;;
  esac
done
if ((print)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
