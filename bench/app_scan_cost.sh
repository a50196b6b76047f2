#!/usr/bin/env bash
# The running application's cost with the native source: CPU over the same window with the panel
# closed and then open, and the main thread's wake-ups per scan (voluntary context switches of
# the main thread: each one is a return from a wait of its event loop). The fixture of
# native_scan_cost holds the listeners and descriptors; the app runs on a private Xvfb with a
# trayer tray and a private session bus.
#
# Usage: bench/app_scan_cost.sh [build-dir] [seconds] [native_scan_cost options...]
#   e.g. bench/app_scan_cost.sh build 60 --processes 200 --descriptors 200 --listeners 20
#        add --churn-ms 2000 for a new listener process every 2 s
#   VETTRA_BENCH_OPEN_SETTLE=12 measures the open panel from 12 s after it opened
# It runs itself in `unshare --net --pid --fork --mount-proc` (needs root), so that only the
# fixture's processes and sockets count.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
shift 2 || true
fixtureArgs=("$@")
[ ${#fixtureArgs[@]} -gt 0 ] || fixtureArgs=(--processes 200 --descriptors 200 --listeners 20)

if [ "${VETTRA_BENCH_INSIDE:-}" != 1 ]; then
    exec env VETTRA_BENCH_INSIDE=1 unshare --net --pid --fork --mount-proc \
        "$0" "$build" "$seconds" "${fixtureArgs[@]}"
fi

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The fixture, kept until its stdin (a fifo we hold open) closes.
mkfifo "$work/hold"
"$build/bin/native_scan_cost" --hold "${fixtureArgs[@]}" <"$work/hold" >"$work/fixture.out" &
pids+=($!)
exec 9>"$work/hold"
for _ in $(seq 600); do grep -q '^ready' "$work/fixture.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/fixture.out" || { echo "the fixture did not start" >&2; exit 1; }
head -1 "$work/fixture.out"

export DISPLAY=:57 XDG_CONFIG_HOME="$work/config" HOME="$work" QT_QPA_PLATFORM=xcb
mkdir -p "$XDG_CONFIG_HOME/vettra"
echo '{"didOnboard": true}' >"$XDG_CONFIG_HOME/vettra/defaults.json"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X57 ] && break; sleep 0.1; done
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
sleep 1

"$build/bin/vettra" >/dev/null 2>&1 &
app=$!
pids+=($app)
sleep 6 # launch and first scans

# CPU of every thread of the app, in ns (threads that end in the window are not counted; the
# scan pool's threads stay while scans come every 2 s).
cpuNs() { cat /proc/"$app"/task/*/schedstat | awk '{s += $1} END {printf "%.0f", s}'; }
wakeups() { awk '/^voluntary_ctxt_switches/ {print $2}' /proc/"$app"/task/"$app"/status; }

measure() {
    local c0 w0 c1 w1
    c0=$(cpuNs)
    w0=$(wakeups)
    sleep "$seconds"
    c1=$(cpuNs)
    w1=$(wakeups)
    local scans=$((seconds / 2))
    awk -v c=$((c1 - c0)) -v w=$((w1 - w0)) -v s="$seconds" -v n="$scans" -v what="$1" \
        'BEGIN {printf "%-13s cpu %8.3f ms over %d s = %.4f %% of a core, %.3f ms a scan; main-thread wake-ups %d = %.2f a scan, %.2f a second\n", what, c / 1e6, s, c / 1e7 / s, c / 1e6 / n, w, w / n, w / s}'
}

measure "panel closed"
"$build/bin/vettra" >/dev/null 2>&1 # a second start opens the panel of the first
# VETTRA_BENCH_OPEN_SETTLE: seconds between opening the panel and measuring (default 3; the
# search field's cursor stops blinking 10 s after the last input).
sleep "${VETTRA_BENCH_OPEN_SETTLE:-3}"
measure "panel open"
