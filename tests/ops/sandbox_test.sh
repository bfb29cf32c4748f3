#!/bin/bash
# Starts, reloads and stops the daemon with the commands of its systemd unit
# and under as much of the unit's confinement as can be had without systemd as
# PID 1: the capability bounding set, no new privileges, the system call
# filter with its error number, the address families, no writable-executable
# memory (seccomp_exec.py builds these from the unit file itself), a
# read-only root, /proc with only process folders of visible processes, a
# /dev with only the pseudo devices, the runtime directory, and umask 0077.
# status, run outside the confinement, must reach the daemon's control
# socket there.
#
# Everything runs in a private network and mount namespace that this script
# makes for itself; the daemon protects port 22 there and nowhere else.
#
#   host netns ── unshare --net --mount --pid ──▶ this script (lo only, empty ruleset)
#                                             └─ daemon (confined) ── table inet brimvale
#
# Usage: sandbox_test.sh DAEMON_BINARY UNIT_FILE
set -euo pipefail

daemon=$1 unit=$2
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=tests/support/unit_sandbox.sh
. "$here/../support/unit_sandbox.sh"
sandbox_enter "$0" "$@"

conf_dir=$work/etc/brimvale-nftables
install -d -m 0700 "$conf_dir"
config=$conf_dir/config.yaml
log=$work/daemon.log

# RuntimeDirectory=: a /run of this mount namespace, so that nothing the
# daemon keeps there reaches the host's /run. There is no NOTIFY_SOCKET, as
# under systemd-run without Type=notify: the daemon's readiness and watchdog
# messages are left out, and the test waits on its log instead.
mount -t tmpfs -o mode=0755 brimvale-ops-run /run
install -d -m "$(sed -n 's/^RuntimeDirectoryMode=//p' "$unit")" \
    "/run/$(sed -n 's/^RuntimeDirectory=//p' "$unit")"

# ProtectSystem=strict, ProtectProc=invisible + ProcSubset=pid, PrivateDevices.
mount -o remount,bind,ro /
mount -t proc -o subset=pid,hidepid=invisible proc /proc
mount -t tmpfs -o mode=0755 brimvale-ops-dev /dev
for dev in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    read -r name major minor <<<"$dev"
    mknod -m 0666 "/dev/$name" c "$major" "$minor"
done
ln -s /proc/self/fd /dev/fd
umask 0077

pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The unit's command lines for one key, with this build's daemon, this test's
# configuration and the daemon's pid put in.
unit_commands() {
    sed -n "s/^$1=//p" "$unit" |
        sed -e "s|/usr/sbin/brimvale-nftables|$daemon|g" \
            -e "s|/etc/brimvale-nftables/config.yaml|$config|g" \
            -e "s|\\\$MAINPID|${pid:-MAINPID}|g"
}

# Runs the unit's commands for one key one after the other, as systemd does:
# the first that fails ends the job (a leading "-" lets a command fail).
run_job() {
    local line may_fail
    while IFS= read -r line; do
        may_fail=0
        if [[ $line == -* ]]; then may_fail=1; line=${line#-}; fi
        # shellcheck disable=SC2086 # the unit's words are split like systemd splits them
        if ! "${confine[@]}" $line >>"$work/job.log" 2>&1 && [ "$may_fail" = 0 ]; then
            echo "$1 command failed: $line" >&2
            return 1
        fi
    done < <(unit_commands "$1")
}

wait_for() { # wait_for SECONDS DESCRIPTION COMMAND...
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            fail "timed out waiting for $what"
            return 1
        fi
        sleep 0.1
    done
}
log_has() { grep -qF -- "$1" "$log"; }
# A value of port $1 in the valid set that every port shares ("1111 . 22").
has_element() { nft list set inet brimvale valid_seq 2>/dev/null | grep -Eq "[0-9]+ \. $1( |,|$)"; }
has_chain() { nft list chain inet brimvale "port_$1" >/dev/null 2>&1; }
table_gone() { ! nft list table inet brimvale >/dev/null 2>&1; }

# The emulation is in force, or the rest proves nothing.
sandbox_confine "$unit"

cat >"$config" <<'EOF'
ports:
  22:
    psk: "sandbox-test-secret"
EOF
chmod 0600 "$config"

# Start: ExecStartPre, then ExecStart in the background.
run_job ExecStartPre || { cat "$work/job.log" >&2; exit 1; }
read -r -a start_cmd < <(unit_commands ExecStart)
# A simple command, so that $! is the daemon itself (setpriv and the
# seccomp helper exec into it).
"${confine[@]}" "${start_cmd[@]}" >"$log" 2>&1 &
pid=$!
if wait_for 15 "start-up" log_has "Setup done, starting main loop"; then
    wait_for 5 "a published knock value" has_element 22 || true
fi

# Reload with a changed file: the check passes and SIGHUP is sent.
cat >"$config" <<'EOF'
ports:
  22:
    psk: "sandbox-test-secret"
  2222:
    psk: "another-secret"
    reject: true
EOF
if run_job ExecReload; then
    if wait_for 10 "the reload" log_has "Reloaded configuration"; then
        wait_for 5 "port 2222 set up" has_element 2222 || true
    fi
else
    fail "reload with a valid file failed"
fi

# Reload with a broken file: the job fails before SIGHUP; the daemon goes on.
printf 'ports: [unclosed\n' >"$config"
if run_job ExecReload 2>/dev/null; then
    fail "reload with a broken file succeeded"
fi
kill -0 "$pid" 2>/dev/null || fail "the daemon died after a refused reload"
has_chain 2222 || fail "a refused reload changed the ruleset"

# status, run outside the confinement as an operator would, reaches the
# control socket in the runtime directory: root gets the running
# configuration, with the broken file on disk as a pending reload; nobody
# gets through the folder (0755) to the daemon, which refuses it.
if out=$("$daemon" status 2>&1); then
    grep -q "^reload pending: the file on disk does not load" <<<"$out" ||
        fail "status did not report the pending reload: $out"
else
    fail "status from the running daemon failed: $out"
fi
if out=$(setpriv --reuid=65534 --regid=65534 --clear-groups -- "$daemon" status 2>&1); then
    fail "status as nobody was not refused: $out"
else
    grep -q "^The daemon refused the request: uid 65534 " <<<"$out" ||
        fail "status as nobody did not reach the daemon: $out"
fi

# Stop: KillSignal=SIGTERM; the daemon deletes its table and exits 0.
kill -TERM "$pid" 2>/dev/null || true
gone() { ! kill -0 "$pid" 2>/dev/null; }
wait_for 10 "the exit after SIGTERM" gone || kill -KILL "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
log_has "Cleanup done, exiting" || fail "no \"Cleanup done, exiting\" in the log"
table_gone || fail "the table is still there after the exit"

if grep -q 'Operation not permitted\|os error 1)' "$log" "$work/job.log"; then
    fail "the confinement refused the daemon something"
fi

if [ "$failures" -ne 0 ]; then
    { echo "--- daemon log"; cat "$log"; echo "--- job log"; cat "$work/job.log"; } >&2
    exit 1
fi
echo "sandbox test: started, reloaded, refused a broken reload and stopped under the unit's confinement"
