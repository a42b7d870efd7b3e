#!/usr/bin/env bash
# Both ends of a zone's DNSSEC life, carried to the parent by DNS UPDATE:
#   boot.test      delegated without DS; the operator of its out-of-zone nameserver vouches for
#                  its CDS/CDNSKEY under _signal.ns.signal.test: its first DS set is added (RFC
#                  9615). Later it publishes the delete records of RFC 8078 and its DS set is
#                  removed, after which it is left alone.
#   nosignal.test  delegated without DS, no signal anywhere: refused, the parent unchanged.
scenario=scenario_lifecycle
source "$(dirname "$0")/lib.sh"

# updates ZONE: the number of UPDATEs the rfc2136 plugin started for the zone.
updates() { log_lines 'msg="rfc2136: updating DS records"' " zone=$1."; }
# last_inception ZONE: what the status file keeps of the zone's last change, in seconds.
last_inception() {
  local at
  at=$(jq -er --arg z "$1." '.zones[$z].last_inception' "$dir/status.json") || return 1
  date -d "$at" +%s
}
# bootstrap_checks ZONE TEXT: the bootstrap checks of the zone logged before the first line
# holding the text.
bootstrap_checks() {
  awk -v zone="zone=$1." -v text="$2" '
    { mine = 0; for (i = 1; i <= NF; i++) if ($i == zone) mine = 1 }
    mine && index($0, text) { found = 1; exit }
    mine && /msg="zone has no DS at the parent, checking for a bootstrap"/ { n++ }
    END { if (found) print n + 0; else print "none" }' "$dir/keyferry.log"
}

step "sandbox up"
sandbox_up
boot=${BOOT_ZONE%.}
nosignal=${NOSIGNAL_ZONE%.}
for z in "$boot" "$nosignal"; do
  [ -z "$(parent_ds "$z")" ] || fail "$z has a DS at the start"
done
# The DS the parent must get: the SHA-256 digest of boot.test's KSK, as `sandbox.sh ds` prints.
keys=$("$sandbox" dnskey "$name" "$boot") || [ $? -eq 3 ] || fail "no DNSKEY of $boot"
ksk=$(grep '^257 ' <<<"$keys") || true
[ "$(grep -c . <<<"$ksk")" -eq 1 ] || fail "want one KSK of $boot: $ksk"
want=$(printf '%s. %s IN DNSKEY %s\n' "$boot" "$TTL" "$ksk" | dnssec-dsfromkey -2 -f - "$boot" |
  awk '{ print $4, $5, $6, toupper($7) }')

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
$(rfc2136_group parent "\"$boot.\", \"$nosignal.\"" |
  sed '/^zones = /a bootstrap = "signal"\nallow_delete = true')
CONF

step "daemon bootstraps $boot from its signal"
start_daemon "$dir/config.toml"
wait_lines 1 'level=INFO' 'msg="bootstrapping the zone'"'"'s first DS set"' " zone=$boot." \
  ' via=signal ds_add=1 servers=1'
checks=$(bootstrap_checks "$boot" "msg=\"bootstrapping the zone's first DS set\"")
[ "$checks" = 1 ] || [ "$checks" = 2 ] || fail "$boot bootstrapped after $checks checks"
expect_parent_ds "$boot" <<<"$want"
wait_log "msg=\"zone is aligned, no changes needed\" group=parent zone=$boot."
[ "$(updates "$boot")" -eq 1 ] || fail "want one UPDATE for $boot, got $(updates "$boot")"
# The step that made the change saved the status file before this one began.
bootstrapped=$(last_inception "$boot") || fail "no last_inception for $boot in the status file"

step "$nosignal is refused for want of a signal"
wait_lines 2 'level=WARN' 'msg="refusing bootstrap"' " zone=$nosignal." ' reason=signal-missing'
[ "$(updates "$nosignal")" -eq 0 ] || fail "the daemon sent an UPDATE for $nosignal"
expect_parent_ds "$nosignal" </dev/null

step "$boot publishes the delete records"
"$sandbox" sentinel "$name" "$boot" 2>/dev/null
"$sandbox" expect "$name" cds "$boot" "$wait_s" <<<"0 0 0 00" >/dev/null ||
  fail "the delete records of $boot are not validated"

step "daemon removes the DS set of $boot"
wait_lines 1 'level=INFO' 'msg="removing the zone'"'"'s DS set on its request"' " zone=$boot." \
  ' ds_remove=1 servers=1'
expect_parent_ds "$boot" </dev/null
grep -q "updating zone 'test/IN': deleting rrset at '$boot' DS" "$dir/sandbox/named.log" ||
  fail "the parent did not see the DS RRset of $boot deleted as a whole"

step "later checks leave $boot alone"
left_alone='msg="zone has no DS at the parent and publishes the removal sentinel, nothing to do"'
wait_lines 2 "$left_alone" " zone=$boot."
# The step that removed the set saved the status file before the next one began.
removed=$(last_inception "$boot") || fail "no last_inception for $boot after the removal"
[ "$removed" -gt "$bootstrapped" ] ||
  fail "last_inception of $boot did not move on with the removal ($bootstrapped, $removed)"
[ "$(updates "$boot")" -eq 2 ] || fail "want two UPDATEs for $boot, got $(updates "$boot")"
[ "$(log_count 'msg="removing the zone'"'"'s DS set on its request"')" -eq 1 ] ||
  fail "the removal was asked for more than once"
expect_parent_ds "$boot" </dev/null
expect_parent_ds "$nosignal" </dev/null

stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET"
ok=1
step "passed"
