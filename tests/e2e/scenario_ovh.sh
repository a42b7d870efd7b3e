#!/usr/bin/env bash
# The same KSK rollover through the registrar's API: a fake registrar on loopback checks every
# signature, queues each posted key list as a task, and applies a finished task's keys to the
# parent with a real dynamic update. The status file holds the task id while the task is
# pending and nothing once it is done; a daemon stopped while a task is pending continues
# polling the same task after a restart instead of submitting again.
scenario=scenario_ovh
source "$(dirname "$0")/lib.sh"
registrar=${FAKE_REGISTRAR:?FAKE_REGISTRAR must name the fake registrar program}

step "sandbox up"
sandbox_up
zone=${ROLLOVER_ZONE%.}
"$sandbox" cdnskey "$name" "$zone" >"$dir/registrar-keys"
touch "$dir/hold"
# Credentials that cannot show by chance, searched for at the end.
app_secret="app-secret-$RANDOM$RANDOM-never-logged"
consumer_key="consumer-key-$RANDOM$RANDOM-never-logged"

step "fake registrar starts"
ip netns exec "$name" "$registrar" --port 8080 --domain "$zone" --keys "$dir/registrar-keys" \
  --apply "$here/apply_keys.sh $name" --hold "$dir/hold" \
  --app-key app-key --app-secret "$app_secret" --consumer-key "$consumer_key" >"$dir/registrar.log" 2>&1 &
extra_pids+=($!)
for _ in $(seq 100); do grep -q listening "$dir/registrar.log" && break; sleep 0.05; done
grep -q listening "$dir/registrar.log" || fail "the fake registrar did not start"

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
log_level = "debug"
[plugins."ovh-v1"]
wait_submit = "1s"
wait_poll_urgent = "1s"
[group.registrar]
plugin = "ovh-v1"
check_interval = "2s"
error_retry_interval = "2s"
zones = ["$zone."]
$(ovh_plugin_config registrar)
CONF

posts() { grep -c "^POST /1.0/domain/$zone/dsRecord$" "$dir/registrar.log" || true; }
task_in_status() { grep -o '"task_id": "[0-9]*"' "$dir/status.json" 2>/dev/null | grep -o '[0-9]*' || true; }

step "daemon starts, checks its credentials and finds $zone aligned"
start_daemon "$dir/config.toml"
wait_log 'msg="ovh credentials ok"'
wait_log 'msg="zone is aligned, no changes needed" group=registrar zone='"$zone."

step "child publishes the successor's CDS beside the old one"
old_tag=$("$sandbox" roll "$name" "$zone" 2>/dev/null)
both=$("$sandbox" wait "$name" cds "$zone" 2 "$wait_s")

step "daemon submits the complete key list; the task is pending"
wait_log 'msg="submitting DS update" plugin=ovh-v1 group=registrar zone='"$zone"' add_count=1 remove_count=0'
wait_log 'msg="ovh task polled"'
task=$(task_in_status)
[ -n "$task" ] || fail "no task id in the status file while the task is pending: $(cat "$dir/status.json")"

step "terminate while the task is pending; the state survives"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
[ "$(task_in_status)" = "$task" ] || fail "status file lost task $task: $(cat "$dir/status.json")"

step "restart continues polling task $task without submitting again"
before=$(wc -l <"$dir/keyferry.log")
start_daemon "$dir/config.toml"
wait_log "msg=\"ovh task polled\" plugin=ovh-v1 group=registrar zone=$zone task_id=$task" 2
if tail -n +"$before" "$dir/keyferry.log" | grep -F 'msg="checking zone alignment"' >/dev/null; then
  fail "the restarted daemon checked DNS instead of continuing the task"
fi
[ "$(posts)" -eq 1 ] || fail "expected one submission so far, saw $(posts)"

step "the registrar runs the task: the successor's DS appears at the parent"
rm -f "$dir/hold"
wait_log "task_id=$task status=done"
expect_parent_ds "$zone" <<<"$both"
for _ in $(seq 100); do [ -z "$(task_in_status)" ] && break; sleep 0.1; done
[ -z "$(task_in_status)" ] || fail "status file still holds a task after done: $(cat "$dir/status.json")"

step "child withdraws the old key; the daemon submits its removal"
"$sandbox" withdraw "$name" "$zone" "$old_tag" >/dev/null 2>&1
new=$("$sandbox" wait "$name" cds "$zone" 1 "$wait_s")
wait_log 'add_count=0 remove_count=1'
expect_parent_ds "$zone" <<<"$new"
[ "$(posts)" -eq 2 ] || fail "expected two submissions, saw $(posts)"
grep -q "Invalid" "$dir/registrar.log" && fail "the registrar refused a signature"

step "terminate"
wait_log 'msg="zone is aligned, no changes needed" group=registrar zone='"$zone." 2
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET" "$app_secret" "$consumer_key"
ok=1
step "passed"
