# shellcheck shell=bash
# Helpers shared by bench/run.sh and bench/load.sh: logging and notes, the processes a script
# starts and their clean-up, ports, nginx from a template, zemtra-proxy with its own config.json,
# /proc readings and the notes below the table.
#
# The sourcing script sets, before calling into this file:
#   SCRIPT_NAME, DIE_STATUS  prefix and exit status of die
#   KEEP_WORK                1 keeps the work dir at exit
#   ROOT, BUILD_DIR          the repository and the build dir
# and installs `trap cleanup EXIT`. This file owns WORK, PIDS, NOTES and ZEMTRA_PID.

# Every request stays on this machine, whatever the caller's proxy settings say.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

WORK=""
PIDS=()            # every long-running process this script started
NOTES=()
ZEMTRA_PID=""
# How long zemtra-proxy may take to answer its first request.
ZEMTRA_START_SECONDS=15

log() { printf '==> %s\n' "$*" >&2; }
note() { NOTES+=("$*"); log "NOTE: $*"; }
die() { printf '%s: %s\n' "$SCRIPT_NAME" "$*" >&2; exit "$DIE_STATUS"; }

# ---------------------------------------------------------------- processes and clean-up

process_alive() {
    local state
    state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
    [[ -n $state && $state != Z ]]
}

# SIGTERM, up to 5 s of grace, then SIGKILL.
stop_process() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        process_alive "$pid" || break
        sleep 0.1
    done
    if process_alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# Drops a process that has ended from the clean-up list, so a reused PID is not signalled.
forget_pid() {
    local pid keep=()
    for pid in "${PIDS[@]}"; do
        [[ $pid == "$1" ]] || keep+=("$pid")
    done
    PIDS=("${keep[@]}")
}

# shellcheck disable=SC2317  # runs from the EXIT trap
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do
        stop_process "$pid"
    done
    if [[ -n $WORK && -d $WORK ]]; then
        if [[ $KEEP_WORK == 1 ]]; then
            log "work dir kept: $WORK"
        else
            rm -rf "$WORK"
        fi
    fi
}

# free_port FIRST [TAKEN...]: a port on 127.0.0.1 nobody answers on, at or above FIRST and
# not among the ports TAKEN (handed out but perhaps not listening yet).
free_port() {
    local p=$1
    shift
    while [[ " $* " == *" $p "* ]] || (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do
        ((p++))
    done
    echo "$p"
}

# Waits until GET $1 answers 200 while process $2 lives; at most $3 seconds.
wait_http() {
    local url=$1 pid=$2 seconds=$3 i code
    for ((i = 0; i < seconds * 10; i++)); do
        process_alive "$pid" || return 1
        code=$(curl -s -o /dev/null --max-time 1 -w '%{http_code}' "$url" || true)
        [[ $code == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

# ---------------------------------------------------------------- set-up

# make_work_dir PREFIX [SUBDIR...]: a fresh temporary WORK with the given subdirectories.
make_work_dir() {
    local prefix=$1 sub
    shift
    WORK=$(mktemp -d -t "$prefix.XXXXXX")
    # nginx workers run as an unprivileged user when started as root; they read the data here.
    chmod 755 "$WORK"
    for sub in "$@"; do
        mkdir -p "$WORK/$sub"
    done
    log "work dir: $WORK"
}

# install_deps TOOL...: the benchmark packages, then dies unless every TOOL is on the PATH.
install_deps() {
    log "installing packages (scripts/install-deps.sh --bench)"
    bash "$ROOT/scripts/install-deps.sh" --bench
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "$tool not found after installing packages"
    done
}

# build_targets TARGET...: configures BUILD_DIR in Release and builds the targets, logging to
# $WORK/build.log; returns 1 after showing its last lines when that fails.
build_targets() {
    if ! { cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DZEMTRA_BUILD_TESTS=OFF -DZEMTRA_BUILD_BENCH=ON >"$WORK/build.log" 2>&1 &&
        ninja -C "$BUILD_DIR" "$@" >>"$WORK/build.log" 2>&1; }; then
        tail -n 30 "$WORK/build.log" >&2
        return 1
    fi
}

# fill_template TEMPLATE OUTPUT NAME=VALUE...: replaces each @NAME@.
fill_template() {
    local template=$1 output=$2 pair
    shift 2
    local args=()
    for pair in "$@"; do
        args+=(-e "s|@${pair%%=*}@|${pair#*=}|g")
    done
    sed "${args[@]}" "$template" >"$output"
}

# start_nginx NAME CONF URL: runs nginx in the foreground of a background job and waits up to
# 10 s for URL to answer 200; returns 1 after showing its error log when it does not.
start_nginx() {
    local name=$1 conf=$2 url=$3 pid
    mkdir -p "$WORK/$name-temp"
    nginx -p "$WORK" -c "$conf" -e "$WORK/$name-error.log" &
    pid=$!
    PIDS+=("$pid")
    if ! wait_http "$url" "$pid" 10; then
        cat "$WORK/$name-error.log" >&2 2>/dev/null || true
        return 1
    fi
}

# start_zemtra_proxy PORT CONFIG PATH: runs a copy of the binary with CONFIG as the config.json
# beside it, so no other config.json is read, logging to $WORK/zemtra.log. Sets ZEMTRA_PID and
# returns 1 when GET PATH gives no 200 within ZEMTRA_START_SECONDS.
start_zemtra_proxy() {
    local port=$1 config=$2 path=$3 dir="$WORK/zemtra"
    mkdir -p "$dir"
    cp "$BUILD_DIR/zemtra-proxy" "$dir/"
    printf '%s\n' "$config" >"$dir/config.json"
    log "starting zemtra-proxy on 127.0.0.1:$port"
    (cd "$dir" && exec ./zemtra-proxy) >"$WORK/zemtra.log" 2>&1 &
    ZEMTRA_PID=$!
    PIDS+=("$ZEMTRA_PID")
    wait_http "http://127.0.0.1:$port$path" "$ZEMTRA_PID" "$ZEMTRA_START_SECONDS"
}

# ---------------------------------------------------------------- measurements

# status_field PID NAME: the value of NAME in /proc/PID/status, empty once the process is gone.
status_field() {
    awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status" 2>/dev/null || true
}

# KiB as the kernel counts them, in MB (10^6 bytes).
kib_to_mb() {
    [[ -n $1 ]] || return 0
    awk -v k="$1" 'BEGIN {printf "%.1f", k * 1024 / 1000000}'
}

# memory_mb PID NAME: a memory field of /proc/PID/status (VmRSS, VmHWM) in MB.
memory_mb() {
    kib_to_mb "$(status_field "$1" "$2")"
}

# The lines of the proxy's log other than its start-up line and its request lines.
zemtra_log_others() {
    grep -v -e ' -> ' -e ' Zemtra-proxy on ' "$WORK/zemtra.log" || true
}

# ---------------------------------------------------------------- report

# verdict VALUE OP LIMIT: PASS or FAIL with OP one of >=, == and <=; a missing value fails.
verdict() {
    [[ -n $1 ]] || { echo FAIL; return; }
    awk -v v="$1" -v op="$2" -v l="$3" \
        'BEGIN { ok = (op == ">=") ? v >= l : (op == "==") ? v == l : v <= l; print ok ? "PASS" : "FAIL" }'
}

show() { echo "${1:-n/a}"; }

# print_notes NONE: the notes as a list, or NONE when there are none.
print_notes() {
    if ((${#NOTES[@]} == 0)); then
        echo "$1"
    else
        echo "Notes:"
        local n
        for n in "${NOTES[@]}"; do
            echo "- $n"
        done
    fi
}
