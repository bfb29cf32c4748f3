#!/bin/bash
# The fail2ban filter against the daemon's lines as a log file holds them and
# as `journalctl` prints them: fail2ban-regex must find exactly the sources
# of the refusals without a key's value, the guess limit and the bans.
# Usage: fail2ban_filter_test.sh FILTER. Skipped (77) without fail2ban-regex.
set -euo pipefail

filter=$(realpath "$1")
command -v fail2ban-regex >/dev/null || { echo "SKIP: no fail2ban-regex"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The texts are the daemon's own, one of each kind.
messages=(
  "Knock refused on port 22 from 192.0.2.7: no key's value within 300 s of now: a wrong PSK, port or period"
  "Source 2001:db8::1 banned on port 2222 for 120 s"
  "Source 192.0.2.9 over the guess limit on port 22"
  "Knock refused on port 443 from 2001:db8::9: no key's value within 600 s of now: a wrong PSK, port or period"
  "Knock refused on port 22 from 192.0.2.20: the value of key alice (4af325c819) for a period 120 s ahead: the client's clock is about 120 s ahead (or its period setting differs)"
  "Knock refused on port 22 from 192.0.2.21: the value of key #1 from 90 s ago: the client's clock is about 90 s behind"
  "Knock refused on port 22 from 192.0.2.22: a value already used (a replay, or a second connection with one value)"
  "Knock accepted on port 22 from 192.0.2.23, key alice"
  "Unban of 192.0.2.24 on every port asked by uid 0, pid 7: 1 ban lifted"
)
expected="192.0.2.7
2001:db8::1
192.0.2.9
2001:db8::9"

stamp=$(date +%Y-%m-%dT%H:%M:%S.123456789%:z)
syslog_stamp=$(LC_ALL=C date '+%b %e %H:%M:%S')
: >"$work/plain.log"
: >"$work/journal.log"
for m in "${messages[@]}"; do
  # As the daemon writes it to standard output (or a file), and as
  # `journalctl -u brimvale-nftables` shows it.
  echo "$stamp INFO brimvale_nftables - $m" >>"$work/plain.log"
  echo "$syslog_stamp host brimvale-nftables[4242]: $stamp INFO brimvale_nftables - $m" \
    >>"$work/journal.log"
done

for log in plain journal; do
  found=$(fail2ban-regex -o ip "$work/$log.log" "$filter") || fail "fail2ban-regex on $log.log"
  [ "$found" = "$expected" ] || fail "$log.log: found
$found
expected
$expected"
done
echo "PASS"
