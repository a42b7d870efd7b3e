#!/usr/bin/env bash
# NOTIFY(CDS) from a child's signer: the listener refuses what it must, a signed NOTIFY for a
# configured zone triggers its check at once (the check interval is 12 hours), the strict group
# reads the new CDS from the child's server, the parent gets the successor's DS by UPDATE, and
# every parent server is confirmed to serve it. Prints the time from the NOTIFY to the moment
# the parent's server serves the new DS set (KF_REACTION_FILE, when set, receives it in ms).
scenario=scenario_notify
source "$(dirname "$0")/lib.sh"

step "sandbox up"
sandbox_up
zone=${ROLLOVER_ZONE%.}
listen=127.0.0.1:5300
notify_key=child-signer
notify_secret=$(head -c 32 /dev/urandom | base64 -w0)

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
log_level = "debug"
notify_listen = ["$listen"]
[notify_tsig.$notify_key]
algorithm = "hmac-sha256"
secret = "$notify_secret"
$(rfc2136_group parent "\"$zone.\"" |
  sed 's/^check_interval = .*/check_interval = "12h"\nsafety = "strict"/')
CONF

# notify [dig options...] ZONE TYPE: sends one NOTIFY to the listener and prints dig's answer.
notify() {
  "$sandbox" exec "$name" dig @127.0.0.1 -p 5300 +opcode=notify +norec +tries=1 +time=2 "$@"
}
# served_ds: the DS set of the zone as the parent's server holds it, asked directly.
served_ds() {
  "$sandbox" exec "$name" dig @"$PARENT_SERVER" -p "$PARENT_PORT" +norec +tcp +short \
    "$zone." DS | awk 'NF { $4 = toupper($4 $5 $6 $7); NF = 4; print }' | sort
}
now_ms() { date +%s%3N; }

step "daemon starts, finds $zone aligned and listens"
start_daemon "$dir/config.toml"
wait_log 'msg="zone is aligned, no changes needed" group=parent zone='"$zone."
wait_log "msg=\"listening for NOTIFY\""

step "unsigned, unknown and odd NOTIFYs are refused and trigger nothing"
out=$(notify "$zone." CDS) || true
grep -q 'status: NOTAUTH' <<<"$out" || fail "an unsigned NOTIFY was not refused: $out"
out=$(notify -y "hmac-sha256:$notify_key:$notify_secret" nowhere.test. CDS) || true
grep -q 'status: REFUSED' <<<"$out" || fail "a NOTIFY for an unknown zone was not refused: $out"
out=$(notify -y "hmac-sha256:$notify_key:$notify_secret" "$zone." SOA) || true
grep -q 'status: NOTIMP' <<<"$out" || fail "a NOTIFY(SOA) was not answered NOTIMP: $out"
wait_log 'msg="NOTIFY refused"' 3
[ "$(log_count 'msg="check triggered by NOTIFY"')" -eq 0 ] || fail "a refused NOTIFY triggered a check"

step "child rolls its KSK: the successor's CDS beside the old one, at the child's server"
old_tag=$("$sandbox" roll "$name" "$zone" 2>/dev/null)
deadline=$(($(now_ms) + wait_s * 1000))
until [ "$("$sandbox" exec "$name" dig @"$PARENT_SERVER" -p "$PARENT_PORT" +norec +short \
  "$zone." CDS | grep -c .)" -eq 2 ]; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "the child's server never published two CDS"
  sleep 0.02
done
want=$("$sandbox" exec "$name" dig @"$PARENT_SERVER" -p "$PARENT_PORT" +norec +short "$zone." CDS |
  awk 'NF { $4 = toupper($4 $5 $6 $7); NF = 4; print }' | sort)

step "the signer sends NOTIFY(CDS), signed"
start=$(now_ms)
out=$(notify -y "hmac-sha256:$notify_key:$notify_secret" "$zone." CDS) ||
  fail "no answer to the NOTIFY: $out"
grep -q 'status: NOERROR' <<<"$out" || fail "the NOTIFY was not accepted: $out"
grep -q 'flags: qr aa' <<<"$out" || fail "the answer is not authoritative: $out"
until [ "$(served_ds)" = "$want" ]; do
  [ "$(now_ms)" -lt "$deadline" ] || fail "the parent never served the successor's DS"
  sleep 0.01
done
reaction=$(($(now_ms) - start))
echo "reaction: ${reaction} ms from NOTIFY(CDS) to the new DS set at the parent's server"
[ -z "${KF_REACTION_FILE:-}" ] || echo "$reaction" >"$KF_REACTION_FILE"
wait_log 'msg="NOTIFY accepted"'
wait_log 'msg="check triggered by NOTIFY" group=parent zone='"$zone."
wait_log 'msg="DS set published at every parent server" group=parent zone='"$zone."
grep -F 'msg="DS set published at every parent server"' "$dir/keyferry.log" | head -n 1

step "a flood of NOTIFYs for the zone triggers few checks"
before=$(log_count 'msg="check triggered by NOTIFY"')
accepted=$(log_count 'msg="NOTIFY accepted"')
queries=()
for _ in $(seq 50); do queries+=("$zone." CDS); done
# One dig for all of them: a burst well within one notify_min_interval (5 s).
notify -y "hmac-sha256:$notify_key:$notify_secret" "${queries[@]}" >/dev/null || true
sleep 6 # the interval and a little: a trigger held back by it has run by now
after=$(log_count 'msg="check triggered by NOTIFY"')
[ $((after - before)) -ge 1 ] && [ $((after - before)) -le 2 ] ||
  fail "50 NOTIFYs triggered $((after - before)) checks"
[ $(($(log_count 'msg="NOTIFY accepted"') - accepted)) -eq 50 ] ||
  fail "not every NOTIFY of the burst was answered and logged"

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET" "$notify_secret"
ok=1
step "passed"
