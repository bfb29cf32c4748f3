#!/bin/bash
# Installs a build into a throwaway prefix and checks what lands there: the
# binaries, manual pages, documentation, example configuration and the systemd
# unit with its paths rewritten for that prefix, and nothing else (above all,
# nothing under etc/: the operator's configuration is never written by an
# install).
#
# Usage: install_test.sh BUILD_DIR WITH_KNOCK WITH_EXAMPLE WITH_KNOCK_MAN
#        (the last three are 0 or 1)
set -euo pipefail

build=$1 with_knock=$2 with_example=$3 with_knock_man=$4

work=$(mktemp -d /tmp/brimvale-ops-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/root

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! env -u DESTDIR cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install failed" >&2
    exit 1
fi

# Every file that must be there, with its mode. Manual pages and the
# changelog may be gzipped.
declare -A expected=(
    [sbin/brimvale-nftables]=755
    [lib/systemd/system/brimvale-nftables.service]=644
    [lib/systemd/system/brimvale-nftables-metrics.service]=644
    [lib/systemd/system/brimvale-nftables-metrics.timer]=644
    [share/doc/brimvale-nftables/README.md]=644
    [share/doc/brimvale-nftables/copyright]=644
    [share/doc/brimvale-nftables/examples/brimvale-alerts.yml]=644
    [share/doc/brimvale-nftables/examples/brimvale-alerts.test.yml]=644
    [share/doc/brimvale-nftables/examples/brimvale-nftables.conf]=644
)
manpages=(share/man/man8/brimvale-nftables.8 share/man/man5/brimvale-nftables.yaml.5)
if [ "$with_knock" = 1 ]; then
    expected[bin/brimvale-knock]=755
fi
if [ "$with_knock_man" = 1 ]; then
    manpages+=(share/man/man1/brimvale-knock.1)
fi
if [ "$with_example" = 1 ]; then
    expected[share/doc/brimvale-nftables/config.yaml]=644
    expected[share/brimvale-nftables/config.yaml]=644
fi
for page in "${manpages[@]}" share/doc/brimvale-nftables/changelog; do
    if [ -e "$prefix/$page.gz" ]; then
        expected[$page.gz]=644
    else
        expected[$page]=644
    fi
done

for file in "${!expected[@]}"; do
    if [ ! -f "$prefix/$file" ]; then
        fail "missing $file"
    elif [ "$(stat -c %a "$prefix/$file")" != "${expected[$file]}" ]; then
        fail "$file has mode $(stat -c %a "$prefix/$file"), expected ${expected[$file]}"
    fi
done

# Anything else is a packaging fault: a static library, a header, a file
# meant for /etc.
while IFS= read -r file; do
    [ -n "${expected[$file]+x}" ] || fail "unexpected file installed: $file"
done < <(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[ ! -e "$prefix/etc" ] || fail "the install wrote under etc/"

# The unit names the daemon where this install put it, in every Exec line.
unit=$prefix/lib/systemd/system/brimvale-nftables.service
if [ -f "$unit" ]; then
    grep -q "^ExecStart=$prefix/sbin/brimvale-nftables -c /etc/brimvale-nftables/config.yaml\$" "$unit" ||
        fail "ExecStart does not run $prefix/sbin/brimvale-nftables"
    ! grep -q '/usr/sbin/brimvale-nftables' "$unit" || fail "the unit still names /usr/sbin"
    while read -r exe; do
        [ -x "$exe" ] || fail "the unit runs $exe, which is not installed"
    done < <(sed -n 's/^Exec[A-Za-z]*=[-@:+!]*\([^ ]*\).*/\1/p' "$unit")
fi

for page in "${manpages[@]}" share/doc/brimvale-nftables/changelog; do
    path=$prefix/$page
    [ -e "$path" ] || path=$path.gz
    [ -e "$path" ] || continue
    if command -v man >/dev/null; then
        name=$(basename "$page" | sed 's/\.[0-9]$//')
        out=$(MANWIDTH=80 man -l "$path" 2>&1) || fail "man -l $page failed"
        grep -q "$name" <<<"$out" || fail "man -l $page shows no $name"
    fi
done

# The installed daemon runs from there (no build-tree library paths).
if [ -x "$prefix/sbin/brimvale-nftables" ]; then
    version=$("$prefix/sbin/brimvale-nftables" --version 2>&1) || fail "brimvale-nftables --version exited $?"
    grep -q '0\.4\.1' <<<"$version" || fail "brimvale-nftables --version printed '$version'"
fi

if [ "$failures" -ne 0 ]; then
    echo "install test: $failures failure(s); installed tree:" >&2
    (cd "$prefix" && find . -printf '%M %P\n' | sort -k2) >&2
    exit 1
fi
echo "install test: all files in place under a fresh prefix"
