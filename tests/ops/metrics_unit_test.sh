#!/bin/bash
# The metrics unit's command, read from the unit file and run under the
# unit's confinement as far as it can be had without systemd as PID 1 (the
# capability bounding set, no new privileges, the system call filter and
# address families through seccomp_exec.py, a read-only root with only the
# textfile directory writable), with this build's daemon and a textfile
# directory of this test's own put in. Whatever status gives, the file left
# behind passes promtool check metrics and no temporary file is left:
#   - a daemon that answers: its figures, the run succeeds;
#   - no daemon, the configuration readable: status's own figures of the
#     file and the table, brimvale_daemon_running 0, the run succeeds;
#   - no daemon, no configuration (status prints nothing), or a status that
#     fails (a daemon that refuses or hangs): old figures are replaced by brimvale_daemon_running 0, the
#     same text status writes, and the run fails with status's exit status.
#
#   host netns ── unshare --net --mount --pid ──▶ this script (lo only, empty ruleset)
#                                             ├─ daemon ── table inet brimvale, port 2222
#                                             └─ the unit's command ──▶ $work/textfile/brimvale.prom
#
# Usage: metrics_unit_test.sh DAEMON_BINARY UNIT_FILE PROMTOOL
set -euo pipefail

daemon=$1 unit=$2 promtool=$3
here=$(cd "$(dirname "$0")" && pwd)

[ -x "$promtool" ] || { echo "FAIL: promtool is not installed: scripts/install-deps installs it" >&2; exit 1; }

# shellcheck source=tests/support/unit_sandbox.sh
. "$here/../support/unit_sandbox.sh"
sandbox_enter "$0" "$@"

# /run of this namespace, for the daemon's control socket.
mount -t tmpfs -o mode=0755 brimvale-ops-run /run
install -d -m 0700 "$work/etc"
config=$work/etc/config.yaml
textfile=$work/textfile
install -d -m 0755 "$textfile"
prom=$textfile/brimvale.prom
wrapper=$work/brimvale-nftables

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The unit's ExecStart as systemd hands it to the shell: continued lines
# joined with a blank, the one quoted argument taken out, $$ made $. The
# command must use no other escape and no specifier, or this emulation would
# run something else than systemd does.
python3 - "$unit" "$wrapper" "$textfile" >"$work/command.sh" <<'EOF'
import shlex, sys
unit, wrapper, textfile = sys.argv[1:]
lines = open(unit).read().replace("\\\n", " ").splitlines()
starts = [l[len("ExecStart="):] for l in lines if l.startswith("ExecStart=")]
assert len(starts) == 1, "one ExecStart= expected"
argv = shlex.split(starts[0])
assert argv[:2] == ["/bin/sh", "-c"] and len(argv) == 3, argv
body = argv[2]
assert "%" not in body and "\\" not in body, "an escape or specifier systemd would expand"
body = body.replace("$$", "$")
for old, new in (("/usr/sbin/brimvale-nftables", wrapper),
                 ("/var/lib/prometheus/node-exporter", textfile)):
    assert old in body, old + " not in the command"
    body = body.replace(old, new)
print(body)
EOF

# The daemon's path in the unit, with this test's configuration: status's
# -c works after the subcommand.
write_wrapper() {
    printf '#!/bin/sh\nexec "%s" "$@" -c "%s"\n' "$daemon" "$config" >"$wrapper"
    chmod 0755 "$wrapper"
}

# ProtectSystem=strict with ReadWritePaths= of the textfile directory: the
# root read-only, /mnt (a mount of its own) writable.
mount -o remount,bind,ro /
sandbox_confine "$unit"

# Runs the unit's command; sets ran to its exit status.
run_unit() {
    chmod 0755 "$wrapper"
    ran=0
    "${confine[@]}" /bin/sh "$work/command.sh" >>"$work/unit.log" 2>&1 || ran=$?
}

# The file is there, whole, without a temporary file beside it, and
# promtool finds nothing wrong with it.
check_file() { # check_file CASE
    if [ ! -f "$prom" ]; then
        fail "$1: no $prom"
        return
    fi
    [ -z "$(find "$textfile" -name '*.tmp')" ] || fail "$1: a temporary file was left"
    "$promtool" check metrics <"$prom" >"$work/promtool.log" 2>&1 ||
        fail "$1: promtool check metrics: $(cat "$work/promtool.log")"
}
has() { grep -qxF -- "$1" "$prom"; }

nothing="# HELP brimvale_daemon_running Whether a brimvale-nftables daemon answered in this network namespace.
# TYPE brimvale_daemon_running gauge
brimvale_daemon_running 0"

# Old figures, as a daemon that answered left them.
printf '%s\n' "# HELP brimvale_daemon_running x" "# TYPE brimvale_daemon_running gauge" \
    "brimvale_daemon_running 1" >"$prom"

# No daemon and no configuration: status exits 3 and prints nothing.
write_wrapper
run_unit
[ "$ran" -eq 3 ] || fail "no configuration: the run's status is $ran, not status's 3"
check_file "no configuration"
[ "$(cat "$prom")" = "$nothing" ] || fail "no configuration: the file holds: $(cat "$prom")"

# No daemon, the configuration readable: status's own figures of the file
# and the (empty) table.
cat >"$config" <<'EOF'
ports:
  2222:
    psk: "metrics-unit-test-secret"
EOF
chmod 0600 "$config"
run_unit
[ "$ran" -eq 0 ] || fail "no daemon: the run's status is $ran"
check_file "no daemon"
[ "$(head -n 3 "$prom")" = "$nothing" ] || fail "no daemon: the file starts: $(head -n 3 "$prom")"
has 'brimvale_port_protected{port="2222"} 0' || fail "no daemon: port 2222 not shown unprotected"

# A daemon that answers.
"$daemon" -c "$config" >"$work/daemon.log" 2>&1 &
pid=$!
cleanup() { kill -KILL "$pid" 2>/dev/null || true; }
trap cleanup EXIT
deadline=$((SECONDS + 60))
until "$daemon" status -c "$config" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
        fail "the daemon did not come up: $(cat "$work/daemon.log")"
        break
    fi
    sleep 0.1
done
run_unit
[ "$ran" -eq 0 ] || fail "a daemon: the run's status is $ran"
check_file "a daemon"
for line in 'brimvale_daemon_running 1' 'brimvale_reload_pending 0' \
    'brimvale_port_protected{port="2222"} 1' 'brimvale_sources_banned{port="2222"} 0'; do
    has "$line" || fail "a daemon: no '$line'"
done
grep -q '^brimvale_build_info{version="[^"]*"} 1$' "$prom" || fail "a daemon: no build info"

# A status that fails after a part of its text (the daemon refused or did
# not answer in time, as status exits then; the confinement leaves no way to
# be another user, so a stand-in): exit status 1, and neither that text nor
# the daemon's figures of the last run are kept.
printf '#!/bin/sh\necho "brimvale_daemon_running 1"\necho "The daemon could not answer" >&2\nexit 1\n' >"$wrapper"
run_unit
[ "$ran" -eq 1 ] || fail "status failed: the run's status is $ran, not status's 1"
check_file "status failed"
[ "$(cat "$prom")" = "$nothing" ] || fail "status failed: the file holds: $(cat "$prom")"

if [ "$failures" -ne 0 ]; then
    { echo "--- unit log"; cat "$work/unit.log"; echo "--- daemon log"; cat "$work/daemon.log"; } >&2
    exit 1
fi
echo "metrics unit test: figures of a daemon, of the file and table, and brimvale_daemon_running 0 when status gave none"
