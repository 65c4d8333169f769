#!/usr/bin/env bash
# A long agent session replayed through the real proxy to a strict mock model server, per
# setting: tokens forwarded and prefill work beside the client's own, summaries, compactions.
# SESSION_GROWTH=a,b,... (with SESSION_THRESHOLD) tries other compaction budgets instead.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_BUILD_DIR:-build-bench}
scripts/install-deps.sh >/dev/null
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMTRA_BUILD_BENCH=ON -DZEMTRA_BUILD_TESTS=ON \
  -DZEMTRA_BUILD_GUI=OFF >/dev/null
cmake --build "$dir" --target zemtra_session_replay >/dev/null
"$dir/bench/zemtra_session_replay" "$PWD" 2>/dev/null
