#!/bin/sh
# Runs a command in a private user and network namespace with only loopback
# up: servers there bind port 80 without privileges, and nothing can reach
# the machine's network or come in from it. Works as root and as any user
# the kernel lets make namespaces; anywhere else it fails, and says why.
PATH=$PATH:/usr/sbin:/sbin
if ! unshare -rn true 2>/dev/null; then
  echo "in_namespace.sh: 'unshare -rn' is not permitted here; these tests need a private" >&2
  echo "user and network namespace (see /proc/sys/kernel/unprivileged_userns_clone," >&2
  echo "/proc/sys/user/max_user_namespaces, or a container's seccomp policy)" >&2
  exit 1
fi
exec unshare -rn sh -c 'ip link set lo up && VESTREL_IN_NAMESPACE=1 exec "$0" "$@"' "$@"
