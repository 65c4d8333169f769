#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks need; --bench adds
# the benchmark servers, --fuzz the compiler and runtime of the fuzz targets, --page the
# browser of the settings page's tests (with a font for its emoji in their screenshots), --gui
# Qt 6 for the desktop program with what its tests run it under (a virtual display, a tray,
# xdotool, and the font the page's text and symbols are drawn with), --windows what the Windows
# build of scripts/windows-build.sh needs: Wine to run it, and a deb-src entry for the suites of
# the machine's Debian entries, from which that build takes libcurl's source. --print lists the
# packages instead, one a line.
# Packages already present are skipped; apt-get runs through sudo when not root.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkgconf
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libhiredis-dev redis-server  # the shared session store's client, and the server its tests start
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix  # the Windows compile check of scripts/test-all.sh, and scripts/windows-build.sh
)
print=0
deb_src=0
for option in "$@"; do
  case "$option" in
    --print) print=1 ;;
    --bench) packages+=(nginx-light wrk) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --page) packages+=(chromium fonts-noto-color-emoji) ;;
    --windows)
      packages+=(wine64 python3 dpkg-dev  # dpkg-dev: dpkg-source, which apt-get source unpacks with
                 libz-mingw-w64-dev)  # zlib, which reads encoded replies
      deb_src=1
      ;;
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

# A deb-src twin of every Debian deb entry, in the same form (deb822 or one-line), once.
add_deb_src() {
  local stanzas=/etc/apt/sources.list.d/zemtra-deb-src.sources lines=/etc/apt/sources.list.d/zemtra-deb-src.list
  [[ -e $stanzas || -e $lines ]] && return 1
  local text
  text=$(awk '
    /^[[:space:]]*$/ { if (deb && debian) printf "%s\n", stanza; stanza = ""; deb = debian = 0; next }
    /^#/ { next }
    /^Types:/ { deb = / deb( |$)/ && !/deb-src/; stanza = stanza "Types: deb-src\n"; next }
    /^URIs:/ && /debian/ { debian = 1 }
    { stanza = stanza $0 "\n" }
    END { if (deb && debian) printf "%s\n", stanza }
  ' /dev/null $(find /etc/apt/sources.list.d -name '*.sources'))
  [[ -n $text ]] && printf '%s\n' "$text" | "${sudo[@]}" tee "$stanzas" >/dev/null
  [[ -f /etc/apt/sources.list ]] && grep -E '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
    "${sudo[@]}" tee "$lines" >/dev/null
  [[ -s $stanzas || -s $lines ]] || { echo "no Debian deb entry to pair a deb-src entry with" >&2; exit 1; }
}

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
update=0
((deb_src)) && add_deb_src && update=1

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && ((!update)) && exit 0

"${sudo[@]}" apt-get update -qq
[[ ${#missing[@]} -eq 0 ]] && exit 0
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
