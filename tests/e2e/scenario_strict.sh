#!/usr/bin/env bash
# The strict safety mode asks every nameserver of the child itself and carries a change only when
# they all publish the same CDS/CDNSKEY, signed from the parent's current DS down:
#   pair.test    both servers agree, the key the DS names signs everything: carried
#   split.test   the two servers publish different CDS/CDNSKEY sets: refused, parent unchanged
#   zskcds.test  CDS/CDNSKEY signed only by a key no DS names: refused, parent unchanged
#   pair2.test   one of its two servers does not answer: refused until it is back, then carried
# The standard mode asks the resolver, which asks one server: it carries split.test's change
# (the parent gets the set of one server) and zskcds.test's.
scenario=scenario_strict
source "$(dirname "$0")/lib.sh"

refused='msg="refusing DS update:'
# refusals ZONE: the number of refusal records (level ERROR) for the zone.
refusals() { log_lines "level=ERROR $refused" " zone=$1."; }
# updates ZONE: the number of UPDATEs the rfc2136 plugin started for the zone.
updates() { log_lines 'msg="rfc2136: updating DS records"' " zone=$1."; }

# server_cds ADDRESS ZONE: the CDS set one server publishes, in the form `sandbox.sh ds` prints.
server_cds() {
  "$sandbox" exec "$name" dig @"$1" +norec +tcp +short +nosplit "$2" CDS |
    awk 'NF { print $1, $2, $3, toupper($4) }' | sort
}

# strict_group GROUP ZONES: an rfc2136 group in the strict mode.
strict_group() {
  rfc2136_group "$1" "$2" | sed '/^zones = /a safety = "strict"'
}

# start_with CONFIG_BODY: the daemon on a configuration of its own.
config_no=0
start_with() {
  config_no=$((config_no + 1))
  printf 'status_file = "%s/status.json"\ndns_timeout = "2s"\n%s\n' "$dir" "$1" \
    >"$dir/config-$config_no.toml"
  start_daemon "$dir/config-$config_no.toml"
}

stop_checked() {
  stop_daemon TERM
  [ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
}

step "sandbox up"
sandbox_up
pair=${PAIR_ZONE%.}
pair2=${PAIR2_ZONE%.}
split=${SPLIT_ZONE%.}
zskcds=${ZSKCDS_ZONE%.}
for z in "$pair" "$pair2" "$split" "$zskcds"; do
  parent_ds "$z" >"$dir/before-$z" || fail "cannot read the parent's DS of $z"
  [ "$(grep -c . "$dir/before-$z")" -eq 1 ] || fail "$z: want one DS at the start"
done
# What each server publishes: the same for the pairs, not for split.test.
for z in "$pair" "$pair2" "$split" "$zskcds"; do
  server_cds "$PARENT_SERVER" "$z" >"$dir/cds1-$z"
  [ "$(grep -c . "$dir/cds1-$z")" -eq 2 ] || fail "$z: want two CDS at $PARENT_SERVER"
  ! cmp -s "$dir/cds1-$z" "$dir/before-$z" || fail "$z: CDS equals the parent's DS already"
done
for z in "$pair" "$pair2" "$split"; do
  server_cds "$NS2_SERVER" "$z" >"$dir/cds2-$z"
done
cmp -s "$dir/cds1-$pair" "$dir/cds2-$pair" || fail "$pair: the servers disagree"
cmp -s "$dir/cds1-$pair2" "$dir/cds2-$pair2" || fail "$pair2: the servers disagree"
! cmp -s "$dir/cds1-$split" "$dir/cds2-$split" || fail "$split: the servers agree"
[ "$(grep -c . "$dir/cds2-$split")" -eq 2 ] || fail "$split: want two CDS at $NS2_SERVER"

step "strict: $pair carried, $split and $zskcds refused"
start_with "$(strict_group strict "\"$pair.\", \"$split.\", \"$zskcds.\"")"
expect_parent_ds "$pair" <"$dir/cds1-$pair"
wait_lines 2 "level=ERROR $refused the zone's nameservers serve different CDS/CDNSKEY records\"" \
  " zone=$split." "@$PARENT_SERVER:53: CDS " "@$NS2_SERVER:53: CDS "
wait_lines 2 "level=ERROR $refused a nameserver of the zone failed the strict checks\"" \
  " zone=$zskcds." ": CDS set is not signed by a key that a current DS record names"
[ "$(refusals "$pair")" -eq 0 ] || fail "$pair was refused"
for z in "$split" "$zskcds"; do
  [ "$(updates "$z")" -eq 0 ] || fail "an UPDATE for $z was sent"
  expect_parent_ds "$z" <"$dir/before-$z"
done
stop_checked

step "strict: $pair2 refused while its second server is down"
"$sandbox" ns2 "$name" stop 2>>"$dir/sandbox-ns2.log" || fail "cannot stop the second named"
start_with "$(strict_group strict "\"$pair2.\"")"
wait_lines 2 "level=ERROR $refused a nameserver of the zone failed the strict checks\"" \
  " zone=$pair2." "servers=\"ns2.$pair2.@$NS2_SERVER:53: dial tcp $NS2_SERVER:53: connection refused\""
[ "$(updates "$pair2")" -eq 0 ] || fail "an UPDATE for $pair2 was sent"
expect_parent_ds "$pair2" <"$dir/before-$pair2"

step "strict: $pair2 carried once the second server is back"
"$sandbox" ns2 "$name" start 2>>"$dir/sandbox-ns2.log" ||
  fail "cannot start the second named: $(cat "$dir/sandbox-ns2.log")"
expect_parent_ds "$pair2" <"$dir/cds1-$pair2"
wait_log "msg=\"zone is aligned, no changes needed\" group=strict zone=$pair2."
stop_checked

step "standard: $split and $zskcds carried"
refused_before=$(refusals "$split")
start_with "$(rfc2136_group standard "\"$split.\", \"$zskcds.\"")"
expect_parent_ds "$zskcds" <"$dir/cds1-$zskcds"
deadline=$(($(date +%s) + wait_s))
while :; do
  ds=$(parent_ds "$split") || ds=
  if [ "$ds" = "$(cat "$dir/cds1-$split")" ] || [ "$ds" = "$(cat "$dir/cds2-$split")" ]; then
    break
  fi
  [ "$(date +%s)" -lt "$deadline" ] ||
    fail "the parent's DS of $split is neither server's CDS set within ${wait_s}s: $ds"
  sleep 0.2
done
[ "$(refusals "$split")" -eq "$refused_before" ] || fail "the standard mode refused $split"
stop_checked

check_no_secrets "$SECRET"
ok=1
step "passed"
