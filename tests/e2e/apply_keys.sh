#!/usr/bin/env bash
# apply_keys.sh SANDBOX ZONE FILE: what the fake registrar does when a DS update task is done:
# the zone's DS set at the parent becomes the SHA-256 DS of every key in FILE ("FLAGS PROTOCOL
# ALGORITHM PUBLICKEY" lines), through a TSIG-signed dynamic update.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=$1 zone=${2%.} file=$3
{
  echo "update delete $zone. DS"
  if [ -s "$file" ]; then
    awk -v z="$zone." 'NF == 4 { print z, 2, "IN DNSKEY", $1, $2, $3, $4 }' "$file" >"$file.rr"
    dnssec-dsfromkey -2 -f "$file.rr" "$zone" | awk '{ print "update add", $1, 2, $2, $3, $4, $5, $6, $7 }'
  fi
  echo send
} | "$here/sandbox.sh" update "$name"
