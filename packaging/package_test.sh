#!/bin/bash
# Builds the Debian package from a built tree and checks it: its files and control
# fields, lintian, the unit (systemd-analyze verify and its security exposure), and the
# maintainer scripts through install, reinstall, remove and purge.
#
# Nothing is ever installed on this host: dpkg runs in a throwaway root, a private mount
# namespace with an overlay over / whose writes go to a tmpfs that vanishes with it. A
# vardok installed on the host is therefore left alone (inside the throwaway root it is
# purged first). systemctl is replaced there by a stub that records its calls, so the
# scripts' enable, start, restart and stop can be checked without a running systemd.
# Usage: package_test.sh <build dir>
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/vardok_*.deb)"
version="$(dpkg-deb -f "$deb" Version)"

listing="$(dpkg-deb -c "$deb")"
echo "$listing"
for want in ./usr/bin/vardok ./usr/bin/vardok-dump ./lib/systemd/system/vardok.service \
            ./lib/systemd/system/vardok-index.service ./lib/systemd/system/vardok-index.timer \
            ./etc/default/vardok ./usr/share/doc/vardok/README.md \
            ./usr/share/doc/vardok/copyright ./usr/share/doc/vardok/changelog.gz \
            ./usr/share/man/man8/vardok.8.gz ./usr/share/man/man1/vardok-dump.1.gz; do
  grep -q " $want\$" <<<"$listing" || fail "missing $want"
done
grep -E ' \./etc/default/vardok$' <<<"$listing" | grep -q '^-rw-------' \
  || fail "/etc/default/vardok is not mode 0600"

depends="$(dpkg-deb -f "$deb" Depends)"
for dep in librabbitmq4 libprotobuf libsystemd0 procps; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *ca-certificates* ]] || fail "Recommends lacks ca-certificates"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[[ "$maintainer" == *@* && "$maintainer" != *localhost* ]] || fail "Maintainer: $maintainer"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/default/vardok "$work/control/conffiles" || fail "/etc/default/vardok is not a conffile"

dpkg-deb -x "$deb" "$work/root"
for bin in vardok vardok-dump; do
  file -L "$work/root/usr/bin/$bin" | grep -q ', stripped' || fail "/usr/bin/$bin is not stripped"
done

# vardok-dbgsym holds each binary's debug info under its build ID, where gdb and
# debuginfod look for it. A Release build (what users run) is compiled at -O3.
ddeb="$(ls "$work"/vardok-dbgsym_*.ddeb 2>/dev/null)" || fail "no vardok-dbgsym package"
[[ "$(dpkg-deb -f "$ddeb" Version)" == "$version" ]] || fail "vardok-dbgsym's version differs"
dpkg-deb -x "$ddeb" "$work/dbgsym"
buildType="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
for bin in vardok vardok-dump; do
  id="$(readelf -n "$work/root/usr/bin/$bin" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')"
  [[ -n "$id" ]] || fail "/usr/bin/$bin has no build ID"
  debug="$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [[ -f "$debug" ]] || fail "vardok-dbgsym lacks the debug file of /usr/bin/$bin (build ID $id)"
  described="$(file -L "$debug")"
  [[ "$described" == *"with debug_info"* ]] || fail "$bin's debug file: $described"
  # A debug file has no program interpreter, which readelf reports on stderr.
  units="$(readelf --debug-dump=info --dwarf-depth=1 "$debug" 2>/dev/null)"
  grep -q "DW_AT_name .*tool/$bin/main\.cc" <<<"$units" \
    || fail "$bin's debug info has no compile unit of tool/$bin/main.cc"
  if [[ "$buildType" == Release ]]; then
    producer="$(grep -m1 'DW_AT_producer' <<<"$units")"
    [[ "$producer" == *" -O3"* && "$producer" == *" -g"* ]] || fail "$bin is not -O3 -g: $producer"
  fi
done
echo "dbgsym: $(ls "$work/dbgsym/usr/lib/debug/.build-id"/*/*.debug | wc -l) debug files, build type ${buildType:-none}"
changelogVersion="$(zcat "$work/root/usr/share/doc/vardok/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[[ "$changelogVersion" == "$version" ]] || fail "changelog is at $changelogVersion, the package at $version"
for page in man8/vardok.8.gz man1/vardok-dump.1.gz; do
  warnings="$(zcat "$work/root/usr/share/man/$page" | groff -man -Tutf8 -ww -z 2>&1)"
  [[ -z "$warnings" ]] || fail "$page: $warnings"
done

# The unit's paths exist where the package puts them.
unit="$work/root/lib/systemd/system/vardok.service"
for key in ExecStart EnvironmentFile; do
  path="$(sed -n "s/^$key=-\{0,1\}\([^ ]*\).*/\1/p" "$unit")"
  [[ -e "$work/root$path" ]] || fail "$key=$path is not in the package"
done
# The metrics directory that /etc/default/vardok names is one the unit lets it write
# (ProtectSystem=strict makes the rest read-only); the "-" lets the unit start on a
# gateway without node_exporter.
metricsDir="$(sed -n 's/^VARDOK_METRICS_DIR=//p' "$work/root/etc/default/vardok")"
[[ "$metricsDir" == /var/lib/prometheus/node-exporter ]] \
  || fail "/etc/default/vardok: VARDOK_METRICS_DIR=$metricsDir"
writable=" $(sed -n 's/^ReadWritePaths=//p' "$unit" | tr '\n' ' ') "
[[ "$writable" == *" -$metricsDir "* ]] || fail "the unit does not grant $metricsDir:$writable"
grep -q '^ExecStart=/usr/bin/vardok-dump --index ' "$work/root/lib/systemd/system/vardok-index.service" \
  || fail "vardok-index.service does not run vardok-dump --index"
for name in vardok vardok-index; do
  security="$(systemd-analyze security --offline=true "$work/root/lib/systemd/system/$name.service" 2>&1)"
  exposure="$(sed -n "s/.*Overall exposure level for $name.service: \([0-9.]*\).*/\1/p" <<<"$security")"
  echo "systemd-analyze security: $name.service exposure $exposure"
  [[ -n "$exposure" ]] || fail "no exposure level: $security"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "$name.service exposure $exposure is above 2.5"
done

echo "lintian:"
lintian --fail-on error "$deb" \
  || fail "lintian reports errors"

# The maintainer scripts, in the throwaway root.
cat >"$work/in-root.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
deb="$1"
calls=/tmp/systemctl.calls
dpkg -P vardok >/dev/null 2>&1 || true
# A system booted with systemd, where every invoke-rc.d action is allowed. systemctl
# records what it is asked; it runs the real one for what works without a running
# systemd (enabling, presets, queries) and pretends to start, stop and reload.
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
mv /usr/bin/systemctl /usr/bin/systemctl.real
cat >/usr/bin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.calls
for arg; do
  case "$arg" in
    start|stop|restart|try-restart|reload|daemon-reload) exit 0 ;;
    is-enabled) exec /usr/bin/systemctl.real --root=/ "$@" ;;
    is-active) exit 3 ;;  # inactive
  esac
done
exec /usr/bin/systemctl.real "$@"
STUB
chmod 755 /usr/bin/systemctl
: >"$calls"
called() { grep -q -- "$1" "$calls" || fail "systemctl was not asked to $1: $(cat "$calls")"; }
wants=/etc/systemd/system/multi-user.target.wants/vardok.service
timer=/etc/systemd/system/timers.target.wants/vardok-index.timer

dpkg -i "$deb" >/dev/null 2>&1
[[ "$(stat -c %a /etc/default/vardok)" == 600 ]] || fail "installed /etc/default/vardok is not 0600"
[[ "$(stat -c %a /var/log/msgdump)" == 0 ]] || fail "/var/log/msgdump is not mode 0000"
[[ -L "$wants" ]] || fail "the unit is not enabled"
called "start vardok.service"
[[ -L "$timer" ]] || fail "the indexer's timer is not enabled"
called "start vardok-index.timer"
systemd-analyze verify /lib/systemd/system/vardok.service /lib/systemd/system/vardok-index.service \
  /lib/systemd/system/vardok-index.timer

# An administrator removed the environment file: reinstalling (an upgrade) still works,
# restarts the service and does not bring the file back.
rm /etc/default/vardok
: >"$calls"
dpkg -i "$deb" >/dev/null || fail "reinstall failed without /etc/default/vardok"
called "restart vardok.service"
[[ ! -e /etc/default/vardok ]] || fail "/etc/default/vardok came back"

# Remove keeps the conffile with its edits and the data; purge takes the conffile.
echo 'ID=42' >/etc/default/vardok
: >"$calls"
dpkg -r vardok >/dev/null
called "stop vardok.service"
called "vardok-index.timer"
[[ ! -e /usr/bin/vardok ]] || fail "/usr/bin/vardok stayed after remove"
grep -qx 'ID=42' /etc/default/vardok || fail "remove did not keep the edited conffile"
[[ -d /var/log/msgdump ]] || fail "remove deleted /var/log/msgdump"
mkdir -p -m 0700 /var/cache/vardok
dpkg -P vardok >/dev/null
[[ ! -e /var/cache/vardok ]] || fail "purge kept the indexes in /var/cache/vardok"
[[ ! -L "$timer" ]] || fail "purge kept the indexer's timer enabled"
[[ ! -e /etc/default/vardok ]] || fail "purge kept /etc/default/vardok"
[[ ! -L "$wants" ]] || fail "purge kept the unit enabled"
[[ -d /var/log/msgdump ]] || fail "purge deleted /var/log/msgdump"
echo "maintainer scripts ok"
EOF
unshare --mount --fork bash -c '
  set -euo pipefail
  work="$1"
  mount --make-rprivate /
  mkdir "$work/t"
  mount -t tmpfs tmpfs "$work/t"
  mkdir "$work/t/upper" "$work/t/overlay-work" "$work/t/root"
  mount -t overlay overlay -o lowerdir=/,upperdir="$work/t/upper",workdir="$work/t/overlay-work" "$work/t/root"
  mount --rbind /dev "$work/t/root/dev"
  mount -t proc proc "$work/t/root/proc"
  mount -t tmpfs tmpfs "$work/t/root/run"
  mount -t tmpfs tmpfs "$work/t/root/tmp"
  cp "$2" "$work/in-root.sh" "$work/t/root/tmp/"
  chroot "$work/t/root" bash /tmp/in-root.sh "/tmp/$(basename "$2")"
' bash "$work" "$deb"
echo "package ok"
