#!/usr/bin/env bash
# A real Prometheus scrapes the daemon with the bearer token and evaluates the shipped alert rules
# while one zone's change is carried (doubleds.test) and another's is refused by the chain guard
# (stranger.test): Prometheus's API must show the refusal alert pending or firing for the refused
# zone's group, the change counters moved, and every metric the rules name among what keyferry
# exports. This ties the rules' expressions to the metrics keyferry really has.
scenario=scenario_prometheus
source "$(dirname "$0")/lib.sh"
command -v prometheus >/dev/null || {
  echo "$scenario: skipped, prometheus is not installed"
  exit 77
}
rules=$here/../../packaging/prometheus/keyferry-alerts.yml
dashboard=$here/../../packaging/grafana/keyferry.json
token=prometheus-token-$$-secret
port=9253

step "sandbox up"
sandbox_up
doubleds=${DOUBLEDS_ZONE%.}
stranger=${STRANGER_ZONE%.}
cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
http_listen = "127.0.0.1:$port"
http_token = "$token"
notify_listen = ["127.0.0.1:5399"]
$(rfc2136_group parent "\"$doubleds.\", \"$stranger.\"")
CONF

step "daemon up"
start_daemon "$dir/config.toml"
wait_log "msg=\"daemon started\""

step "Prometheus scrapes it every second with the token and loads the shipped rules"
printf '%s' "$token" >"$dir/token"
cp "$rules" "$dir/keyferry-alerts.yml"
cat >"$dir/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files: ["$dir/keyferry-alerts.yml"]
scrape_configs:
  - job_name: keyferry
    authorization:
      type: Bearer
      credentials_file: $dir/token
    static_configs:
      - targets: ["127.0.0.1:$port"]
YML
mkdir -p "$dir/prometheus-data"
ip netns exec "$name" prometheus --config.file="$dir/prometheus.yml" \
  --storage.tsdb.path="$dir/prometheus-data" --web.listen-address=127.0.0.1:9090 \
  >"$dir/prometheus.log" 2>&1 &
extra_pids+=($!)
# query PROMQL: the API's answer (JSON) for an instant query.
query() { "${run_in[@]}" curl -s --max-time 5 -G --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query; }
# until_query SECONDS PROMQL JQ: waits until the answer's data, through jq, is true.
until_query() {
  local deadline=$(($(date +%s) + $1)) answer
  until answer=$(query "$2") && jq -e "$3" <<<"$answer" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "not within ${1}s: $2 gave $answer"
    sleep 0.5
  done
}
until_query 60 'up{job="keyferry"}' '.data.result[0].value[1] == "1"'

step "$stranger refused: the refusal alert is pending or firing for group parent"
wait_log "msg=\"refusing DS update" 1
until_query 60 'keyferry_zones{group="parent",state="refused"}' '.data.result[0].value[1] == "1"'
until_query 60 'ALERTS{alertname="KeyferryChangeRefused"}' \
  '[.data.result[] | select(.metric.group == "parent" and (.metric.alertstate == "pending" or .metric.alertstate == "firing"))] | length == 1'

step "$doubleds carried: the change counters moved, as Prometheus sees them"
"$sandbox" cds "$name" "$doubleds" >"$dir/cds" || fail "cannot read the CDS of $doubleds"
expect_parent_ds "$doubleds" <"$dir/cds"
until_query 60 'keyferry_ds_records_added_total{group="parent"}' '(.data.result[0].value[1] | tonumber) >= 1'
until_query 60 'sum(keyferry_checks_total{group="parent",result="updated"})' '(.data.result[0].value[1] | tonumber) >= 1'
until_query 60 'sum(keyferry_safety_refusals_total{reason="chain"})' '(.data.result[0].value[1] | tonumber) >= 1'
until_query 60 'sum(keyferry_ds_confirmations_total{result="published"})' '(.data.result[0].value[1] | tonumber) >= 1'

step "every metric the rules and the dashboard name is one keyferry exports, and everything evaluates"
"${run_in[@]}" curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/metrics" >"$dir/metrics"
for metric in $(cat "$rules" "$dashboard" | grep -o 'keyferry_[a-z_]*' | sort -u); do
  case $metric in
    keyferry_cluster_*) continue ;;  # exported by cluster members only
  esac
  grep -q "^$metric[{ ]" "$dir/metrics" || fail "the rules or the dashboard name $metric, which keyferry does not export"
done
# Every query of every panel: a valid expression with data (a rate needs two scrapes of a series
# that appeared with the change, so each may take a few seconds).
panels=0
while IFS= read -r expr; do
  answer=$(query "$expr")
  [ "$(jq -r .status <<<"$answer")" = success ] || fail "dashboard query $expr: $answer"
  case $expr in
    *keyferry_cluster_*) ;;
    *) until_query 30 "$expr" '.data.result | length > 0' ;;
  esac
  panels=$((panels + 1))
done < <(jq -r '.panels[].targets[].expr' "$dashboard")
[ "$panels" -gt 0 ] || fail "no query in the dashboard"
rule_states=$("${run_in[@]}" curl -s http://127.0.0.1:9090/api/v1/rules)
[ "$(jq '[.data.groups[].rules[]] | length' <<<"$rule_states")" -eq "$(grep -c '^      - alert:' "$rules")" ] ||
  fail "Prometheus did not load every rule: $rule_states"
bad=$(jq -r '.data.groups[].rules[] | select(.health != "ok") | "\(.name): \(.lastError)"' <<<"$rule_states")
[ -z "$bad" ] || fail "rules that do not evaluate: $bad"

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$token"
ok=1
step "passed"
