#!/bin/sh
# with-machine-policy.sh POLICY COMMAND [ARG...]
# Runs COMMAND (exec'd, so it keeps this process id) seeing POLICY as the
# machine's /etc/ordelin/bridge.json, or no machine policy at all when POLICY
# is "-", whatever this machine has there. A machine policy is put in place in
# a private mount namespace over a private copy of /etc, which needs root;
# without root only "-" on a machine with no policy can run. Exit 77: cannot.
policy=$1; shift
if [ "$policy" = - ] && [ ! -e /etc/ordelin ]; then exec "$@"; fi
if [ "$(id -u)" != 0 ]; then
  echo "with-machine-policy: needs root to hide or place /etc/ordelin" >&2
  exit 77
fi
exec unshare -m sh -c '
  set -e
  policy=$1; shift
  mount --make-rprivate /
  layer=$(mktemp -d)
  mount -t tmpfs none "$layer"
  mkdir "$layer/upper" "$layer/work"
  [ "$policy" = - ] || cp "$policy" "$layer/policy"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
  rm -rf /etc/ordelin
  if [ "$policy" != - ]; then mkdir /etc/ordelin; cp "$layer/policy" /etc/ordelin/bridge.json; fi
  exec "$@"' sh "$policy" "$@"
