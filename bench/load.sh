#!/usr/bin/env bash
# Load test of zemtra-proxy against an nginx upstream on 127.0.0.1: a thousand event streams
# held at once (peak memory and threads), then a hundred thousand requests each on a fresh
# connection (failures and descriptor growth). Prints one markdown table; see bench/README.md.
#
# Knobs (environment): LOAD_STREAMS (1000), LOAD_STREAM_SECONDS (30), LOAD_REQUESTS (100000),
# LOAD_CONCURRENCY (32), LOAD_SETTLE seconds before a descriptor count (2),
# LOAD_BUILD_DIR (<repo>/build-bench), LOAD_KEEP=1 keeps the work dir.
# Exit status: 0 every target met, 1 a target missed, 2 nothing could be measured.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
SCRIPT_NAME=load.sh
DIE_STATUS=2
KEEP_WORK=${LOAD_KEEP:-0}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$BENCH_DIR/lib.sh"
BUILD_DIR=${LOAD_BUILD_DIR:-$ROOT/build-bench}
STREAMS=${LOAD_STREAMS:-1000}
STREAM_SECONDS=${LOAD_STREAM_SECONDS:-30}
REQUESTS=${LOAD_REQUESTS:-100000}
CONCURRENCY=${LOAD_CONCURRENCY:-32}
SETTLE=${LOAD_SETTLE:-2}
WARMUP_REQUESTS=1000
SAMPLE_SECONDS=0.2

# nginx paces each stream at RATE bytes a second, its reply head included.
RATE=1024
STREAM_BYTES=$((STREAM_SECONDS * RATE))

# Targets.
MAX_PEAK_RSS_MB=200
MAX_FAILED=0
MAX_FD_GROWTH=0

UPSTREAM_PORT="" ZEMTRA_PORT=""
CLIENT=""
IDLE_RSS="" PEAK_RSS="" PEAK_THREADS="" HWM_RSS=""
STREAMS_STATUS="" INTACT="" BROKEN="" SHORT="" CORRUPT="" EVENTS="" EVENTS_EXPECTED=""
STREAMS_WALL="" FIRST_EVENT_MAX="" LONGEST_GAP=""
REQUESTS_STATUS="" FAILED="" RPS="" REQ_P99="" FD_BEFORE="" FD_AFTER="" FD_GROWTH=""
LOAD_BEFORE=""
ALL_PASS=0

# ---------------------------------------------------------------- set-up

# Each stream costs the proxy two descriptors (client and upstream) and the client one.
raise_descriptor_limit() {
    local hard needed=$((2 * STREAMS + 256))
    hard=$(ulimit -Hn)
    ulimit -n "$hard"
    log "open descriptors: soft limit raised to the hard limit, $hard"
    if [[ $hard != unlimited ]] && ((hard < needed)); then
        die "$STREAMS streams need about $needed open descriptors; the hard limit is $hard"
    fi
}

build() {
    log "building zemtra-proxy and zemtra_load_client (Release) in $BUILD_DIR"
    build_targets zemtra-proxy zemtra_load_client ||
        die "the build failed (last lines of the build log above)"
    CLIENT="$BUILD_DIR/bench/zemtra_load_client"
}

make_data() {
    "$CLIENT" event-stream --stream-bytes "$STREAM_BYTES" >"$WORK/data/events.sse"
    printf '%s' '{"object":"list","data":[{"id":"bench-small-7b","object":"model","created":1700000000,"owned_by":"bench"}]}' \
        >"$WORK/data/small.json"
    log "event stream: $(stat -c %s "$WORK/data/events.sse") bytes at $RATE bytes/s; small reply: $(stat -c %s "$WORK/data/small.json") bytes"
}

start_upstream() {
    UPSTREAM_PORT=$(free_port 18201)
    fill_template "$BENCH_DIR/nginx-load.conf.in" "$WORK/nginx-load.conf" \
        RUN_DIR="$WORK" PORT="$UPSTREAM_PORT" DATA_DIR="$WORK/data" RATE="$RATE" \
        NOFILE="$(ulimit -n | sed 's/unlimited/65536/')"
    log "starting upstream nginx on 127.0.0.1:$UPSTREAM_PORT"
    start_nginx upstream "$WORK/nginx-load.conf" "http://127.0.0.1:$UPSTREAM_PORT/v1/load/small.json" ||
        die "nginx did not come up on port $UPSTREAM_PORT"
}

start_zemtra() {
    ZEMTRA_PORT=$(free_port 18202 "$UPSTREAM_PORT")
    local config
    printf -v config '{"host":"127.0.0.1","port":%d,"upstreams":{"default":"http://127.0.0.1:%d"}}' \
        "$ZEMTRA_PORT" "$UPSTREAM_PORT"
    if ! start_zemtra_proxy "$ZEMTRA_PORT" "$config" /v1/load/small.json; then
        tail -n 5 "$WORK/zemtra.log" >&2 || true
        die "zemtra-proxy did not answer 200 for /v1/load/small.json within $ZEMTRA_START_SECONDS s"
    fi
}

# ---------------------------------------------------------------- measurements

# Appends "VmRSS-KiB threads" of process $1 to file $2 every SAMPLE_SECONDS while it lives.
sample_memory() {
    local pid=$1 out=$2
    while awk '$1 == "VmRSS:" {r = $2} $1 == "Threads:" {t = $2} END {if (r == "") exit 1; print r, t}' \
            "/proc/$pid/status" >>"$out" 2>/dev/null; do
        sleep "$SAMPLE_SECONDS"
    done
}

count_fds() {
    { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true; } | wc -l
}

# One "count kind" line per kind of open descriptor (socket, pipe, anon_inode, a path).
fd_kinds() {
    { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null || true; } |
        sed -e 's/:\[.*//' | sort | uniq -c | awk '{printf "%s %s; ", $1, $2}'
}

# field FILE NAME: the value on the client's report line NAME.
field() {
    awk -v key="$2" '$1 == key {print $2}' "$1"
}

client_errors_to_notes() {
    local line
    while IFS= read -r line; do
        note "$1: $line"
    done < <(grep '^error: ' "$2" | head -n 5 || true)
}

test_streams() {
    local out="$WORK/streams.txt" samples="$WORK/rss-samples.txt"
    log "test 1: $STREAMS event streams of $STREAM_BYTES bytes (~${STREAM_SECONDS} s) through the proxy"
    : >"$samples"
    sample_memory "$ZEMTRA_PID" "$samples" &
    local sampler=$!
    PIDS+=("$sampler")
    # The client gives up on a stream after 15 s without a byte, so it cannot hang.
    STREAMS_STATUS=0
    "$CLIENT" streams --port "$ZEMTRA_PORT" \
        --connections "$STREAMS" --stream-bytes "$STREAM_BYTES" >"$out" 2>"$WORK/streams.err" ||
        STREAMS_STATUS=$?
    stop_process "$sampler"
    forget_pid "$sampler"
    HWM_RSS=$(memory_mb "$ZEMTRA_PID" VmHWM)
    cat "$out" >&2
    if [[ -s $WORK/streams.err ]]; then
        note "load client (streams) said: $(head -n 1 "$WORK/streams.err")"
    fi
    if ((STREAMS_STATUS != 0 && STREAMS_STATUS != 1)); then
        note "load client (streams) ended with status $STREAMS_STATUS"
    fi
    INTACT=$(field "$out" intact)
    BROKEN=$(field "$out" broken)
    SHORT=$(field "$out" short)
    CORRUPT=$(field "$out" corrupt)
    EVENTS=$(field "$out" events_checked)
    EVENTS_EXPECTED=$(field "$out" events_expected)
    STREAMS_WALL=$(field "$out" wall_s)
    FIRST_EVENT_MAX=$(field "$out" first_event_max_ms)
    LONGEST_GAP=$(field "$out" longest_gap_ms)
    client_errors_to_notes "streams" "$out"
    # The sample with the most resident memory, and the thread count in that same sample.
    local peak
    peak=$(sort -n -k1,1 "$samples" | tail -n 1)
    if [[ -n $peak ]]; then
        PEAK_RSS=$(kib_to_mb "${peak%% *}")
        PEAK_THREADS=${peak##* }
    fi
    log "peak VmRSS ${PEAK_RSS:-?} MB with ${PEAK_THREADS:-?} threads ($(wc -l <"$samples") samples); VmHWM $HWM_RSS MB"
}

test_requests() {
    local out="$WORK/requests.txt"
    local args=(requests --port "$ZEMTRA_PORT" --concurrency "$CONCURRENCY" --expect-file "$WORK/data/small.json")
    # Brings the proxy's upstream pool to the state it keeps under this load before counting.
    log "test 2: warm-up, $WARMUP_REQUESTS fresh-connection requests"
    "$CLIENT" "${args[@]}" --count "$WARMUP_REQUESTS" >"$WORK/warmup.txt" 2>&1 ||
        note "warm-up requests: $(field "$WORK/warmup.txt" failed) failed"
    sleep "$SETTLE"
    FD_BEFORE=$(count_fds "$ZEMTRA_PID")
    local kinds_before
    kinds_before=$(fd_kinds "$ZEMTRA_PID")
    log "test 2: $REQUESTS requests, each on a fresh connection, $CONCURRENCY at a time"
    # Each request gives up after 10 s, so the client cannot hang.
    REQUESTS_STATUS=0
    "$CLIENT" "${args[@]}" --count "$REQUESTS" >"$out" \
        2>"$WORK/requests.err" || REQUESTS_STATUS=$?
    cat "$out" >&2
    if [[ -s $WORK/requests.err ]]; then
        note "load client (requests) said: $(head -n 1 "$WORK/requests.err")"
    fi
    if ((REQUESTS_STATUS != 0 && REQUESTS_STATUS != 1)); then
        note "load client (requests) ended with status $REQUESTS_STATUS"
    fi
    sleep "$SETTLE"
    FD_AFTER=$(count_fds "$ZEMTRA_PID")
    FAILED=$(field "$out" failed)
    RPS=$(field "$out" requests_per_s)
    REQ_P99=$(field "$out" latency_p99_ms)
    client_errors_to_notes "requests" "$out"
    if [[ -n $FD_BEFORE && -n $FD_AFTER ]] && process_alive "$ZEMTRA_PID"; then
        FD_GROWTH=$((FD_AFTER - FD_BEFORE))
        if ((FD_GROWTH != 0)); then
            note "descriptors before: $kinds_before after: $(fd_kinds "$ZEMTRA_PID")"
        fi
    fi
}

# Anything in the proxy's log besides its start-up line and one line per request.
check_zemtra_log() {
    process_alive "$ZEMTRA_PID" || note "zemtra-proxy is no longer running after the tests"
    local other
    other=$(zemtra_log_others)
    if [[ -n $other ]]; then
        note "zemtra-proxy logged $(wc -l <<<"$other") other lines; the first: $(head -n 1 <<<"$other")"
        local kinds
        kinds=$(sed -E 's/^[0-9/]+ [0-9:]+ //; s/[0-9]+/N/g' <<<"$other" | sort | uniq -c | sort -rn | head -n 5)
        note "zemtra-proxy's other lines by kind (numbers as N): $(tr -s ' \n' ' ' <<<"$kinds")"
    fi
}

# ---------------------------------------------------------------- report

print_table() {
    local v_intact v_rss v_failed v_fd
    v_intact=$(verdict "${INTACT:-}" ">=" "$STREAMS")
    v_rss=$(verdict "$PEAK_RSS" "<=" "$MAX_PEAK_RSS_MB")
    v_failed=$(verdict "${FAILED:-}" "<=" "$MAX_FAILED")
    v_fd=$(verdict "$FD_GROWTH" "<=" "$MAX_FD_GROWTH")

    echo
    echo "zemtra-proxy under load, 127.0.0.1, $(nproc) cores; load before $LOAD_BEFORE, after $(cut -d' ' -f1-3 /proc/loadavg); idle VmRSS $(show "$IDLE_RSS") MB"
    echo
    echo "| Test | Figure | Measured | Target | Result |"
    echo "|---|---|---|---|---|"
    echo "| 1 streams | complete and intact of $STREAMS | $(show "${INTACT:-}") | all | $v_intact |"
    echo "| 1 streams | broken / short / corrupt | $(show "${BROKEN:-}") / $(show "${SHORT:-}") / $(show "${CORRUPT:-}") | – | – |"
    echo "| 1 streams | events checked of expected | $(show "${EVENTS:-}") of $(show "${EVENTS_EXPECTED:-}") | – | – |"
    echo "| 1 streams | wall time s; slowest first event ms; longest gap between events ms | $(show "${STREAMS_WALL:-}"); $(show "${FIRST_EVENT_MAX:-}"); $(show "${LONGEST_GAP:-}") | – | – |"
    echo "| 1 streams | peak VmRSS MB (sampled every ${SAMPLE_SECONDS} s) | $(show "$PEAK_RSS") | ≤ $MAX_PEAK_RSS_MB MB | $v_rss |"
    echo "| 1 streams | threads at that peak; VmHWM MB | $(show "$PEAK_THREADS"); $(show "$HWM_RSS") | – | – |"
    echo "| 2 requests | failed of $REQUESTS (fresh connection each, $CONCURRENCY at a time) | $(show "${FAILED:-}") | $MAX_FAILED | $v_failed |"
    echo "| 2 requests | requests/s; p99 ms | $(show "${RPS:-}"); $(show "${REQ_P99:-}") | – | – |"
    echo "| 2 requests | open descriptors before → after ${SETTLE} s settle (growth) | $(show "$FD_BEFORE") → $(show "$FD_AFTER") ($(show "$FD_GROWTH")) | growth $MAX_FD_GROWTH | $v_fd |"
    echo
    print_notes "Notes: none (no client errors, nothing in the proxy's log but request lines)."
    if [[ "$v_intact $v_rss $v_failed $v_fd" == "PASS PASS PASS PASS" ]]; then
        ALL_PASS=1
    fi
}

# ---------------------------------------------------------------- main

main() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    raise_descriptor_limit
    make_work_dir zemtra-load data
    install_deps nginx curl cmake ninja awk
    build
    make_data
    start_upstream
    start_zemtra
    sleep 1
    IDLE_RSS=$(memory_mb "$ZEMTRA_PID" VmRSS)
    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

    test_streams
    if process_alive "$ZEMTRA_PID"; then
        test_requests
    else
        note "zemtra-proxy died during test 1; test 2 not run"
    fi
    check_zemtra_log

    print_table
}

main "$@"
((ALL_PASS)) || exit 1
exit 0
