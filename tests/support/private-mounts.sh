#!/bin/sh
# Runs a test in a mount namespace of its own where that is allowed (root), so that the fakes it
# binds over system paths are seen by it and its children only. Elsewhere the test runs as it is
# (and skips what needs the namespace).
if unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private "$@"
fi
exec "$@"
