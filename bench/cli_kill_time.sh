#!/usr/bin/env bash
# Times `vettra-cli kill` freeing a port whose listener exits on SIGTERM, with a process holding
# many open descriptors (the cost of lsof grows with them; the kernel's socket table does not).
# Usage: bench/cli_kill_time.sh [build-dir] [descriptors] [runs]
set -euo pipefail
build=${1:-build}
descriptors=${2:-11000}
runs=${3:-5}
cli="$build/bin/vettra-cli"
port=47123

python3 - "$descriptors" <<'PY' &
import os, resource, sys, time
n = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 100, n + 100))
fds = [os.open('/dev/null', os.O_RDONLY) for _ in range(n)]
time.sleep(600)
PY
holder=$!
trap 'kill $holder 2>/dev/null || true' EXIT
sleep 1
echo "open descriptors on the system: $(ls /proc/[0-9]*/fd 2>/dev/null | wc -l)"

for source in native tools; do
  for _ in $(seq "$runs"); do
    python3 -c "
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $port)); s.listen(); time.sleep(60)" &
    listener=$!
    # Time only the kill: wait until the listener is listening, however loaded the machine.
    for _ in $(seq 200); do
      ss -Hltn "sport = :$port" | grep -q . && break
      sleep 0.05
    done
    /usr/bin/time -f "$source: %e s" "$cli" --source "$source" kill "$port" 2>&1 | tr '\n' ' '
    echo
    wait "$listener" 2>/dev/null || true
  done
done
