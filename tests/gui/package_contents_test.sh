#!/usr/bin/env bash
# The Debian package holds both programs, the launcher, the icons where a desktop finds them and
# the headless program's systemd user unit, and depends on the package of every library the
# programs link and on the page's font.
# Usage: package_contents_test.sh BUILD_DIR
set -uo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! (cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
  cat "$out/cpack.log"
  exit 1
fi
package=$(ls "$out"/*.deb 2>/dev/null | head -n1)
[[ -n $package ]] || { echo "no package made"; cat "$out/cpack.log"; exit 1; }
contents=$(dpkg-deb -c "$package" | awk '{print $6}')
expected=(
  ./usr/bin/zemtra-proxy
  ./usr/bin/zemtra-proxy-gui
  ./usr/share/applications/zemtra-proxy.desktop
  ./usr/share/icons/hicolor/scalable/apps/zemtra-proxy.svg
  ./usr/lib/systemd/user/zemtra-proxy.service
)
for size in 16 32 48 64 128 256; do expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/zemtra-proxy.png"); done
failures=0
for path in "${expected[@]}"; do
  if grep -qxF -- "$path" <<<"$contents"; then echo "ok   $path"; else echo "FAIL $path missing"; failures=$((failures + 1)); fi
done
leftovers=$(grep -v '^\./usr/lib/\(systemd/.*\)\?$' <<<"$contents" | grep '^\./usr/lib\|\.a$\|/include/')
if [[ -n $leftovers ]]; then
  echo "FAIL build leftovers in the package:"; echo "$leftovers"
  failures=$((failures + 1))
fi
# Each library a program links directly must come with a package it depends on.
owner_of() {  # the package holding a library file, named under /lib or /usr/lib
  local path=$1 other
  case $path in /usr/*) other=${path#/usr} ;; *) other=/usr$path ;; esac
  { dpkg -S "$path" 2>/dev/null || dpkg -S "$other" 2>/dev/null; } | head -n1 | cut -d: -f1
}
depends=$(dpkg-deb -f "$package" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g')
dpkg-deb -x "$package" "$out/unpacked"
if ! grep -qxF "ExecStart=/usr/bin/zemtra-proxy --config %h/.config/zemtra-proxy/config.json" \
     "$out/unpacked/usr/lib/systemd/user/zemtra-proxy.service"; then
  echo "FAIL the user unit does not start /usr/bin/zemtra-proxy:"; cat "$out/unpacked/usr/lib/systemd/user/zemtra-proxy.service"
  failures=$((failures + 1))
fi
for program in "$out"/unpacked/usr/bin/*; do
  resolved=$(ldd "$program")
  for library in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    path=$(awk -v l="$library" '$1 == l {print $3}' <<<"$resolved")
    owner=$(owner_of "$path")
    if [[ -z $owner ]]; then
      echo "FAIL ${program##*/}: no package holds $library (${path:-not found})"; failures=$((failures + 1))
    elif ! grep -qxF -- "$owner" <<<"$depends"; then
      echo "FAIL ${program##*/} links $library of $owner, which Depends does not name"; failures=$((failures + 1))
    fi
  done
done
# The fonts the page's test checks its characters against come with the package.
for font in $("$(dirname "$0")/../../scripts/install-deps.sh" --print --gui | grep '^fonts-'); do
  grep -qxF -- "$font" <<<"$depends" || { echo "FAIL Depends does not name $font, which draws the page"; failures=$((failures + 1)); }
done
control=$(dpkg-deb -f "$package" Package Version)
grep -q "^Package: zemtra-proxy$" <<<"$control" || { echo "FAIL package name: $control"; failures=$((failures + 1)); }
((failures == 0)) && echo "package contents as expected"
exit $((failures > 0))
