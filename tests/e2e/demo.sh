#!/usr/bin/env bash
# make demo: a real local DNSSEC stack in a network namespace (BIND as the parent's primary,
# Unbound validating), and keyferry carrying one KSK rollover of a child to the parent by
# TSIG-signed DNS UPDATE. Shows the daemon's log as it works and what changed at the parent,
# then cleans up. Needs root.
scenario=demo
export KEYFERRY_BINARY=${KEYFERRY_BINARY:-$(cd "$(dirname "$0")/../.." && pwd)/build/debug/src/keyferry}
source "$(dirname "$0")/lib.sh"

show_log() { tail -n +1 -f "$dir/keyferry.log" | grep --line-buffered -E 'msg="?(zone is|rfc2136: (updating|DS update)|daemon started|shutting)' & extra_pids+=($!); }
print_ds() { sed 's/^/      /' <<<"$1"; }

step "starting the sandbox: parent test. (BIND), children, validating resolver (Unbound)"
sandbox_up
zone=${ROLLOVER_ZONE%.}
before=$(parent_ds "$zone")
echo "   parent's DS set for $zone. now:"
print_ds "$before"

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
$(rfc2136_group demo "\"$zone.\"")
CONF

step "starting keyferry (group demo, plugin rfc2136, checking every 2s)"
start_daemon "$dir/config.toml"
show_log
wait_log 'msg="zone is aligned, no changes needed"'

step "the child starts a KSK rollover: it publishes the successor's CDS/CDNSKEY beside the old"
old_tag=$("$sandbox" roll "$name" "$zone" 2>/dev/null)
both=$("$sandbox" wait "$name" cds "$zone" 2 "$wait_s")
wait_log 'msg="rfc2136: DS update successful"'
expect_parent_ds "$zone" <<<"$both"
echo "   parent's DS set now (validated through Unbound):"
print_ds "$(parent_ds "$zone")"

step "the child withdraws the old key's CDS/CDNSKEY (tag $old_tag)"
"$sandbox" withdraw "$name" "$zone" "$old_tag" >/dev/null 2>&1
after=$("$sandbox" wait "$name" cds "$zone" 1 "$wait_s")
wait_log 'msg="rfc2136: DS update successful"' 2
expect_parent_ds "$zone" <<<"$after"
wait_log 'msg="zone is aligned, no changes needed"' 2

step "stopping keyferry"
stop_daemon TERM
sleep 0.2

echo
echo "Summary: what changed at the parent test. for $zone."
echo "   DS before: $before"
echo "   DS after:  $after"
echo "   UPDATEs sent by keyferry: $(log_count 'rfc2136: DS update successful') (one addition, one removal)"
echo "   keyferry exit status: $daemon_status"
ok=1
