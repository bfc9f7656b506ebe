#!/bin/bash
# The unit end to end under a real systemd. Boots systemd as the init of a throwaway
# root (an overlay over / in new mount and PID namespaces, writes going to a tmpfs),
# installs the package there and checks that with the shipped /etc/default/vardok
# (no broker set) the service is not started, nor restarted, and says why; then points
# the file at a vhost of the local broker, restarts the service as the operator would,
# and checks, with every hardening setting of the unit in force: the service
# becomes active only once ready, shows its status line, stores and writes records,
# rotates on reload into the mode-0000 dump directory, writes its metrics file into
# node_exporter's textfile directory, outlives the watchdog interval
# without a restart, and stops cleanly; the indexer's timer is enabled and starts, and
# its service indexes the rotated file into the mode-0700 index directory, where a
# search finds the index. Nothing is installed on this host.
# Usage: unit_test.sh <build dir>   (needs the local broker, and the busctl target built)
set -euo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
vhost="vardok-unit-$$"
init=""
rabbitmqctl() { command rabbitmqctl -q -n rabbit@localhost "$@"; }
cleanup() {
  [[ -n "$init" ]] && kill -KILL "$init" 2>/dev/null
  rabbitmqctl delete_vhost "$vhost" >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -n "$init" ]] && in_root journalctl -u vardok -u vardok-index --no-pager >&2 || true
  exit 1
}
in_root() { nsenter -t "$init" -m -p -r -w "$@"; }
# Polls the command until it succeeds, for at most $1 seconds.
eventually() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.5
  done
}

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb="$(ls "$work"/vardok_*.deb)"
uri="amqp://guest:guest@127.0.0.1:5672/$vhost"
rabbitmqctl add_vhost "$vhost" >/dev/null
rabbitmqctl set_permissions -p "$vhost" guest '.*' '.*' '.*' >/dev/null
busctl() { RABBITMQ="$uri" "$build/tool/busctl/busctl" "$@"; }
busctl declare-exchange exgeCm direct

cat >"$work/boot.sh" <<'EOF'
set -euo pipefail
work="$1" deb="$2" uri="$3"
root="$work/t/root"
mount --make-rprivate /
mkdir "$work/t"
mount -t tmpfs tmpfs "$work/t"
mkdir "$work/t/upper" "$work/t/overlay-work" "$root"
mount -t overlay overlay -o lowerdir=/,upperdir="$work/t/upper",workdir="$work/t/overlay-work" "$root"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount -t proc proc "$root/proc"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp "$deb" "$root/tmp/vardok.deb"
chroot "$root" sh -c "
  dpkg -P vardok >/dev/null 2>&1 || true
  dpkg -i /tmp/vardok.deb >/dev/null 2>&1
  printf 'RABBITMQ=%s\nSERVICE=vardok\nID=1\nVARDOK_METRICS_DIR=%s\n' '$uri' \
    /var/lib/prometheus/node-exporter >/root/vardok.configured
  install -d -m 0755 /var/lib/prometheus/node-exporter
"
# Only the service and what it needs are started.
exec chroot "$root" env container=vardok-test /lib/systemd/systemd --system --unit=vardok.service
EOF
unshare --pid --fork --mount --kill-child bash "$work/boot.sh" "$work" "$deb" "$uri" \
  >"$work/boot.log" 2>&1 &
launcher=$!
eventually 10 pgrep -P "$launcher" || fail "systemd did not start: $(cat "$work/boot.log")"
init="$(pgrep -P "$launcher")"
eventually 120 in_root systemctl show vardok -p MainPID --value || fail "systemd does not answer"
show() { in_root systemctl show vardok -p "$1" --value; }

# As installed, RABBITMQ is empty: the unit's condition keeps the service from starting.
# The unit is then inactive, not failed, and not waiting for an automatic restart.
eventually 60 sh -c "[ \"\$(nsenter -t $init -m -p -r -w systemctl show vardok -p Result --value)\" = \
  exec-condition ]" || fail "the unconfigured service: $(show ActiveState) $(show Result)"
[[ "$(show SubState)" == dead && "$(show ActiveState)" == inactive ]] \
  || fail "the unconfigured service is $(show ActiveState) ($(show SubState))"
[[ "$(show MainPID)" == 0 && "$(show ExecMainStartTimestampMonotonic)" == 0 ]] \
  || fail "the unconfigured service ran /usr/bin/vardok"
in_root journalctl -u vardok --no-pager \
  | grep -q 'RABBITMQ is empty in /etc/default/vardok: set the broker URI, then systemctl restart vardok' \
  || fail "the journal does not say why the service did not start"
# The quick start's steps: set the broker, restart.
in_root cp /root/vardok.configured /etc/default/vardok
in_root systemctl restart vardok

# Active only after READY=1: the start-up waits up to 30 s for a configuration answer
# that nobody sends here.
eventually 60 sh -c "[ \"\$(nsenter -t $init -m -p -r -w systemctl is-active vardok)\" = active ]" \
  || fail "vardok did not become active"
active_at=$SECONDS
status="$(show StatusText)"
echo "status: $status"
[[ "$status" == "stored 0 records (0 B written); "* ]] || fail "status line: $status"
pid="$(show MainPID)"

# The metrics file is written at once, into the directory the unit grants, readable by
# node_exporter.
metrics=/var/lib/prometheus/node-exporter/vardok.prom
eventually 10 in_root test -s "$metrics" || fail "no $metrics"
[[ "$(in_root stat -c %a "$metrics")" == 644 ]] || fail "$metrics is not mode 0644"
in_root grep -qx 'vardok_buffer_size_bytes 512000' "$metrics" || fail "$metrics: $(in_root cat "$metrics")"

record='{"t":"unit-T","tm":"1740816000000000000","fr":1,"to":2,"pc":0,"ms":null}'
busctl publish exgeDrovnDirect MD_1 "[$record,$record,$record]"
eventually 10 sh -c "nsenter -t $init -m -p -r -w systemctl show vardok -p StatusText --value |
  grep -q '^stored 3 records'" || fail "status line after three records: $(show StatusText)"

in_root systemctl reload vardok
eventually 10 in_root test -s /var/log/msgdump/msgdump.bin.1 || fail "reload did not rotate"
[[ "$(in_root stat -c %a /var/log/msgdump)" == 0 ]] || fail "/var/log/msgdump is not mode 0000"
[[ "$(in_root stat -c %a /var/log/msgdump/msgdump.bin.1)" == 600 ]] || fail "rotated file not 0600"
[[ "$(in_root vardok-dump /var/log/msgdump/msgdump.bin.1 | grep -c unit-T)" == 3 ]] \
  || fail "vardok-dump does not show the three records"

# The indexer, under its own unit's hardening: the timer as the package enabled it, and
# one run of its service.
[[ "$(in_root systemctl is-enabled vardok-index.timer)" == enabled ]] \
  || fail "vardok-index.timer is not enabled"
in_root systemctl start vardok-index.timer
[[ "$(in_root systemctl is-active vardok-index.timer)" == active ]] \
  || fail "vardok-index.timer is not active"
# A sanitized build's leak check at exit needs ptrace, which the unit's system-call filter
# rightly forbids: the leak check is the other tests' job.
if grep -q '^VARDOK_SANITIZE:STRING=.*address' "$build/CMakeCache.txt"; then
  in_root mkdir -p /run/systemd/system/vardok-index.service.d
  in_root sh -c 'printf "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n" \
    >/run/systemd/system/vardok-index.service.d/sanitizer.conf'
  in_root systemctl daemon-reload
fi
timeout 120 nsenter -t "$init" -m -p -r -w systemctl start vardok-index.service \
  || fail "vardok-index.service failed"
index="$(in_root stat -c '%d %i' /var/log/msgdump/msgdump.bin.1 | awk '{ printf "%x-%x.idx", $1, $2 }')"
in_root test -s "/var/cache/vardok/$index" \
  || fail "no index $index: $(in_root ls -la /var/cache/vardok 2>&1)"
[[ "$(in_root stat -c %a /var/cache/vardok)" == 700 ]] || fail "/var/cache/vardok is not mode 0700"
# A search that cannot use an index says so on stderr.
found="$(in_root vardok-dump --tid unit-T /var/log/msgdump/msgdump.bin.1 2>&1)"
[[ "$(grep -c unit-T <<<"$found")" == 3 && "$(wc -l <<<"$found")" == 3 ]] \
  || fail "search with the index: $found"

# Past the 30 s watchdog interval: the pings keep the same process alive.
left=$((active_at + 35 - SECONDS))
if ((left > 0)); then sleep "$left"; fi
[[ "$(show MainPID)" == "$pid" && "$(show NRestarts)" == 0 ]] || fail "the service was restarted"
# Rewritten every 15 s: it has counted the records by now.
in_root grep -qx 'vardok_records_stored_total 3' "$metrics" || fail "$metrics: $(in_root cat "$metrics")"

# The record format's example bodies, one per module, are stored whole.
examples="$(grep -E '^MD_[1-8] \[' "$(dirname "$0")/../docs/record-format.md")"
[[ "$(wc -l <<<"$examples")" == 8 ]] || fail "the record format's example bodies: $examples"
records=3
while read -r key body; do
  busctl publish exgeDrovnDirect "$key" "$body"
  records=$((records + $(grep -o '"tm":' <<<"$body" | wc -l)))
done <<<"$examples"
eventually 10 sh -c "nsenter -t $init -m -p -r -w systemctl show vardok -p StatusText --value |
  grep -q '^stored $records records.*undecodable bodies 0;'" \
  || fail "after the record format's examples ($records records): $(show StatusText)"

in_root systemctl stop vardok
[[ "$(show Result)" == success ]] || fail "stop: $(show Result)"
echo "unit ok"
