#!/usr/bin/env bash
# Start-up time: from launching quro (fresh data folder) to its page's "appHostLoaded", against a
# minimal WebKitGTK program (bench/startup/minimal_webview.c, fresh XDG folders) loading the same
# page from the same loopback web server. Runs each RUNS times (default 5), prints the medians and
# their ratio; the goal is at most 1.2x. Without a display it runs itself under xvfb-run.
# Usage: bench/startup.sh [BUILD_DIR]   (default build/bench; needs quro and the bench targets)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
runs=${RUNS:-5}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    exec xvfb-run -a "$0" "$@"
fi

scratch=$(mktemp -d)
server_in=
cleanup() {
    [[ -n "$server_in" ]] && exec {server_in}>&-
    rm -rf "$scratch"
}
trap cleanup EXIT

# Milliseconds from launching the command to the "appHostLoaded <ns>" line it prints.
time_to_load() {
    local start line
    start=$(date +%s%N)
    line=$(timeout 60 "$@" 2>/dev/null | grep -m1 '^appHostLoaded ' || true)
    [[ -n "$line" ]] || { echo "no appHostLoaded from $1" >&2; return 1; }
    echo $(( (${line#appHostLoaded } - start) / 1000000 ))
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The baseline's server: the same loopback web server on the bundled www folder, kept running
# (its start is not counted) until this script closes its stdin.
coproc SERVER { "$build/bench/quro_bench_serve_www" www 23500 2>/dev/null; }
server_in=${SERVER[1]}
read -r url <&"${SERVER[0]}"

quro_times=() baseline_times=()
for ((i = 0; i < runs; i++)); do
    quro_times+=("$(time_to_load "$build/app/quro" --data-dir "$(mktemp -d -p "$scratch")" \
        --http-port 23600 --exit-after-load)")
    home=$(mktemp -d -p "$scratch")
    baseline_times+=("$(XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
        time_to_load "$build/bench/quro_bench_minimal_webview" "$url")")
done

quro_ms=$(median "${quro_times[@]}")
baseline_ms=$(median "${baseline_times[@]}")
echo "startup to appHostLoaded, median of $runs (ms):"
echo "  quro                 $quro_ms   (${quro_times[*]})"
echo "  minimal WebKitGTK    $baseline_ms   (${baseline_times[*]})"
LC_ALL=C awk -v a="$quro_ms" -v b="$baseline_ms" 'BEGIN {
    r = a / b; printf "  ratio                %.2fx   goal at most 1.2x: %s\n", r, (r <= 1.2 ? "met" : "MISSED") }'
