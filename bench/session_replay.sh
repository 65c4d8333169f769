#!/usr/bin/env bash
# A long agent session replayed through the real proxy to a strict mock model server, per
# setting: tokens forwarded and prefill work beside the client's own, summaries, compactions.
# The session is built from this repository's sources as of one fixed commit
# (SESSION_SOURCES_AT), so its figures do not move with later edits.
# SESSION_GROWTH=a,b,... (with SESSION_REWRITE, SESSION_REFRESH, SESSION_THRESHOLD) tries other
# compaction rules instead.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_BUILD_DIR:-build-bench}
at=${SESSION_SOURCES_AT:-6e6120a}
scripts/install-deps.sh >/dev/null
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMTRA_BUILD_BENCH=ON -DZEMTRA_BUILD_TESTS=ON \
  -DZEMTRA_BUILD_GUI=OFF >/dev/null
cmake --build "$dir" --target zemtra_session_replay >/dev/null

sources=$(mktemp -d)
trap 'rm -rf "$sources"' EXIT
git archive "$at" internal tests gui headless | tar -x -C "$sources"
"$dir/bench/zemtra_session_replay" "$sources" 2>/dev/null
