#!/bin/sh
# Runs a test in a mount namespace of its own, so that the fakes it binds over system paths are
# seen by it and its children only.
#
# Root makes the namespace directly. A user makes it inside a user namespace that maps the user to
# itself: the test keeps its uid and no privilege, so what needs root there (binding a fake) skips
# and says why. Where the namespace cannot be made at all, the test fails here, loudly: it never
# runs in the machine's mount namespace, where its fakes would reach the tests beside it.
#
# VETTRA_TEST_OUTER_MNT_NS names the namespace it was started from, so that the test can tell that
# the one it runs in is its own (tests/support/Namespaces.h).
VETTRA_TEST_OUTER_MNT_NS=$(readlink /proc/self/ns/mnt)
export VETTRA_TEST_OUTER_MNT_NS
options="--mount --propagation private"
[ "$(id -u)" -eq 0 ] || options="--user --map-current-user $options"
if ! why=$(unshare $options true 2>&1); then
  echo "private-mounts.sh: cannot make a mount namespace for this test (unshare: ${why#unshare: })." >&2
  echo "It runs only in one of its own: as root, or as a user where user namespaces are allowed." >&2
  exit 1
fi
exec unshare $options -- "$@"
