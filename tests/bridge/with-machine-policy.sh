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
# The layer over /etc is a tmpfs mounted, inside the namespace only, on a
# folder that exists anyway, so nothing is left behind outside it.
[ -d /mnt ] || { echo "with-machine-policy: no /mnt to mount on" >&2; exit 77; }
exec unshare -m sh -c '
  set -e
  policy=$1; shift
  mount --make-rprivate /
  [ "$policy" = - ] || policy_text=$(cat "$policy")
  mount -t tmpfs none /mnt
  mkdir /mnt/upper /mnt/work
  mount -t overlay overlay -o lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work /etc
  rm -rf /etc/ordelin
  if [ "$policy" != - ]; then mkdir /etc/ordelin; printf "%s" "$policy_text" > /etc/ordelin/bridge.json; fi
  exec "$@"' sh "$policy" "$@"
