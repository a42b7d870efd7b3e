#!/usr/bin/env bash
# The daemon as operators drive it: a hang-up with an added zone starts a new run that checks
# it; a hang-up with a broken configuration saves the status file and exits 1; a terminate
# signal exits 0.
scenario=scenario_operations
source "$(dirname "$0")/lib.sh"

step "sandbox up"
sandbox_up
read -r z1 z2 _ <<<"$PLAIN_ZONES"
z1=${z1%.}
z2=${z2%.}

write_config() {
  cat >"$dir/config.toml" <<CONF
status_file = "$dir/state/status.json"
dns_timeout = "2s"
$(rfc2136_group parent "$1")
CONF
}

step "daemon checks $z1"
write_config "\"$z1.\""
start_daemon "$dir/config.toml"
wait_log "msg=\"zone is aligned, no changes needed\" group=parent zone=$z1."
[ "$(log_count "zone=$z2.")" -eq 0 ] || fail "$z2 is checked before it is configured"

step "hang-up with $z2 added: a new run checks it"
write_config "\"$z1.\", \"$z2.\""
kill -HUP "$daemon_pid"
wait_log 'msg="received signal" signal=hangup'
wait_log 'msg="configuration reloaded"'
wait_log 'msg="daemon started" groups=1 zones=2'
wait_log "msg=\"zone is aligned, no changes needed\" group=parent zone=$z2."

step "hang-up with a broken configuration: saved, exit 1"
rm -f "$dir/state/status.json"
echo '[group.parent' >"$dir/config.toml"
kill -HUP "$daemon_pid"
wait_exit 30
[ "$daemon_status" -eq 1 ] || fail "exit status $daemon_status after a broken reload"
wait_log 'msg="failed to reload configuration, shutting down"'
wait_log "Error: config reload failed: reading config $dir/config.toml: "
[ -f "$dir/state/status.json" ] || fail "the status file was not saved before the exit"

step "terminate: exit 0"
write_config "\"$z1.\""
start_daemon "$dir/config.toml"
wait_log 'msg="daemon started" groups=1 zones=1' 2
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
wait_log 'msg="shutting down" signal=terminated'
check_no_secrets "$SECRET"
ok=1
step "passed"
