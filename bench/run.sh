#!/usr/bin/env bash
# Measures zemtra-proxy against the upstream reached directly and through an nginx reverse
# proxy, all on 127.0.0.1, and prints one markdown table. See bench/README.md.
#
# Knobs (environment): BENCH_DURATION seconds per wrk run (10), BENCH_ROUNDS rounds of test 1
# (3), BENCH_STREAM_MB size of the
# event stream (200), BENCH_CHAT_BYTES size of the chat body (1000000), BENCH_CHAT_RUNS POSTs
# per path (30), BENCH_BUILD_DIR (<repo>/build-bench), BENCH_KEEP=1 keeps the work dir.
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$BENCH_DIR")
SCRIPT_NAME=run.sh
DIE_STATUS=1
KEEP_WORK=${BENCH_KEEP:-0}
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$BENCH_DIR/lib.sh"
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build-bench}
DURATION=${BENCH_DURATION:-10}
# Test 1 runs the three targets in turn, round after round, and takes each one's median: on a
# shared machine a single run of either side can fall into a slow spell of the other's.
ROUNDS=${BENCH_ROUNDS:-3}
STREAM_MB=${BENCH_STREAM_MB:-200}
STREAM_RUNS=3
CHAT_BYTES=${BENCH_CHAT_BYTES:-1000000}
CHAT_RUNS=${BENCH_CHAT_RUNS:-30}
WRK_THREADS=2
WRK_CONNECTIONS=32

# Targets for Zemtra against the nginx proxy.
MIN_RPS_RATIO=0.8
MAX_P99_RATIO=1.5
MIN_STREAM_RATIO=0.8
MAX_IDLE_RSS_MB=15
# What the chat stage may add to a pruned chat request of CHAT_BYTES.
MAX_CHAT_ADDED_MS=15

STREAM_BYTES=0
LOAD_BEFORE=""
MODELS_BYTES=0
declare -A PORT    # direct | nginx | zemtra -> port
declare -A RPS P50 P99 MBPS
declare -A ROUND_RPS ROUND_P50 ROUND_P99  # target -> the figures of each round, one a line
IDLE_RSS="" PEAK_RSS_T1="" PEAK_RSS_T2="" PEAK_RSS_T4=""
HAVE_CHAT_TOOL=0
CHAT_BODY_BYTES=0
declare -A POST_MS        # direct-echo | direct-chat | zemtra-echo | zemtra-chat -> median ms
CHAT_ADDED_MS=""
CHAT_FORWARDED_BYTES=""

# ---------------------------------------------------------------- set-up

# Builds zemtra-proxy, and the chat benchmark whose transcript generator test 4 uses;
# returns 1 (after saying why) when the proxy does not build.
build_proxy() {
    log "building zemtra-proxy (Release) in $BUILD_DIR"
    if ! build_targets zemtra-proxy; then
        note "zemtra-proxy did not build (last lines of the build log above)"
        return 1
    fi
    if ninja -C "$BUILD_DIR" zemtra_chat_stage_bench >>"$WORK/build.log" 2>&1; then
        HAVE_CHAT_TOOL=1
    else
        note "zemtra_chat_stage_bench did not build, so test 4 has no chat body; see $WORK/build.log"
    fi
}

# The agent transcript of the chat benchmark, as the body test 4 POSTs.
make_chat_body() {
    log "writing a chat body of about $CHAT_BYTES bytes"
    "$BUILD_DIR/bench/zemtra_chat_stage_bench" --transcript "$CHAT_BYTES" >"$WORK/data/chat.json"
    CHAT_BODY_BYTES=$(stat -c %s "$WORK/data/chat.json")
}

# An event stream of STREAM_MB megabytes made of one repeated chunk event.
make_stream_file() {
    local event='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"bench-small-7b","choices":[{"index":0,"delta":{"content":" lorem ipsum"},"finish_reason":null}]}'
    local event_bytes=$((${#event} + 2))
    local count=$((STREAM_MB * 1000000 / event_bytes))
    STREAM_BYTES=$((count * event_bytes))
    log "writing a ${STREAM_MB} MB event stream"
    mkdir -p "$WORK/data"
    { yes "$event"$'\n' || true; } | head -c "$STREAM_BYTES" >"$WORK/data/stream.sse"
}

# start_models_nginx NAME CONF PORT: nginx serving /v1/models on PORT, or the end of the run.
start_models_nginx() {
    local name=$1 conf=$2 port=$3
    start_nginx "$name" "$conf" "http://127.0.0.1:$port/v1/models" ||
        die "nginx $name did not come up on port $port"
}

start_upstream() {
    PORT[direct]=$(free_port 18101 "${PORT[@]}")
    fill_template "$BENCH_DIR/nginx-upstream.conf.in" "$WORK/nginx-upstream.conf" \
        RUN_DIR="$WORK" PORT="${PORT[direct]}" STREAM_FILE="$WORK/data/stream.sse"
    log "starting upstream nginx on 127.0.0.1:${PORT[direct]}"
    start_models_nginx upstream "$WORK/nginx-upstream.conf" "${PORT[direct]}"
    MODELS_BYTES=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:${PORT[direct]}/v1/models")
}

start_nginx_proxy() {
    PORT[nginx]=$(free_port 18102 "${PORT[@]}")
    fill_template "$BENCH_DIR/nginx-proxy.conf.in" "$WORK/nginx-proxy.conf" \
        RUN_DIR="$WORK" PORT="${PORT[nginx]}" UPSTREAM_PORT="${PORT[direct]}"
    log "starting nginx reverse proxy on 127.0.0.1:${PORT[nginx]}"
    start_models_nginx proxy "$WORK/nginx-proxy.conf" "${PORT[nginx]}"
}

# Returns 1 (after saying why) when the proxy does not come up.
start_zemtra() {
    PORT[zemtra]=$(free_port 18103 "${PORT[@]}")
    local config
    # No summaries: test 4 times the pruning path, and no request waits on a summary.
    printf -v config '{"host":"127.0.0.1","port":%d,"upstreams":{"default":"http://127.0.0.1:%d"},"compressThreshold":%d}' \
        "${PORT[zemtra]}" "${PORT[direct]}" 1000000000000
    if start_zemtra_proxy "${PORT[zemtra]}" "$config" /v1/models; then
        return 0
    fi
    if process_alive "$ZEMTRA_PID"; then
        note "zemtra-proxy runs but gave no 200 for /v1/models within $ZEMTRA_START_SECONDS s"
    else
        local status=0
        wait "$ZEMTRA_PID" 2>/dev/null || status=$?
        note "zemtra-proxy exited at start with status $status"
    fi
    tail -n 5 "$WORK/zemtra.log" >&2 || true
    ZEMTRA_PID=""
    return 1
}

# ---------------------------------------------------------------- measurements

# A wrk latency such as 812.00us, 1.23ms or 2.01s, in milliseconds.
to_ms() {
    [[ -n $1 ]] || return 0
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000
        else if (v ~ /ms$/) n *= 1
        else if (v ~ /m$/) n *= 60000
        else if (v ~ /s$/) n *= 1000
        printf "%.2f", n
    }'
}

# test_models TARGET ROUND: wrk against /v1/models, after a 2 s warm-up; adds the round's
# figures to ROUND_*.
test_models() {
    local target=$1 round=$2 url="http://127.0.0.1:${PORT[$1]}/v1/models" out="$WORK/wrk-$1-$2.txt"
    log "test 1, round $round, $target: wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${DURATION}s $url"
    timeout 30 wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d2s "$url" >/dev/null 2>&1 || true
    if ! timeout $((DURATION + 30)) wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${DURATION}s" \
            --timeout 5s --latency "$url" >"$out" 2>&1; then
        note "wrk against $target failed: $(tail -n 1 "$out")"
        return
    fi
    ROUND_RPS[$target]+="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")"$'\n'
    ROUND_P50[$target]+="$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")"$'\n'
    ROUND_P99[$target]+="$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")"$'\n'
    local line
    while IFS= read -r line; do
        note "wrk against $target: $line"
    done < <(grep -E 'Non-2xx|Socket errors' "$out" | sed 's/^ *//' || true)
}

# median LINES: the median of the numbers given one a line (the lower middle one of an even
# count), empty when there are none.
median() {
    printf '%s' "$1" | awk 'NF {print $1}' | sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'
}

# The medians of test 1, and a note with every round, so the spread shows.
summarize_models() {
    local target rounds
    for target in "$@"; do
        RPS[$target]=$(median "${ROUND_RPS[$target]:-}")
        P50[$target]=$(median "${ROUND_P50[$target]:-}")
        P99[$target]=$(median "${ROUND_P99[$target]:-}")
        rounds=$(paste -d/ <(printf '%s' "${ROUND_RPS[$target]:-}") <(printf '%s' "${ROUND_P99[$target]:-}") |
            paste -sd' ')
        note "test 1 rounds, $target (requests/s / p99 ms): ${rounds:-none}"
    done
}

# test_stream TARGET: the median of STREAM_RUNS downloads of /v1/stream.
test_stream() {
    local target=$1 url="http://127.0.0.1:${PORT[$1]}/v1/stream" i result code size speed
    local speeds=()
    log "test 2, $target: $STREAM_RUNS x GET $url"
    for ((i = 0; i < STREAM_RUNS; i++)); do
        result=$(curl -s -o /dev/null --max-time 300 \
            -w '%{http_code} %{size_download} %{speed_download}' "$url" || true)
        read -r code size speed <<<"$result"
        if [[ $code != 200 || $size != "$STREAM_BYTES" ]]; then
            note "stream via $target: status ${code:-none}, $size of $STREAM_BYTES bytes"
            continue
        fi
        speeds+=("$speed")
    done
    MBPS[$target]=""
    if ((${#speeds[@]} > 0)); then
        MBPS[$target]=$(printf '%s\n' "${speeds[@]}" | sort -g |
            awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)] / 1000000}')
    fi
}

# post_once URL: one POST of the chat body; prints "status seconds".
post_once() {
    curl -s -o /dev/null --max-time 60 -H 'Content-Type: application/json' -H 'Expect:' \
        --data-binary @"$WORK/data/chat.json" -w '%{http_code} %{time_total}' "$1" || true
}

# median_ms FILE: the median of the seconds in FILE (one a line), in milliseconds.
median_ms() {
    sort -g "$1" | awk '{v[NR] = $1} END {if (NR > 0) printf "%.2f", v[int((NR + 1) / 2)] * 1000}'
}

# test_chat_post: CHAT_RUNS POSTs of the same body to the chat path and to a path that is not
# chat, directly and through Zemtra, taken in turns so that load swings hit all four alike.
test_chat_post() {
    local key i result code seconds
    local -A urls=(
        [direct-echo]="http://127.0.0.1:${PORT[direct]}/v1/echo"
        [direct-chat]="http://127.0.0.1:${PORT[direct]}/v1/chat/completions"
        [zemtra-echo]="http://127.0.0.1:${PORT[zemtra]}/v1/echo"
        [zemtra-chat]="http://127.0.0.1:${PORT[zemtra]}/v1/chat/completions"
    )
    local keys=(direct-echo direct-chat zemtra-echo zemtra-chat)
    log "test 4: $CHAT_RUNS x POST of $CHAT_BODY_BYTES bytes to /v1/echo and /v1/chat/completions, direct and via Zemtra"
    for key in "${keys[@]}"; do
        : >"$WORK/post-$key.txt"
        for ((i = 0; i < 3; i++)); do post_once "${urls[$key]}" >/dev/null; done  # warm-up
    done
    local stage_lines_before
    stage_lines_before=$(grep -c ' msgs=' "$WORK/zemtra.log" || true)
    for ((i = 0; i < CHAT_RUNS; i++)); do
        for key in "${keys[@]}"; do
            result=$(post_once "${urls[$key]}")
            read -r code seconds <<<"$result"
            if [[ $code != 200 ]]; then
                note "POST via $key: status ${code:-none}"
                continue
            fi
            echo "$seconds" >>"$WORK/post-$key.txt"
        done
    done
    for key in "${keys[@]}"; do
        POST_MS[$key]=$(median_ms "$WORK/post-$key.txt")
    done
    if [[ -n ${POST_MS[zemtra-chat]} && -n ${POST_MS[zemtra-echo]} ]]; then
        CHAT_ADDED_MS=$(awk -v c="${POST_MS[zemtra-chat]}" -v e="${POST_MS[zemtra-echo]}" \
            'BEGIN {printf "%.2f", c - e}')
    fi
    # The upstream logs the Content-Length of what reached it: the chat body as Zemtra forwarded it.
    CHAT_FORWARDED_BYTES=$(awk '$2 == "/v1/chat/completions" {v = $4} END {print v}' \
        "$WORK/upstream-posted.log" 2>/dev/null || true)
    local stage_lines
    stage_lines=$(($(grep -c ' msgs=' "$WORK/zemtra.log" || true) - stage_lines_before))
    if ((stage_lines < CHAT_RUNS)); then
        note "zemtra-proxy logged $stage_lines chat-stage lines for $CHAT_RUNS chat POSTs: not every body was rewritten"
    fi
}

# Anything in the proxy's log besides its start-up line, one line per request and the chat
# stage's line per rewritten chat request.
check_zemtra_after_tests() {
    process_alive "$ZEMTRA_PID" || note "zemtra-proxy is no longer running after the tests"
    local other
    other=$(zemtra_log_others | grep -v -E ' msgs=[0-9]+ est ' || true)
    if [[ -n $other ]]; then
        note "zemtra-proxy logged $(wc -l <<<"$other") other lines, first: $(head -n 1 <<<"$other")"
    fi
}

# ---------------------------------------------------------------- report

# ratio Z N: Z/N with two decimals, or empty when either is missing.
ratio() {
    [[ -n $1 && -n $2 ]] || return 0
    awk -v z="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", z / n }'
}

print_table() {
    local r_rps r_p99 r_stream
    r_rps=$(ratio "${RPS[zemtra]:-}" "${RPS[nginx]:-}")
    r_p99=$(ratio "${P99[zemtra]:-}" "${P99[nginx]:-}")
    r_stream=$(ratio "${MBPS[zemtra]:-}" "${MBPS[nginx]:-}")

    echo
    echo "## Zemtra proxy benchmark"
    echo
    echo "$(nproc) cores, load average $LOAD_BEFORE before and $(cut -d' ' -f1-3 /proc/loadavg) after;"
    echo "wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${DURATION}s GET /v1/models" \
        "($MODELS_BYTES bytes), median of $ROUNDS rounds taking the targets in turn;" \
        "GET /v1/stream of $STREAM_BYTES bytes, median of $STREAM_RUNS;" \
        "POST of a $CHAT_BODY_BYTES-byte agent transcript, median of $CHAT_RUNS curl time_total" \
        "(Zemtra forwards the chat body pruned to ${CHAT_FORWARDED_BYTES:-?} bytes); MB = 10^6 bytes."
    echo
    echo "| Test | Measure | Direct | nginx proxy | Zemtra | Zemtra/nginx | Target | Result |"
    echo "|---|---|---|---|---|---|---|---|"
    echo "| 1 models | requests/s | $(show "${RPS[direct]:-}") | $(show "${RPS[nginx]:-}") | $(show "${RPS[zemtra]:-}") | $(show "$r_rps") | ≥ $MIN_RPS_RATIO× nginx | $(verdict "$r_rps" ">=" "$MIN_RPS_RATIO") |"
    echo "| 1 models | p50 latency ms | $(show "${P50[direct]:-}") | $(show "${P50[nginx]:-}") | $(show "${P50[zemtra]:-}") | $(show "$(ratio "${P50[zemtra]:-}" "${P50[nginx]:-}")") | – | – |"
    echo "| 1 models | p99 latency ms | $(show "${P99[direct]:-}") | $(show "${P99[nginx]:-}") | $(show "${P99[zemtra]:-}") | $(show "$r_p99") | ≤ $MAX_P99_RATIO× nginx | $(verdict "$r_p99" "<=" "$MAX_P99_RATIO") |"
    echo "| 2 stream | MB/s | $(show "${MBPS[direct]:-}") | $(show "${MBPS[nginx]:-}") | $(show "${MBPS[zemtra]:-}") | $(show "$r_stream") | ≥ $MIN_STREAM_RATIO× nginx | $(verdict "$r_stream" ">=" "$MIN_STREAM_RATIO") |"
    echo "| 3 memory | idle RSS MB | – | – | $(show "$IDLE_RSS") | – | ≤ $MAX_IDLE_RSS_MB MB | $(verdict "$IDLE_RSS" "<=" "$MAX_IDLE_RSS_MB") |"
    echo "| 3 memory | peak RSS MB, test 1 | – | – | $(show "$PEAK_RSS_T1") | – | – | – |"
    echo "| 3 memory | peak RSS MB, to end of test 2 | – | – | $(show "$PEAK_RSS_T2") | – | – | – |"
    echo "| 3 memory | peak RSS MB, to end of test 4 | – | – | $(show "$PEAK_RSS_T4") | – | – | – |"
    echo "| 4 POST | /v1/echo (not chat), median ms | $(show "${POST_MS[direct-echo]:-}") | – | $(show "${POST_MS[zemtra-echo]:-}") | – | – | – |"
    echo "| 4 POST | /v1/chat/completions, median ms | $(show "${POST_MS[direct-chat]:-}") | – | $(show "${POST_MS[zemtra-chat]:-}") | – | – | – |"
    echo "| 4 POST | added by the chat stage ms (chat − echo) | – | – | $(show "$CHAT_ADDED_MS") | – | ≤ $MAX_CHAT_ADDED_MS ms | $(verdict "$CHAT_ADDED_MS" "<=" "$MAX_CHAT_ADDED_MS") |"
    echo
    print_notes "Notes: none (no wrk socket errors, no non-2xx replies, every stream complete)."
}

# ---------------------------------------------------------------- main

main() {
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    make_work_dir zemtra-bench
    install_deps nginx wrk curl cmake ninja awk
    local have_zemtra=1
    build_proxy || have_zemtra=0
    make_stream_file
    if ((HAVE_CHAT_TOOL)); then
        make_chat_body
    fi
    start_upstream
    start_nginx_proxy
    if ((have_zemtra)) && start_zemtra; then
        sleep 1
        IDLE_RSS=$(memory_mb "$ZEMTRA_PID" VmRSS)
    fi

    LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    local targets=(direct nginx)
    if [[ -n $ZEMTRA_PID ]]; then
        targets+=(zemtra)
    fi

    local t round
    for ((round = 1; round <= ROUNDS; round++)); do
        for t in "${targets[@]}"; do
            test_models "$t" "$round"
        done
    done
    summarize_models "${targets[@]}"
    if [[ -n $ZEMTRA_PID ]]; then
        PEAK_RSS_T1=$(memory_mb "$ZEMTRA_PID" VmHWM)
    fi

    for t in "${targets[@]}"; do
        test_stream "$t"
    done
    if [[ -n $ZEMTRA_PID ]]; then
        PEAK_RSS_T2=$(memory_mb "$ZEMTRA_PID" VmHWM)
        if ((HAVE_CHAT_TOOL)); then
            test_chat_post
            PEAK_RSS_T4=$(memory_mb "$ZEMTRA_PID" VmHWM)
        fi
        check_zemtra_after_tests
    fi

    print_table
}

main "$@"
exit 0
