#!/usr/bin/env bash
# The Debian package holds both programs, the launcher and the icons where a desktop finds them.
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
  ./usr/share/pixmaps/zemtra-proxy.ico
)
failures=0
for path in "${expected[@]}"; do
  if grep -qxF -- "$path" <<<"$contents"; then echo "ok   $path"; else echo "FAIL $path missing"; failures=$((failures + 1)); fi
done
if grep -q "^./usr/lib\|\.a$\|/include/" <<<"$contents"; then
  echo "FAIL build leftovers in the package:"; grep "^./usr/lib\|\.a$\|/include/" <<<"$contents"
  failures=$((failures + 1))
fi
control=$(dpkg-deb -f "$package" Package Version)
grep -q "^Package: zemtra-proxy$" <<<"$control" || { echo "FAIL package name: $control"; failures=$((failures + 1)); }
((failures == 0)) && echo "package contents as expected"
exit $((failures > 0))
