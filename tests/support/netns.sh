# shellcheck shell=bash
# Private network namespaces for the shell tests and scripts/demo, and the one
# check that keeps them off the machine's own network namespace and its
# ruleset. Sourced, not run:
#
#   . tests/support/netns.sh
#   netns_inside || netns_enter [--timeout SECONDS] [unshare options] -- "$0" "$@"
#   netns_require_fresh        # refuses unless fresh; then lo is up
#
#   machine's namespace ── netns_enter: exec unshare --net ──▶ the script again
#   (recorded in BRIMVALE_HOST_NETNS)                          lo only, empty ruleset

# True in the copy of the script that netns_enter started.
netns_inside() {
    [ -n "${BRIMVALE_HOST_NETNS:-}" ]
}

# netns_enter [--timeout SECONDS] [unshare options] -- COMMAND...: records
# this namespace as the machine's and replaces the shell with COMMAND in a new
# network namespace (bounded by SECONDS when given).
netns_enter() {
    local bound=() options=()
    if [ "${1-}" = --timeout ]; then
        bound=(timeout "$2")
        shift 2
    fi
    while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    BRIMVALE_HOST_NETNS=$(readlink /proc/self/ns/net)
    export BRIMVALE_HOST_NETNS
    exec "${bound[@]}" unshare --net "${options[@]}" -- "$@"
}

netns_refuse() {
    echo "FAIL: $*; refusing to go on" >&2
    exit 1
}

# Exits with status 1 unless this is another network namespace than the one
# netns_enter left, with lo as its only link, still down, and an empty
# ruleset. Then brings lo up.
netns_require_fresh() {
    if ! netns_inside || [ "$(readlink /proc/self/ns/net)" = "$BRIMVALE_HOST_NETNS" ]; then
        netns_refuse "not inside a private network namespace"
    fi
    if [ "$(ip -o link show | wc -l)" -ne 1 ] || ! ip -o link show lo >/dev/null 2>&1; then
        netns_refuse "the network namespace is not fresh: it has other links than lo"
    fi
    if ip -o link show lo | grep -q '[<,]UP[,>]'; then
        netns_refuse "the network namespace is not fresh: lo is up already"
    fi
    if [ -n "$(nft list ruleset)" ]; then
        netns_refuse "the network namespace is not fresh: it has a ruleset"
    fi
    ip link set lo up
}
