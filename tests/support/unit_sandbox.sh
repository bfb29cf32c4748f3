# shellcheck shell=bash
# A systemd unit's confinement, as far as the ops tests can have it without
# systemd as PID 1, for the unit's commands run in a private network, mount
# and pid namespace. Sourced, not run:
#
#   . tests/support/unit_sandbox.sh
#   sandbox_enter "$0" "$@"   # skips (77) without root or the tools; re-runs the script inside,
#                             # with work=/mnt a tmpfs of the namespace
#   sandbox_confine UNIT      # confine=(...): UNIT's bounding set, no new privileges, seccomp
#
#   host netns ── unshare --net --mount --pid ──▶ the script again (lo only, empty ruleset)

_sandbox_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }

# sandbox_enter SCRIPT [ARG...]: whatever is left when the script ends is
# killed with its pid namespace, and the scratch space goes with its mount
# namespace.
sandbox_enter() {
    [ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
    [ "$(uname -m)" = x86_64 ] || skip "the seccomp emulation knows x86_64 only"
    local tool
    for tool in setpriv systemd-analyze python3 nft unshare ip; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    # shellcheck source=tests/support/netns.sh
    . "$_sandbox_here/netns.sh"
    netns_inside || netns_enter --timeout 120 --mount --propagation private --pid --fork \
        --kill-child --mount-proc -- "$@"
    netns_require_fresh
    work=/mnt
    mount -t tmpfs -o mode=0755 brimvale-ops "$work"
    python=$(command -v python3)
    cp "$_sandbox_here/../ops/seccomp_exec.py" "$work/"
}

# sandbox_confine UNIT: sets confine to the command prefix that runs a
# program under UNIT's capability bounding set (CAP_NET_ADMIN alone), no
# new privileges, and its system call filter and address families
# (seccomp_exec.py); exits 1 unless that is in force, or the rest proves
# nothing.
sandbox_confine() {
    confine=(setpriv --bounding-set "-all,+net_admin" --inh-caps -all --ambient-caps -all
             --no-new-privs -- "$python" "$work/seccomp_exec.py" "$1")
    if "${confine[@]}" "$python" -c 'import socket; socket.socket(socket.AF_INET)' 2>/dev/null; then
        echo "FAIL: the confinement is not in force (an AF_INET socket was allowed)" >&2
        exit 1
    fi
}
