#!/usr/bin/env bash
# apply_ds.sh SANDBOX ZONE FILE: what the EPP registry stand-in does after a change of a domain's
# secDNS data: the zone's DS set at the parent becomes the DS records of FILE (zone-file lines
# "NAME. IN DS TAG ALGORITHM DIGEST-TYPE DIGEST"), through a TSIG-signed dynamic update.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=$1 zone=${2%.} file=$3
{
  echo "update delete $zone. DS"
  awk -v z="$zone." '$3 == "DS" { print "update add", z, 2, "IN DS", $4, $5, $6, $7 }' "$file"
  echo send
} | "$here/sandbox.sh" update "$name"
