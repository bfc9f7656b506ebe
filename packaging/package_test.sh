#!/bin/bash
# Builds the Debian package from a built tree, checks its file list, installs it with
# dpkg on this machine, checks the unit with systemd-analyze verify, and purges it.
# Usage: package_test.sh <build dir>
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'dpkg -P vardok >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/vardok_*.deb)"

listing="$(dpkg-deb -c "$deb")"
echo "$listing"
for want in ./usr/bin/vardok ./usr/bin/vardok-dump ./usr/lib/systemd/system/vardok.service \
            ./etc/default/vardok ./usr/share/doc/vardok/README.md; do
  grep -q " $want\$" <<<"$listing" || fail "missing $want"
done
grep -E ' \./etc/default/vardok$' <<<"$listing" | grep -q '^-rw-------' \
  || fail "/etc/default/vardok is not mode 0600"

control="$(dpkg-deb -f "$deb" Depends)"
for dep in librabbitmq4 libprotobuf procps; do
  grep -q "$dep" <<<"$control" || fail "Depends lacks $dep: $control"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *ca-certificates* ]] || fail "Recommends lacks ca-certificates"
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/default/vardok "$work/control/conffiles" || fail "/etc/default/vardok is not a conffile"

# The unit's paths exist where the package puts them.
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/vardok.service"
for key in ExecStart EnvironmentFile; do
  path="$(sed -n "s/^$key=-\{0,1\}\([^ ]*\).*/\1/p" "$unit")"
  [[ -e "$work/root$path" ]] || fail "$key=$path is not in the package"
done

dpkg -i "$deb" >/dev/null
[[ "$(stat -c %a /etc/default/vardok)" == 600 ]] || fail "installed /etc/default/vardok is not 0600"
[[ -d /var/log/msgdump ]] || fail "/var/log/msgdump was not created"
systemd-analyze verify /usr/lib/systemd/system/vardok.service
echo "package ok"
