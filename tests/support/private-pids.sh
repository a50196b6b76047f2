#!/bin/sh
# Runs a test as the first process of a pid namespace of its own, with its own /proc (and so a
# mount namespace of its own too), so that the pids it chooses through ns_last_pid, the pids it
# sees reused and the order its processes get their pids in are its own, and so that tools that
# walk /proc (lsof, ps) see only the test's processes, not the machine's.
#
# Root makes the namespaces directly. A user makes them inside a user namespace that maps the user
# to itself: the test keeps its uid and no privilege, so what needs root there (choosing a pid)
# skips and says why. Where the namespaces cannot be made at all, the test fails here, loudly: it
# never runs in the machine's namespaces, where it could move the tests beside it.
#
# VETTRA_TEST_OUTER_PID_NS and VETTRA_TEST_OUTER_MNT_NS name the namespaces it was started from,
# so that the test can tell that the ones it runs in are its own (tests/support/Namespaces.h).
VETTRA_TEST_OUTER_PID_NS=$(readlink /proc/self/ns/pid)
VETTRA_TEST_OUTER_MNT_NS=$(readlink /proc/self/ns/mnt)
export VETTRA_TEST_OUTER_PID_NS VETTRA_TEST_OUTER_MNT_NS
options="--pid --mount-proc --kill-child"
[ "$(id -u)" -eq 0 ] || options="--user --map-current-user $options"
if ! why=$(unshare $options true 2>&1); then
  echo "private-pids.sh: cannot make a pid namespace for this test (unshare: ${why#unshare: })." >&2
  echo "It runs only in one of its own: as root, or as a user where user namespaces are allowed." >&2
  exit 1
fi
exec unshare $options -- "$@"
