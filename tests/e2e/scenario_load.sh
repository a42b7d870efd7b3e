#!/usr/bin/env bash
# Two thousand zones whose checks all fail at once against a resolver that never answers. The
# daemon's threads and descriptors do not grow with its zones: while they fail it holds the
# threads and the descriptors of an idle daemon with one zone (its loops' few long-lived sockets
# per resolver), and no check failed for lack of descriptors, even under the usual soft limit of
# 1024 open files. A hang-up repeats the round in a new run.
scenario=scenario_load
private_ns=1
source "$(dirname "$0")/lib.sh"
silent=${SILENT_UDP:?SILENT_UDP must name the silent UDP program}
zones=${LOAD_ZONES:-2000}

step "a resolver that never answers"
"$silent" 127.0.0.1 53 >"$dir/silent.log" 2>&1 &
extra_pids+=($!)
for _ in $(seq 100); do grep -q listening "$dir/silent.log" && break; sleep 0.05; done
grep -q listening "$dir/silent.log" || fail "the silent resolver did not start"

write_config() { # N
  local list i
  list=$(for ((i = 1; i <= $1; i++)); do printf '"z%d.load.example.", ' "$i"; done)
  cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
[group.load]
plugin = "rfc2136"
check_interval = "1h"
error_retry_interval = "1h"
zones = [${list%, }]
[group.load.plugin_config]
server = "127.0.0.1"
port = 5300
CONF
}
fds() { find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
sockets() { find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status" 2>/dev/null || echo 0; }

# round N: waits for the N-th round of failed checks of every zone, sampling descriptors and
# threads meanwhile; leaves the highest counts in max_fds and max_threads.
round() {
  local n=$1 deadline=$(($(date +%s) + 120)) f t
  max_fds=0 max_threads=0
  while [ "$(log_count 'msg=sleeping')" -lt $((zones * n)) ]; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon ended"
    [ "$(date +%s)" -lt "$deadline" ] || fail "round $n: $(log_count 'msg=sleeping') of $zones checks done"
    f=$(fds) t=$(threads)
    [ "$f" -gt "$max_fds" ] && max_fds=$f
    [ "$t" -gt "$max_threads" ] && max_threads=$t
    sleep 0.2
  done
}

# The soft limit most systems give a service; the hard limit stays as it is.
ulimit -Sn 1024

step "baseline: an idle daemon with one zone whose check has failed"
write_config 1
start_daemon "$dir/config.toml"
wait_log 'msg=sleeping' 1 30
baseline=$(fds)
base_threads=$(threads)
# Each loop opens a few sockets (4) per resolver when it starts and keeps them.
loops=$(nproc)
[ "$loops" -le 8 ] || loops=8
resolvers=$(grep -c '^nameserver' /etc/resolv.conf)
base_sockets=$(sockets)
[ "$base_sockets" -ge 1 ] && [ "$base_sockets" -le $((4 * loops * resolvers)) ] ||
  fail "$base_sockets sockets for $resolvers resolvers on $loops loops"
[ "$base_threads" -le 16 ] || fail "$base_threads threads for one zone"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status"
: >"$dir/keyferry.log"
: >"$dir/keyferry.err"

step "$zones zones fail their checks at once (baseline: $baseline descriptors)"
write_config "$zones"
start_daemon "$dir/config.toml"
wait_log "msg=\"daemon started\" groups=1 zones=$zones"
for n in 1 2; do
  round "$n"
  step "round $n: at most $max_fds descriptors and $max_threads threads while failing"
  [ "$max_threads" -le "$base_threads" ] || fail "round $n: $max_threads threads for $zones zones, $base_threads for one"
  [ "$max_fds" -le "$baseline" ] || fail "round $n: $max_fds descriptors, $baseline for one zone"
  [ "$(fds)" -eq "$baseline" ] || fail "round $n: $(fds) descriptors after the checks, $baseline for one zone"
  [ "$(sockets)" -eq "$base_sockets" ] || fail "round $n: $(sockets) sockets open, $base_sockets for one zone"
  [ "$(threads)" -eq "$base_threads" ] || fail "round $n: $(threads) threads for $zones zones, $base_threads for one"
  want=$((zones * n))
  got=$(log_count 'error="querying CDNSKEY: read udp 127.0.0.1:53: i/o timeout"')
  [ "$got" -eq "$want" ] || fail "round $n: $got of $want checks failed by the resolver's silence"
  [ "$(log_count 'too many open files')" -eq 0 ] || fail "checks failed for lack of descriptors"
  if [ "$n" -eq 1 ]; then
    step "hang-up: a new run"
    kill -HUP "$daemon_pid"
    wait_log "msg=\"daemon started\" groups=1 zones=$zones" 2
  fi
done

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
ok=1
step "passed"
