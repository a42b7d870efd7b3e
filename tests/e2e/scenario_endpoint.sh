#!/usr/bin/env bash
# The status and metrics endpoint as an operator's tools see it: curl scrapes /metrics, /zones
# and /healthz with the bearer token while a zone goes from misaligned to aligned, and gets 401
# without it. The token never reaches the log.
scenario=scenario_endpoint
source "$(dirname "$0")/lib.sh"

token=endpoint-token-$$-secret
port=9253
# get PATH [CURL ARGS...]: the body; the HTTP status in $code.
get() {
  local path=$1
  shift
  code=$("${run_in[@]}" curl -s -o "$dir/body" -w '%{http_code}' "$@" "http://127.0.0.1:$port$path") || code=000
  cat "$dir/body" 2>/dev/null || true
}
auth=(-H "Authorization: Bearer $token")

step "sandbox up"
sandbox_up
doubleds=${DOUBLEDS_ZONE%.}
kasp=${KASP_ZONE%.}
cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
http_listen = "127.0.0.1:$port"
http_token = "$token"
$(rfc2136_group parent "\"$doubleds.\", \"$kasp.\"")
CONF

step "daemon up, endpoint answering"
start_daemon "$dir/config.toml"
deadline=$(($(date +%s) + wait_s))
until get /healthz "${auth[@]}" >/dev/null && [ "$code" = 200 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "/healthz never answered 200 (last $code)"
  sleep 0.2
done

step "no token, wrong token: 401"
get /metrics >/dev/null
[ "$code" = 401 ] || fail "/metrics without a token: $code"
get /metrics -H "Authorization: Bearer wrong" >/dev/null
[ "$code" = 401 ] || fail "/metrics with a wrong token: $code"

step "$doubleds carried: the metrics and the zone say so"
"$sandbox" cds "$name" "$doubleds" >"$dir/cds" || fail "cannot read the CDS of $doubleds"
expect_parent_ds "$doubleds" <"$dir/cds"
deadline=$(($(date +%s) + wait_s))
until get /metrics "${auth[@]}" | grep -q '^keyferry_zones{group="parent",state="aligned"} 2$'; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "the metrics never showed two aligned zones: $(cat "$dir/body")"
  sleep 0.2
done
get /metrics "${auth[@]}" >"$dir/metrics"
grep -q '^keyferry_ds_records_added_total{group="parent"} 1$' "$dir/metrics" ||
  fail "no DS record counted as added: $(grep ds_records "$dir/metrics")"
grep -Eq '^keyferry_dns_queries_total\{result="ok"\} [1-9][0-9]*$' "$dir/metrics" ||
  fail "no DNS exchange counted: $(grep dns_queries "$dir/metrics")"
get "/zones/$doubleds." "${auth[@]}" >"$dir/zone.json"
[ "$code" = 200 ] || fail "/zones/$doubleds.: $code"
python3 - "$dir/zone.json" "$doubleds." <<'PY' || fail "unexpected zone: $(cat "$dir/zone.json")"
import json, sys
z = json.load(open(sys.argv[1]))
assert z["zone"] == sys.argv[2] and z["group"] == "parent" and z["state"] == "aligned", z
PY
get "/zones?limit=1" "${auth[@]}" >"$dir/page.json"
python3 - "$dir/page.json" <<'PY' || fail "unexpected page: $(cat "$dir/page.json")"
import json, sys
p = json.load(open(sys.argv[1]))
assert len(p["zones"]) == 1 and p["next"] == p["zones"][0]["zone"], p
PY

stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$SECRET" "$token"
ok=1
step "passed"
