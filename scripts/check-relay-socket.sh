#!/usr/bin/env bash
# Starts the packaged zomar-gateway the way its systemd unit does (a user of its own
# with the group zomar beside it, /run/zomar made for it, the unit's relay options) and
# checks the relay socket as a user meets it: /run/zomar/relay, mode 0660, group zomar;
# a member of the group gets through, anybody else is refused. Runs in private mount and
# network namespaces, with the group zomar in a copy of /etc/group seen there alone.
# Usage: scripts/check-relay-socket.sh ROOT POSTINST
#   ROOT: the package extracted with dpkg-deb -x; POSTINST: its postinst script.
# Exits 1 when a check fails, 77 when it cannot run here (needs root, unshare, setpriv).
set -euo pipefail
root=$1
postinst=$2
unit=$root/usr/lib/systemd/system/zomar-gateway.service
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

grep -qx 'RuntimeDirectory=zomar' "$unit" || fail "the unit makes no /run/zomar (RuntimeDirectory=zomar)"
grep -qx 'SupplementaryGroups=zomar' "$unit" || fail "the unit does not run the gateway in the group zomar"
grep -q 'groupadd --system zomar' "$postinst" || fail "postinst does not create the group zomar"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
grep -q -- '--relay.socket /run/zomar/relay --relay.group zomar' <<<"$exec_start" ||
  fail "the unit does not start the relay at /run/zomar/relay for the group zomar: $exec_start"
if [ "$failures" -ne 0 ]; then
  exit 1
fi

if [ "$(id -u)" != 0 ] || ! unshare -m -n true 2>/dev/null || ! command -v setpriv >/dev/null; then
  echo "check-relay-socket: skipped (needs root, unshare and setpriv)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A group id nobody uses, for the group postinst would create.
gid=64990
while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
{ cat /etc/group; echo "zomar:x:$gid:"; } >"$work/group"
# The unit's command with the packaged binary, and targets in place of the book it would read.
command=${exec_start/\/usr\/bin\//$root/usr/bin/}
command=${command/\$ARGS/--controller 127.0.0.2 --web.listen-address 127.0.0.1:0}
nobody=65534

export root gid nobody command work
unshare -m -n bash -euo pipefail -c '
  ip link set lo up
  mount -t tmpfs tmpfs /run
  mount --bind "$work/group" /etc/group
  # RuntimeDirectory=zomar: owned by the service'"'"'s user, mode 0755.
  install -d -m 0755 -o "$nobody" -g "$nobody" /run/zomar
  # The unit'"'"'s one privilege: binding port 100.
  setpriv --reuid="$nobody" --regid="$nobody" --groups="$gid" --inh-caps=+net_bind_service \
    --ambient-caps=+net_bind_service $command >"$work/gateway.out" 2>"$work/gateway.err" &
  gateway=$!
  for _ in $(seq 100); do [ -S /run/zomar/relay ] && break; sleep 0.1; done
  status=0
  said=$(stat -c "%a %U %G" /run/zomar/relay 2>/dev/null || echo "no socket")
  if [ "$said" != "660 nobody zomar" ]; then
    echo "FAIL: /run/zomar/relay is \"$said\", not \"660 nobody zomar\" ($(cat "$work/gateway.err"))" >&2
    status=1
  fi
  # A member of the group reaches the gateway: no controller answers on this loopback (status 5).
  member=0
  setpriv --reuid=1 --regid=1 --groups="$gid" "$root/usr/bin/zomar-cli" identify 127.0.0.2 --timeout 50 \
    --retries 0 2>"$work/member.err" || member=$?
  if [ "$member" != 5 ]; then
    echo "FAIL: a member of the group zomar got status $member, not 5: $(cat "$work/member.err")" >&2
    status=1
  fi
  # Anybody else is refused by the system (status 4).
  stranger=0
  setpriv --reuid=1 --regid=1 --clear-groups "$root/usr/bin/zomar-cli" identify 127.0.0.2 --via /run/zomar/relay \
    2>"$work/stranger.err" || stranger=$?
  if [ "$stranger" != 4 ] || ! grep -q "Permission denied" "$work/stranger.err"; then
    echo "FAIL: a user outside the group zomar got status $stranger: $(cat "$work/stranger.err")" >&2
    status=1
  fi
  kill "$gateway"
  wait "$gateway" || true
  exit "$status"
' || failures=1

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "check-relay-socket: /run/zomar/relay is 0660, group zomar; members get through, others are refused"
