#!/usr/bin/env bash
# One-shot runs, as from a terminal, cron or a CI job: --once --dry-run says what would change
# and changes nothing (exit 3), --once carries what it may and reports the refusals (exit 2),
# --report json, --zone picks zones, and a zone no group lists is an error (exit 1). Standard
# output holds the summary alone; the log records go to standard error.
scenario=scenario_once
source "$(dirname "$0")/lib.sh"

# once ARGS...: a one-shot run; its summary in $dir/out, its status in $status.
once() {
  status=0
  "${run_in[@]}" "$keyferry" --config "$dir/config.toml" --once "$@" \
    >"$dir/out" 2>>"$dir/keyferry.err" || status=$?
}
# row ZONE RESULT REASON: the summary has this row (columns separated by blanks).
row() {
  local want="^$1\.[[:space:]]+parent[[:space:]]+$2"
  [ -z "${3:-}" ] || want+="[[:space:]]+$3"
  grep -Eq "$want\$" "$dir/out" || fail "no row '$*' in the summary: $(cat "$dir/out")"
}

step "sandbox up"
sandbox_up
doubleds=${DOUBLEDS_ZONE%.}
stranger=${STRANGER_ZONE%.}
sentinel=${SENTINEL_ZONE%.}
kasp=${KASP_ZONE%.}
for z in "$doubleds" "$stranger" "$kasp"; do
  parent_ds "$z" >"$dir/before-$z" || fail "cannot read the parent's DS of $z"
done
cat >"$dir/config.toml" <<CONF
status_file = "$dir/status.json"
dns_timeout = "2s"
$(rfc2136_group parent "\"$doubleds.\", \"$stranger.\", \"$sentinel.\", \"$kasp.\"")
CONF

step "dry run of two zones: one would change, nothing is changed or written"
once --dry-run --zone "$doubleds." --zone "$kasp."
[ "$status" -eq 3 ] || fail "exit status $status, want 3"
[ "$(head -n1 "$dir/out" | tr -s ' ')" = "ZONE GROUP RESULT REASON" ] || fail "no header: $(cat "$dir/out")"
[ "$(grep -c . "$dir/out")" -eq 3 ] || fail "want a header and two rows: $(cat "$dir/out")"
row "$doubleds" "would update" "add 1, remove 0"
row "$kasp" aligned
! grep -q 'level=' "$dir/out" || fail "log records on standard output"
grep -q "msg=\"dry run: would update DS records\" group=parent zone=$doubleds. ds_add=1 ds_remove=0" \
  "$dir/keyferry.err" || fail "no dry-run record on standard error"
[ ! -e "$dir/status.json" ] || fail "a dry run wrote the status file"
for z in "$doubleds" "$kasp"; do expect_parent_ds "$z" <"$dir/before-$z"; done

step "JSON report of the aligned zone"
once --zone "$kasp." --report json
[ "$status" -eq 0 ] || fail "exit status $status, want 0"
python3 - "$dir/out" "$kasp." <<'PY' || fail "unexpected JSON report: $(cat "$dir/out")"
import json, sys
got = json.load(open(sys.argv[1]))
assert got == [{"zone": sys.argv[2], "group": "parent", "result": "aligned", "reason": ""}], got
PY

step "one shot of every zone: the change carried, the refusal and the sentinel reported"
once
[ "$status" -eq 2 ] || fail "exit status $status, want 2"
row "$doubleds" updated
row "$stranger" refused "no DS record of an algorithm would name a key that signs the zone's DNSKEY set"
row "$sentinel" skipped "DNSSEC removal requested \(sentinel\), not supported"
row "$kasp" aligned
"$sandbox" cds "$name" "$doubleds" >"$dir/cds-$doubleds" || fail "cannot read the CDS of $doubleds"
expect_parent_ds "$doubleds" <"$dir/cds-$doubleds"
expect_parent_ds "$stranger" <"$dir/before-$stranger"
[ -s "$dir/status.json" ] || fail "the status file was not saved"

step "the same again: nothing left to change but the refusal"
once --zone "$doubleds." --zone "$kasp."
[ "$status" -eq 0 ] || fail "exit status $status, want 0"
row "$doubleds" aligned

step "a zone no group lists"
once --zone "nowhere.$PARENT_ZONE"
[ "$status" -eq 1 ] || fail "exit status $status, want 1"
[ ! -s "$dir/out" ] || fail "output on standard output: $(cat "$dir/out")"
grep -q "^Error: --zone: zone \"nowhere.$PARENT_ZONE\" is not in any group$" "$dir/keyferry.err" ||
  fail "no error text for the unknown zone"

check_no_secrets "$SECRET"
ok=1
step "passed"
