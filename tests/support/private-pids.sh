#!/bin/sh
# Runs a test as the first process of a pid namespace of its own where that is allowed (root),
# so that the pids it chooses through ns_last_pid and the pids it sees reused are its own, not
# raced by whatever else runs on the machine. Elsewhere the test runs as it is.
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc "$@"
fi
exec "$@"
