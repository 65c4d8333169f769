#!/usr/bin/env bash
# Memory of a proxy that serves many distinct conversations, each of which leaves a summary and,
# with stablePrefix, its forwarded history in the store of conversations: the resident size
# must level off once the store is full, not grow with every conversation. Prints a markdown
# table. See bench/README.md.
#
# Knobs (environment): CONVERSATIONS (10000), CONVERSATION_BYTES body size of each (40000),
# CONVERSATION_STEP conversations between readings (1000), BENCH_BUILD_DIR (<repo>/build-bench),
# BENCH_KEEP=1 keeps the work dir.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
SCRIPT_NAME=conversations.sh
DIE_STATUS=1
KEEP_WORK=${BENCH_KEEP:-0}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$BENCH_DIR/lib.sh"
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build-bench}
COUNT=${CONVERSATIONS:-10000}
BYTES=${CONVERSATION_BYTES:-40000}
STEP=${CONVERSATION_STEP:-1000}
# Growth allowed over the second half of the run: the store is full long before.
MAX_SECOND_HALF_MB=8

main() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    make_work_dir zemtra-conversations data
    install_deps nginx curl cmake ninja awk
    log "building zemtra-proxy and zemtra_chat_stage_bench (Release) in $BUILD_DIR"
    if [[ -f $BUILD_DIR/build.ninja ]]; then
        ninja -C "$BUILD_DIR" zemtra-proxy zemtra_chat_stage_bench >"$WORK/build.log" 2>&1 || die "build failed"
    else
        build_targets zemtra-proxy zemtra_chat_stage_bench || die "build failed"
    fi

    # One transcript; its tag "[main]" makes each copy a conversation of its own.
    local body head tail
    body=$("$BUILD_DIR/bench/zemtra_chat_stage_bench" --transcript "$BYTES")
    head=${body%%\[main\]*}
    tail=${body#*\[main\]}
    [[ $head != "$body" ]] || die "the transcript has no [main] tag"

    local upstream_port zemtra_port config
    upstream_port=$(free_port 18301)
    : >"$WORK/data/stream.sse"
    fill_template "$BENCH_DIR/nginx-upstream.conf.in" "$WORK/nginx-upstream.conf" \
        RUN_DIR="$WORK" PORT="$upstream_port" STREAM_FILE="$WORK/data/stream.sse"
    start_nginx upstream "$WORK/nginx-upstream.conf" "http://127.0.0.1:$upstream_port/v1/models" ||
        die "upstream nginx did not come up"
    zemtra_port=$(free_port 18303 "$upstream_port")
    # Every conversation is summarised (the upstream's fixed completion is the summary) and
    # served with a stable prefix, so each leaves its summary and forwarded history behind.
    printf -v config '{"host":"127.0.0.1","port":%d,"upstreams":{"default":"http://127.0.0.1:%d"},"compressThreshold":200,"stablePrefix":true}' \
        "$zemtra_port" "$upstream_port"
    start_zemtra_proxy "$zemtra_port" "$config" /v1/models || die "zemtra-proxy did not start"

    local readings=() i code failed=0
    readings+=("0 $(memory_mb "$ZEMTRA_PID" VmRSS)")
    log "sending $COUNT conversations of $BYTES bytes"
    for ((i = 1; i <= COUNT; i++)); do
        code=$(printf '%s[c%06d]%s' "$head" "$i" "$tail" |
            curl -s -o /dev/null --max-time 60 -H 'Content-Type: application/json' -H 'Expect:' \
                --data-binary @- -w '%{http_code}' "http://127.0.0.1:$zemtra_port/v1/chat/completions" || true)
        [[ $code == 200 ]] || failed=$((failed + 1))
        ((i % STEP == 0)) && readings+=("$i $(memory_mb "$ZEMTRA_PID" VmRSS)")
    done
    ((failed == 0)) || note "$failed requests did not answer 200"
    local summaries
    summaries=$(grep -c -- '-char summary' "$WORK/zemtra.log" || true)
    ((summaries >= COUNT)) || note "only $summaries of $COUNT conversations were summarised"

    echo "## Memory over $COUNT distinct conversations ($BYTES-byte chat bodies, stablePrefix, each summarised)"
    echo
    echo "| conversations | VmRSS MB |"
    echo "|---|---|"
    local r
    for r in "${readings[@]}"; do
        printf '| %s | %s |\n' "${r% *}" "${r#* }"
    done
    local half last growth
    half=$(printf '%s\n' "${readings[@]}" | awk -v h=$((COUNT / 2)) '$1 == h {print $2}')
    last=$(printf '%s\n' "${readings[@]}" | awk -v c="$COUNT" '$1 == c {print $2}')
    growth=$(awk -v a="$half" -v b="$last" 'BEGIN {if (a != "" && b != "") printf "%.1f", b - a}')
    echo
    echo "| measure | value | target | verdict |"
    echo "|---|---|---|---|"
    echo "| VmRSS growth MB from $((COUNT / 2)) to $COUNT conversations | $(show "$growth") | <= $MAX_SECOND_HALF_MB | $(verdict "$growth" "<=" "$MAX_SECOND_HALF_MB") |"
    echo
    print_notes "No notes."
}

main "$@"
exit 0
