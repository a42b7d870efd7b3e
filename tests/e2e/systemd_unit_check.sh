#!/usr/bin/env bash
# The packaged unit under a real systemd: systemd runs as the first process of PID, mount, UTS,
# IPC and network namespaces of their own (so nothing of the host's service manager is touched),
# loads keyferry.service as packaged (ExecStart pointed at KEYFERRY_BINARY, no User= since the
# keyferry user may not exist), and the check reads `systemctl status` for the STATUS line, then
# reloads, then stops the daemon's process to see the watchdog (set to 4 s by a drop-in) kill it.
# Needs root and /lib/systemd/systemd; not part of `make test` (a manual check).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${KEYFERRY_BINARY:?KEYFERRY_BINARY must name the keyferry binary}
[ "$(id -u)" -eq 0 ] || { echo "systemd_unit_check: needs root" >&2; exit 77; }
[ -x /lib/systemd/systemd ] || { echo "systemd_unit_check: no /lib/systemd/systemd" >&2; exit 77; }

# Outside /tmp: the namespace's systemd gets a /tmp of its own, over the host's.
work=$(mktemp -d "$root/build/keyferry-systemd.XXXXXX")
sd_pid=
cleanup() {
  [ -z "$sd_pid" ] || kill -9 "$sd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "systemd_unit_check: FAIL: $*" >&2; exit 1; }

cat >"$work/inner.sh" <<INNER
#!/bin/bash
# systemd cleans temporary directories as it starts: it gets its own.
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp
# A journal of its own too, so that no record of an earlier run is read.
mkdir -p /var/log/journal && mount -t tmpfs tmpfs /var/log/journal
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
mount -t tmpfs tmpfs /etc/systemd/system
mkdir -p /etc/keyferry && mount -t tmpfs tmpfs /etc/keyferry
printf '[Unit]\nDescription=keyferry check target\n' >/etc/systemd/system/kfcheck.target
cat >/etc/keyferry/config.toml <<CONF
[group.main]
plugin = "rfc2136"
zones = ["example.test.", "other.test."]
[group.main.plugin_config]
server = "127.0.0.1"
CONF
sed -e 's|@CMAKE_INSTALL_FULL_BINDIR@/keyferry|$binary|' \
  -e 's|@CMAKE_INSTALL_FULL_DOCDIR@|/usr/share/doc/keyferry|' -e '/^User=/d' -e '/^Group=/d' \
  "$root/packaging/keyferry.service.in" >/etc/systemd/system/keyferry.service
exec /lib/systemd/systemd --system --unit=kfcheck.target
INNER
chmod +x "$work/inner.sh"
unshare --pid --fork --mount --propagation private --mount-proc --uts --ipc --net \
  "$work/inner.sh" >"$work/systemd.log" 2>&1 &
for _ in $(seq 50); do
  sd_pid=$(pgrep -f "systemd --system --unit=kfcheck.target" | head -n 1) || true
  [ -z "$sd_pid" ] || break
  sleep 0.1
done
[ -n "$sd_pid" ] || fail "systemd did not start"
in_ns() { timeout 30 nsenter -t "$sd_pid" -m -p -n "$@"; }
# wait_journal TEXT: waits up to 10 s for the text in the unit's journal.
wait_journal() {
  for _ in $(seq 100); do
    in_ns journalctl -u keyferry --no-pager 2>/dev/null | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
for _ in $(seq 50); do
  state=$(in_ns systemctl is-system-running 2>/dev/null) || true
  case $state in running | degraded) break ;; esac
  sleep 0.2
done

in_ns systemctl start keyferry || fail "systemctl start failed"
status=$(in_ns systemctl status keyferry --no-pager 2>&1) || true
echo "$status" | head -n 8
grep -q 'Status: "checking 2 zones in 1 group"' <<<"$status" || fail "no STATUS line"

in_ns systemctl reload keyferry || fail "systemctl reload failed"
wait_journal 'Reloaded keyferry.service' || fail "no reload"
wait_journal 'msg="configuration reloaded"' || fail "the daemon did not reload"

in_ns bash -c 'mkdir -p /etc/systemd/system/keyferry.service.d &&
  printf "[Service]\nWatchdogSec=4s\n" >/etc/systemd/system/keyferry.service.d/wd.conf &&
  systemctl daemon-reload && systemctl restart keyferry'
sleep 10 # two and a half watchdog intervals: the loops' pings keep it alive
in_ns systemctl is-active keyferry >/dev/null || fail "the daemon did not survive its watchdog"
in_ns kill -STOP "$(in_ns systemctl show -p MainPID --value keyferry)"
wait_journal 'Watchdog timeout' || fail "a stopped daemon was not caught by the watchdog"
in_ns journalctl -u keyferry --no-pager | grep -E 'Watchdog timeout|Failed with result'
in_ns systemctl stop keyferry || true
echo "systemd_unit_check: passed"
