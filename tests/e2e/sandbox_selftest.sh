#!/usr/bin/env bash
# Brings a DNSSEC sandbox up under a unique name and checks that it offers what the end-to-end
# scenarios rely on: secure children whose CDS matches the parent's DS, an insecure child, the
# delete sentinel, disagreeing CDS/CDNSKEY, the hand-signed rollover children (double DS,
# algorithm rollover, CDS signed by the ZSK alone), the children served by two servers and the
# second server's stop and start, the children delegated without DS and the signal one of them
# has, the delete records put in place of a child's CDS/CDNSKEY, TSIG-only DS updates at the
# parent, and KSK rollovers carried out by named. Tears it down again. Exit 77 (skipped) when not
# root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sandbox=$here/sandbox.sh
# Waits are bounded; they are generous so that a slow machine does not fail them.
wait_s=60

if [ "$(id -u)" -ne 0 ]; then
  echo "sandbox_selftest: skipped, needs root for network namespaces"
  exit 77
fi

name=kfst-$$-$RANDOM
dir=$(mktemp -d "${TMPDIR:-/tmp}/keyferry-sandbox.XXXXXX")
ok=0

cleanup() {
  "$sandbox" down "$name" "$dir" || true
  if [ "$ok" -eq 1 ]; then
    rm -rf "$dir"
  else
    echo "sandbox_selftest: FAILED; sandbox files and logs kept in $dir" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ms() { date +%s%3N; }
seconds_since() {
  local d=$(($(ms) - $1))
  printf '%d.%03ds' $((d / 1000)) $((d % 1000))
}
step_started=
step() {
  [ -z "$step_started" ] || printf '   (%s)\n' "$(seconds_since "$step_started")"
  step_started=$(ms)
  printf '== %s\n' "$*"
}
fail() {
  printf 'sandbox_selftest: FAIL: %s\n' "$*" >&2
  exit 1
}

# sb_query TYPE ZONE: sets `out` to the records and `st` to the exit status of the query.
sb_query() {
  st=0
  out=$("$sandbox" "$1" "$name" "$2") || st=$?
}

# expect_validated TYPE ZONE: the records, validated; fails otherwise.
expect_validated() {
  sb_query "$1" "$2"
  [ "$st" -eq 0 ] || fail "$1 of $2 is not validated (status $st): $out"
  printf '%s' "$out"
}

# direct TYPE ZONE ADDRESS: one server's answer over TCP, signatures included, a record a line.
direct() {
  "$sandbox" exec "$name" dig @"$3" +norec +tcp +dnssec +noall +answer +nosplit +nottlid \
    +noclass "$2" "$1"
}
# signers TYPE ZONE ADDRESS: the tags of the keys whose RRSIG over TYPE the server gives.
signers() {
  direct "$@" | awk -v t="$1" '$2 == "RRSIG" && $3 == t { print $9 }' | sort -n | paste -sd ' '
}
# signing_algorithms TYPE ZONE ADDRESS: the algorithms of those RRSIGs.
signing_algorithms() {
  direct "$@" | awk -v t="$1" '$2 == "RRSIG" && $3 == t { print $4 }' | sort -un | paste -sd ' '
}
# key_ids ZONE FLAGS ADDRESS: the tags of the zone's DNSKEYs with those flags.
key_ids() {
  "$sandbox" exec "$name" dig @"$3" +norec +tcp +noall +answer +rrcomments +nosplit "$1" DNSKEY |
    awk -v f="$2" '$4 == "DNSKEY" && $5 == f { print $NF }' | sort -n | paste -sd ' '
}
# server_cds ZONE ADDRESS: the CDS set of one server as "TAG ALG 2 DIGEST" lines, sorted.
server_cds() {
  direct CDS "$1" "$2" | awk '$2 == "CDS" { print $3, $4, $5, toupper($6) }' | sort
}

# tag_of_dnskey ZONE "FLAGS PROTO ALG KEY": the DS (SHA-256) of a key as "TAG ALG 2 DIGEST".
ds_of_key() {
  local f
  f=$(mktemp)
  printf '%s. 2 IN DNSKEY %s\n' "${1%.}" "$2" >"$f"
  dnssec-dsfromkey -2 -f "$f" "${1%.}" | awk '{ print $4, $5, $6, toupper($7) }'
  rm -f "$f"
}

started=$(ms)
step "up $name in $dir"
"$sandbox" up "$name" "$dir"
up_took=$(seconds_since "$started")
# shellcheck source=/dev/null
. "$dir/sandbox.env"

step "servers run inside the namespace only"
for s in named named2 unbound; do
  pid=$(cat "$dir/$s.pid")
  [ "$(ip netns identify "$pid")" = "$name" ] || fail "$s ($pid) is not in namespace $name"
done
grep -qx "nameserver $RESOLVER" "/etc/netns/$name/resolv.conf" || fail "resolv.conf does not list $RESOLVER"
"$sandbox" exec "$name" grep -qx "nameserver $RESOLVER" /etc/resolv.conf ||
  fail "/etc/resolv.conf inside the namespace is not the sandbox's"
for f in KEY_NAME SECRET ALGORITHM; do
  grep -q "^$f=." "$TSIG_ENV" || fail "$TSIG_ENV lacks $f"
done

step "secure children: CDS equals the parent's DS, with AD"
for zone in $ROLLOVER_ZONE $KASP_ZONE $PLAIN_ZONES; do
  ds=$(expect_validated ds "$zone")
  cds=$(expect_validated cds "$zone")
  cdnskey=$(expect_validated cdnskey "$zone")
  [ -n "$ds" ] || fail "no DS for $zone at the parent"
  [ "$ds" = "$cds" ] || fail "$zone: CDS [$cds] differs from the parent's DS [$ds]"
  [ "$(ds_of_key "$zone" "$cdnskey")" = "$cds" ] || fail "$zone: CDNSKEY does not match CDS"
done

step "unsigned child: delegated, answers without AD, no DS"
sb_query cds "$UNSIGNED_ZONE"
[ "$st" -eq 3 ] || fail "CDS query of $UNSIGNED_ZONE: want status 3 (no AD), got $st"
answer=$("$sandbox" exec "$name" dig +dnssec +noall +comments "$UNSIGNED_ZONE" SOA)
grep -q 'status: NOERROR' <<<"$answer" || fail "$UNSIGNED_ZONE does not answer"
if grep -q '^;; flags:.* ad' <<<"$answer"; then
  fail "$UNSIGNED_ZONE answered with AD"
fi
[ -z "$(expect_validated ds "$UNSIGNED_ZONE")" ] || fail "$UNSIGNED_ZONE has a DS"

step "sentinel child: validated RFC 8078 delete records, DS still at the parent"
[ "$(expect_validated cds "$SENTINEL_ZONE")" = "0 0 0 00" ] || fail "sentinel CDS: $out"
[ "$(expect_validated cdnskey "$SENTINEL_ZONE")" = "0 3 0 AA==" ] || fail "sentinel CDNSKEY: $out"
[ -n "$(expect_validated ds "$SENTINEL_ZONE")" ] || fail "$SENTINEL_ZONE has no DS"

step "mismatch child: CDS and CDNSKEY name different keys; CDS matches the parent"
cds=$(expect_validated cds "$MISMATCH_ZONE")
cdnskey=$(expect_validated cdnskey "$MISMATCH_ZONE")
[ "$(expect_validated ds "$MISMATCH_ZONE")" = "$cds" ] || fail "$MISMATCH_ZONE: CDS is not the parent's DS"
[ "$(wc -l <<<"$cds")" -eq 1 ] && [ "$(wc -l <<<"$cdnskey")" -eq 1 ] || fail "$MISMATCH_ZONE: want one CDS, one CDNSKEY"
[ "$(ds_of_key "$MISMATCH_ZONE" "$cdnskey")" != "$cds" ] || fail "$MISMATCH_ZONE: CDS and CDNSKEY agree"
# Read the set first: grep -q in a pipe may end before the writer, which pipefail counts as a failure.
dnskeys=$(expect_validated dnskey "$MISMATCH_ZONE")
grep -qxF "$cdnskey" <<<"$dnskeys" || fail "$MISMATCH_ZONE: CDNSKEY key not in DNSKEY set"

step "doubleds child: CDS/CDNSKEY name the KSK in use and a successor not yet published"
ds=$(expect_validated ds "$DOUBLEDS_ZONE")
cds=$(expect_validated cds "$DOUBLEDS_ZONE")
cdnskey=$(expect_validated cdnskey "$DOUBLEDS_ZONE")
[ "$(wc -l <<<"$ds")" -eq 1 ] && [ "$(wc -l <<<"$cds")" -eq 2 ] ||
  fail "$DOUBLEDS_ZONE: want one DS and two CDS: $ds / $cds"
grep -qxF "$ds" <<<"$cds" || fail "$DOUBLEDS_ZONE: the parent's DS is not among the CDS"
named=$(while read -r key; do ds_of_key "$DOUBLEDS_ZONE" "$key"; done <<<"$cdnskey" | sort)
[ "$named" = "$cds" ] || fail "$DOUBLEDS_ZONE: CDNSKEY and CDS name different keys"
[ "$(key_ids "$DOUBLEDS_ZONE" 257 "$PARENT_SERVER")" = "${ds%% *}" ] ||
  fail "$DOUBLEDS_ZONE: the DNSKEY set holds another KSK than ${ds%% *}"

step "algroll child: the new algorithm's KSK published, signing only after 'algroll signs'"
cds=$(expect_validated cds "$ALGROLL_ZONE")
[ "$(awk '{ print $2 }' <<<"$cds" | sort -n | paste -sd ' ')" = "13 14" ] || fail "algroll CDS: $cds"
expect_validated dnskey "$ALGROLL_ZONE" | grep -q '^257 3 14 ' || fail "no algorithm 14 KSK published"
[ "$(signing_algorithms DNSKEY "$ALGROLL_ZONE" "$PARENT_SERVER")" = 13 ] || fail "early: not 13 alone"
"$sandbox" algroll "$name" signs 2>/dev/null
for t in DNSKEY SOA CDS; do
  [ "$(signing_algorithms "$t" "$ALGROLL_ZONE" "$PARENT_SERVER")" = "13 14" ] ||
    fail "signs: $t of $ALGROLL_ZONE is not signed by both algorithms"
done
# Each algorithm: its KSK and its ZSK sign the DNSKEY set, only its ZSK the SOA.
[ "$(signers DNSKEY "$ALGROLL_ZONE" "$PARENT_SERVER" | wc -w)" -eq 4 ] ||
  fail "signs: want 4 DNSKEY signers"
zsks=$(key_ids "$ALGROLL_ZONE" 256 "$PARENT_SERVER")
[ "$(signers SOA "$ALGROLL_ZONE" "$PARENT_SERVER")" = "$zsks" ] ||
  fail "signs: the SOA is not signed by the two ZSKs ($zsks)"
[ "$(expect_validated cds "$ALGROLL_ZONE")" = "$cds" ] || fail "signs: CDS changed"
"$sandbox" algroll "$name" early 2>/dev/null
[ "$(signing_algorithms DNSKEY "$ALGROLL_ZONE" "$PARENT_SERVER")" = 13 ] ||
  fail "back to early: not 13 alone"

step "zskcds child: the ZSK alone signs CDS and CDNSKEY; the resolver validates them"
ds=$(expect_validated ds "$ZSKCDS_ZONE")
zsk=$(key_ids "$ZSKCDS_ZONE" 256 "$PARENT_SERVER")
for t in CDS CDNSKEY; do
  [ "$(signers "$t" "$ZSKCDS_ZONE" "$PARENT_SERVER")" = "$zsk" ] ||
    fail "$t of $ZSKCDS_ZONE is not signed by the ZSK $zsk alone"
done
signers DNSKEY "$ZSKCDS_ZONE" "$PARENT_SERVER" | tr ' ' '\n' | grep -qx "${ds%% *}" ||
  fail "the DNSKEY set of $ZSKCDS_ZONE is not signed by the KSK ${ds%% *}"
[ "$(expect_validated cds "$ZSKCDS_ZONE" | grep -c .)" -eq 2 ] ||
  fail "want two validated CDS for $ZSKCDS_ZONE"

step "two-server children: the pairs' servers agree, split's do not; the DS's key signs CDS"
for zone in $PAIR_ZONE $PAIR2_ZONE $SPLIT_ZONE; do
  ns=$("$sandbox" exec "$name" dig +short "$zone" NS | sort | paste -sd ' ')
  [ "$ns" = "ns1.$zone ns2.$zone" ] || fail "$zone: NS $ns"
  ds=$(expect_validated ds "$zone")
  for server in "$PARENT_SERVER" "$NS2_SERVER"; do
    cds=$(server_cds "$zone" "$server")
    [ "$(wc -l <<<"$cds")" -eq 2 ] && grep -qxF "$ds" <<<"$cds" || fail "$zone at $server: CDS $cds"
    signers CDS "$zone" "$server" | tr ' ' '\n' | grep -qx "${ds%% *}" ||
      fail "$zone at $server: CDS not signed by ${ds%% *}"
  done
  same=0
  [ "$(server_cds "$zone" "$PARENT_SERVER")" != "$(server_cds "$zone" "$NS2_SERVER")" ] || same=1
  case $zone in
    split.*) [ "$same" -eq 0 ] || fail "$zone: both servers publish the same CDS" ;;
    *) [ "$same" -eq 1 ] || fail "$zone: the servers publish different CDS" ;;
  esac
done

step "bootstrap children: no DS, the same records at every nameserver; a signal for boot only"
for zone in $BOOT_ZONE $NOSIGNAL_ZONE; do
  [ -z "$(expect_validated ds "$zone")" ] || fail "$zone has a DS"
  sb_query cds "$zone"
  [ "$st" -eq 3 ] || fail "CDS query of $zone: want status 3 (no AD), got $st"
  [ "$(grep -c . <<<"$out")" -eq 1 ] || fail "$zone: want one CDS: $out"
  cds=$out
  ns=$("$sandbox" exec "$name" dig @"$PARENT_SERVER" +norec +tcp +short "$zone" NS | sort |
    paste -sd ' ')
  case $zone in
    boot.*) [ "$ns" = "$SIGNAL_NS ns1.$zone" ] || fail "$zone: NS $ns at the parent's server" ;;
    *) [ "$ns" = "$SIGNAL_NS" ] || fail "$zone: NS $ns at the parent's server" ;;
  esac
  for host in $ns; do
    for addr in $("$sandbox" exec "$name" dig +short "$host" A); do
      [ "$(server_cds "$zone" "$addr")" = "$cds" ] || fail "$zone: $host ($addr) serves other CDS"
    done
  done
  # The records the signal holds for boot.test are the ones it publishes; the signal sits in
  # signal.test itself, signed by it (no zone cut on the way).
  if [ "$zone" = "$BOOT_ZONE" ]; then
    [ "$(expect_validated cds "$BOOT_SIGNAL")" = "$cds" ] || fail "the signal's CDS: $out"
    sb_query cdnskey "$zone"
    [ "$(expect_validated cdnskey "$BOOT_SIGNAL")" = "$out" ] || fail "the signal's CDNSKEY differs"
    signer=$(direct CDS "$BOOT_SIGNAL" "$PARENT_SERVER" |
      awk '$2 == "RRSIG" { print $10 }' | sort -u)
    [ "$signer" = "$SIGNAL_ZONE" ] || fail "the signal is signed by $signer"
  else
    answer=$("$sandbox" exec "$name" dig +dnssec +noall +comments \
      "_dsboot.${zone%.}._signal.$SIGNAL_NS" CDS)
    grep -q 'status: NXDOMAIN' <<<"$answer" && grep -q '^;; flags:.* ad' <<<"$answer" ||
      fail "$zone: want a validated NXDOMAIN for its signal: $answer"
  fi
done
[ -n "$(expect_validated ds "$SIGNAL_ZONE")" ] || fail "$SIGNAL_ZONE has no DS"

step "boot child: the delete records in place of its CDS/CDNSKEY"
dnskeys=$("$sandbox" dnskey "$name" "$BOOT_ZONE") || [ $? -eq 3 ] || fail "no DNSKEY of $BOOT_ZONE"
"$sandbox" sentinel "$name" "$BOOT_ZONE" 2>/dev/null
sb_query cds "$BOOT_ZONE"
[ "$st" -eq 3 ] && [ "$out" = "0 0 0 00" ] || fail "$BOOT_ZONE CDS after sentinel ($st): $out"
sb_query cdnskey "$BOOT_ZONE"
[ "$st" -eq 3 ] && [ "$out" = "0 3 0 AA==" ] || fail "$BOOT_ZONE CDNSKEY after sentinel: $out"
[ "$(server_cds "$BOOT_ZONE" "$PARENT_SERVER")" = "0 0 0 00" ] || fail "the server kept the old CDS"
sb_query dnskey "$BOOT_ZONE"
[ "$out" = "$dnskeys" ] || fail "$BOOT_ZONE: the DNSKEY set changed"
[ -n "$(signers CDS "$BOOT_ZONE" "$PARENT_SERVER")" ] || fail "the delete records are not signed"

step "the second named stops and starts again"
"$sandbox" ns2 "$name" stop 2>/dev/null
[ ! -e "$dir/named2.pid" ] || fail "named2.pid left behind"
if "$sandbox" exec "$name" dig @"$NS2_SERVER" +norec +time=1 +tries=1 "$PAIR_ZONE" SOA >/dev/null; then
  fail "$NS2_SERVER still answers"
fi
[ "$(expect_validated cds "$PAIR_ZONE" | grep -c .)" -eq 2 ] ||
  fail "$PAIR_ZONE not resolved through its first server"
"$sandbox" ns2 "$name" start 2>/dev/null
[ "$(ip netns identify "$(cat "$dir/named2.pid")")" = "$name" ] || fail "named2 is not in namespace $name"
[ -n "$(server_cds "$PAIR_ZONE" "$NS2_SERVER")" ] || fail "$NS2_SERVER does not answer after start"

step "dynamic updates of the parent: DS with the TSIG key only"
zone=${PLAIN_ZONES%% *}
before=$(expect_validated ds "$zone")
extra="12345 13 2 $(printf '%064d' 0 | tr 0 A)"
printf 'update add %s %s IN DS %s\nsend\n' "$zone" "$TTL" "$extra" | "$sandbox" update "$name"
printf '%s\n%s\n' "$before" "$extra" | "$sandbox" expect "$name" ds "$zone" "$wait_s" ||
  fail "added DS never seen through unbound"
answer=$("$sandbox" exec "$name" dig +dnssec +noall +comments "$zone" SOA)
grep -q '^;; flags:.* ad' <<<"$answer" || fail "$zone no longer validates with an extra DS"
printf 'update delete %s IN DS %s\nsend\n' "$zone" "$extra" | "$sandbox" update "$name"
"$sandbox" expect "$name" ds "$zone" "$wait_s" <<<"$before" || fail "deleted DS still seen"
# Without the key, or for another type, named refuses.
if printf 'server %s %s\nzone %s\nupdate add %s %s IN DS %s\nsend\n' "$PARENT_SERVER" \
  "$PARENT_PORT" "$PARENT_ZONE" "$zone" "$TTL" "$extra" | "$sandbox" exec "$name" nsupdate 2>/dev/null; then
  fail "an unsigned update was accepted"
fi
if printf 'update add %s %s IN TXT "x"\nsend\n' "$zone" "$TTL" | "$sandbox" update "$name" 2>/dev/null; then
  fail "a TXT update was accepted"
fi
[ "$(expect_validated ds "$zone")" = "$before" ] || fail "refused updates changed the DS set"

step "two-step KSK rollover of $ROLLOVER_ZONE"
old_ds=$(expect_validated ds "$ROLLOVER_ZONE")
old_cdnskey=$(expect_validated cdnskey "$ROLLOVER_ZONE")
rolled=$(ms)
old_tag=$("$sandbox" roll "$name" "$ROLLOVER_ZONE")
[ "$old_tag" = "${old_ds%% *}" ] || fail "roll retired $old_tag, the parent's DS names ${old_ds%% *}"
cds=$("$sandbox" wait "$name" cds "$ROLLOVER_ZONE" 2 "$wait_s") || fail "no second CDS"
roll_took=$(seconds_since "$rolled")
cdnskey=$("$sandbox" wait "$name" cdnskey "$ROLLOVER_ZONE" 2 "$wait_s") || fail "no second CDNSKEY"
grep -qxF "$old_ds" <<<"$cds" || fail "old CDS gone too early: $cds"
grep -qxF "$old_cdnskey" <<<"$cdnskey" || fail "old CDNSKEY gone too early"
new_ds=$(grep -vxF "$old_ds" <<<"$cds")
new_cdnskey=$(grep -vxF "$old_cdnskey" <<<"$cdnskey")
[ "$(ds_of_key "$ROLLOVER_ZONE" "$new_cdnskey")" = "$new_ds" ] || fail "successor CDS and CDNSKEY disagree"
# The resolver may still hold the DNSKEY set of a second ago: wait for the successor, bounded.
for _ in $(seq $((wait_s * 5))); do
  dnskeys=$(expect_validated dnskey "$ROLLOVER_ZONE")
  grep -qxF "$new_cdnskey" <<<"$dnskeys" && break
  sleep 0.2
done
grep -qxF "$new_cdnskey" <<<"$dnskeys" || fail "successor not in DNSKEY set"
# The parent learns the successor, as keyferry would do it; then the child withdraws the old key.
printf 'update add %s %s IN DS %s\nsend\n' "$ROLLOVER_ZONE" "$TTL" "$new_ds" | "$sandbox" update "$name"
printf '%s\n%s\n' "$old_ds" "$new_ds" | "$sandbox" expect "$name" ds "$ROLLOVER_ZONE" "$wait_s" ||
  fail "successor DS not seen"
[ "$("$sandbox" withdraw "$name" "$ROLLOVER_ZONE")" = "$old_tag" ] || fail "withdraw did not withdraw $old_tag"
"$sandbox" expect "$name" cds "$ROLLOVER_ZONE" "$wait_s" <<<"$new_ds" || fail "old CDS not withdrawn"
[ "$(expect_validated cdnskey "$ROLLOVER_ZONE")" = "$new_cdnskey" ] || fail "old CDNSKEY not withdrawn"
printf 'update delete %s IN DS %s\nsend\n' "$ROLLOVER_ZONE" "$old_ds" | "$sandbox" update "$name"
"$sandbox" expect "$name" ds "$ROLLOVER_ZONE" "$wait_s" <<<"$new_ds" || fail "old DS not removed"
expect_validated dnskey "$ROLLOVER_ZONE" >/dev/null

step "named's own KSK rollover of $KASP_ZONE"
old_ds=$(expect_validated ds "$KASP_ZONE")
kasp_rolled=$(ms)
old_tag=$("$sandbox" roll "$name" "$KASP_ZONE")
deadline=$(($(ms) + wait_s * 1000))
while :; do
  sb_query cds "$KASP_ZONE"
  [ "$st" -ne 0 ] || [ -z "$out" ] || [ "$out" = "$old_ds" ] || break
  [ "$(ms)" -lt "$deadline" ] || fail "named never published the successor's CDS: $out"
  sleep 0.2
done
kasp_took=$(seconds_since "$kasp_rolled")
new_ds=$out
[ "$(wc -l <<<"$new_ds")" -eq 1 ] || fail "want the successor's CDS alone: $new_ds"
printf 'update add %s %s IN DS %s\nupdate delete %s IN DS %s\nsend\n' "$KASP_ZONE" "$TTL" \
  "$new_ds" "$KASP_ZONE" "$old_ds" | "$sandbox" update "$name"
"$sandbox" expect "$name" ds "$KASP_ZONE" "$wait_s" <<<"$new_ds" || fail "swapped DS not seen"
"$sandbox" checkds "$name" "$KASP_ZONE" >/dev/null
# named finishes the rollover once its parental agent shows the swap: the old key leaves.
deadline=$(($(ms) + wait_s * 1000))
while :; do
  sb_query dnskey "$KASP_ZONE"
  ksks=$(grep '^257 ' <<<"$out" || true)
  [ "$st" -ne 0 ] || [ "$(wc -l <<<"$ksks")" -ne 1 ] || break
  [ "$(ms)" -lt "$deadline" ] || fail "named kept the old KSK $old_tag: $ksks"
  sleep 0.5
done
[ "$(ds_of_key "$KASP_ZONE" "$ksks")" = "$new_ds" ] || fail "the KSK left is not the successor"
[ "$("$sandbox" ksk "$name" "$KASP_ZONE")" != "$old_tag" ] || fail "named still keeps $old_tag"

step "down, twice"
"$sandbox" down "$name" "$dir"
"$sandbox" down "$name" "$dir"
! ip netns list | awk '{ print $1 }' | grep -qx "$name" || fail "namespace $name left behind"
[ ! -e "/etc/netns/$name" ] || fail "/etc/netns/$name left behind"
[ ! -e "$dir/named.pid" ] && [ ! -e "$dir/unbound.pid" ] || fail "pid files left behind"

ok=1
echo "sandbox_selftest: passed (up $up_took; rollover.test second CDS after $roll_took;" \
  "kasp.test successor CDS after $kasp_took)"
