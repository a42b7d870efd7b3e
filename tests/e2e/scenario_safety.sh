#!/usr/bin/env bash
# Children that must never change their parent: CDS and CDNSKEY that disagree, a zone that is
# not signed (answers without AD), the RFC 8078 deletion request, and CDS/CDNSKEY naming a key
# the zone does not sign with (the chain guard). Each is refused with its log record, and the
# parent's DS sets stay exactly as they were.
scenario=scenario_safety
source "$(dirname "$0")/lib.sh"

step "sandbox up"
sandbox_up
mismatch=${MISMATCH_ZONE%.}
unsigned=${UNSIGNED_ZONE%.}
sentinel=${SENTINEL_ZONE%.}
stranger=${STRANGER_ZONE%.}
for z in "$mismatch" "$unsigned" "$sentinel" "$stranger"; do
  parent_ds "$z" >"$dir/before-$z" || fail "cannot read the parent's DS of $z"
done

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
$(rfc2136_group parent "\"$mismatch.\", \"$unsigned.\", \"$sentinel.\", \"$stranger.\"")
CONF

step "daemon checks each zone twice"
start_daemon "$dir/config.toml"
wait_log "zone=$mismatch. error=\"incoherent CDNSKEY/CDS records for zone $mismatch.: CDNSKEY keytag" 2
wait_log "zone=$unsigned. error=\"querying CDNSKEY: 127.0.0.1:53: AD flag not set\"" 2
wait_log "msg=\"refusing DS update: no DS record of an algorithm would name a key that signs the zone's DNSKEY set\" group=parent zone=$stranger. algorithms=" 2
wait_log "msg=\"zone has sentinel CDS/CDNSKEY (algorithm 0), DNSSEC removal requested - not supported, skipping\" group=parent zone=$sentinel." 2

step "nothing was sent to the parent, and its DS sets are unchanged"
[ "$(log_count 'rfc2136: updating DS records')" -eq 0 ] || fail "the daemon sent an UPDATE"
[ "$(log_count 'msg="zone is misaligned"')" -eq "$(log_count "msg=\"zone is misaligned\" group=parent zone=$stranger.")" ] ||
  fail "the daemon found a zone other than $stranger misaligned"
for z in "$mismatch" "$unsigned" "$sentinel" "$stranger"; do
  expect_parent_ds "$z" <"$dir/before-$z"
done

stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET"
ok=1
step "passed"
