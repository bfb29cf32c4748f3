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

capture() {  # name
    nft -j list table inet brimvale | python3 -m json.tool --indent 1 >"$here/$1.json"
    nft delete table inet brimvale
}

# The table as the daemon laid it out before the ports with the same guess
# settings shared the guess limit's chains: one dispatch map for the input
# and forward hooks, one for the guess limit in the prerouting hook, the
# guess limit's sets shared by every port, three guess chains per port, each
# port's records in nflog group 2701.
per_port_base() {
    cat <<NFT
add table inet brimvale
add map inet brimvale ports { type inet_service : verdict; }
add map inet brimvale guess_ports { type inet_service : verdict; }
add set inet brimvale guess4 { type inet_service . ipv4_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale banned4 { type inet_service . ipv4_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale exempt4 { type ipv4_addr; flags interval; }
add set inet brimvale guess6 { type inet_service . ipv6_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale banned6 { type inet_service . ipv6_addr; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale exempt6 { type ipv6_addr; flags interval; }
add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }
add chain inet brimvale forward { type filter hook forward priority filter + 20; policy accept; }
add chain inet brimvale prerouting { type filter hook prerouting priority dstnat - 10; policy accept; }
add rule inet brimvale input tcp dport vmap @ports
add rule inet brimvale forward ct status dnat meta l4proto tcp ct original proto-dst vmap @ports
add rule inet brimvale prerouting ct state != established fib daddr type local tcp dport vmap @guess_ports
NFT
}
per_port_values() {  # port timeout size action: the port's chain and value sets
    cat <<NFT
add chain inet brimvale port_$1
add set inet brimvale valid_seq_$1 { typeof tcp sequence; size $3; timeout $2s; gc-interval $(($2 * 2))s; }
add set inet brimvale invalidated_seq_$1 { typeof tcp sequence; size $3; timeout $2s; gc-interval $(($2 * 2))s; }
add rule inet brimvale port_$1 ct state established accept
add rule inet brimvale port_$1 tcp sequence @invalidated_seq_$1 counter $4
NFT
    if [ -n "${SEPARATE_KNOCK_RECORD:-}" ]; then
        # The layout of 0.4.1: the knock record a rule of its own, no
        # record of what is refused.
        cat <<NFT
add rule inet brimvale port_$1 tcp sequence @valid_seq_$1 log prefix "brimvale knock $1" group 2701
add rule inet brimvale port_$1 tcp sequence @valid_seq_$1 add @invalidated_seq_$1 { tcp sequence } counter accept
NFT
    else
        # Only a first use of a published value is accepted and recorded;
        # what reaches the end is recorded, within its limit, and refused.
        echo "add rule inet brimvale port_$1 tcp sequence @valid_seq_$1 add @invalidated_seq_$1 { tcp sequence } log prefix \"brimvale knock $1\" group 2701 counter accept"
        echo "add rule inet brimvale port_$1 limit rate 10/second burst 20 packets log prefix \"brimvale refused $1\" group 2701"
    fi
    echo "add rule inet brimvale port_$1 counter $4"
}
per_port() {  # port timeout size action [ban seconds]
    local records='limit rate 10/second burst 20 packets log prefix'
    local s6='ip6 saddr & ffff:ffff:ffff:ffff::'
    per_port_values "$@"
    cat <<NFT
add chain inet brimvale guess_$1
add chain inet brimvale untracked_$1
add chain inet brimvale limited_$1
NFT
    if [ -n "${5:-}" ]; then
        cat <<NFT
add rule inet brimvale guess_$1 tcp dport . ip saddr @banned4 counter $4
add rule inet brimvale guess_$1 tcp dport . $s6 @banned6 counter $4
NFT
    fi
    cat <<NFT
add rule inet brimvale guess_$1 ip saddr != @exempt4 update @guess4 { tcp dport . ip saddr limit rate over 10/second burst 20 packets } counter jump limited_$1
add rule inet brimvale guess_$1 ip6 saddr != @exempt6 update @guess6 { tcp dport . $s6 limit rate over 10/second burst 20 packets } counter jump limited_$1
add rule inet brimvale guess_$1 ip saddr != @exempt4 tcp dport . ip saddr != @guess4 jump untracked_$1
add rule inet brimvale guess_$1 ip6 saddr != @exempt6 tcp dport . $s6 != @guess6 jump untracked_$1
add rule inet brimvale untracked_$1 limit rate 100/second burst 200 packets return
add rule inet brimvale untracked_$1 $records "brimvale limited $1" group 2701
add rule inet brimvale untracked_$1 counter $4
NFT
    if [ -n "${5:-}" ]; then
        cat <<NFT
add rule inet brimvale limited_$1 add @banned4 { tcp dport . ip saddr timeout $5s }
add rule inet brimvale limited_$1 add @banned6 { tcp dport . $s6 timeout $5s }
add rule inet brimvale limited_$1 $records "brimvale banned $1" group 2701
NFT
    else
        echo "add rule inet brimvale limited_$1 $records \"brimvale limited $1\" group 2701"
    fi
    cat <<NFT
add rule inet brimvale limited_$1 $4
add element inet brimvale ports { $1 : jump port_$1 }
add element inet brimvale guess_ports { $1 : jump guess_$1 }
NFT
}
per_port_one_port() {
    per_port_base; per_port 22 50 8 drop
    echo "add element inet brimvale valid_seq_22 { 1111 timeout 40s, 2222 timeout 10s }"
    echo "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s, 4444 timeout 5s }"
}

# The guess limit's chains shared by every port of one profile (limit, ban,
# action, nflog group), the counts and limits each port has in them kept in
# sets keyed by port.
shared_guess_base() {
    per_port_base
    cat <<NFT
add set inet brimvale limited_attempts { type inet_service; size 65536; flags dynamic; }
add set inet brimvale banned_attempts { type inet_service; size 65536; flags dynamic; }
add set inet brimvale untracked_limits { type inet_service; size 65536; flags dynamic,timeout; timeout 60s; }
add set inet brimvale guess_records { type inet_service; size 65536; flags dynamic,timeout; timeout 60s; }
NFT
}
# The table as the daemon lays it out now: the shared guess chains, and one
# valid and one used set for every port, keyed by value and port, of the
# given size.
base() {  # size
    shared_guess_base
    cat <<NFT
add set inet brimvale valid_seq { typeof tcp sequence . tcp dport; size $1; flags timeout; }
add set inet brimvale invalidated_seq { typeof tcp sequence . tcp dport; size $1; flags dynamic,timeout; }
NFT
}
value_check() {  # port timeout action: the port's chain
    local local_key='fib daddr type local tcp sequence . tcp dport'
    local dnat_key='fib daddr type != local tcp sequence . ct original proto-dst'
    cat <<NFT
add chain inet brimvale port_$1
add rule inet brimvale port_$1 ct state established accept
add rule inet brimvale port_$1 $local_key @invalidated_seq counter $3
add rule inet brimvale port_$1 $dnat_key @invalidated_seq counter $3
add rule inet brimvale port_$1 $local_key @valid_seq add @invalidated_seq { tcp sequence . tcp dport timeout $2s } log prefix "brimvale knock $1" group 2701 counter accept
add rule inet brimvale port_$1 $dnat_key @valid_seq add @invalidated_seq { tcp sequence . ct original proto-dst timeout $2s } log prefix "brimvale knock $1" group 2701 counter accept
add rule inet brimvale port_$1 limit rate 10/second burst 20 packets log prefix "brimvale refused $1" group 2701
add rule inet brimvale port_$1 counter $3
NFT
}
profile() {  # action [ban seconds]: the chains of profile 10_{ban}_{action}_2701
    local p="10_${2:-0}_$1_2701"
    local records='update @guess_records { tcp dport limit rate 10/second burst 20 packets } log prefix'
    local s6='ip6 saddr & ffff:ffff:ffff:ffff::'
    cat <<NFT
add chain inet brimvale guess_$p
add chain inet brimvale untracked_$p
add chain inet brimvale limited_$p
NFT
    if [ -n "${2:-}" ]; then
        cat <<NFT
add rule inet brimvale guess_$p tcp dport . ip saddr @banned4 add @banned_attempts { tcp dport counter } $1
add rule inet brimvale guess_$p tcp dport . $s6 @banned6 add @banned_attempts { tcp dport counter } $1
NFT
    fi
    cat <<NFT
add rule inet brimvale guess_$p ip saddr != @exempt4 update @guess4 { tcp dport . ip saddr limit rate over 10/second burst 20 packets } jump limited_$p
add rule inet brimvale guess_$p ip6 saddr != @exempt6 update @guess6 { tcp dport . $s6 limit rate over 10/second burst 20 packets } jump limited_$p
add rule inet brimvale guess_$p ip saddr != @exempt4 tcp dport . ip saddr != @guess4 jump untracked_$p
add rule inet brimvale guess_$p ip6 saddr != @exempt6 tcp dport . $s6 != @guess6 jump untracked_$p
add rule inet brimvale untracked_$p update @untracked_limits { tcp dport limit rate 100/second burst 200 packets } return
add rule inet brimvale untracked_$p $records "brimvale limited" group 2701
add rule inet brimvale untracked_$p add @limited_attempts { tcp dport counter } $1
NFT
    if [ -n "${2:-}" ]; then
        cat <<NFT
add rule inet brimvale limited_$p add @banned4 { tcp dport . ip saddr timeout $2s }
add rule inet brimvale limited_$p add @banned6 { tcp dport . $s6 timeout $2s }
add rule inet brimvale limited_$p $records "brimvale banned" group 2701
NFT
    else
        echo "add rule inet brimvale limited_$p $records \"brimvale limited\" group 2701"
    fi
    echo "add rule inet brimvale limited_$p add @limited_attempts { tcp dport counter } $1"
}
port() {  # port timeout action [ban seconds]
    value_check "$@"
    cat <<NFT
add element inet brimvale ports { $1 : jump port_$1 }
add element inet brimvale guess_ports { $1 : jump guess_10_${4:-0}_$3_2701 }
NFT
}
one_port() {
    base 65536; profile drop; port 22 50 drop
    echo "add element inet brimvale valid_seq { 1111 . 22 timeout 40s, 2222 . 22 timeout 10s }"
    echo "add element inet brimvale invalidated_seq { 3333 . 22 timeout 45s, 4444 . 22 timeout 5s }"
}

# One port protected with period 30, tolerance 10, one PSK and the default
# guess limit (10/s, no ban): two valid values and two used ones.
one_port | nft -f -
capture one_port

# One port as one_port holds it, in the layout before all ports shared one
# valid and one used set: a port's chain looked up sets of its own.
{ shared_guess_base; profile drop; per_port_values 22 50 8 drop
  echo "add element inet brimvale ports { 22 : jump port_22 }"
  echo "add element inet brimvale guess_ports { 22 : jump guess_10_0_drop_2701 }"
  echo "add element inet brimvale valid_seq_22 { 1111 timeout 40s, 2222 timeout 10s }"
  echo "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s, 4444 timeout 5s }"; } | nft -f -
capture per_port_values

# Ports 22 and 443 in the layout before the guess limit's chains were
# shared, as one_port holds port 22, and port 443 alike: one profile now.
{ per_port_one_port; per_port 443 50 8 drop; } | nft -f -
capture guess_per_port

# The layout before the port chain recorded what it refuses: one_port
# without that rule.
per_port_one_port | grep -v 'brimvale refused' | nft -f -
capture no_refusal_record

# Ports 22 and 443 (reject, two PSKs, a ban of 60 s with one banned
# source); port 8080 left closed by an earlier run; the exempt list
# 192.0.2.0/24.
{ base 65536; profile drop; profile reject 60; port 22 50 drop; port 443 50 reject 60
  echo "add chain inet brimvale port_8080"
  echo "add rule inet brimvale port_8080 drop"
  echo "add element inet brimvale ports { 8080 : jump port_8080 }"
  echo "add element inet brimvale exempt4 { 192.0.2.0/24 }"
  echo "add element inet brimvale banned4 { 443 . 10.0.0.7 timeout 30s }"
  echo "add element inet brimvale invalidated_seq { 5555 . 443 timeout 30s }"; } | nft -f -
capture mixed

# What other programs put into the table: an accept rule first in input, a
# rule in a port's chain, an element of the map.
{ one_port
  echo "insert rule inet brimvale input tcp dport 2222 accept"
  echo "insert rule inet brimvale port_22 ip saddr 192.0.2.9 accept"
  echo "insert rule inet brimvale guess_10_0_drop_2701 ip saddr 192.0.2.9 return"
  echo "add element inet brimvale ports { 2222 : accept }"; } | nft -f -
capture foreign_rules

# A set and a chain of another program, and the input chain declared
# anew with another priority.
{ one_port
  echo "add set inet brimvale foo { type ipv4_addr; }"
  echo "add chain inet brimvale evil"
  echo "add rule inet brimvale evil ip saddr @foo accept"
  echo "delete chain inet brimvale input"
  echo "add chain inet brimvale input { type filter hook input priority 0; policy accept; }"
  echo "add rule inet brimvale input jump evil"; } | nft -f -
capture foreign_objects

# The layout of earlier versions: a jump rule per port in the input chain,
# the guess limit's sets per port.
old_port() {  # port timeout size action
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
old_base() {
    cat <<NFT
add table inet brimvale
add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }
NFT
}

# One port protected with period 30, tolerance 10 and one PSK: two valid
# values (previous and current period) and two used ones.
{ old_base; old_port 22 50 8 drop
  echo "add element inet brimvale valid_seq_22 { 1111 timeout 40s, 2222 timeout 10s }"
  echo "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s, 4444 timeout 5s }"; } | nft -f -
capture old_one_port

# Ports 22 and 443 (reject); 443 with two jump rules; a rule of someone
# else's in the base chain; port 8080 left closed by an earlier run.
{ old_base; old_port 22 50 8 drop; old_port 443 50 16 reject
  echo "add rule inet brimvale input tcp dport 443 jump port_443"
  echo "add rule inet brimvale input tcp dport 80 accept"
  echo "add chain inet brimvale port_8080"
  echo "add rule inet brimvale port_8080 drop"
  echo "add rule inet brimvale input tcp dport 8080 jump port_8080"
  echo "add element inet brimvale invalidated_seq_443 { 5555 timeout 30s }"; } | nft -f -
capture old_mixed

# Port 22 with the guess limit on (10/s, ban 60 s) and one banned source.
{ old_base; cat <<NFT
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
capture old_guess_limit

# The layout before the guess limit moved to the prerouting hook: the guess
# limit's rules in each port's chain, keyed by the port the input or forward
# hook sees. Port 22 with a ban of 60 s and one banned source.
{ per_port_base | grep -v -e guess_ports -e prerouting; cat <<NFT
add chain inet brimvale port_22
add chain inet brimvale limited_22
add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }
add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }
add rule inet brimvale port_22 ct state established accept
add rule inet brimvale port_22 tcp dport . ip saddr @banned4 counter drop
add rule inet brimvale port_22 tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: @banned6 counter drop
add rule inet brimvale port_22 ip saddr != @exempt4 update @guess4 { tcp dport . ip saddr limit rate over 10/second burst 20 packets } add @banned4 { tcp dport . ip saddr timeout 60s } counter jump limited_22
add rule inet brimvale port_22 ip6 saddr != @exempt6 update @guess6 { tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 10/second burst 20 packets } add @banned6 { tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: timeout 60s } counter jump limited_22
add rule inet brimvale limited_22 limit rate 10/second burst 20 packets log prefix "brimvale banned 22" group 2701
add rule inet brimvale limited_22 drop
add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop
add rule inet brimvale port_22 tcp sequence @valid_seq_22 limit rate 10/second burst 20 packets log prefix "brimvale knock 22" group 2701
add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept
add rule inet brimvale port_22 counter drop
add element inet brimvale ports { 22 : jump port_22 }
add element inet brimvale banned4 { 22 . 10.0.0.7 timeout 30s }
add element inet brimvale invalidated_seq_22 { 3333 timeout 45s }
NFT
} | nft -f -
capture guess_in_port_chain

# One port as one_port.json holds it, in the layout before the knock record
# joined the rule that accepts: a rule of its own, a second lookup of the
# valid set.
SEPARATE_KNOCK_RECORD=1 per_port_one_port | nft -f -
capture separate_knock_record
