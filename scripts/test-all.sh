#!/usr/bin/env bash
# Every test: the settings page in headless Chromium, the whole suite in Release (with the
# desktop program's tests, which bring their own virtual display, and the benchmarks built
# with their own tests), again under AddressSanitizer
# with UndefinedBehaviorSanitizer, the suite without its single-request bad-input cases under
# ThreadSanitizer, each fuzz target for a short while on its corpus, and a compile check for
# Windows of every source with Windows branches. The sanitizer builds leave the desktop program
# out: its web engine is not built for them.
# Knobs: FUZZ_SECONDS per target (20), JOBS for ctest (2).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

# Each step's time, printed at the end whatever the outcome, to see where a run goes.
timings=()
step_name=''
step_start=$SECONDS
end_step() {
  [[ -n $step_name ]] && timings+=("$(printf '%5d s  %s' $((SECONDS - step_start)) "$step_name")")
  step_name=''
}
step() {
  end_step
  step_name=$*
  step_start=$SECONDS
  printf '\n==> %s\n' "$*"
}
report_timings() {
  end_step
  printf '\n==> time per step\n'
  printf '%s\n' "${timings[@]}"
}
trap report_timings EXIT

suite() {  # suite BUILD_DIR BUILD_TYPE SANITIZER GUI [ctest arguments]
  local dir=$1 type=$2 sanitizer=$3 gui=$4
  shift 4
  # Sanitizer builds: -O1 and line tables only, as the sanitizers advise; their reports need no
  # more, and -O2 -g takes nearly twice as long to build. The Release build takes the
  # benchmarks too, so one that stops compiling fails here, and runs their own tests.
  local bench=OFF
  [[ -z $sanitizer ]] && bench=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZEMTRA_SANITIZE="$sanitizer" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DZEMTRA_BUILD_GUI="$gui" -DZEMTRA_BUILD_BENCH="$bench" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

step "settings page"
(cd tests/page && npm ci --no-audit --no-fund --loglevel=error && node --test)
step "Release"
suite build Release "" ON
step "AddressSanitizer + UndefinedBehaviorSanitizer"
suite build-asan RelWithDebInfo address OFF
step "ThreadSanitizer"
suite build-tsan RelWithDebInfo thread OFF -E "BadInput|BadHttpInput"
step "fuzz targets"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
step "Windows compile check"
scripts/windows-check.sh
