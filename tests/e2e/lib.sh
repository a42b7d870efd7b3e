# Shared steps of the daemon-level scenarios: a sandbox of their own, the keyferry binary run in
# its network namespace with a real configuration, and bounded waits on its log.
# Sourced by the scenario scripts; they set `scenario` first.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox=$here/sandbox.sh
keyferry=${KEYFERRY_BINARY:?KEYFERRY_BINARY must name the keyferry binary}
wait_s=${E2E_WAIT:-60}

if [ "$(id -u)" -ne 0 ]; then
  echo "$scenario: skipped, needs root for network namespaces"
  exit 77
fi

# Scenarios that need no DNS world set private_ns=1 before sourcing this file: they run in a
# mount and network namespace of their own (loopback only), where /etc/resolv.conf is theirs
# and the file systems they mount are seen by the daemon and by nobody else.
if [ "${private_ns:-0}" = 1 ] && [ -z "${KF_PRIVATE_NS:-}" ]; then
  exec env KF_PRIVATE_NS=1 unshare --mount --net --propagation private bash "$0" "$@"
fi

name=kf-${scenario#scenario_}
name=${name:0:10}-$$
dir=$(mktemp -d "${TMPDIR:-/tmp}/keyferry-e2e.XXXXXX")
ok=0
daemon_pid=
extra_pids=()
started_ms=$(date +%s%3N)

cleanup() {
  stop_daemon KILL || true
  local pid
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${KF_PRIVATE_NS:-}" ]; then
    grep -F " $dir/" /proc/self/mounts | cut -d' ' -f2 | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  fi
  "$sandbox" down "$name" "$dir/sandbox" >/dev/null 2>&1 || true
  if [ "$ok" -eq 1 ]; then
    rm -rf "$dir"
  else
    echo "$scenario: FAILED; files and logs kept in $dir" >&2
    if [ -f "$dir/keyferry.log" ]; then
      echo "--- last daemon log lines:" >&2
      tail -n 40 "$dir/keyferry.log" >&2
    fi
    if [ -s "$dir/keyferry.err" ]; then
      echo "--- daemon standard error:" >&2
      tail -n 20 "$dir/keyferry.err" >&2
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  printf '%s: FAIL: %s\n' "$scenario" "$*" >&2
  exit 1
}
step() {
  local ms=$(($(date +%s%3N) - started_ms))
  printf '== [%3d.%03ds] %s\n' $((ms / 1000)) $((ms % 1000)) "$*"
}

sandbox_up() {
  "$sandbox" up "$name" "$dir/sandbox" >"$dir/sandbox-up.log" 2>&1 || {
    cat "$dir/sandbox-up.log" >&2
    fail "sandbox did not come up"
  }
  # shellcheck disable=SC1091
  source "$dir/sandbox/sandbox.env"
  # shellcheck disable=SC1091
  source "$dir/sandbox/tsig.env"
}

# rfc2136_group GROUP ZONES: an rfc2136 group for the sandbox's parent, TSIG-signed.
rfc2136_group() {
  local group=$1 zones=$2
  cat <<GROUP
[group.$group]
plugin = "rfc2136"
check_interval = "2s"
error_retry_interval = "2s"
zones = [$zones]
[group.$group.plugin_config]
server = "$PARENT_SERVER"
port = $PARENT_PORT
[group.$group.plugin_config.tsig]
key_name = "$KEY_NAME"
secret = "$SECRET"
algorithm = "$ALGORITHM"
GROUP
}

# start_daemon CONFIG: keyferry in the namespace at debug level, its standard output appended
# to keyferry.log and its standard error to keyferry.err (both are searched for secrets).
run_in=(ip netns exec "$name")
if [ -n "${KF_PRIVATE_NS:-}" ]; then
  run_in=()
  ip link set lo up
  printf 'nameserver 127.0.0.1\n' >"$dir/resolv.conf"
  mount --bind "$dir/resolv.conf" /etc/resolv.conf
fi

start_daemon() {
  "${run_in[@]}" "$keyferry" --config "$1" --skip-initial-jitter --log-level debug \
    >>"$dir/keyferry.log" 2>>"$dir/keyferry.err" &
  daemon_pid=$!
}

# stop_daemon [SIGNAL]: signals the daemon and waits for it; its exit status is left in
# daemon_status.
daemon_status=
stop_daemon() {
  [ -n "$daemon_pid" ] || return 0
  kill -"${1:-TERM}" "$daemon_pid" 2>/dev/null || true
  daemon_status=0
  wait "$daemon_pid" || daemon_status=$?
  daemon_pid=
}

# wait_exit SECONDS: waits for the daemon to end by itself; its exit status is left in
# daemon_status.
wait_exit() {
  local deadline=$(($(date +%s) + $1))
  while kill -0 "$daemon_pid" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the daemon did not end within $1s"
    sleep 0.1
  done
  stop_daemon TERM
}

# log_count TEXT: the number of lines of the daemon's output (standard output and error)
# holding the fixed text.
log_count() {
  local n
  n=$(cat "$dir/keyferry.log" "$dir/keyferry.err" 2>/dev/null | grep -cF -- "$1") || true
  echo "${n:-0}"
}

# wait_log TEXT [COUNT] [SECONDS]: waits until the daemon's output holds the text COUNT times.
wait_log() {
  local text=$1 count=${2:-1} seconds=${3:-$wait_s}
  local deadline=$(($(date +%s) + seconds))
  while [ "$(log_count "$text")" -lt "$count" ]; do
    if [ -n "$daemon_pid" ] && ! kill -0 "$daemon_pid" 2>/dev/null; then
      fail "the daemon ended while waiting for: $text"
    fi
    [ "$(date +%s)" -lt "$deadline" ] || fail "no '$text' (x$count) in the daemon log within ${seconds}s"
    sleep 0.1
  done
}

# log_lines TEXT...: the number of lines of the daemon's output holding every one of the fixed
# texts, in any order.
log_lines() {
  local lines t
  lines=$(cat "$dir/keyferry.log" "$dir/keyferry.err" 2>/dev/null) || true
  for t in "$@"; do
    lines=$(grep -F -- "$t" <<<"$lines") || true
  done
  grep -c . <<<"$lines" || true
}

# wait_lines COUNT TEXT...: waits until COUNT lines of the daemon's output hold every text.
wait_lines() {
  local count=$1
  shift
  local deadline=$(($(date +%s) + wait_s))
  while [ "$(log_lines "$@")" -lt "$count" ]; do
    if [ -n "$daemon_pid" ] && ! kill -0 "$daemon_pid" 2>/dev/null; then
      fail "the daemon ended while waiting for a line with: $*"
    fi
    [ "$(date +%s)" -lt "$deadline" ] ||
      fail "no line (x$count) holding $(printf "'%s' " "$@")in the daemon log within ${wait_s}s"
    sleep 0.1
  done
}

# The parent's DS set of a zone as the validating resolver sees it.
parent_ds() { "$sandbox" ds "$name" "$1"; }
# expect_parent_ds ZONE < records: waits until the parent serves exactly those DS records.
expect_parent_ds() {
  "$sandbox" expect "$name" ds "$1" "$wait_s" >/dev/null || fail "parent DS of $1 not as expected"
}

# ovh_plugin_config GROUP: the plugin_config table of an ovh-v1 group that talks to the fake
# registrar on 127.0.0.1:8080 with the scenario's $app_secret and $consumer_key.
ovh_plugin_config() {
  cat <<CONF
[group.$1.plugin_config]
endpoint = "http://127.0.0.1:8080/1.0"
application_key = "app-key"
application_secret = "$app_secret"
consumer_key = "$consumer_key"
CONF
}

# check_no_secrets SECRET...: fails when any of the secrets shows, in clear or in base64, in the
# daemon's standard output or standard error or in the status file (and its temporary file).
# Each scenario calls it at its end with every secret its configuration holds.
check_no_secrets() {
  local secret form f
  local files=("$dir/keyferry.log" "$dir/keyferry.err")
  for f in "$dir"/status.json "$dir"/status.json.tmp "$dir"/*/status.json "$dir"/*/status.json.tmp; do
    [ -f "$f" ] && files+=("$f")
  done
  for secret in "$@"; do
    [ "${#secret}" -ge 6 ] || fail "check_no_secrets: '$secret' is too short to search for"
    for form in "$secret" "$(printf '%s' "$secret" | base64 -w0)"; do
      for f in "${files[@]}"; do
        [ -f "$f" ] || continue
        if grep -qF -- "$form" "$f"; then
          fail "a secret shows in $(basename "$f"): $(grep -F -- "$form" "$f" | head -n 3)"
        fi
      done
    done
  done
}
