#!/usr/bin/env bash
# A registrar that stops answering in the middle of a task poll: a terminate signal cancels
# the call under way, the daemon closes its plugins, saves the status file (the pending task
# is kept) and exits 0 while the registrar is still holding the request, well before the
# 180-second limit of a registrar call could end it.
scenario=scenario_stall
private_ns=1
source "$(dirname "$0")/lib.sh"
registrar=${FAKE_REGISTRAR:?FAKE_REGISTRAR must name the fake registrar program}
zone=stall.example
app_secret="app-secret-$RANDOM$RANDOM-never-logged"
consumer_key="consumer-key-$RANDOM$RANDOM-never-logged"

step "fake registrar starts with a task under way for $zone"
: >"$dir/keys"
touch "$dir/stall"
"$registrar" --port 8080 --domain "$zone" --keys "$dir/keys" --task "$zone" --stall "$dir/stall" \
  --app-key app-key --app-secret "$app_secret" --consumer-key "$consumer_key" >"$dir/registrar.log" 2>&1 &
extra_pids+=($!)
for _ in $(seq 100); do grep -q listening "$dir/registrar.log" && break; sleep 0.05; done
grep -q listening "$dir/registrar.log" || fail "the fake registrar did not start"
task=$(sed -n "s/^task \([0-9]*\) for $zone\$/\1/p" "$dir/registrar.log")
[ -n "$task" ] || fail "no task id from the registrar"

# The status file remembers the task; its extra member is dropped by the next save, which
# shows that the file was written again at shutdown.
cat >"$dir/status.json" <<JSON
{"version": 1, "not_saved_yet": true, "zones": {"$zone.": {"in_progress": true, "group": "registrar",
 "plugin": "ovh-v1", "raw": {"task_id": "$task"}, "updated_at": "2024-01-01T00:00:00Z"}}}
JSON
cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
[group.registrar]
plugin = "ovh-v1"
check_interval = "1h"
error_retry_interval = "1h"
zones = ["$zone."]
$(ovh_plugin_config registrar)
CONF

step "daemon continues task $task and the registrar stalls on it"
start_daemon "$dir/config.toml"
wait_log 'msg="daemon started" groups=1 zones=1'
for _ in $(seq 600); do grep -q "^stalling .*/task/$task\$" "$dir/registrar.log" && break; sleep 0.1; done
grep -q "^stalling .*/task/$task\$" "$dir/registrar.log" || fail "the daemon never asked for task $task"

step "terminate while the call stalls"
kill -TERM "$daemon_pid"
deadline=$(($(date +%s) + 60))
while kill -0 "$daemon_pid" 2>/dev/null; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the daemon did not end while the registrar stalled"
  sleep 0.1
done
# The registrar still holds the request: the call was cancelled, not answered.
grep -q "^released " "$dir/registrar.log" && fail "the registrar answered before the daemon ended"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
wait_log "msg=\"failed to continue update\" group=registrar zone=$zone. error=\"checking task $task for $zone: context canceled\""
wait_log 'msg="group plugin closed" group=registrar'
wait_log 'msg="shutting down" signal=terminated'
[ "$(log_count 'failed to save status on shutdown')" -eq 0 ] || fail "the final save failed"
grep -q not_saved_yet "$dir/status.json" && fail "the status file was not saved at shutdown"
grep -qF "\"task_id\": \"$task\"" "$dir/status.json" || fail "the pending task was lost: $(cat "$dir/status.json")"
rm -f "$dir/stall"

check_no_secrets "$app_secret" "$consumer_key"
ok=1
step "passed"
