#!/usr/bin/env bash
# The status directory turns read-only, then fills up. Each failed save is logged as "failed to
# save status" and the daemon goes on polling; tasks that finish meanwhile are cleared only in
# memory. Once the directory takes writes again, the next save writes the whole state: every
# zone still pending, and none of those that finished during the outage.
scenario=scenario_status_disk
private_ns=1
source "$(dirname "$0")/lib.sh"
registrar=${FAKE_REGISTRAR:?FAKE_REGISTRAR must name the fake registrar program}
zones=(a.example b.example c.example d.example)
app_secret="app-secret-$RANDOM$RANDOM-never-logged"
consumer_key="consumer-key-$RANDOM$RANDOM-never-logged"

step "a small file system of its own for the status directory"
mkdir -p "$dir/state"
mount -t tmpfs -o size=256k,mode=0755 kf-status "$dir/state" || fail "cannot mount a tmpfs"

step "fake registrar starts with a task under way for each zone, all held"
: >"$dir/keys"
printf '%s\n' "${zones[@]}" >"$dir/hold"
args=()
for z in "${zones[@]}"; do args+=(--task "$z"); done
"$registrar" --port 8080 --domain a.example --keys "$dir/keys" --hold "$dir/hold" "${args[@]}" \
  --app-key app-key --app-secret "$app_secret" --consumer-key "$consumer_key" >"$dir/registrar.log" 2>&1 &
extra_pids+=($!)
for _ in $(seq 100); do grep -q listening "$dir/registrar.log" && break; sleep 0.05; done
grep -q listening "$dir/registrar.log" || fail "the fake registrar did not start"

entries=()
for z in "${zones[@]}"; do
  task=$(sed -n "s/^task \([0-9]*\) for $z\$/\1/p" "$dir/registrar.log")
  [ -n "$task" ] || fail "no task for $z"
  entries+=("\"$z.\": {\"in_progress\": true, \"group\": \"registrar\", \"plugin\": \"ovh-v1\", \"raw\": {\"task_id\": \"$task\"}, \"updated_at\": \"2024-01-01T00:00:00Z\"}")
done
(IFS=,; printf '{"version": 1, "zones": {%s}}' "${entries[*]}") >"$dir/state/status.json"

zone_list=$(printf '"%s.", ' "${zones[@]}")
cat >"$dir/config.toml" <<CONF
status_file = "$dir/state/status.json"
dns_timeout = "1s"
[plugins."ovh-v1"]
wait_poll_urgent = "1s"
wait_poll_passive = "1s"
[group.registrar]
plugin = "ovh-v1"
check_interval = "1h"
error_retry_interval = "1s"
zones = [${zone_list%, }]
$(ovh_plugin_config registrar)
CONF

# stored_zones: the zone keys of the status file, sorted, on one line.
stored_zones() {
  grep -o '^    "[^"]*": ' "$dir/state/status.json" | tr -d ' ":' | sort | tr '\n' ' '
}
# wait_stored "ZONES": waits until the status file holds exactly these zones.
wait_stored() {
  local deadline=$(($(date +%s) + wait_s))
  until [ "$(stored_zones)" = "$1" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "status file holds '$(stored_zones)', not '$1'"
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended"
    sleep 0.1
  done
}
# pending_in_file ZONE: the task id stored for the zone, empty when none.
task_of() { sed -n "s/^task \([0-9]*\) for $1\$/\1/p" "$dir/registrar.log"; }

step "daemon polls every task and saves"
start_daemon "$dir/config.toml"
for z in "${zones[@]}"; do wait_log "msg=\"ovh task polled\" plugin=ovh-v1 group=registrar zone=$z" 2; done
wait_stored "a.example. b.example. c.example. d.example. "

step "read-only: saves fail, b.example finishes meanwhile"
mount -o remount,ro "$dir/state"
before=$(log_count 'msg="failed to save status"')
printf '%s\n' a.example c.example d.example >"$dir/hold"
wait_log "task_id=$(task_of b.example) status=done"
wait_log 'msg="failed to save status"' $((before + 3))
wait_log 'read-only file system' 1
kill -0 "$daemon_pid" || fail "the daemon ended"
[ "$(stored_zones)" = "a.example. b.example. c.example. d.example. " ] || fail "the file changed while read-only"

step "writable again: the next save writes the whole state"
mount -o remount,rw "$dir/state"
wait_stored "a.example. c.example. d.example. "
for z in a.example c.example d.example; do
  grep -qF "\"task_id\": \"$(task_of "$z")\"" "$dir/state/status.json" || fail "task of $z lost"
done

step "full: saves fail, c.example finishes meanwhile"
dd if=/dev/zero of="$dir/state/filler" bs=4k >/dev/null 2>&1 || true
before=$(log_count 'msg="failed to save status"')
printf '%s\n' a.example d.example >"$dir/hold"
wait_log "task_id=$(task_of c.example) status=done"
wait_log 'msg="failed to save status"' $((before + 3))
wait_log 'no space left on device' 1
kill -0 "$daemon_pid" || fail "the daemon ended"
[ "$(stored_zones)" = "a.example. c.example. d.example. " ] || fail "the file changed while full"

step "space again: the next save writes the whole state"
rm -f "$dir/state/filler"
wait_stored "a.example. d.example. "
for z in a.example d.example; do
  grep -qF "\"task_id\": \"$(task_of "$z")\"" "$dir/state/status.json" || fail "task of $z lost"
done

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
[ "$(stored_zones)" = "a.example. d.example. " ] || fail "final save: $(stored_zones)"
[ "$(stat -c %a "$dir/state/status.json")" = 644 ] || fail "status file mode $(stat -c %a "$dir/state/status.json")"
check_no_secrets "$app_secret" "$consumer_key"
ok=1
step "passed"
