#!/bin/sh
# Runs a test in network, mount and pid namespaces of its own, with its loopback up: the second
# machine it makes (another network namespace, linked to this one by a veth pair), the sshd it
# starts and every process it leaves behind stay inside, and end with it. Needs root; fails loudly
# where the namespaces cannot be made, so the test never runs in the machine's own.
options="--net --mount --propagation private --pid --fork --mount-proc --kill-child"
if ! why=$(unshare $options true 2>&1); then
  echo "private-host.sh: cannot make the namespaces for this test (unshare: ${why#unshare: })." >&2
  echo "It runs only as root in namespaces of its own." >&2
  exit 1
fi
exec unshare $options -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
