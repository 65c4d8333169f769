#!/usr/bin/env bash
# What a chat request costs a fresh proxy while one agent conversation grows step by step,
# against the same body sent to a path that is not chat; then memory and throughput around
# bursts of concurrent 1 MB chat requests. Prints markdown tables. See bench/README.md.
#
# Knobs (environment): GROWTH_ROUNDS fresh proxies, each taking the whole growth (3);
# GROWTH_FROM, GROWTH_TO, GROWTH_STEP body sizes in bytes (20000, 1100000, 20000);
# GROWTH_CLIENTS concurrent requests of a burst (32); GROWTH_BURSTS bursts a round (3);
# GROWTH_SETTLE seconds of quiet before the resident size after the bursts is read (40);
# BENCH_BUILD_DIR (<repo>/build-bench; a dir already configured is built, not reconfigured);
# GROWTH_BINARY a zemtra-proxy to measure instead of the one built, or several separated by
# colons: each round then takes each of them in turn, so that a busy spell of a shared machine
# falls on all alike, and each gets its own tables;
# GROWTH_WARM bytes of one chat POST sent to each fresh proxy before the growth, to measure a
# process that has already served a large body (0: none);
# BENCH_KEEP=1 keeps the work dir.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
SCRIPT_NAME=growth.sh
DIE_STATUS=1
KEEP_WORK=${BENCH_KEEP:-0}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$BENCH_DIR/lib.sh"
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build-bench}
ROUNDS=${GROWTH_ROUNDS:-3}
FROM=${GROWTH_FROM:-20000}
TO=${GROWTH_TO:-1100000}
STEP=${GROWTH_STEP:-20000}
CLIENTS=${GROWTH_CLIENTS:-32}
BURSTS=${GROWTH_BURSTS:-3}
SETTLE=${GROWTH_SETTLE:-40}
WARM=${GROWTH_WARM:-0}
BURST_BYTES=1000000
IFS=: read -r -a BINARIES <<<"${GROWTH_BINARY:-}"
((${#BINARIES[@]} > 0)) || BINARIES=("")
PROXY_BINARY=""  # the one being measured; empty for the one built
DATA=""          # where its figures go
CLOCK_TICK=$(getconf CLK_TCK)

# Targets.
MAX_ADDED_MS_AT_1MB=5
MAX_SETTLED_ABOVE_IDLE_MB=20

UPSTREAM_PORT=""
ZEMTRA_PORT=""

build() {
    log "building zemtra-proxy and zemtra_chat_stage_bench (Release) in $BUILD_DIR"
    if [[ -f $BUILD_DIR/build.ninja ]]; then
        ninja -C "$BUILD_DIR" zemtra-proxy zemtra_chat_stage_bench >"$WORK/build.log" 2>&1 ||
            { tail -n 30 "$WORK/build.log" >&2; die "build failed"; }
    else
        build_targets zemtra-proxy zemtra_chat_stage_bench || die "build failed"
    fi
}

make_bodies() {
    local size
    log "writing transcripts of $FROM to $TO bytes"
    for ((size = FROM; size <= TO; size += STEP)); do
        "$BUILD_DIR/bench/zemtra_chat_stage_bench" --transcript "$size" >"$WORK/data/chat-$size.json"
    done
    "$BUILD_DIR/bench/zemtra_chat_stage_bench" --transcript "$BURST_BYTES" >"$WORK/data/burst.json"
    if ((WARM > 0)); then
        "$BUILD_DIR/bench/zemtra_chat_stage_bench" --transcript "$WARM" >"$WORK/data/warm.json"
    fi
}

start_upstream() {
    UPSTREAM_PORT=$(free_port 18201)
    : >"$WORK/data/stream.sse"
    fill_template "$BENCH_DIR/nginx-upstream.conf.in" "$WORK/nginx-upstream.conf" \
        RUN_DIR="$WORK" PORT="$UPSTREAM_PORT" STREAM_FILE="$WORK/data/stream.sse"
    start_nginx upstream "$WORK/nginx-upstream.conf" "http://127.0.0.1:$UPSTREAM_PORT/v1/models" ||
        die "upstream nginx did not come up"
}

start_fresh_zemtra() {
    ZEMTRA_PORT=$(free_port 18203 "$UPSTREAM_PORT")
    local config
    # No summaries: the cost measured is that of reading, pruning and re-encoding the body.
    printf -v config '{"host":"127.0.0.1","port":%d,"upstreams":{"default":"http://127.0.0.1:%d"},"compressThreshold":%d}' \
        "$ZEMTRA_PORT" "$UPSTREAM_PORT" 1000000000000
    if [[ -n $PROXY_BINARY ]]; then
        mkdir -p "$WORK/given"
        cp "$PROXY_BINARY" "$WORK/given/zemtra-proxy"
        BUILD_DIR="$WORK/given" start_zemtra_proxy "$ZEMTRA_PORT" "$config" /v1/models || die "zemtra-proxy did not start"
    else
        start_zemtra_proxy "$ZEMTRA_PORT" "$config" /v1/models || die "zemtra-proxy did not start"
    fi
}

# Minor page faults of a process so far, and its CPU time (user and system) in clock ticks.
# Threads that have ended count in both.
minor_faults() { awk '{print $10}' "/proc/$1/stat"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# post FILE PATH: one POST; prints "status seconds".
post() {
    curl -s -o /dev/null --max-time 60 -H 'Content-Type: application/json' -H 'Expect:' \
        --data-binary @"$1" -w '%{http_code} %{time_total}' "http://127.0.0.1:$ZEMTRA_PORT$2" || true
}

# Appends "round size echo_s chat_s chat_faults echo_ticks chat_ticks" for each step.
grow() {
    local round=$1 size code echo_s chat_s before after t0 t1 t2
    for ((size = FROM; size <= TO; size += STEP)); do
        t0=$(cpu_ticks "$ZEMTRA_PID")
        read -r code echo_s <<<"$(post "$WORK/data/chat-$size.json" /v1/echo)"
        [[ $code == 200 ]] || note "round $round: echo POST of $size bytes: status ${code:-none}"
        before=$(minor_faults "$ZEMTRA_PID")
        t1=$(cpu_ticks "$ZEMTRA_PID")
        read -r code chat_s <<<"$(post "$WORK/data/chat-$size.json" /v1/chat/completions)"
        after=$(minor_faults "$ZEMTRA_PID")
        t2=$(cpu_ticks "$ZEMTRA_PID")
        [[ $code == 200 ]] || note "round $round: chat POST of $size bytes: status ${code:-none}"
        echo "$round $size $echo_s $chat_s $((after - before)) $((t1 - t0)) $((t2 - t1))" >>"$DATA/growth.txt"
    done
}

# Appends "round burst seconds" for each burst of CLIENTS concurrent 1 MB chat POSTs.
bursts() {
    local round=$1 b start end
    for ((b = 1; b <= BURSTS; b++)); do
        start=$(date +%s.%N)
        seq "$CLIENTS" | xargs -P "$CLIENTS" -I{} curl -s -o /dev/null --max-time 120 \
            -H 'Content-Type: application/json' -H 'Expect:' --data-binary @"$WORK/data/burst.json" \
            "http://127.0.0.1:$ZEMTRA_PORT/v1/chat/completions"
        end=$(date +%s.%N)
        echo "$round $b $(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}')" >>"$DATA/bursts.txt"
    done
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR > 0) print v[int((NR + 1) / 2)]}'; }

report() {
    local start="fresh proxy"
    ((WARM > 0)) && start="proxy that first served one $WARM-byte chat body"
    echo "## Chat request cost while a conversation grows ($start, $ROUNDS rounds)"
    echo
    echo "Proxy: ${PROXY_BINARY:-$BUILD_DIR/zemtra-proxy}. Load average before: $LOAD_BEFORE; after:"
    echo "$(cut -d' ' -f1-3 /proc/loadavg). The machine is shared: other builds may have run alongside, and the"
    echo "wall times then hold waits for a core; the proxy's CPU time per request does not (10 ms ticks, mean of the band)."
    echo
    echo "| body up to | echo ms | chat ms | added ms (median) | minor faults per chat request (median) | proxy CPU ms per echo / chat request (mean) |"
    echo "|---|---|---|---|---|---|"
    local top low
    for ((top = 100000; top <= TO + 99999; top += 100000)); do
        low=$((top - 100000))
        local rows
        rows=$(awk -v l="$low" -v t="$top" '$2 > l && $2 <= t' "$DATA/growth.txt")
        [[ -n $rows ]] || continue
        printf '| %s KB | %s | %s | %s | %s | %s |\n' "$((top / 1000))" \
            "$(awk '{printf "%.2f\n", $3 * 1000}' <<<"$rows" | median)" \
            "$(awk '{printf "%.2f\n", $4 * 1000}' <<<"$rows" | median)" \
            "$(awk '{printf "%.2f\n", ($4 - $3) * 1000}' <<<"$rows" | median)" \
            "$(awk '{print $5}' <<<"$rows" | median)" \
            "$(awk -v hz="$CLOCK_TICK" '{e += $6; c += $7} END {printf "%.1f / %.1f", e * 1000 / hz / NR, c * 1000 / hz / NR}' <<<"$rows")"
    done
    local near
    near=$(awk '$2 > 900000 && $2 <= 1100000 {printf "%.2f\n", ($4 - $3) * 1000}' "$DATA/growth.txt" | median)
    echo
    echo "| measure | value | target | verdict |"
    echo "|---|---|---|---|"
    echo "| added ms, bodies of 0.9 to 1.1 MB (median) | $(show "$near") | <= $MAX_ADDED_MS_AT_1MB | $(verdict "$near" "<=" "$MAX_ADDED_MS_AT_1MB") |"
    local idle settled above tput
    idle=$(awk '{print $2}' "$DATA/rss.txt" | median)
    settled=$(awk '{print $4}' "$DATA/rss.txt" | median)
    above=$(awk '{printf "%.1f\n", $4 - $2}' "$DATA/rss.txt" | median)
    tput=$(awk -v c="$CLIENTS" '{printf "%.2f\n", c / $3}' "$DATA/bursts.txt" | median)
    echo "| idle VmRSS MB (median) | $(show "$idle") | | |"
    echo "| VmRSS MB $SETTLE s after the bursts (median) | $(show "$settled") | | |"
    echo "| ... above idle (median) | $(show "$above") | <= $MAX_SETTLED_ABOVE_IDLE_MB | $(verdict "$above" "<=" "$MAX_SETTLED_ABOVE_IDLE_MB") |"
    echo "| $CLIENTS-client 1 MB chat bursts, requests/s (median) | $(show "$tput") | | |"
    echo
    echo "Per round: idle, after growth, after bursts, settled VmRSS MB; burst seconds"
    echo
    local round
    for ((round = 1; round <= ROUNDS; round++)); do
        echo "- round $round: $(awk -v r="$round" '$1 == r {print $2 ", " $3 ", " $5 ", " $4}' "$DATA/rss.txt");" \
            "bursts $(awk -v r="$round" '$1 == r {printf "%s s ", $3}' "$DATA/bursts.txt")"
    done
    echo
    print_notes "No notes."
}

main() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    make_work_dir zemtra-growth data
    install_deps nginx curl cmake ninja awk
    build
    make_bodies
    start_upstream
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    local round idle grown burst settled v code
    for v in "${!BINARIES[@]}"; do
        mkdir -p "$WORK/proxy-$v"
        : >"$WORK/proxy-$v/growth.txt"
        : >"$WORK/proxy-$v/bursts.txt"
        : >"$WORK/proxy-$v/rss.txt"
    done
    for ((round = 1; round <= ROUNDS; round++)); do
        for v in "${!BINARIES[@]}"; do
            PROXY_BINARY=${BINARIES[$v]}
            DATA="$WORK/proxy-$v"
            log "round $round: a fresh proxy ${PROXY_BINARY:-(built)}, the conversation grows from $FROM to $TO bytes"
            start_fresh_zemtra
            if ((WARM > 0)); then
                read -r code _ <<<"$(post "$WORK/data/warm.json" /v1/chat/completions)"
                [[ $code == 200 ]] || note "round $round: warm-up POST of $WARM bytes: status ${code:-none}"
            fi
            sleep 1
            idle=$(memory_mb "$ZEMTRA_PID" VmRSS)
            grow "$round"
            grown=$(memory_mb "$ZEMTRA_PID" VmRSS)
            log "round $round: $BURSTS bursts of $CLIENTS concurrent 1 MB chat POSTs"
            bursts "$round"
            burst=$(memory_mb "$ZEMTRA_PID" VmRSS)
            sleep "$SETTLE"
            settled=$(memory_mb "$ZEMTRA_PID" VmRSS)
            echo "$round $idle $grown $settled $burst" >>"$DATA/rss.txt"
            stop_process "$ZEMTRA_PID"
            forget_pid "$ZEMTRA_PID"
        done
    done
    for v in "${!BINARIES[@]}"; do
        PROXY_BINARY=${BINARIES[$v]}
        DATA="$WORK/proxy-$v"
        report
        echo
    done
}

main "$@"
exit 0
