#!/usr/bin/env bash
# A KSK rollover carried to a registry over EPP: the registry stand-in (TLS, a client certificate
# required, the parent's DS set of the zone as its secDNS data) takes keyferry's domain:update and
# applies its data to the parent with a real dynamic update. Both steps of the rollover are seen
# in the registry's data and at the parent; the password shows nowhere.
scenario=scenario_epp
source "$(dirname "$0")/lib.sh"
epp=${FAKE_EPP:?FAKE_EPP must name the EPP registry stand-in program}
command -v openssl >/dev/null || fail "openssl is needed"

step "sandbox up"
sandbox_up
zone=${ROLLOVER_ZONE%.}

step "certificates: a CA, the registry's server certificate, keyferry's client certificate"
pki=$dir/pki
mkdir -p "$pki"
printf '[server]\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n[client]\nextendedKeyUsage=clientAuth\n' >"$pki/ext.cnf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/ca.key" \
  -out "$pki/ca.pem" -days 1 -subj "/CN=keyferry e2e CA" 2>/dev/null
for who in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pki/$who.key" \
    -out "$pki/$who.csr" -subj "/CN=$who" 2>/dev/null
  openssl x509 -req -in "$pki/$who.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -out "$pki/$who.pem" -days 1 -extfile "$pki/ext.cnf" -extensions "$who" 2>/dev/null
done

step "the registry stand-in holds the parent's DS set of $zone"
# 14 characters: EPP's schema takes passwords of 6 to 16.
password=$(printf 'kf%05d%05dpw' "$RANDOM" "$RANDOM")
printf '%s' "$password" >"$dir/epp-password"
ds_args=()
while read -r tag alg type digest; do
  [ -n "$tag" ] && ds_args+=(--ds "$zone" "$tag $alg $type $digest")
done < <(parent_ds "$zone")
[ ${#ds_args[@]} -gt 0 ] || fail "no DS for $zone at the parent"
# start_registry [STATUS]: the stand-in, with that status on the domain when given.
start_registry() {
  local status=()
  [ -z "${1:-}" ] || status=(--status "$zone" "$1")
  ip netns exec "$name" "$epp" --port 7000 --cert "$pki/server.pem" --key "$pki/server.key" \
    --client-ca "$pki/ca.pem" --client-id kf-registrar --password-file "$dir/epp-password" \
    --domain "$zone" "${ds_args[@]}" "${status[@]}" --state "$dir/registry-ds" \
    --apply "$here/apply_ds.sh $name" >>"$dir/registry.log" 2>&1 &
  registry_pid=$!
  extra_pids+=($!)
  for _ in $(seq 100); do [ "$(grep -c listening "$dir/registry.log")" -ge "$2" ] && break; sleep 0.05; done
  [ "$(grep -c listening "$dir/registry.log")" -ge "$2" ] || fail "the registry stand-in did not start"
}
start_registry clientUpdateProhibited 1

cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
[group.registry]
plugin = "epp"
check_interval = "2s"
error_retry_interval = "2s"
zones = ["$zone."]
[group.registry.plugin_config]
server = "127.0.0.1:7000"
client_id = "kf-registrar"
password = "$password"
ca_file = "$pki/ca.pem"
certificate_file = "$pki/client.pem"
private_key_file = "$pki/client.key"
timeout = "5s"
CONF
registry_ds() { awk '$3 == "DS" { print $4, $5, $6, $7 }' "$dir/registry-ds" 2>/dev/null | sort; }

step "daemon starts and finds $zone aligned"
start_daemon "$dir/config.toml"
wait_log "msg=\"epp group configured\" plugin=epp group=registry server=127.0.0.1 port=7000"
wait_log 'msg="zone is aligned, no changes needed" group=registry zone='"$zone."

step "child publishes the successor's CDS beside the old one, but the domain is locked"
old_tag=$("$sandbox" roll "$name" "$zone" 2>/dev/null)
both=$("$sandbox" wait "$name" cds "$zone" 2 "$wait_s")
wait_log "forbid an update: clientUpdateProhibited"
locked_from=$(date +%s%3N)
infos_before=$(grep -c "^info $zone " "$dir/registry.log" || true)
sleep 5
infos=$(($(grep -c "^info $zone " "$dir/registry.log" || true) - infos_before))
elapsed=$(($(date +%s%3N) - locked_from))
# error_retry_interval is 2 s: at most one try per 2 s, and one under way when the window opened.
[ "$infos" -le $((elapsed / 2000 + 1)) ] || fail "$infos tries of the locked domain in ${elapsed} ms"
[ "$(grep -c "^update " "$dir/registry.log" || true)" -eq 0 ] || fail "an update was sent to a locked domain"

step "the lock is lifted (the registry restarted without it): the registry adds the new DS"
kill "$registry_pid"
wait "$registry_pid" 2>/dev/null || true
start_registry "" 2
wait_log "msg=\"sending EPP update\" plugin=epp group=registry zone=$zone"
wait_lines 1 'msg="sending EPP update"' 'remove_count=0 add_count=1'
wait_log 'msg="EPP update done"'
expect_parent_ds "$zone" <<<"$both"
[ "$(registry_ds | wc -l)" -eq 2 ] || fail "the registry holds $(registry_ds | wc -l) DS, not 2: $(registry_ds)"

step "child withdraws the old key: the registry removes its DS"
"$sandbox" withdraw "$name" "$zone" "$old_tag" >/dev/null 2>&1
new=$("$sandbox" wait "$name" cds "$zone" 1 "$wait_s")
wait_lines 1 'msg="sending EPP update"' 'remove_count=1 add_count=0'
expect_parent_ds "$zone" <<<"$new"
[ "$(registry_ds | wc -l)" -eq 1 ] || fail "the registry holds $(registry_ds | wc -l) DS, not 1: $(registry_ds)"
[ "$(registry_ds | cut -d' ' -f1)" != "$old_tag" ] || fail "the registry still holds key $old_tag"

step "terminate: keyferry logs out"
wait_log 'msg="zone is aligned, no changes needed" group=registry zone='"$zone." 2
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
for _ in $(seq 50); do grep -q logout "$dir/registry.log" && break; sleep 0.1; done
grep -q logout "$dir/registry.log" || fail "keyferry did not log out"
[ "$(grep -c 'update' "$dir/registry.log")" -ge 2 ] || fail "the registry saw fewer than two updates"
grep -qF "$password" "$dir/registry.log" && fail "the registry's log shows the password"
check_no_secrets "$password"
ok=1
step "passed"
