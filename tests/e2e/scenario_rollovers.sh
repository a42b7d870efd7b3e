#!/usr/bin/env bash
# Rollovers as the chain guard sees them. doubleds.test starts a double-DS KSK rollover: its CDS
# and CDNSKEY name a successor that is not published yet beside the KSK that signs, so both DS
# go to the parent. algroll.test rolls from ECDSAP256SHA256 to ECDSAP384SHA384: while the new
# KSK is only published, a DS of the new algorithm would name no key of it that signs, and the
# update is refused with the parent unchanged; once both algorithms sign, both DS go up.
scenario=scenario_rollovers
source "$(dirname "$0")/lib.sh"

refusal="msg=\"refusing DS update: no DS record of an algorithm would name a key that signs"
refusal+=" the zone's DNSKEY set\""

step "sandbox up"
sandbox_up
doubleds=${DOUBLEDS_ZONE%.}
algroll=${ALGROLL_ZONE%.}
parent_ds "$algroll" >"$dir/before-$algroll" || fail "cannot read the parent's DS of $algroll"
doubleds_cds=$("$sandbox" cds "$name" "$doubleds") || fail "no validated CDS for $doubleds"
algroll_cds=$("$sandbox" cds "$name" "$algroll") || fail "no validated CDS for $algroll"
[ "$(grep -c . <<<"$doubleds_cds")" -eq 2 ] || fail "$doubleds: want two CDS: $doubleds_cds"
[ "$(awk '{ print $2 }' <<<"$algroll_cds" | sort -u | tr '\n' ' ')" = "13 14 " ] ||
  fail "$algroll: want the CDS of both algorithms: $algroll_cds"
# The successor of doubleds.test is announced, not published: the DNSKEY set holds one KSK.
[ "$("$sandbox" dnskey "$name" "$doubleds" | grep -c '^257 ')" -eq 1 ] ||
  fail "$doubleds publishes more than one KSK"

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
$(rfc2136_group parent "\"$doubleds.\", \"$algroll.\"")
CONF

step "daemon adds the announced successor's DS for $doubleds"
start_daemon "$dir/config.toml"
wait_log "msg=\"zone is misaligned\" group=parent zone=$doubleds. ds_add=1 ds_remove=0"
expect_parent_ds "$doubleds" <<<"$doubleds_cds"
wait_log "msg=\"zone is aligned, no changes needed\" group=parent zone=$doubleds."

step "the DS of $algroll's new algorithm is refused while that algorithm does not sign"
wait_log "$refusal group=parent zone=$algroll. algorithms=ECDSAP384SHA384 " 2
[ "$(log_count "zone=$algroll. algorithms=ECDSAP256SHA256")" -eq 0 ] ||
  fail "the refusal names the algorithm that signs"
[ "$(log_lines "rfc2136: updating DS records" " zone=$algroll.")" -eq 0 ] ||
  fail "an UPDATE for $algroll was sent"
expect_parent_ds "$algroll" <"$dir/before-$algroll"

step "$algroll is signed by both algorithms"
"$sandbox" algroll "$name" signs 2>>"$dir/sandbox-algroll.log" ||
  fail "cannot re-sign $algroll: $(cat "$dir/sandbox-algroll.log")"

step "daemon adds the new algorithm's DS"
expect_parent_ds "$algroll" <<<"$algroll_cds"
wait_log "msg=\"zone is aligned, no changes needed\" group=parent zone=$algroll."
"$sandbox" cds "$name" "$algroll" >/dev/null || fail "$algroll no longer validates"
[ "$(log_count "$refusal group=parent zone=$doubleds.")" -eq 0 ] || fail "$doubleds was refused"

stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET"
ok=1
step "passed"
