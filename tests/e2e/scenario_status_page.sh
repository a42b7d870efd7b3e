#!/usr/bin/env bash
# The status page in a real browser: the daemon serves a changed zone (doubleds.test), a refused
# one (stranger.test, the chain guard) and two aligned ones of another group, with a token; headless
# Chromium logs in through the page's form, filters to the refused zones, to a group and by a part
# of a name, and checks the rows it shows (status_page_browser.py). Its screenshot of the whole
# list is left in the scenario's directory (status-page.png), and copied to STATUS_PAGE_SCREENSHOT
# when that is set.
scenario=scenario_status_page
source "$(dirname "$0")/lib.sh"
# Debian's Python, which has python3-selenium (not one that a version manager put first on PATH).
python=/usr/bin/python3
for tool in chromium chromedriver $python; do
  command -v "$tool" >/dev/null || {
    echo "$scenario: skipped, $tool is not installed"
    exit 77
  }
done
$python -c 'import selenium' 2>/dev/null || {
  echo "$scenario: skipped, python3-selenium is not installed"
  exit 77
}
token=status-page-token-$$-secret
port=9254

step "sandbox up"
sandbox_up
doubleds=${DOUBLEDS_ZONE%.}
stranger=${STRANGER_ZONE%.}
cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
http_listen = "127.0.0.1:$port"
http_token = "$token"
$(rfc2136_group parent "\"$doubleds.\", \"$stranger.\"")
$(rfc2136_group steady "\"zone1.test.\", \"zone2.test.\"")
CONF

step "daemon up; $stranger refused, $doubleds carried"
start_daemon "$dir/config.toml"
wait_log "msg=\"daemon started\""
wait_log "msg=\"refusing DS update" 1
"$sandbox" cds "$name" "$doubleds" >"$dir/cds" || fail "cannot read the CDS of $doubleds"
expect_parent_ds "$doubleds" <"$dir/cds"
# Every zone checked once, so that each has its row's state.
for z in zone1.test zone2.test "$doubleds"; do
  until "${run_in[@]}" curl -s -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/zones/$z." | jq -e '.state == "aligned"' >/dev/null; do
    [ "$(($(date +%s%3N) - started_ms))" -lt $((wait_s * 1000 + 60000)) ] || fail "$z is not aligned"
    sleep 0.5
  done
done

step "headless Chromium: login, every zone, the refused ones, one group, a search, a zone's JSON"
expect=$(jq -cn --arg d "$doubleds." --arg s "$stranger." '{
  all: ([$d, $s, "zone1.test.", "zone2.test."] | sort),
  refused: [$s], group: "steady", in_group: ["zone1.test.", "zone2.test."],
  search: "DOUBLE", found: [$d]}')
mkdir -p "$dir/chromium"
HOME=$dir "${run_in[@]}" $python "$here/status_page_browser.py" "http://127.0.0.1:$port/" "$token" \
  "$dir/status-page.png" "$dir/chromium" "$expect" >"$dir/browser.log" 2>&1 || {
  cat "$dir/browser.log" >&2
  fail "the status page did not pass in the browser"
}
[ -s "$dir/status-page.png" ] || fail "no screenshot"
if [ -n "${STATUS_PAGE_SCREENSHOT:-}" ]; then cp "$dir/status-page.png" "$STATUS_PAGE_SCREENSHOT"; fi

step "terminate"
stop_daemon TERM
[ "$daemon_status" -eq 0 ] || fail "exit status $daemon_status after SIGTERM"
check_no_secrets "$token"
ok=1
step "passed"
