#!/usr/bin/env bash
# A KSK rollover of a child carried to the parent by DNS UPDATE: the successor's DS is added
# while both keys publish CDS, the old DS is removed once the child withdraws the old key's CDS.
scenario=scenario_rfc2136
source "$(dirname "$0")/lib.sh"

step "sandbox up"
sandbox_up
zone=${ROLLOVER_ZONE%.}
initial=$(parent_ds "$zone")
[ "$(grep -c . <<<"$initial")" -eq 1 ] || fail "expected one DS at the start: $initial"

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
log_level = "debug"
$(rfc2136_group parent "\"$zone.\"")
CONF

step "daemon starts and finds $zone aligned"
start_daemon "$dir/config.toml"
wait_log 'msg="zone is aligned, no changes needed" group=parent zone='"$zone."

step "child publishes the successor's CDS beside the old one"
old_tag=$("$sandbox" roll "$name" "$zone" 2>/dev/null)
both=$("$sandbox" wait "$name" cds "$zone" 2 "$wait_s")

step "daemon adds the successor's DS"
wait_log 'msg="zone is misaligned" group=parent zone='"$zone."' ds_add=1 ds_remove=0'
wait_log 'msg="rfc2136: DS update successful"'
expect_parent_ds "$zone" <<<"$both"

step "child withdraws the old key's CDS"
"$sandbox" withdraw "$name" "$zone" "$old_tag" >/dev/null 2>&1
new=$("$sandbox" wait "$name" cds "$zone" 1 "$wait_s")
if grep -q "^$old_tag " <<<"$new"; then fail "the old key's CDS is still published"; fi

step "daemon removes the old DS"
wait_log 'ds_add=0 ds_remove=1'
wait_log 'msg="rfc2136: DS update successful"' 2
expect_parent_ds "$zone" <<<"$new"

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
grep -qF 'msg="shutting down" signal=terminated' "$dir/keyferry.log" || fail "no shutdown record"
[ "$(cat "$dir/status.json")" = $'{\n  "version": 1,\n  "zones": {}\n}' ] ||
  fail "status file not empty: $(cat "$dir/status.json")"
check_no_secrets "$SECRET"
ok=1
step "passed"
