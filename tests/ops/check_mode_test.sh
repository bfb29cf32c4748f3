#!/bin/bash
# `brimvale-nftables --check`: a loadable file gives its warnings ("Warning:
# {text}"), with --verbose each port's effective settings, and last
# "Configuration OK: {n} ports" on standard output, status 0; a file that
# cannot be loaded gives its warnings, "Unable to load config: {display}" and
# a line that says what to write instead on standard error, status 1. With
# --strict a file that loads with warnings gives them and last "Configuration
# loads ({n} ports), but --strict refuses its {w} warnings" on standard error,
# status 1. No output holds a PSK. Neither touches the ruleset. The check reads no ruleset, but runs in a private
# network namespace all the same, whose ruleset must still be empty at the end.
# Each check runs within 128 MiB of address space, an alias bomb included,
# which is refused with a message.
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
write_config psk_number 600 <<'EOF'
ports:
  2225:
    psk: 12345
EOF
write_config placeholder 600 <<'EOF'
ports:
  22:
    psk:
      - "SECRET-0123456789abcdef"
      - {name: bob, key: "replace-with-the-second-secret"}
EOF
write_config named 600 <<'EOF'
ports:
  22:
    psk: [{name: alice, key: "SECRET-0123456789abcdef"}, "SECRET-fedcba9876543210"]
status_group: adm
log_group: 2702
EOF
write_config unknown_group 600 <<'EOF'
ports:
  22: {psk: "a-long-random-secret"}
status_group: nosuchgroup-brimvale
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
# The alias bomb: a 50 KB string named 10,000 times in a list that 4000
# ports take as their PSKs. 150 KB on disk; copied alias by alias, gigabytes.
{
    printf 'b: &b "%s"\n' "$(head -c 50000 /dev/zero | tr '\0' x)"
    awk 'BEGIN {
        printf "l: &l [*b"; for (i = 1; i < 10000; i++) printf ",*b"; print "]"
        print "ports:"; for (port = 1; port <= 4000; port++) printf "  %d: {psk: *l}\n", port
    }'
} | write_config alias_bomb 600
# 10,000 global PSKs on 4000 ports: 80 million knock values valid at once.
{
    awk 'BEGIN {
        printf "global:\n  psk: [\"SECRET-0\""
        for (i = 1; i < 10000; i++) printf ", \"SECRET-%d\"", i
        print "]"
    }'
    printf 'ports:\n'
    seq -f '  %g: {}' 10000 13999
} | write_config global_psks 600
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
    "no ports warns|no_ports.yaml|0|stdout|Warning: No ports configured: nothing is protected until a port is added and the configuration reloaded"
    "no ports strict|no_ports.yaml|1|stderr|Configuration loads (0 ports), but --strict refuses its 1 warning|--strict"
    "warnings strict|warnings.yaml|1|stderr|Warning: port 80 has a PSK shorter than 16 bytes: use a long random secret|--strict"
    "clean strict|verbose.yaml|0|stdout|Configuration OK: 2 ports|--strict"
    "named keys|named.yaml|0|stdout|port 22: period 30, tolerance 10, reject false, PSKs 2, guess_limit 10, guess_ban 0, guess_exempt [], keys [alice, #2]|--verbose --strict"
    "named keys fingerprints|named.yaml|0|stdout|port 22 keys: alice (1ffc4a3516), #2 (60081bdb74)|--verbose --strict"
    "unknown status_group|unknown_group.yaml|0|stdout|Warning: status_group \`nosuchgroup-brimvale\` is not a group of this system: only root may ask for the status until it exists (check the name with \`getent group nosuchgroup-brimvale\`)"
    "unknown status_group strict|unknown_group.yaml|1|stderr|Configuration loads (1 port), but --strict refuses its 1 warning|--strict"
    "psk hint|psk_number.yaml|1|stderr|port 2225: a PSK is a quoted string, a list of quoted strings or {name, key}"
    "psk error kept|psk_number.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/psk_number.yaml': ports.2225.psk: data did not match any variant of untagged enum PskPortConfig at line 3 column 10"
    "placeholder refused|placeholder.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/placeholder.yaml': ports.22.psk[1]: PSK #2 is the placeholder \`replace-with-the-second-secret\` of the shipped example configuration, which anyone can read at line 5 column 26"
    "placeholder hint|placeholder.yaml|1|stderr|port 22: put a long random secret of your own in place of the placeholder (brimvale-knock genpsk prints one)"
    "missing file|absent.yaml|1|stderr|Unable to load config: Unable to access config at '$work/absent.yaml': No such file or directory (os error 2)"
    "unreadable file|unreadable.yaml|1|stderr|Unable to load config: Unable to access config at '$work/unreadable.yaml': Permission denied (os error 13)"
    "empty file|empty.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/empty.yaml': EOF while parsing a value*"
    "syntax error|syntax_error.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/syntax_error.yaml': *"
    "period out of range|period_zero.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/period_zero.yaml': ports[0].period: Validation error: range [*"
    "port limit|ports_4000.yaml|0|stdout|Configuration OK: 4000 ports"
    "over the port limit|ports_4001.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/ports_4001.yaml': ports: Validation error: more than 4000 ports: the start-up transaction grows with the square of the number of ports, and a larger one would hold the kernel for seconds [*"
    "alias bomb|alias_bomb.yaml|1|stderr|Unable to load config: Unable to parse config at '$work/alias_bomb.yaml': the document's text expands to more than 16777216 bytes (YAML aliases count each time they are used) at line 2 column 1010"
    "alias bomb hint|alias_bomb.yaml|1|stderr|a configuration expands to at most 1000000 nodes and 16777216 bytes of text: write settings that many ports share once in \`global\`, not through aliases at every port"
    "too many knock values|global_psks.yaml|1|stderr|Unable to load config: Unable to validate config at '$work/global_psks.yaml': ports: Validation error: 4000 ports × their keys publish 80000000 knock values at once, more than the limit of 200000 [*"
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

# Every check runs in a small address space: the alias bomb must be refused
# within it, where a reader that copied each alias would need gigabytes and
# die without a word. AddressSanitizer reserves terabytes of address space up
# front, so a sanitizer build runs without the bound.
bounded=(prlimit --as=$((128 << 20)))
if grep -q __asan_init "$daemon"; then
    bounded=()
fi

for entry in "${cases[@]}"; do
    IFS='|' read -r case_name file want_status stream want_line options <<<"$entry"
    failures_before=$failures
    status=0
    # shellcheck disable=SC2086 # the options are separate words
    "${bounded[@]}" "$daemon" --check $options -c "$work/$file" >"$work/out" 2>"$work/err" ||
        status=$?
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
    # The verdict comes last, after the warnings and settings it sums up;
    # only the line that says what to write instead follows a refusal.
    if [ "$want_status" = 0 ]; then
        tail -n 1 "$found" | grep -q '^Configuration OK: ' || fail "the verdict is not the last line"
    elif tail -n 1 "$found" | grep -q '^Configuration loads (.*--strict refuses'; then
        :
    elif ! tail -n 2 "$found" | head -n 1 | grep -q '^Unable to load config: ' ||
         tail -n 1 "$found" | grep -q '^Unable to load config: \|^Warning: '; then
        fail "the verdict and its hint are not the last lines"
    fi
    if grep -q SECRET "$work/out" "$work/err"; then
        fail "a PSK was printed"
    fi
    if [ "$failures" -ne "$failures_before" ]; then
        { echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; } >&2
    fi
done

# A user other than root cannot read a root-owned 0600 file, as it should
# be: the message says so, not to chmod it.
case_name="not root"
chmod 755 "$work"
status=0
setpriv --reuid=65534 --regid=65534 --clear-groups "$daemon" --check -c "$work/two_ports.yaml" \
    >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "exit status $status, expected 1"
has_line "$work/err" "you are not root (uid 65534): the file holds the PSKs and only root may read it; run this as root" ||
    fail "no line that says the user is not root: $(cat "$work/err")"
if grep -q 'chmod' "$work/err"; then fail "advises chmod to a user who is not root"; fi

case_name=ruleset
[ -z "$(nft list ruleset)" ] || fail "--check changed the ruleset: $(nft list ruleset)"

[ "$failures" -eq 0 ] || exit 1
echo "check mode: $((${#cases[@]} + 1)) cases passed"
