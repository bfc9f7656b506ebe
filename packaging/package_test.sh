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
            ./usr/share/doc/vardok/docs/operations.md ./usr/share/doc/vardok/docs/reader.md \
            ./usr/share/doc/vardok/docs/record-format.md \
            ./usr/share/doc/vardok/copyright ./usr/share/doc/vardok/changelog.gz \
            ./usr/share/man/man8/vardok.8.gz ./usr/share/man/man1/vardok-dump.1.gz; do
  grep -q " $want\$" <<<"$listing" || fail "missing $want"
done
# A gateway gets the operator's docs, not the developers'.
for unwanted in design.md performance.md; do
  if grep -q "/$unwanted\$" <<<"$listing"; then fail "the package ships $unwanted"; fi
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
# debhelper's layout: md5sums relative to the root, and the documentation (copyright,
# changelog) is vardok's, through a link.
dpkg-deb -e "$ddeb" "$work/dbgsym-control"
while read -r _ path; do
  [[ "$path" != /* && -f "$work/dbgsym/$path" ]] || fail "vardok-dbgsym's md5sums lists $path"
done <"$work/dbgsym-control/md5sums"
(cd "$work/dbgsym" && md5sum --quiet -c "$work/dbgsym-control/md5sums") \
  || fail "vardok-dbgsym's md5sums do not match its files"
[[ "$(readlink "$work/dbgsym/usr/share/doc/vardok-dbgsym")" == vardok ]] \
  || fail "vardok-dbgsym's documentation is not a link to vardok's"
echo "dbgsym: $(ls "$work/dbgsym/usr/lib/debug/.build-id"/*/*.debug | wc -l) debug files, build type ${buildType:-none}"
# Debian's full hardening: PIE, a read-only GOT bound at start-up, the stack protector,
# fortified libc calls, and (in the debug info's record of the compile) stack-clash
# probes and control-flow protection.
# _FORTIFY_SOURCE needs optimisation and is left out of sanitizer builds, which check
# memory their own way, and clang records no flags in the debug info: in those builds
# (the test stages') only the linker's part is checked.
sanitize="$(sed -n 's/^VARDOK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")"
fortified=yes
if [[ "$buildType" == Debug || -n "$sanitize" ]]; then fortified=no; fi
for bin in vardok vardok-dump; do
  dynamic="$(readelf -d "$work/root/usr/bin/$bin")"
  grep -q 'BIND_NOW' <<<"$dynamic" || fail "/usr/bin/$bin is not linked with -z now"
  grep -q 'Flags: .*PIE' <<<"$dynamic" || fail "/usr/bin/$bin is not PIE"
  readelf -lW "$work/root/usr/bin/$bin" | grep -q GNU_RELRO || fail "/usr/bin/$bin has no relro"
  [[ "$fortified" == yes ]] || continue
  symbols="$(readelf --dyn-syms -W "$work/root/usr/bin/$bin")"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "/usr/bin/$bin has no stack protector"
  grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")" \
    || fail "/usr/bin/$bin calls no fortified function: not built with _FORTIFY_SOURCE"
  id="$(readelf -n "$work/root/usr/bin/$bin" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')"
  producer="$(readelf --debug-dump=info --dwarf-depth=1 \
    "$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" 2>/dev/null \
    | grep -B3 "DW_AT_name .*tool/$bin/main\.cc" | grep DW_AT_producer || true)"
  for flag in -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
    [[ "$producer" == *" $flag"* ]] || fail "$bin's main.cc is not built with $flag: $producer"
  done
done
echo "hardening ok (fortified: $fortified)"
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
# A fresh installation does not start until the operator has set the broker: the
# shipped file leaves RABBITMQ empty and the unit's condition refuses that, with a line
# saying what to do; any URI lets it start.
grep -qx 'RABBITMQ=' "$work/root/etc/default/vardok" || fail "/etc/default/vardok ships a broker URI"
condition="$(sed -n 's/^ExecCondition=//p' "$unit" | sed 's/\$\$/$/g')"
[[ -n "$condition" ]] || fail "the unit has no ExecCondition"
checkCondition() {  # environment file
  (set -a && . "$1" && eval "$condition")
}
if said="$(checkCondition "$work/root/etc/default/vardok" 2>&1)"; then
  fail "the unit starts with the shipped /etc/default/vardok"
fi
[[ "$said" == "RABBITMQ is empty in /etc/default/vardok"* ]] || fail "the condition says: $said"
sed 's|^RABBITMQ=$|RABBITMQ=amqp://u:p@broker.example:5672/|' "$work/root/etc/default/vardok" \
  >"$work/configured"
said="$(checkCondition "$work/configured" 2>&1)" || fail "the unit does not start once configured: $said"
[[ -z "$said" ]] || fail "the condition says: $said"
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
# (It warns on stderr that it runs as root.)
findings="$(lintian "$deb" "$ddeb" 2>"$work/lintian.err")" \
  || fail "lintian failed: $findings $(cat "$work/lintian.err")"
[[ -z "$findings" ]] || fail "lintian reports: $findings"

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

# Remove keeps the conffile with its edits and the data; purge takes the conffile. The
# metrics file goes on remove, from the directory the conffile names, as a file or a
# link, never what a link points at; other files there stay.
metrics=/srv/textfiles
printf 'ID=42\nVARDOK_METRICS_DIR="%s"\n' "$metrics" >/etc/default/vardok
mkdir -p "$metrics" /var/lib/prometheus/node-exporter
echo 'vardok_start_time_seconds 1' >"$metrics/vardok.prom"
echo 'kept' >/tmp/link-target
ln -s /tmp/link-target "$metrics/vardok.prom.tmp"
echo 'other 1' >"$metrics/other.prom"
echo 'default 1' >/var/lib/prometheus/node-exporter/vardok.prom
: >"$calls"
dpkg -r vardok >/dev/null
[[ ! -e "$metrics/vardok.prom" ]] || fail "remove kept $metrics/vardok.prom"
[[ ! -L "$metrics/vardok.prom.tmp" ]] || fail "remove kept $metrics/vardok.prom.tmp"
grep -qx kept /tmp/link-target || fail "remove touched what vardok.prom.tmp pointed at"
[[ -e "$metrics/other.prom" ]] || fail "remove deleted another metrics file"
[[ -e /var/lib/prometheus/node-exporter/vardok.prom ]] \
  || fail "remove deleted vardok.prom from a directory the conffile does not name"
called "stop vardok.service"
called "vardok-index.timer"
[[ ! -e /usr/bin/vardok ]] || fail "/usr/bin/vardok stayed after remove"
grep -qx 'ID=42' /etc/default/vardok || fail "remove did not keep the edited conffile"
[[ -d /var/log/msgdump ]] || fail "remove deleted /var/log/msgdump"
mkdir -p -m 0700 /var/cache/vardok
mkdir -p /var/lib/vardok/vnfUpTime /srv/uptime
echo 2025-03-01T08:00:00Z >/srv/uptime/nmUpTime
ln -s /srv/uptime /var/lib/vardok/linked
dpkg -P vardok >/dev/null
[[ ! -e /var/cache/vardok ]] || fail "purge kept the indexes in /var/cache/vardok"
[[ ! -e /var/lib/vardok ]] || fail "purge kept /var/lib/vardok"
[[ -s /srv/uptime/nmUpTime ]] || fail "purge followed a link out of /var/lib/vardok"
# The conffile is gone by then: purge looks in the default directory.
[[ ! -e /var/lib/prometheus/node-exporter/vardok.prom ]] \
  || fail "purge kept vardok.prom in the default directory"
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
