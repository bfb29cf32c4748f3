#!/bin/bash
# Builds the Debian package with CPack, checks its metadata, documents,
# maintainer scripts and hardened binaries, installs it on this machine with
# dpkg, checks that the programs run, that the configuration folder is
# root-only and seeded with fresh PSKs, that an operator's configuration
# survives a reinstall and that nothing was enabled or started, then purges
# the package again and checks that the machine is as it was.
#
# It changes this machine, so it runs only with BRIMVALE_DPKG_TEST=1, as root,
# and only where neither the package nor /etc/brimvale-nftables is present.
#
# Usage: deb_package_test.sh BUILD_DIR WITH_KNOCK WITH_EXAMPLE VERSION
set -euo pipefail

build=$1 with_knock=$2 with_example=$3 version=$4
pkg=brimvale-nftables
conf_dir=/etc/brimvale-nftables

skip() { echo "SKIP: $*"; exit 77; }
[ "${BRIMVALE_DPKG_TEST:-}" = 1 ] || skip "set BRIMVALE_DPKG_TEST=1 to install the package on this machine"
[ "$(id -u)" -eq 0 ] || skip "dpkg -i needs root"
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps readelf gzip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
if [ -n "$status" ] && [ "${status##* }" != not-installed ]; then
    skip "$pkg is known to dpkg here ($status); not touching it"
fi
[ ! -e "$conf_dir" ] || skip "$conf_dir exists; not touching an operator's configuration"

work=$(mktemp -d /tmp/brimvale-ops-deb.XXXXXX)
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then
        dpkg --purge "$pkg" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
fi
deb=$(find "$work/out" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb" >&2; exit 1; }

echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"
echo "Recommends: $(dpkg-deb -f "$deb" Recommends)"
echo "Installed-Size: $(dpkg-deb -f "$deb" Installed-Size) KiB"

[ "$(dpkg-deb -f "$deb" Package)" = "$pkg" ] || fail "package name is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is $(dpkg-deb -f "$deb" Version)"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
if ! grep -Eq '^[^<]+ <[^@ ]+@[^> ]+\.[a-z]+>$' <<<"$maintainer" ||
   grep -Eqi '@(localhost|example\.(com|org|net))|<root@' <<<"$maintainer"; then
    fail "the maintainer is not a real address: $maintainer"
fi
dpkg-deb -f "$deb" Depends | grep -q init-system-helpers ||
    fail "Depends lacks init-system-helpers (deb-systemd-helper)"
for lib in libnftables1 libssl3 libyaml-cpp; do
    dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "Depends lacks $lib"
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
doc=./usr/share/doc/$pkg
must_ship=(./usr/sbin/brimvale-nftables ./usr/lib/systemd/system/brimvale-nftables.service
           ./usr/lib/systemd/system/brimvale-nftables-metrics.service
           ./usr/lib/systemd/system/brimvale-nftables-metrics.timer
           ./usr/share/man/man8/brimvale-nftables.8.gz ./usr/share/man/man5/brimvale-nftables.yaml.5.gz
           "$doc/copyright" "$doc/changelog.gz"
           "$doc/examples/brimvale-alerts.yml" "$doc/examples/brimvale-alerts.test.yml"
           "$doc/examples/brimvale-nftables.conf")
if [ "$with_knock" = 1 ]; then
    must_ship+=(./usr/bin/brimvale-knock)
fi
if [ "$with_example" = 1 ]; then
    must_ship+=(./usr/share/brimvale-nftables/config.yaml)
fi
for path in "${must_ship[@]}"; do
    grep -qx -- "$path" "$work/contents" || fail "the package does not ship $path"
done
! grep -q '^\./etc/' "$work/contents" || fail "the package ships files under /etc"

! grep -v '^\./usr/' "$work/contents" | grep -qvx '\./' || fail "the package ships files outside /usr"
! grep -q '^\./usr/local/' "$work/contents" || fail "the package ships files under /usr/local"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
    # As debhelper: units go through deb-systemd-helper and deb-systemd-invoke;
    # only daemon-reload is systemctl's own.
    calls=$(grep -v '^[[:space:]]*#' "$work/control/$script" | grep -w systemctl |
            grep -v 'systemctl --system daemon-reload' || true)
    [ -z "$calls" ] || fail "$script calls systemctl for more than daemon-reload: $calls"
done

dpkg-deb -x "$deb" "$work/root"
copyright=$work/root/usr/share/doc/$pkg/copyright
if [ -f "$copyright" ]; then
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright is not in the machine-readable format"
    grep -qx 'License: GPL-2+' "$copyright" || fail "copyright names no GPL-2+ licence"
fi
changelog=$work/root/usr/share/doc/$pkg/changelog.gz
if [ -f "$changelog" ]; then
    gzip -t "$changelog" || fail "changelog.gz is not gzip"
    # gzip -n: no name and no time stamp in the header (bytes 4 to 7 zero).
    [ "$(od -An -tx1 -j3 -N5 "$changelog" | tr -d ' \n')" = 0000000000 ] ||
        fail "changelog.gz carries a name or time stamp (gzip -n)"
    top=$(zcat "$changelog" | sed -n 1p)
    [[ "$top" == "$pkg ($version) "* ]] ||
        fail "the changelog's first entry is not for $version"
fi
# Hardening: PIE, full RELRO, stack protector and fortified calls.
binaries=("$work/root/usr/sbin/brimvale-nftables")
if [ "$with_knock" = 1 ]; then
    binaries+=("$work/root/usr/bin/brimvale-knock")
fi
for binary in "${binaries[@]}"; do
    name=$(basename "$binary")
    # Read whole first: grep -q would end the pipe early, and pipefail
    # would take readelf's SIGPIPE for a failure.
    header=$(readelf -h "$binary") segments=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary") symbols=$(readelf -sW --dyn-syms "$binary")
    grep -q 'Type:[[:space:]]*DYN' <<<"$header" || fail "$name is not PIE"
    grep -q GNU_RELRO <<<"$segments" || fail "$name has no RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$name is not bound now"
    grep -q __stack_chk_fail <<<"$symbols" || fail "$name has no stack protector"
    grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || fail "$name calls no fortified function"
done

# A package that is wrong is not installed: its purge could take away more.
if [ "$failures" -ne 0 ]; then
    echo "FAIL: not installing a faulty package" >&2
    exit 1
fi
# dpkg --purge removes every empty folder of the package that no other
# package lists, also one that was there before (/usr/local/sbin, say).
while IFS= read -r dir; do
    dir=/${dir#./}
    dir=${dir%/}
    if [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ] && ! dpkg -S "$dir" >/dev/null 2>&1; then
        skip "the purge would remove the empty folder $dir"
    fi
done < <(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ {print $NF}')

wants_before=$(find /etc/systemd/system -name "$pkg.service" 2>/dev/null | sort)
# What deb-systemd-helper and dpkg may touch; the same after the purge.
machine_state() {
    # Some of these do not exist; find says so and fails, which is fine.
    { find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled \
           /var/lib/systemd/deb-systemd-helper-masked /usr/share/doc/$pkg \
           /usr/share/$pkg -printf '%p %y %m %l\n' 2>/dev/null || true; } | sort
}
machine_state >"$work/state-before"

installed=1
if ! dpkg -i "$deb" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: dpkg -i failed" >&2
    exit 1
fi

version_expected="brimvale-nftables $version"
version=$(/usr/sbin/brimvale-nftables --version 2>&1) || fail "brimvale-nftables --version exited $?"
grep -qF "$version_expected" <<<"$version" || fail "brimvale-nftables --version printed '$version'"

unit=/usr/lib/systemd/system/$pkg.service
grep -q '^ExecStart=/usr/sbin/brimvale-nftables -c /etc/brimvale-nftables/config.yaml$' "$unit" ||
    fail "the packaged unit does not run /usr/sbin/brimvale-nftables"

if [ "$with_knock" = 1 ]; then
    /usr/bin/brimvale-knock --help >"$work/knock-help" 2>&1 || fail "brimvale-knock --help exited $?"
    # The capability is required only where this file system keeps them.
    probe=$work/cap-probe
    cp /bin/true "$probe"
    if command -v setcap >/dev/null && setcap cap_net_admin+ep "$probe" 2>/dev/null; then
        getcap /usr/bin/brimvale-knock | grep -q 'cap_net_admin[=+]ep' ||
            fail "postinst did not give brimvale-knock cap_net_admin+ep"
    fi
fi

[ "$(stat -c '%a %U' "$conf_dir")" = "700 root" ] ||
    fail "$conf_dir is $(stat -c '%a %U' "$conf_dir"), expected 700 root"
if [ "$with_example" = 1 ]; then
    [ "$(stat -c '%a %U' "$conf_dir/config.yaml")" = "600 root" ] ||
        fail "config.yaml is $(stat -c '%a %U' "$conf_dir/config.yaml"), expected 600 root"
    # The example with each placeholder PSK replaced by a fresh one.
    seeded=$conf_dir/config.yaml
    example=/usr/share/$pkg/config.yaml
    ! grep -q 'replace-with-' "$seeded" || fail "config.yaml still holds a placeholder PSK"
    psk_pattern='"[0-9a-f]\{64\}"'
    diff <(grep -v 'replace-with-' "$example") <(grep -v "$psk_pattern" "$seeded") >/dev/null ||
        fail "config.yaml differs from the example in more than its PSKs"
    placeholders=$(grep -c 'replace-with-' "$example" || true)
    psks=$(grep -o "$psk_pattern" "$seeded" | sort -u | wc -l)
    [ "$psks" -eq "$placeholders" ] ||
        fail "config.yaml has $psks distinct generated PSKs for $placeholders placeholders"
    first_install_psks=$(grep -o "$psk_pattern" "$seeded" | sort)
    # The daemon accepts it (its check reads no ruleset; a private namespace
    # all the same).
    if command -v unshare >/dev/null; then
        check=$(unshare --net -- timeout 20 /usr/sbin/brimvale-nftables --check -c "$seeded" 2>&1) ||
            fail "brimvale-nftables --check refuses the seeded config: $check"
        # It protects no port until the operator adds one, and says so.
        grep -qx 'Configuration OK: 0 ports' <<<"$check" ||
            fail "the seeded config protects ports: $check"
        grep -qx 'Warning: No ports configured: nothing is protected until a port is added and the configuration reloaded' <<<"$check" ||
            fail "the check of the seeded config does not warn that it protects nothing: $check"
        # Taken in as the file says (its `ports: {}` dropped and its commented
        # block uncommented), the ports load with their generated PSKs.
        sed -e '/^ports: {}$/d' -e '/^# ports:$/,/^$/s/^# \{0,1\}//' "$seeded" >"$work/taken-in.yaml"
        chmod 0600 "$work/taken-in.yaml"
        check=$(unshare --net -- timeout 20 /usr/sbin/brimvale-nftables --check --strict \
                -c "$work/taken-in.yaml" 2>&1) ||
            fail "the seeded config's ports, taken in, are refused: $check"
        grep -qx 'Configuration OK: 2 ports' <<<"$check" ||
            fail "the seeded config's ports, taken in, are not two: $check"
    fi
fi

# Nothing enabled, nothing started.
wants_after=$(find /etc/systemd/system -name "$pkg.service" 2>/dev/null | sort)
[ "$wants_before" = "$wants_after" ] || fail "installing enabled the service: $wants_after"
state=$(systemctl is-enabled "$pkg.service" 2>/dev/null || true)
[ "$state" = disabled ] || fail "systemctl is-enabled says '$state'"

# The operator's configuration survives a reinstall (the postinst runs again).
printf '# operator edit\nports: {}\n' >"$conf_dir/config.yaml"
chmod 0600 "$conf_dir/config.yaml"
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log" >&2; fail "dpkg -i again failed"; }
grep -q '^# operator edit$' "$conf_dir/config.yaml" || fail "reinstalling replaced the operator's config.yaml"

# A fresh installation generates new PSKs, not the ones of the last.
if [ "$with_example" = 1 ]; then
    rm "$conf_dir/config.yaml"
    dpkg -i "$deb" >"$work/reseed.log" 2>&1 || { cat "$work/reseed.log" >&2; fail "dpkg -i to reseed failed"; }
    [ "$(grep -o "$psk_pattern" "$conf_dir/config.yaml" | sort)" != "$first_install_psks" ] ||
        fail "a second seeding wrote the same PSKs"
fi

installed=0
dpkg --purge "$pkg" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
[ -z "$status" ] || [ "${status##* }" = not-installed ] || fail "after the purge dpkg says: $status"
[ ! -e /usr/sbin/brimvale-nftables ] || fail "/usr/sbin/brimvale-nftables survived the purge"
[ ! -e "$conf_dir" ] || fail "$conf_dir survived the purge"
machine_state >"$work/state-after"
diff "$work/state-before" "$work/state-after" >&2 || fail "the purge left the machine changed (above)"

[ "$failures" -eq 0 ] || exit 1
echo "package test: built, installed, ran, purged"
