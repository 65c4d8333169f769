#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each for a while on a copy of its seed
# corpus. Usage: scripts/fuzz.sh [seconds-per-target] [target...]  (default 30 s, all targets)
# Exits non-zero when any target finds a crash, leak, time-out or broken property; the
# reproducing input is left in build-fuzz/findings/<target>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${1:-30}
shift || true

# Largest input per target: bodies and replies need room for deep nesting and long tool
# outputs; the others stay small so that more runs fit into the time.
declare -A max_len=(
  [json_parser]=262144
  [json_roundtrip]=262144
  [chat_stage]=262144
  [native_stage]=262144
  [notify_finish]=65536
  [usage_reader]=16384
  [routing]=4096
  [settings_decode]=16384
  [reply_reader]=131072  # past the reply head limit of 100 KiB
)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(json_parser json_roundtrip chat_stage native_stage notify_finish usage_reader routing
  settings_decode reply_reader)

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEMTRA_BUILD_FUZZ=ON -DZEMTRA_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" fuzzers

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[[ -n "$symbolizer" ]] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

failed=()
for target in "${targets[@]}"; do
  [[ -n "${max_len[$target]:-}" ]] || { echo "unknown target: $target" >&2; exit 2; }
  # Runs grow their own corpus in the build tree; the seeds in the repository stay as they are.
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n "$root/fuzz/corpus/$target/"* "$corpus/"

  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/${target}_fuzz" "$corpus" \
      -max_total_time="$seconds" -max_len="${max_len[$target]}" -rss_limit_mb=2048 -timeout=25 \
      -artifact_prefix="$findings/" -print_final_stats=1 2>"$build/$target.log"; then
    failed+=("$target")
    tail -n 60 "$build/$target.log" >&2
  fi
  grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/$target.log" || true
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "findings in: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
echo "no findings"
