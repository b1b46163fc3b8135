#!/bin/sh
# Runs a command in a mount namespace of its own in which the gateway's default
# relay folder, /run/zomar, is DIR: what a plant PC with the package looks like,
# without touching this machine's /run. Needs the right to unshare and mount (root).
# Usage: with-default-relay.sh DIR COMMAND [ARGUMENT...]
set -e
dir=$1
shift
exec unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir /run/zomar && mount --bind "$0" /run/zomar && exec "$@"' \
  "$dir" "$@"
