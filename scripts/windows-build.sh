#!/usr/bin/env bash
# Builds the core, the headless program zemtra-proxy.exe and the core's tests for Windows with
# mingw-w64, and runs them under Wine: the test suite (what needs Linux is left out, each with
# its reason), then the program as a user starts it (tests/windows/headless_program_check.py).
# libcurl for Windows (Schannel for TLS) is built once from Debian's own source of the Linux
# build's version and kept in a cache folder outside the clone; it is rebuilt when missing.
# The desktop program and the benchmarks stay out: the Qt web engine builds only with MSVC.
# Needs scripts/install-deps.sh --windows. Knobs: WINDOWS_CACHE
# (~/.cache/zemtra-proxy-windows), WINDOWS_BUILD (build-windows), JOBS for ctest (2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zemtra-proxy-windows}
build=${WINDOWS_BUILD:-build-windows}
jobs=${JOBS:-2}
wine=/usr/lib/wine/wine64
toolchain=$root/cmake/mingw-w64.cmake

for tool in x86_64-w64-mingw32-g++-posix "$wine" dpkg-source python3; do
  command -v "$tool" >/dev/null || { echo "no $tool: run scripts/install-deps.sh --windows" >&2; exit 1; }
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# libcurl: the source package of the installed Linux libcurl, else the newest in the archive.
version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
curl_prefix=$cache/curl-${version:-newest}
if [[ ! -f $curl_prefix/lib/libcurl.a ]]; then
  echo "windows: building libcurl ${version:-(newest)} from Debian's source into $curl_prefix"
  (cd "$scratch" && apt-get source -qq curl${version:+=$version} >/dev/null)
  source_dir=$(find "$scratch" -maxdepth 1 -type d -name 'curl-*' -print -quit)
  # HTTP and HTTPS only, TLS from Schannel with the system's certificate store (no CA file),
  # no compression or HTTP/2 libraries: the core asks for nothing more.
  cmake -S "$source_dir" -B "$scratch/curl-build" -G Ninja --toolchain "$toolchain" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$curl_prefix.part" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    >/dev/null
  cmake --build "$scratch/curl-build"
  rm -rf "$curl_prefix.part"
  cmake --install "$scratch/curl-build" >/dev/null
  rm -rf "$curl_prefix"
  mv "$curl_prefix.part" "$curl_prefix"
fi

# -O1: these builds are for the tests under Wine, and build in half the time of -O2.
cmake -S . -B "$build" -G Ninja --toolchain "$toolchain" "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DZEMTRA_BUILD_GUI=OFF -DZEMTRA_BUILD_BENCH=OFF -DZEMTRA_CURL_PREFIX="$curl_prefix" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" | grep -E '^-- Windows: ' || true
cmake --build "$build"

# A fresh Wine prefix, quiet, without a desktop.
export WINEPREFIX=$scratch/wine WINEDEBUG=-all DISPLAY=
"$wine" wineboot --init >/dev/null 2>&1
ctest --test-dir "$build" --output-on-failure -j"$jobs"
python3 tests/windows/headless_program_check.py "$wine" "$build/zemtra-proxy.exe"
