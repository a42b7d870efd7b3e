#!/usr/bin/env bash
# Several keyferry instances sharing 500 misaligned zones through a 3-member etcd cluster, with the
# fake registrar holding every DS task until the end, under faults: an owner killed with its
# tasks in progress (its zones' new owners poll the tasks they find in etcd, listing and creating
# nothing), an owner paused past its lease (nothing reaches the registrar from it until it has
# joined again), the etcd leader killed, etcd's quorum lost (no instance calls the registrar once
# its lease may have ended) and regained, and a fourth instance joining. Then the registrar runs
# the tasks: every zone ends aligned, owned by one member, with nothing left in etcd, and the
# registrar saw exactly one DS change per zone.
#
# The DNS side is keyferry-bench-responder (signed zones whose parent serves the DS of a previous
# key until the registrar's apply step moves it). Each instance reaches the registrar through an
# address of its own (127.0.0.11 for a, .12 for b, ...), which the registrar prints with each
# request and the time it came in.
scenario=scenario_cluster
private_ns=1
source "$(dirname "$0")/lib.sh"
registrar=${FAKE_REGISTRAR:?FAKE_REGISTRAR must name the fake registrar program}
responder=${BENCH_RESPONDER:?BENCH_RESPONDER must name the bench responder program}
zones=${CLUSTER_ZONES:-500}
ttl=4
command -v etcd >/dev/null && command -v etcdctl >/dev/null || fail "etcd and etcdctl are needed"

declare -A pid=()      # member -> keyferry pid
declare -A etcd_pid=() # 1..3 -> etcd pid
declare -A addr=([a]=127.0.0.11 [b]=127.0.0.12 [c]=127.0.0.13 [d]=127.0.0.14)
declare -A http=([a]=19251 [b]=19252 [c]=19253 [d]=19254)
endpoints="http://127.0.0.1:23791,http://127.0.0.1:23792,http://127.0.0.1:23793"
app_secret="app-secret-$RANDOM$RANDOM-never-logged"
consumer_key="consumer-key-$RANDOM$RANDOM-never-logged"

cluster_cleanup() {
  local p m
  for p in "${extra_pids[@]}"; do
    kill -CONT "$p" 2>/dev/null || true
    kill -KILL "$p" 2>/dev/null || true
  done
  if [ "$ok" -ne 1 ]; then
    for m in a b c d; do
      [ -f "$dir/$m.log" ] || continue
      echo "--- last lines of member $m:" >&2
      tail -n 25 "$dir/$m.log" "$dir/$m.err" >&2
    done
  fi
  cleanup
}
trap cluster_cleanup EXIT

now_ms() { date +%s%3N; }

# until_true SECONDS WHAT CODE: runs the shell code every 0.2 s until it succeeds.
until_true() {
  local seconds=$1 what=$2 code=$3
  local deadline=$(($(date +%s) + seconds))
  until eval "$code"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "not within ${seconds}s: $what"
    sleep 0.2
  done
}

etcd_url() { echo "http://127.0.0.1:$((23790 + $1))"; }
start_etcd() { # N
  local n=$1 peers=""
  for i in 1 2 3; do peers+="m$i=http://127.0.0.1:$((23800 + i)),"; done
  etcd --name "m$n" --data-dir "$dir/etcd/m$n" \
    --listen-client-urls "$(etcd_url "$n")" --advertise-client-urls "$(etcd_url "$n")" \
    --listen-peer-urls "http://127.0.0.1:$((23800 + n))" \
    --initial-advertise-peer-urls "http://127.0.0.1:$((23800 + n))" \
    --initial-cluster "${peers%,}" --initial-cluster-state new --initial-cluster-token "kf-$$" \
    --heartbeat-interval 50 --election-timeout 500 --logger zap --log-outputs stderr \
    >>"$dir/etcd-m$n.log" 2>&1 &
  etcd_pid[$n]=$!
  extra_pids+=("$!")
}
ctl() { ETCDCTL_API=3 etcdctl --endpoints="$endpoints" --dial-timeout=1s --command-timeout=3s "$@"; }
etcd_healthy() { ctl endpoint health >/dev/null 2>&1; }
etcd_keys() { ctl get --prefix "/keyferry/e2e/$1" --keys-only 2>/dev/null | grep -c . || true; }
etcd_leader() { ctl endpoint status -w simple 2>/dev/null | awk -F', ' '$5 == "true" {print $1}'; }

write_config() { # MEMBER
  local m=$1 list i
  list=$(for ((i = 1; i <= zones; i++)); do printf '"z%05d.bench.", ' "$i"; done)
  cat >"$dir/$m.toml" <<CONF
dns_timeout = "2s"
http_listen = "127.0.0.1:${http[$m]}"
[plugins."ovh-v1"]
max_concurrency = 4
wait_submit = "1s"
wait_poll_urgent = "2s"
[group.registrar]
plugin = "ovh-v1"
check_interval = "30s"
error_retry_interval = "2s"
zones = [${list%, }]
[group.registrar.plugin_config]
endpoint = "http://${addr[$m]}:8080/1.0"
application_key = "app-key"
application_secret = "$app_secret"
consumer_key = "$consumer_key"
[cluster]
etcd_endpoints = ["${endpoints//,/\", \"}"]
name = "e2e"
member = "$m"
lease_ttl = "${ttl}s"
CONF
}
start_member() { # MEMBER
  local m=$1
  "$keyferry" --config "$dir/$m.toml" --skip-initial-jitter --log-level info \
    >>"$dir/$m.log" 2>>"$dir/$m.err" &
  pid[$m]=$!
  extra_pids+=("$!")
}
# stop_member MEMBER: SIGTERM, then its exit status must be 0.
stop_member() {
  local m=$1 rc=0
  kill -TERM "${pid[$m]}"
  wait "${pid[$m]}" || rc=$?
  [ "$rc" -eq 0 ] || fail "member $m exited with $rc"
}

view() { curl -sf --max-time 2 "http://127.0.0.1:${http[$1]}/cluster" 2>/dev/null || echo '{}'; }
healthz() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:${http[$1]}/healthz" || true; }
owned() { view "$1" | jq -r '.shards_owned // 0'; }
# settled MEMBER...: each of them sees exactly these members, and together they own all 256
# shards.
settled() {
  local m total=0 want
  want=$(printf '%s\n' "$@" | sort | paste -sd,)
  for m in "$@"; do
    [ "$(view "$m" | jq -r '(.members // []) | sort | join(",")')" = "$want" ] || return 1
    total=$((total + $(owned "$m")))
  done
  [ "$total" -eq 256 ]
}
# The zones a member lists as its own, one a line.
zones_of() { curl -sf --max-time 5 "http://127.0.0.1:${http[$1]}/zones?limit=10000" | jq -r '.zones[].zone'; }

reg_lines() { wc -l <"$dir/registrar.log"; }
# The registrar's requests after line N.
reg_after() { tail -n +"$(($1 + 1))" "$dir/registrar.log" | grep -E '^(GET|POST) '; }
posts() { grep -cE '^POST /1.0/domain/[^/]+/dsRecord ' "$dir/registrar.log" || true; }
# requests_between FROM_MS TO_MS [HOST]: the registrar's requests that came in between the two
# times (from that instance's address only when given).
requests_between() {
  awk -v from="$1" -v to="$2" -v host="${3:-}" '
    /^(GET|POST) / {
      h = ""; t = 0
      for (i = 3; i <= NF; i++) {
        if ($i ~ /^host=/) h = substr($i, 6)
        if ($i ~ /^at=/) t = substr($i, 4) + 0
      }
      if (t >= from && t <= to && (host == "" || index(h, host ":") == 1)) print
    }' "$dir/registrar.log"
}

step "etcd: three members on loopback"
mkdir -p "$dir/etcd" "$dir/registrar"
for n in 1 2 3; do start_etcd "$n"; done
until_true 30 "etcd answers" etcd_healthy

step "$zones signed zones whose parent serves the DS of a previous key"
"$responder" --zones "$zones" --misaligned-zones "$zones" --suffix bench. --address 127.0.0.1 \
  --port 53 --threads 2 --previous-keys "$dir/previous.keys" --own-keys "$dir/own.keys" \
  --moved-file "$dir/moved" >"$dir/responder.log" 2>&1 &
responder_pid=$!
extra_pids+=("$!")
until_true 60 "the responder is ready" 'grep -q "^ready" "$dir/responder.log"'

step "the registrar knows each domain's previous key and holds every task"
cat >"$dir/apply.sh" <<APPLY
#!/usr/bin/env bash
# DOMAIN FILE: the key list of a finished task must be the domain's own key; the parent then
# serves its DS.
set -eu
want=\$(grep -F "\$1. " "$dir/own.keys" | cut -d' ' -f2-)
[ "\$(cat "\$2")" = "\$want" ] || { echo "apply: \$1: not the domain's own key: \$(cat "\$2")"; exit 1; }
echo "\$1." >>"$dir/moved"
kill -HUP $responder_pid
APPLY
: >"$dir/hold"
"$registrar" --port 8080 --listen 0.0.0.0 --show-client --domains "$dir/previous.keys" \
  --keys-dir "$dir/registrar" --apply "bash $dir/apply.sh" --hold "$dir/hold" \
  --app-key app-key --app-secret "$app_secret" --consumer-key "$consumer_key" \
  >"$dir/registrar.log" 2>&1 &
extra_pids+=("$!")
until_true 10 "the registrar listens" 'grep -q listening "$dir/registrar.log"'

step "members a, b and c start and share the shards"
for m in a b c d; do write_config "$m"; done
for m in a b c; do start_member "$m"; done
until_true 60 "a, b and c own the 256 shards between them" "settled a b c"
for m in a b c; do
  [ "$(owned "$m")" -gt 0 ] || fail "member $m owns no shard: $(view "$m")"
  [ "$(healthz "$m")" = 200 ] || fail "member $m is not healthy"
done

step "each zone's DS change is submitted once, and its task is stored in etcd"
until_true 120 "$zones submissions at the registrar" '[ "$(posts)" -ge "$zones" ]'
until_true 60 "$zones zones' state in etcd" '[ "$(etcd_keys zones/)" -eq "$zones" ]'

step "kill -9 of member a while its tasks are in progress"
mapfile -t a_zones < <(zones_of a)
[ "${#a_zones[@]}" -gt 0 ] || fail "member a lists no zone"
kill_line=$(reg_lines)
kill -KILL "${pid[a]}"
wait "${pid[a]}" 2>/dev/null || true
until_true $((3 * ttl + 10)) "b and c take a's shards" "settled b c"
step "a's ${#a_zones[@]} zones: their new owners poll the tasks a left in etcd"
polled_all() {
  local after z
  after=$(reg_after "$kill_line")
  for z in "${a_zones[@]}"; do
    grep -qE "^GET /1.0/domain/${z%.}/task/[0-9]+ host=(${addr[b]}|${addr[c]}):" <<<"$after" || return 1
  done
}
until_true 30 "every task of a's zones polled by b or c" polled_all
after=$(reg_after "$kill_line")
if grep -E '^POST ' <<<"$after" | head -n 3 | grep .; then fail "a DS change was submitted again"; fi
for z in "${a_zones[@]}"; do
  if grep -qE "^GET /1.0/domain/${z%.}/(task|dsRecord) " <<<"$after"; then
    fail "the new owner of $z listed its tasks or keys instead of polling the stored task"
  fi
done

step "SIGSTOP of member b past its lease: c takes every shard"
kill -STOP "${pid[b]}"
until_true $((3 * ttl + 10)) "c owns all 256 shards alone" "settled c"
takeover_ms=$(now_ms)
# A stand-in holds b's member key while b is continued, so that b cannot join again (it waits for
# the id to be free) before the scenario has seen what reached the registrar from it.
stand_in=$(ctl lease grant 120 | awk '{print $2}')
ctl put --lease="$stand_in" /keyferry/e2e/members/b stand-in >/dev/null
kill -CONT "${pid[b]}"
until_true 30 "b finds its lease lost and its id in use" \
  'grep -q "msg=\"cluster lease lost\"" "$dir/b.log" && grep -q "msg=\"cannot join the cluster\"" "$dir/b.log"'
# Meanwhile b's steps, overdue since it was stopped, have run or been refused; its retries too.
sleep 3
stale=$(requests_between "$takeover_ms" "$(now_ms)" "${addr[b]}")
[ -z "$stale" ] || fail "the registrar heard from b after c's takeover: $(head -n 3 <<<"$stale")"
ctl lease revoke "$stand_in" >/dev/null
until_true $((3 * ttl + 10)) "b joins again and gets its share back" "settled b c"
[ "$(owned b)" -gt 0 ] || fail "b owns no shard after joining again"

step "the etcd leader is killed"
leader=$(etcd_leader)
[ -n "$leader" ] || fail "no etcd leader"
leader_n=$((${leader##*:} - 23790))
kill -KILL "${etcd_pid[$leader_n]}"
leader_kill_line=$(reg_lines)
until_true 30 "a new etcd leader" '[ -n "$(etcd_leader)" ]'
until_true $((3 * ttl + 10)) "b and c hold the shards" "settled b c"
until_true 30 "the registrar is still polled" '[ "$(reg_lines)" -gt "$((leader_kill_line + 10))" ]'
[ "$(healthz b)" = 200 ] && [ "$(healthz c)" = 200 ] || fail "b or c unhealthy after the leader change"
start_etcd "$leader_n"
until_true 30 "etcd member $leader_n back" etcd_healthy

step "etcd loses its quorum: two of three members stopped"
others=()
for n in 1 2 3; do [ "$n" -ne "$leader_n" ] && others+=("$n"); done
kill -STOP "${etcd_pid[${others[0]}]}" "${etcd_pid[$leader_n]}"
until_true $((3 * ttl + 10)) "b and c unhealthy without a lease" \
  '[ "$(healthz b)" = 503 ] && [ "$(healthz c)" = 503 ]'
quiet_from=$(now_ms)
sleep 4
quiet_to=$(now_ms)
heard=$(requests_between "$quiet_from" "$quiet_to")
[ -z "$heard" ] || fail "the registrar was called without quorum: $(head -n 3 <<<"$heard")"
step "quorum regained"
kill -CONT "${etcd_pid[${others[0]}]}" "${etcd_pid[$leader_n]}"
until_true 30 "etcd answers again" etcd_healthy
until_true $((3 * ttl + 20)) "b and c own the shards again" "settled b c"
until_true 30 "b healthy" '[ "$(healthz b)" = 200 ]'
until_true 30 "c healthy" '[ "$(healthz c)" = 200 ]'

step "a fourth member, d, joins"
start_member d
until_true $((3 * ttl + 20)) "b, c and d share the shards" "settled b c d"
[ "$(owned d)" -gt 0 ] || fail "d owns no shard"

step "the registrar runs every task: each zone's parent moves to its own key"
rm -f "$dir/hold"
until_true 180 "$zones tasks done" '[ "$(grep -c "^task done" "$dir/registrar.log")" -ge "$zones" ]'
[ "$(grep -c '^apply exited with 0 ' "$dir/registrar.log" || true)" -eq "$zones" ] ||
  fail "a finished task did not carry the zone's own key: $(grep -v '^apply exited with 0 ' "$dir/registrar.log" | grep '^apply' | head -n 3)"
all_aligned() {
  local m states
  states=$(for m in b c d; do
    curl -sf --max-time 5 "http://127.0.0.1:${http[$m]}/zones?limit=10000" |
      jq -r '.zones[] | "\(.zone) \(.state) \(.in_progress)"'
  done)
  [ "$(grep -c ' aligned false$' <<<"$states")" -eq "$zones" ]
}
until_true 120 "every zone aligned" all_aligned

step "every zone owned by exactly one member, nothing left in etcd, one change per zone"
owners=$(for m in b c d; do zones_of "$m"; done)
[ "$(wc -l <<<"$owners")" -eq "$zones" ] || fail "$(wc -l <<<"$owners") zones listed by the members, not $zones"
[ "$(sort -u <<<"$owners" | wc -l)" -eq "$zones" ] || fail "a zone is listed by two members"
[ "$(etcd_keys shards/)" -eq 256 ] || fail "$(etcd_keys shards/) owner keys in etcd"
until_true 30 "no zone state left in etcd" '[ "$(etcd_keys zones/)" -eq 0 ]'
[ "$(posts)" -eq "$zones" ] || fail "$(posts) DS changes submitted for $zones zones"
dups=$(grep -oE '^POST /1.0/domain/[^/]+/dsRecord ' "$dir/registrar.log" | sort | uniq -d)
[ -z "$dups" ] || fail "a zone's DS change was submitted twice: $(head -n 3 <<<"$dups")"
grep -q 'Invalid' "$dir/registrar.log" && fail "the registrar refused a signature"

step "terminate"
for m in b c d; do stop_member "$m"; done
cat "$dir"/[abcd].log >"$dir/keyferry.log"
cat "$dir"/[abcd].err >"$dir/keyferry.err" 2>/dev/null || true
check_no_secrets "$app_secret" "$consumer_key"
ok=1
step "passed"
