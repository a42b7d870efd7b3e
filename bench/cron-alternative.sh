#!/usr/bin/env bash
# The usual alternative to keyferry, as BIND documents it in dnssec-cds(1): from cron, for every
# zone, fetch the child's DNSKEY, CDNSKEY and CDS records with their signatures, let dnssec-cds
# validate them against the parent's DS set kept in a dsset- file and derive the change as an
# nsupdate script, and pipe that script into nsupdate.
#
#   cron-alternative.sh [-j JOBS] ZONE_LIST DSSET_DIR TSIG_KEY_FILE
#
# ZONE_LIST holds one zone a line; DSSET_DIR holds dsset-ZONE for each (dnssec-cds -i keeps it up
# to date and dated at the signatures' inception, its replay protection). With -j JOBS above 1
# the zones are handled JOBS at a time (xargs -P), one shell per zone.
#
# dig asks the resolvers of /etc/resolv.conf. When nothing changes, dnssec-cds -u writes only
# "send" and nsupdate sends nothing. Prints "zones=N" and "failed=M" at the end; a zone fails when any
# program of its pipeline fails.
set -uo pipefail

jobs=1
if [ "${1:-}" = -j ]; then
  jobs=$2
  shift 2
fi
if [ $# -ne 3 ]; then
  echo "usage: cron-alternative.sh [-j JOBS] ZONE_LIST DSSET_DIR TSIG_KEY_FILE" >&2
  exit 2
fi
zones=$1 dsset_dir=$2 key=$3

one_zone() {
  local d=$1
  dig +dnssec +noall +answer "$d" DNSKEY "$d" CDNSKEY "$d" CDS |
    dnssec-cds -u -i -f /dev/stdin -d "$dsset_dir/dsset-$d" "$d" |
    nsupdate -k "$key"
}

total=$(wc -l <"$zones")
failed=0
if [ "$jobs" -le 1 ]; then
  while read -r d; do
    one_zone "$d" || failed=$((failed + 1))
  done <"$zones"
else
  export -f one_zone
  export dsset_dir key
  # xargs exits 123 when any invocation failed; count the failures from the markers instead.
  failed=$(xargs -P "$jobs" -I{} bash -c 'one_zone "$1" || echo FAILED' _ {} <"$zones" |
    grep -c '^FAILED$')
fi
printf "zones=%s\nfailed=%s\n" "$total" "$failed"
