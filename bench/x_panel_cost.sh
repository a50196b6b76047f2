#!/usr/bin/env bash
# What the panel's repaints cost the X server: the running app (in a private pid and network
# namespace, so that only the fixture's listening ports count) opens its panel on a private Xvfb
# with N ports listed; xdotool types into its search field and turns the wheel over its list, and
# the server's own CPU (utime + stime of /proc/PID/stat) is counted over each series, less what
# the server spends over as long with the panel left alone. Also the server's resident memory
# before and after.
#
# Usage: bench/x_panel_cost.sh [build-dir] [ports] [steps]   (as root, for the namespaces)
#   e.g. bench/x_panel_cost.sh build 5000 200
#        bench/x_panel_cost.sh build 20 200
#   VETTRA_BENCH_HOST=1: the panel alone in a window of its own (x_panel_host, fixed records, no
#   namespaces or fixture), to look at the panel's part only
#   VETTRA_BENCH_STEP_MS: the time between two steps (default 40)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
ports=${2:-5000}
steps=${3:-200}
delayMs=${VETTRA_BENCH_STEP_MS:-40} # between two steps, so that each is painted on its own
host=${VETTRA_BENCH_HOST:-}

if [ -z "$host" ] && [ "${VETTRA_BENCH_INSIDE:-}" != 1 ]; then
    exec env VETTRA_BENCH_INSIDE=1 unshare --net --pid --fork --mount-proc \
        "$0" "$build" "$ports" "$steps"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

display=:$((70 + RANDOM % 200))
while [ -e "/tmp/.X11-unix/X${display#:}" ]; do display=:$((70 + RANDOM % 200)); done
export DISPLAY=$display QT_QPA_PLATFORM=xcb HOME="$work" XDG_RUNTIME_DIR="$work"
chmod 700 "$work"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

if [ -n "$host" ]; then
    "$build/bin/x_panel_host" --ports "$ports" >"$work/host.out" 2>/dev/null &
    app=$!
    pids+=($app)
    for _ in $(seq 300); do grep -q '^ready' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready' "$work/host.out" || { echo "the panel did not start" >&2; exit 1; }
    window=$(awk '/^ready/ {print $2}' "$work/host.out")
else
    ip link set lo up
    # The fixture: the listening ports, 100 to a process, kept until its stdin (a fifo) closes.
    mkfifo "$work/hold"
    "$build/bin/native_scan_cost" --hold --listeners "$ports" --per-process 100 \
        --descriptors 120 --processes 1 <"$work/hold" >"$work/fixture.out" &
    pids+=($!)
    exec 9>"$work/hold"
    for _ in $(seq 600); do grep -q '^ready' "$work/fixture.out" 2>/dev/null && break; sleep 0.1; done
    grep -q '^ready' "$work/fixture.out" || { echo "the fixture did not start" >&2; exit 1; }
    export XDG_CONFIG_HOME="$work/config"
    mkdir -p "$XDG_CONFIG_HOME/vettra"
    echo '{"didOnboard": true}' >"$XDG_CONFIG_HOME/vettra/defaults.json"
    trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
    pids+=($!)
    eval "$(dbus-launch --sh-syntax)"
    pids+=("$DBUS_SESSION_BUS_PID")
    "$build/bin/vettra" >/dev/null 2>&1 &
    app=$!
    pids+=($app)
    sleep 6                                 # launch and first scans
    "$build/bin/vettra" >/dev/null 2>&1 || true # a second start opens the panel of the first
    window=
    for _ in $(seq 100); do
        # The panel, not the tray icon: the app's visible window of the panel's size.
        for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
            xdotool getwindowgeometry "$w" | grep -q 'Geometry: 320x420' && window=$w
        done
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "the panel did not open" >&2; exit 1; }
    sleep 2
fi
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
sleep 1

ticks=$(getconf CLK_TCK)
cpuMs() { awk -v t="$ticks" '{print ($14 + $15) * 1000 / t}' "/proc/$1/stat"; }
serverRssKb() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {print b - a}'; }

# The server's CPU over one series of steps, less its CPU over as long with the panel left
# alone; and the panel's own CPU over the series.
series() {
    local what=$1
    shift
    local s0 a0 t0 s1 a1 t1 i0 i1 took
    s0=$(cpuMs "$server")
    a0=$(cpuMs "$app")
    t0=$(now)
    "$@"
    s1=$(cpuMs "$server")
    a1=$(cpuMs "$app")
    t1=$(now)
    took=$(minus "$t0" "$t1")
    i0=$(cpuMs "$server")
    sleep "$took"
    i1=$(cpuMs "$server")
    awk -v what="$what" -v busy="$(minus "$s0" "$s1")" -v idle="$(minus "$i0" "$i1")" \
        -v own="$(minus "$a0" "$a1")" -v n="$steps" -v s="$took" \
        'BEGIN {printf "%-11s server %8.1f ms cpu over %d steps in %.1f s (idle %.1f ms): %.3f ms a step; the panel %.3f ms a step\n", what, busy, n, s, idle, (busy - idle) / n, own / n}'
}

keys() {
    # A digit typed, then erased: each press filters the list anew.
    for _ in $(seq $((steps / 2))); do
        xdotool key --delay "$delayMs" 1 BackSpace
    done
}
wheel() {
    xdotool mousemove --window "$window" 160 200
    for _ in $(seq $((steps / 2))); do
        xdotool click --delay "$delayMs" 5 click --delay "$delayMs" 4
    done
}

rss0=$(serverRssKb)
echo "panel with $ports ports on Xvfb $DISPLAY, $steps steps each, ${delayMs} ms apart"
series "key press" keys
series "wheel step" wheel
[ -z "$host" ] ||
    echo "search changes seen by the panel: $(grep -c '^search' "$work/host.out") of $steps presses"
echo "server resident memory: $((rss0 / 1024)) MB before, $(($(serverRssKb) / 1024)) MB after"
