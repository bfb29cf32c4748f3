#!/bin/bash
# `brimvale-nftables --check`: a loadable file gives its warnings ("Warning:
# {text}"), with --verbose each port's effective settings, and last
# "Configuration OK: {n} ports" on standard output, status 0; a file that
# cannot be loaded gives its warnings and "Unable to load config: {display}" on
# standard error and status 1. No output holds a PSK. Neither touches the
# ruleset. The check reads no ruleset, but runs in a private
# network namespace all the same, whose ruleset must still be empty at the end.
#
# Usage: check_mode_test.sh DAEMON_BINARY
set -euo pipefail

daemon=$1

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for a private network namespace"
    exit 77
fi

# Re-run this script inside a fresh network namespace, bounded in time.
# shellcheck source=tests/support/netns.sh
. "$(dirname "$0")/../support/netns.sh"
netns_inside || netns_enter --timeout 60 -- "$0" "$@"
netns_require_fresh

work=$(mktemp -d /tmp/brimvale-ops-check.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: [$case_name] $*" >&2; failures=$((failures + 1)); }

# write_config NAME MODE: the file's text comes on standard input.
write_config() {
    install -m "$2" /dev/stdin "$work/$1.yaml"
}

write_config two_ports 600 <<'EOF'
global:
  psk: "a-long-random-secret"
  period: 30
ports:
  22: {}
  8443:
    psk: ["first", "second"]
    tolerance: 0
    reject: true
leave_policy: true
EOF
write_config no_ports 600 <<'EOF'
ports: {}
EOF
write_config empty 600 </dev/null
write_config syntax_error 600 <<'EOF'
ports:
  22: {psk: "unterminated
EOF
write_config period_zero 600 <<'EOF'
ports:
  22:
    psk: "secret"
    period: 0
EOF
write_config missing_psk 600 <<'EOF'
ports:
  22: {}
EOF
write_config warnings 600 <<'EOF'
ports:
  22:
    psk: "SECRET-0123456789abcdef"
    tolerence: 5
  80: {psk: "SECRET-a"}
EOF
write_config open_mode 644 <<'EOF'
ports:
  22: {psk: "SECRET-0123456789abcdef"}
EOF
write_config verbose 600 <<'EOF'
global:
  psk: ["SECRET-0123456789abcdef", "SECRET-fedcba9876543210"]
  guess_ban: 300
ports:
  22: {}
  8443:
    psk: "SECRET-00112233445566778899"
    period: 60
    reject: true
    guess_limit: 0
EOF
write_config misspelt_psk 600 <<'EOF'
ports:
  22:
    pks: "SECRET-0123456789abcdef"
EOF
# write_ports NAME COUNT: COUNT ports from 10000 on, each with the global PSK.
write_ports() {
    {
        printf 'global:\n  psk: "SECRET-0123456789abcdef"\nports:\n'
        seq -f '  %g: {}' 10000 $((10000 + $2 - 1))
    } | write_config "$1" 600
}
write_ports ports_4000 4000
write_ports ports_4001 4001
# The daemon keeps no capability that overrides file permissions, so even
# root cannot read a file whose mode denies its owner.
write_config unreadable 000 <<'EOF'
ports: {}
EOF

# name | file | status | stream | expected line (a prefix when it ends in "*")
# | extra options
cases=(
    "unknown key|warnings.yaml|0|stdout|Warning: unknown key \`tolerence\` at line 4 column 5, ignored (did you mean \`tolerance\`?)"
    "short psk|warnings.yaml|0|stdout|Warning: port 80 has a PSK shorter than 16 bytes: use a long random secret"
    "file open to others|open_mode.yaml|0|stdout|Warning: the configuration file is readable or writable by group or others (mode 0644): it holds the PSKs, make it mode 0600"
    "verbose global settings|verbose.yaml|0|stdout|port 22: period 30, tolerance 10, reject false, PSKs 2, guess_limit 10, guess_ban 300, guess_exempt []|--verbose"
    "verbose own settings|verbose.yaml|0|stdout|port 8443: period 60, tolerance 10, reject true, PSKs 1, guess_limit 0, guess_ban 300, guess_exempt []|--verbose"
    "verbose verdict|verbose.yaml|0|stdout|Configuration OK: 2 ports|--verbose"
    "warning explains refusal|misspelt_psk.yaml|1|stderr|Warning: unknown key \`pks\` at line 3 column 5, ignored (did you mean \`psk\`?)"
    "refusal after warning|misspelt_psk.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/misspelt_psk.yaml': __all__: *"
    "two ports|two_ports.yaml|0|stdout|Configuration OK: 2 ports"
    "no ports|no_ports.yaml|0|stdout|Configuration OK: 0 ports"
    "missing file|absent.yaml|1|stderr|Unable to load config: Unable to access config at '$work/absent.yaml': No such file or directory (os error 2)"
    "unreadable file|unreadable.yaml|1|stderr|Unable to load config: Unable to access config at '$work/unreadable.yaml': Permission denied (os error 13)"
    "empty file|empty.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/empty.yaml': EOF while parsing a value*"
    "syntax error|syntax_error.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/syntax_error.yaml': *"
    "period out of range|period_zero.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/period_zero.yaml': ports[0].period: Validation error: range [*"
    "port limit|ports_4000.yaml|0|stdout|Configuration OK: 4000 ports"
    "over the port limit|ports_4001.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/ports_4001.yaml': ports: Validation error: more than 4000 ports: the start-up transaction grows with the square of the number of ports, and a larger one would hold the kernel for seconds [*"
    "no psk anywhere|missing_psk.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/missing_psk.yaml': __all__: Validation error: Missing psk for ports [{\"ports\": Array [Number(22)]}]"
)

# has_line FILE TEXT: a line equal to TEXT, or starting with it when TEXT
# ends in "*".
has_line() {
    if [[ $2 == *'*' ]]; then
        WANT=${2%'*'} awk 'index($0, ENVIRON["WANT"]) == 1 { found = 1 } END { exit !found }' "$1"
    else
        WANT=$2 awk '$0 == ENVIRON["WANT"] { found = 1 } END { exit !found }' "$1"
    fi
}

for entry in "${cases[@]}"; do
    IFS='|' read -r case_name file want_status stream want_line options <<<"$entry"
    failures_before=$failures
    status=0
    # shellcheck disable=SC2086 # the options are separate words
    "$daemon" --check $options -c "$work/$file" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = "$want_status" ] || fail "exit status $status, expected $want_status"
    if [ "$stream" = stdout ]; then
        found=$work/out other=$work/err
    else
        found=$work/err other=$work/out
    fi
    has_line "$found" "$want_line" || fail "no $stream line: $want_line"
    if grep -q 'Configuration OK\|Unable to load config\|Warning:\|^port ' "$other"; then
        fail "the report went to the wrong stream"
    fi
    # The verdict comes last, after the warnings and settings it sums up.
    if ! tail -n 1 "$found" | grep -q '^Configuration OK: \|^Unable to load config: '; then
        fail "the verdict is not the last line"
    fi
    if grep -q SECRET "$work/out" "$work/err"; then
        fail "a PSK was printed"
    fi
    if [ "$failures" -ne "$failures_before" ]; then
        { echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; } >&2
    fi
done

case_name=ruleset
[ -z "$(nft list ruleset)" ] || fail "--check changed the ruleset: $(nft list ruleset)"

[ "$failures" -eq 0 ] || exit 1
echo "check mode: ${#cases[@]} cases passed"
