#!/bin/bash
# Checks the systemd unit offline, on a copy that runs the daemon of this
# build: `systemd-analyze verify` (syntax, executables, the manual page named
# by Documentation=) and `systemd-analyze security` (exposure at most 2.0).
# Also guards the directives without which the daemon cannot do its work.
#
# Usage: unit_verify_test.sh UNIT_FILE DAEMON_BINARY MANPAGE
set -euo pipefail

unit_src=$1 daemon=$2 manpage=$3

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi

work=$(mktemp -d /tmp/brimvale-ops-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unit=$work/brimvale-nftables.service
sed "s|/usr/sbin/brimvale-nftables|$daemon|g" "$unit_src" >"$unit"
mkdir -p "$work/man/man8"
ln -s "$(realpath "$manpage")" "$work/man/man8/brimvale-nftables.8"

# verify prints problems as messages and exits 0 for mere warnings, so any
# message about our unit counts as a failure.
if ! MANPATH=$work/man systemd-analyze verify --man=yes "$unit" >"$work/verify.log" 2>&1; then
    fail "systemd-analyze verify failed"
fi
if grep -q 'brimvale' "$work/verify.log"; then
    fail "systemd-analyze verify reported problems"
fi
cat "$work/verify.log"

if ! systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.log" 2>&1; then
    grep '✗' "$work/security.log" >&2 || cat "$work/security.log" >&2
    fail "exposure above 2.0"
fi
grep 'Overall exposure level' "$work/security.log"

# Hardening that would keep the daemon from changing the host's ruleset:
# a private network (or user) namespace, a bounding set without
# CAP_NET_ADMIN, a system call filter without capset, no netlink or unix
# sockets, notifications that systemd would not take.
directive() { sed -n "s/^$1=//p" "$unit"; }
! directive PrivateNetwork | grep -Eiqv '^(no|false|0|off)$' || fail "PrivateNetwork= is set"
! directive PrivateUsers | grep -Eiqv '^(no|false|0|off)$' || fail "PrivateUsers= is set"
[ -z "$(directive NetworkNamespacePath)" ] || fail "NetworkNamespacePath= is set"
directive CapabilityBoundingSet | grep -qw CAP_NET_ADMIN || fail "CAP_NET_ADMIN is not in the bounding set"
directive RestrictAddressFamilies | grep -qw AF_NETLINK || fail "AF_NETLINK sockets are not allowed"
# Readiness and watchdog datagrams, and the control socket (also the
# instance lock), are unix sockets; the notifications come from the main
# process.
directive RestrictAddressFamilies | grep -qw AF_UNIX || fail "AF_UNIX sockets are not allowed"
[ "$(directive Type)" = notify ] || fail "Type= is not notify"
[ "$(directive NotifyAccess)" = main ] || fail "NotifyAccess= is not main"
[ "$(directive RuntimeDirectory)" = brimvale-nftables ] || fail "RuntimeDirectory= is not brimvale-nftables"
# status, run outside the unit, reaches the control socket in that folder.
[ "$(directive RuntimeDirectoryMode)" = 0755 ] || fail "RuntimeDirectoryMode= is not 0755"
# The daemon's own capability reduction calls capset, which @system-service
# has but "~@privileged" takes away again.
if directive SystemCallFilter | grep -q '~.*@privileged'; then
    directive SystemCallFilter | grep -Eq '^[^~]*\bcapset\b' || fail "the system call filter forbids capset"
fi

[ "$failures" -eq 0 ] || exit 1
echo "unit test: verify clean, exposure within 2.0"
