#!/bin/bash
# Captures the JSON listings that the planner tests read. Run as root; it
# re-runs itself in a private network namespace and refuses to go on unless
# that namespace's ruleset is empty, so the host's ruleset is never touched.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inside ]; then
    exec unshare --net "$0" --inside
fi
[ -z "$(nft list ruleset)" ] || { echo "capture: the namespace is not fresh" >&2; exit 1; }

port() {  # port timeout size action
    cat <<NFT
add chain inet brimvale port_$1
add set inet brimvale valid_seq_$1 { typeof tcp sequence; size $3; timeout $2s; gc-interval $(($2 * 2))s; }
add set inet brimvale invalidated_seq_$1 { typeof tcp sequence; size $3; timeout $2s; gc-interval $(($2 * 2))s; }
add rule inet brimvale port_$1 ct state established accept
add rule inet brimvale port_$1 tcp sequence @invalidated_seq_$1 counter $4
add rule inet brimvale port_$1 tcp sequence @valid_seq_$1 add @invalidated_seq_$1 { tcp sequence } counter accept
add rule inet brimvale port_$1 counter $4
add rule inet brimvale input tcp dport $1 jump port_$1
NFT
}
base() {
    cat <<NFT
add table inet brimvale
add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }
NFT
}
capture() {  # name
    nft -j list table inet brimvale | python3 -m json.tool --indent 1 >"$here/$1.json"
    nft delete table inet brimvale
}

# One port protected with period 30, tolerance 10 and one PSK: two valid
# values (previous and current period) and two used ones.
{ base; port 22 50 8 drop
  echo "add element inet brimvale valid_seq_22 { 1111 timeout 40s, 2222 timeout 10s }"
  echo "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s, 4444 timeout 5s }"; } | nft -f -
capture one_port

# Ports 22 and 443 (reject); 443 with two jump rules; a rule of someone
# else's in the base chain; port 8080 left closed by an earlier run.
{ base; port 22 50 8 drop; port 443 50 16 reject
  echo "add rule inet brimvale input tcp dport 443 jump port_443"
  echo "add rule inet brimvale input tcp dport 80 accept"
  echo "add chain inet brimvale port_8080"
  echo "add rule inet brimvale port_8080 drop"
  echo "add rule inet brimvale input tcp dport 8080 jump port_8080"
  echo "add element inet brimvale invalidated_seq_443 { 5555 timeout 30s }"; } | nft -f -
capture mixed

# Port 22 with the guess limit on (10/s, ban 60 s) and one banned source.
{ base; cat <<NFT
add chain inet brimvale port_22
add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }
add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }
add set inet brimvale banned4_22 { type ipv4_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale banned6_22 { type ipv6_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale guess4_22 { type ipv4_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale guess6_22 { type ipv6_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add rule inet brimvale port_22 ct state established accept
add rule inet brimvale port_22 ip saddr @banned4_22 counter drop
add rule inet brimvale port_22 ip6 saddr & ffff:ffff:ffff:ffff:: @banned6_22 counter drop
add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop
add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept
add rule inet brimvale port_22 update @guess4_22 { ip saddr limit rate over 10/second burst 20 packets } add @banned4_22 { ip saddr }
add rule inet brimvale port_22 update @guess6_22 { ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 10/second burst 20 packets } add @banned6_22 { ip6 saddr & ffff:ffff:ffff:ffff:: }
add rule inet brimvale port_22 counter drop
add rule inet brimvale input tcp dport 22 jump port_22
add element inet brimvale banned4_22 { 10.0.0.7 timeout 30s }
NFT
} | nft -f -
capture guess_limit
