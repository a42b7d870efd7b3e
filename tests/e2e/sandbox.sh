#!/usr/bin/env bash
# A throw-away DNSSEC world for end-to-end tests and the demo.
#
# Each sandbox lives in a network namespace of its own, reachable only through its loopback:
#
#   named   127.0.0.2:53   authoritative for the signed parent zone "test." and its children;
#                          takes TSIG-signed dynamic updates of DS records under the parent and
#                          signs them; rndc on 127.0.0.2:953.
#   named   127.0.0.3:53   a second authoritative server, for the children delegated to two
#                          servers (pair, pair2, split); no updates, no rndc. `ns2 NAME stop`
#                          and `ns2 NAME start` take it away and bring it back.
#   unbound 127.0.0.1:53   validating resolver, trust anchor = the parent's key, stub to named,
#                          practically no cache. /etc/netns/NAME/resolv.conf lists it, so any
#                          program started with `ip netns exec NAME` resolves through it.
#
# Children of the parent (delegated to named, pair, pair2 and split to both servers; all TTLs
# 2 seconds):
#   rollover.test.  KSK + ZSK, named signs and publishes DNSKEY and CDS/CDNSKEY as the key
#                   files' timing metadata say (auto-dnssec). A KSK rollover takes the two
#                   steps of RFC 7344: `roll` publishes the successor and its CDS/CDNSKEY
#                   beside the old key's, `withdraw` withdraws the old key's CDS/CDNSKEY.
#   kasp.test.      KSK + ZSK under named's dnssec-policy. `roll` asks named for a KSK
#                   rollover; named swaps the CDS/CDNSKEY of the old key for the successor's
#                   in one step (that is how BIND 9.18 rolls a KSK), then follows the parent's
#                   DS set through its parental agent (itself) to finish the rollover.
#   zone1..3.test.  same policy as kasp.test, for reload scenarios.
#   mismatch.test.  signed by hand with two KSKs; CDS names one, CDNSKEY the other.
#   sentinel.test.  signed by hand; publishes the RFC 8078 delete records CDS 0 0 0 00 and
#                   CDNSKEY 0 3 0 AA==.
#   stranger.test.  signed by hand; its CDS and CDNSKEY name a key it neither publishes nor
#                   signs with.
#   doubleds.test.  signed by hand; the start of a double-DS KSK rollover: CDS and CDNSKEY name
#                   the KSK in use and a successor that is not published yet.
#   algroll.test.   signed by hand; an algorithm rollover from ECDSAP256SHA256 to
#                   ECDSAP384SHA384. CDS and CDNSKEY name the KSKs of both algorithms. At
#                   first only the old algorithm signs, the new KSK is merely published;
#                   `algroll NAME signs` re-signs the zone with both algorithms.
#   zskcds.test.    signed by hand; CDS and CDNSKEY name its KSK and a second published KSK,
#                   and only the ZSK signs them (the DNSKEY set is signed by both KSKs).
#   pair.test.      delegated to ns1.pair.test. (named) and ns2.pair.test. (the second named),
#   pair2.test.     glue at the parent; both serve the same signed file, whose CDS and CDNSKEY
#                   name the KSK of the parent's DS and a second published KSK.
#   split.test.     the same two-server delegation, but each server has its own signed copy
#                   (same keys): CDS/CDNSKEY of KSK1+KSK2 on the first, KSK1+KSK3 on the second.
#   unsigned.test.  not signed, delegated without DS (answers carry no AD).
#   signal.test.    signed by hand; holds ns.signal.test., a nameserver of boot.test and
#                   nosignal.test, and under it the authenticated bootstrap signal of RFC 9615
#                   for boot.test: CDS and CDNSKEY at _dsboot.boot.test._signal.ns.signal.test.
#                   equal to boot.test's.
#   boot.test.      signed by hand (KSK + ZSK), CDS/CDNSKEY of its KSK, delegated without DS to
#                   ns1.boot.test. (in the zone, glue at the parent) and ns.signal.test. (both
#                   127.0.0.2): a zone whose first DS set signal.test vouches for.
#                   `sentinel NAME boot.test` has it publish the RFC 8078 delete records
#                   instead.
#   nosignal.test.  like boot.test, delegated without DS to ns.signal.test. alone, with no
#                   signal anywhere.
# Every other signed child starts secure: the DS of its KSK is in the parent zone file at
# creation.
#
# Run `sandbox.sh help` for the commands. Needs root (network namespaces).
set -euo pipefail

readonly PARENT=test.
readonly NAMED_ADDR=127.0.0.2
readonly NS2_ADDR=127.0.0.3
readonly RESOLVER_ADDR=127.0.0.1
readonly DNS_PORT=53
readonly RNDC_PORT=953
readonly TTL=2
readonly ALGORITHM=ECDSAP256SHA256
# The algorithm algroll.test rolls to.
readonly NEXT_ALGORITHM=ECDSAP384SHA384
readonly TSIG_KEY_NAME=keyferry-sandbox
readonly TSIG_ALGORITHM=hmac-sha256
# Keys driven by their timing metadata (auto-dnssec): rollovers in the two steps of RFC 7344.
readonly TIMED_CHILDREN=(rollover)
# Keys driven by named's dnssec-policy.
readonly POLICY_CHILDREN=(kasp zone1 zone2 zone3)
# Signed once by dnssec-signzone, served as they are.
readonly MANUAL_CHILDREN=(mismatch sentinel stranger doubleds algroll zskcds signal)
# Signed by dnssec-signzone, delegated to both named servers (ns1.NAME and ns2.NAME).
readonly SHARED_CHILDREN=(pair pair2 split)
readonly UNSIGNED_CHILDREN=(unsigned)
# Signed by dnssec-signzone, delegated without DS: candidates for a first DS set.
readonly BOOTSTRAP_CHILDREN=(boot nosignal)
# The nameserver under signal.test that serves the bootstrap children and signals for boot.test.
readonly SIGNAL_NS=ns.signal.$PARENT
# Sandboxes by name: NAME is a symbolic link to its directory.
readonly REGISTRY=${SANDBOX_REGISTRY:-/run/keyferry-sandbox}
UP_TIMEOUT=${SANDBOX_UP_TIMEOUT:-60}
STOP_TIMEOUT=10

usage() {
  cat <<EOF
usage: sandbox.sh COMMAND ...

  up NAME DIR            create namespace NAME, generate keys, zones and configuration in DIR
                         (created, must be empty), start both named servers and unbound and
                         wait until every child answers as expected through the resolver (at
                         most \$SANDBOX_UP_TIMEOUT seconds, default 60). On failure everything
                         is stopped again and the logs stay in DIR.
  down NAME [DIR]        stop both named servers and unbound by their recorded pids, delete the
                         namespace and /etc/netns/NAME. Idempotent. DIR defaults to the
                         registered one.
  exec NAME CMD...       run CMD inside the namespace (its /etc/resolv.conf lists unbound)
  ds NAME ZONE           the parent's DS set for ZONE through the resolver
  cds NAME ZONE          ZONE's CDS set through the resolver
  cdnskey NAME ZONE      ZONE's CDNSKEY set through the resolver
  dnskey NAME ZONE       ZONE's DNSKEY set through the resolver
                         These four print one record per line, sorted: DS and CDS as
                         "TAG ALGORITHM DIGEST-TYPE DIGEST" (digest in upper case), CDNSKEY and
                         DNSKEY as "FLAGS PROTOCOL ALGORITHM PUBLIC-KEY". Exit status 0 when the
                         answer is validated (AD), 3 when it is not (records still printed),
                         1 when the query fails (no answer, SERVFAIL, NXDOMAIN...).
  wait NAME TYPE ZONE COUNT [SECONDS]
                         wait (default 60 s) until TYPE (ds, cds, cdnskey, dnskey) of ZONE is
                         validated and has COUNT records; prints them; exit 1 on time-out.
                         A count says nothing about which records: use expect for that.
  expect NAME TYPE ZONE [SECONDS] < RECORDS
                         wait (default 60 s) until TYPE of ZONE is validated and is exactly the
                         records on standard input (the printed form, any order; no input
                         means an empty set); exit 1 with both sets on time-out
  roll NAME ZONE [KEYID] start a KSK rollover of ZONE; prints the tag of the key that goes.
                         rollover.test: a successor KSK is made and named publishes its DNSKEY
                         and its CDS/CDNSKEY at once, beside the old key's (two CDS, two
                         CDNSKEY). kasp.test, zoneN.test: named's own rollover; about 2 s later
                         named replaces the old key's CDS/CDNSKEY by the successor's.
                         KEYID defaults to the zone's one KSK in use.
  withdraw NAME ZONE [KEYID]
                         rollover.test only: named withdraws the CDS/CDNSKEY of KEYID, by
                         default of every KSK but the newest (the old key keeps signing).
                         Prints the withdrawn tags.
  algroll NAME STAGE     re-sign algroll.test for a stage of its algorithm rollover, reload it
                         and wait until the resolver serves it: "signs" has the zone signed by
                         both algorithms (each algorithm's KSK signs the DNSKEY set, its ZSK
                         the rest), "early" is how it starts (only $ALGORITHM signs, the
                         $NEXT_ALGORITHM KSK is published). CDS/CDNSKEY name both KSKs in both.
  sentinel NAME ZONE     re-sign a bootstrap child (boot.test, nosignal.test) with the RFC 8078
                         delete records, CDS 0 0 0 00 and CDNSKEY 0 3 0 AA==, in place of its
                         KSK's CDS/CDNSKEY, reload it and wait until the resolver serves them
  ns2 NAME stop|start    stop the second named ($NS2_ADDR) by its recorded pid, or start it
                         again and wait until it answers (at most \$SANDBOX_UP_TIMEOUT seconds)
  checkds NAME ZONE      dnssec-policy zones: make named ask its parental agent now whether the
                         DS it waits for is there (it also asks once a minute by itself)
  ksk NAME ZONE          tags of ZONE's KSKs in use, one per line (rollover.test: CDS published
                         and not withdrawn; dnssec-policy zones: named's goal is to keep it)
  update NAME            send a dynamic update to the parent, signed with the sandbox's TSIG
                         key: nsupdate commands on standard input ("server" and "zone" are
                         supplied, end with "send")
  rndc NAME ARGS...      rndc against the sandbox's named
  env NAME               print DIR/sandbox.env (addresses, zones, file locations)
  dir NAME               print the sandbox's directory
  status [NAME]          list the registered sandboxes, or show one: processes and, per child,
                         the parent's DS set and the child's CDS/CDNSKEY

Files in DIR: sandbox.env, tsig.key (named/nsupdate format), tsig.env (KEY_NAME, SECRET,
ALGORITHM), rndc.conf, named.conf, named.log, named.pid, named2.conf, named2.log (appended
to by each start), named2.pid, unbound.conf, unbound.log, unbound.pid, zones/, keys/.
EOF
}

log() { printf 'sandbox: %s\n' "$*" >&2; }
die() {
  printf 'sandbox: error: %s\n' "$*" >&2
  exit 1
}

check_name() {
  [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,31}$ ]] ||
    die "invalid sandbox name '$1' (letters, digits, '-' and '_', at most 32 characters)"
}

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
}

now_ms() { date +%s%3N; }

# The directory of a registered sandbox.
sandbox_dir() {
  local link=$REGISTRY/$1
  [ -L "$link" ] || die "no sandbox named '$1' is up"
  readlink "$link"
}

in_ns() {
  local name=$1
  shift
  ip netns exec "$name" "$@"
}

all_children() {
  local c
  for c in "${TIMED_CHILDREN[@]}" "${POLICY_CHILDREN[@]}" "${MANUAL_CHILDREN[@]}" \
    "${SHARED_CHILDREN[@]}" "${UNSIGNED_CHILDREN[@]}" "${BOOTSTRAP_CHILDREN[@]}"; do
    printf '%s.%s\n' "$c" "$PARENT"
  done
}

# --- queries through the resolver ----------------------------------------------------------

# query NAME QNAME TYPE: normalized records on stdout, status 0 validated, 3 not validated,
# 1 failure. The type is matched against each answer record, so RRSIGs are left out.
query() {
  local name=$1 qname=$2 qtype=${3^^} out
  [[ $qname == *. ]] || qname=$qname.
  if ! out=$(in_ns "$name" dig @"$RESOLVER_ADDR" -p "$DNS_PORT" +dnssec +noall +comments \
    +answer +nosplit +nottlid +noclass +time=2 +tries=2 "$qname" "$qtype" 2>&1); then
    printf 'sandbox: query %s %s failed: %s\n' "$qname" "$qtype" "$out" >&2
    return 1
  fi
  local rcode ad
  rcode=$(sed -n 's/.*status: \([A-Z]*\),.*/\1/p' <<<"$out" | head -n1)
  ad=$(sed -n 's/^;; flags: \([a-z ]*\);.*/\1/p' <<<"$out" | head -n1)
  if [ "$rcode" != NOERROR ]; then
    printf 'sandbox: query %s %s: %s\n' "$qname" "$qtype" "${rcode:-no answer}" >&2
    return 1
  fi
  awk -v owner="${qname,,}" -v t="$qtype" '
    /^;/ || NF < 3 { next }
    tolower($1) != owner || $2 != t { next }
    t == "DS" || t == "CDS" { print $3, $4, $5, toupper($6); next }
    { print $3, $4, $5, $6 }
  ' <<<"$out" | sort
  [[ " $ad " == *" ad "* ]] || return 3
}

cmd_query() {
  local qtype=$1
  shift
  [ $# -eq 2 ] || die "usage: sandbox.sh $qtype NAME ZONE"
  check_name "$1"
  sandbox_dir "$1" >/dev/null
  query "$1" "$2" "$qtype"
}

cmd_wait() {
  [ $# -ge 4 ] && [ $# -le 5 ] || die "usage: sandbox.sh wait NAME TYPE ZONE COUNT [SECONDS]"
  local name=$1 qtype=$2 zone=$3 count=$4 seconds=${5:-60}
  check_name "$name"
  sandbox_dir "$name" >/dev/null
  case $qtype in ds | cds | cdnskey | dnskey) ;; *) die "wait: unknown type '$qtype'" ;; esac
  [[ $count =~ ^[0-9]+$ && $seconds =~ ^[0-9]+$ ]] || die "wait: COUNT and SECONDS are integers"
  local deadline=$(($(now_ms) + seconds * 1000)) records status
  while :; do
    status=0
    records=$(query "$name" "$zone" "$qtype" 2>/dev/null) || status=$?
    if [ "$status" -eq 0 ] && [ "$(grep -c . <<<"$records")" -eq "$count" ]; then
      [ -z "$records" ] || printf '%s\n' "$records"
      return 0
    fi
    if [ "$(now_ms)" -ge "$deadline" ]; then
      log "wait: ${qtype^^} of $zone did not reach $count validated record(s) within ${seconds}s; last:"
      [ -z "$records" ] || printf '%s\n' "$records" >&2
      exit 1
    fi
    sleep 0.2
  done
}

cmd_expect() {
  [ $# -ge 3 ] && [ $# -le 4 ] || die "usage: sandbox.sh expect NAME TYPE ZONE [SECONDS] < records"
  local name=$1 qtype=$2 zone=$3 seconds=${4:-60} want records status
  check_name "$name"
  sandbox_dir "$name" >/dev/null
  case $qtype in ds | cds | cdnskey | dnskey) ;; *) die "expect: unknown type '$qtype'" ;; esac
  [[ $seconds =~ ^[0-9]+$ ]] || die "expect: SECONDS is an integer"
  # The expected records in the printed form: blanks squeezed, digests in upper case, sorted.
  want=$(awk -v t="$qtype" 'NF { if (t == "ds" || t == "cds") $4 = toupper($4); $1 = $1; print }' |
    sort)
  local deadline=$(($(now_ms) + seconds * 1000))
  while :; do
    status=0
    records=$(query "$name" "$zone" "$qtype" 2>/dev/null) || status=$?
    [ "$status" -ne 0 ] || [ "$records" != "$want" ] || return 0
    if [ "$(now_ms)" -ge "$deadline" ]; then
      log "expect: ${qtype^^} of $zone did not become the expected set within ${seconds}s"
      log "expected:${want:+$'\n'}$want"
      log "last (status $status):${records:+$'\n'}$records"
      exit 1
    fi
    sleep 0.2
  done
}

# --- set-up --------------------------------------------------------------------------------

write_named_conf() {
  local dir=$1 c
  cat >"$dir/policies.conf" <<EOF
// Short timers everywhere: a step of a rollover takes seconds.
dnssec-policy "sandbox-parent" {
	keys { csk key-directory lifetime unlimited algorithm $ALGORITHM; };
	dnskey-ttl ${TTL}s;
	max-zone-ttl ${TTL}s;
	publish-safety 0;
	retire-safety 0;
	zone-propagation-delay 0;
	parent-ds-ttl ${TTL}s;
	parent-propagation-delay 0;
};
dnssec-policy "sandbox-child" {
	keys {
		ksk key-directory lifetime unlimited algorithm $ALGORITHM;
		zsk key-directory lifetime unlimited algorithm $ALGORITHM;
	};
	dnskey-ttl ${TTL}s;
	max-zone-ttl ${TTL}s;
	publish-safety 0;
	retire-safety 0;
	zone-propagation-delay 0;
	parent-ds-ttl ${TTL}s;
	parent-propagation-delay 0;
};
EOF
  cat >"$dir/named.conf" <<EOF
// Generated by sandbox.sh for one sandbox; paths are absolute.
options {
	directory "$dir/named";
	key-directory "$dir/keys";
	pid-file none;
	session-keyfile "$dir/named/session.key";
	managed-keys-directory "$dir/named";
	dump-file "$dir/named/cache_dump.db";
	statistics-file "$dir/named/named.stats";
	memstatistics-file "$dir/named/named.memstats";
	listen-on port $DNS_PORT { $NAMED_ADDR; };
	listen-on-v6 { none; };
	recursion no;
	dnssec-validation no;
	notify no;
	allow-transfer { none; };
	// Rekey each minute at least: a dnssec-policy zone then asks its parental agents whether
	// the DS it waits for has appeared ("sandbox.sh checkds" asks at once).
	dnssec-loadkeys-interval 1;
};

controls {
	inet $NAMED_ADDR port $RNDC_PORT allow { 127.0.0.0/8; } keys { "sandbox-rndc"; };
};
include "$dir/rndc.key";
include "$dir/tsig.key";

include "$dir/policies.conf";

zone "$PARENT" {
	type primary;
	file "$dir/zones/$PARENT.db";
	dnssec-policy "sandbox-parent";
	inline-signing no;
	update-policy { grant $TSIG_KEY_NAME zonesub DS; };
};
EOF
  for c in "${TIMED_CHILDREN[@]}"; do
    cat >>"$dir/named.conf" <<EOF

zone "$c.$PARENT" {
	type primary;
	file "$dir/zones/$c.$PARENT.db";
	inline-signing yes;
	auto-dnssec maintain;
};
EOF
  done
  for c in "${POLICY_CHILDREN[@]}"; do
    cat >>"$dir/named.conf" <<EOF

zone "$c.$PARENT" {
	type primary;
	file "$dir/zones/$c.$PARENT.db";
	dnssec-policy "sandbox-child";
	inline-signing yes;
	parental-agents { $NAMED_ADDR port $DNS_PORT; };
};
EOF
  done
  for c in "${MANUAL_CHILDREN[@]}" "${SHARED_CHILDREN[@]}" "${BOOTSTRAP_CHILDREN[@]}"; do
    cat >>"$dir/named.conf" <<EOF

zone "$c.$PARENT" {
	type primary;
	file "$dir/zones/$c.$PARENT.db.signed";
};
EOF
  done
  for c in "${UNSIGNED_CHILDREN[@]}"; do
    cat >>"$dir/named.conf" <<EOF

zone "$c.$PARENT" {
	type primary;
	file "$dir/zones/$c.$PARENT.db";
};
EOF
  done
}

# The second server: the children delegated to both, nothing else. split.test has a copy of its
# own there; the others are served from the first server's files.
write_named2_conf() {
  local dir=$1 c file
  cat >"$dir/named2.conf" <<EOF
// Generated by sandbox.sh for one sandbox; paths are absolute.
options {
	directory "$dir/named2";
	pid-file none;
	session-keyfile "$dir/named2/session.key";
	managed-keys-directory "$dir/named2";
	dump-file "$dir/named2/cache_dump.db";
	statistics-file "$dir/named2/named.stats";
	memstatistics-file "$dir/named2/named.memstats";
	listen-on port $DNS_PORT { $NS2_ADDR; };
	listen-on-v6 { none; };
	recursion no;
	dnssec-validation no;
	notify no;
	allow-transfer { none; };
};

controls { };
EOF
  for c in "${SHARED_CHILDREN[@]}"; do
    file=$dir/zones/$c.$PARENT.db.signed
    [ "$c" != split ] || file=$dir/zones/$c.$PARENT.ns2.db.signed
    cat >>"$dir/named2.conf" <<EOF

zone "$c.$PARENT" {
	type primary;
	file "$file";
};
EOF
  done
}

# shared ZONE: ZONE is delegated to both servers.
shared() {
  local c
  for c in "${SHARED_CHILDREN[@]}"; do [ "${1%.}." != "$c.$PARENT" ] || return 0; done
  return 1
}

# zone_head ZONE [SERIAL]: SOA (MINIMUM, the negative TTL and the TTL keyferry gives added DS
# records when its group sets no ttl, is the TTL too), NS and a record to look at. A child
# delegated to both servers names them in-zone, as the parent's glue does; so does boot.test its
# own server, beside signal.test's.
zone_head() {
  local ns=ns.$PARENT
  ! shared "$1" || ns=ns1
  case ${1%.}. in
    boot."$PARENT") ns=ns1 ;;
    nosignal."$PARENT") ns=$SIGNAL_NS ;;
  esac
  cat <<EOF
\$TTL $TTL
@	SOA	$ns hostmaster.$PARENT ${2:-1} 60 60 3600 $TTL
@	NS	$ns
@	TXT	"$1 in the keyferry sandbox"
EOF
  if shared "$1"; then
    printf '@\tNS\tns2\nns1\tA\t%s\nns2\tA\t%s\n' "$NAMED_ADDR" "$NS2_ADDR"
  fi
  case ${1%.}. in
    boot."$PARENT") printf '@\tNS\t%s\nns1\tA\t%s\n' "$SIGNAL_NS" "$NAMED_ADDR" ;;
    signal."$PARENT") printf '%s\tA\t%s\n' "$SIGNAL_NS" "$NAMED_ADDR" ;;
  esac
}

# delegation ZONE: the parent's NS records for a child and their glue.
delegation() {
  local c=$1
  if shared "$c"; then
    printf '%s\tNS\tns1.%s\n%s\tNS\tns2.%s\n' "$c" "$c" "$c" "$c"
    printf 'ns1.%s\tA\t%s\nns2.%s\tA\t%s\n' "$c" "$NAMED_ADDR" "$c" "$NS2_ADDR"
    return
  fi
  case $c in
    boot."$PARENT")
      printf '%s\tNS\tns1.%s\n%s\tNS\t%s\n' "$c" "$c" "$c" "$SIGNAL_NS"
      printf 'ns1.%s\tA\t%s\n' "$c" "$NAMED_ADDR" ;;
    nosignal."$PARENT") printf '%s\tNS\t%s\n' "$c" "$SIGNAL_NS" ;;
    # signal.test's nameserver serves its siblings too: its address is glue for them.
    signal."$PARENT")
      printf '%s\tNS\tns.%s\n%s\tA\t%s\n' "$c" "$PARENT" "$SIGNAL_NS" "$NAMED_ADDR" ;;
    *) printf '%s\tNS\tns.%s\n' "$c" "$PARENT" ;;
  esac
}

# Keys of a dnssec-policy zone, made before named starts and marked as long established, so
# named publishes DNSKEY, signatures and CDS/CDNSKEY at once instead of walking the timers.
make_policy_keys() {
  local dir=$1 policy=$2 zone=$3 key flags since=now-1d
  dnssec-keygen -q -K "$dir/keys" -k "$policy" -l "$dir/policies.conf" "$zone" >/dev/null
  for key in "$dir"/keys/K"$zone"+*.key; do
    key=${key%.key}
    flags=$(awk '$0 !~ /^;/ && $4 == "DNSKEY" { print $5 }' "$key.key")
    case $flags in
      257) # KSK, or the parent's CSK: DS already at the parent, CDS published
        if [ "$policy" = sandbox-parent ]; then
          dnssec-settime -s -P "$since" -A "$since" -g OMNIPRESENT -k OMNIPRESENT "$since" \
            -r OMNIPRESENT "$since" -d OMNIPRESENT "$since" -z OMNIPRESENT "$since" "$key"
        else
          dnssec-settime -s -P "$since" -A "$since" -P sync "$since" -g OMNIPRESENT \
            -k OMNIPRESENT "$since" -r OMNIPRESENT "$since" -d OMNIPRESENT "$since" "$key"
        fi >/dev/null ;;
      256)
        dnssec-settime -s -P "$since" -A "$since" -g OMNIPRESENT -k OMNIPRESENT "$since" \
          -z OMNIPRESENT "$since" "$key" >/dev/null ;;
      *) die "unexpected DNSKEY flags '$flags' in $key.key" ;;
    esac
  done
}

# ds_of KEYFILE: the SHA-256 DS record of a key, for the parent zone file.
ds_of() {
  dnssec-dsfromkey -2 -T "$TTL" "$1"
}

write_zones() {
  local dir=$1 c zone ksk ksk2 zsk
  local parent_ds=()

  make_policy_keys "$dir" sandbox-parent "$PARENT"

  for c in "${TIMED_CHILDREN[@]}"; do
    zone=$c.$PARENT
    ksk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" -P now-1d -A now-1d \
      -P sync now-1d "$zone")
    dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -L "$TTL" -P now-1d -A now-1d "$zone" >/dev/null
    zone_head "$zone" >"$dir/zones/$zone.db"
    parent_ds+=("$(ds_of "$dir/keys/$ksk.key")")
  done

  for c in "${POLICY_CHILDREN[@]}"; do
    zone=$c.$PARENT
    make_policy_keys "$dir" sandbox-child "$zone"
    zone_head "$zone" >"$dir/zones/$zone.db"
    for ksk in "$dir"/keys/K"$zone"+*.key; do
      grep -q 'DNSKEY 257 ' "$ksk" && parent_ds+=("$(ds_of "$ksk")")
    done
  done

  # mismatch: two KSKs in the DNSKEY set; CDS names the first, CDNSKEY the second.
  zone=mismatch.$PARENT
  ksk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" "$zone")
  ksk2=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" "$zone")
  zsk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -L "$TTL" "$zone")
  {
    zone_head "$zone"
    dnssec-dsfromkey -C -2 -T "$TTL" "$dir/keys/$ksk.key"
    awk '$0 !~ /^;/ { $4 = "CDNSKEY"; print }' "$dir/keys/$ksk2.key"
  } >"$dir/zones/$zone.db"
  sign_manual "$dir" "$zone" "$zsk" "$ksk" "$ksk2"
  parent_ds+=("$(ds_of "$dir/keys/$ksk.key")")

  # sentinel: a secure zone asking for the removal of its DS (RFC 8078).
  zone=sentinel.$PARENT
  ksk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" "$zone")
  zsk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -L "$TTL" "$zone")
  {
    zone_head "$zone"
    printf '@\tCDS\t0 0 0 00\n@\tCDNSKEY\t0 3 0 AA==\n'
  } >"$dir/zones/$zone.db"
  sign_manual "$dir" "$zone" "$zsk" "$ksk"
  parent_ds+=("$(ds_of "$dir/keys/$ksk.key")")

  # stranger: CDS and CDNSKEY of a key generated for it but never published or used.
  zone=stranger.$PARENT
  ksk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" "$zone")
  ksk2=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" "$zone")
  zsk=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -L "$TTL" "$zone")
  {
    zone_head "$zone"
    dnssec-dsfromkey -C -2 -T "$TTL" "$dir/keys/$ksk2.key"
    awk '$0 !~ /^;/ { $4 = "CDNSKEY"; print }' "$dir/keys/$ksk2.key"
  } >"$dir/zones/$zone.db"
  sign_manual "$dir" "$zone" "$zsk" "$ksk"
  parent_ds+=("$(ds_of "$dir/keys/$ksk.key")")

  # These children are independent of each other and of the ones above: made side by side.
  # signal.test vouches for boot.test's keys, so boot.test is made before it.
  local independent=(doubleds algroll zskcds pair pair2 split nosignal) jobs=() job ds
  for c in "${independent[@]}"; do
    hand_signed_child "$dir" "$c" >"$dir/zones/$c.parent-ds" &
    jobs+=("$!")
  done
  { hand_signed_child "$dir" boot && hand_signed_child "$dir" signal; } \
    >"$dir/zones/signal.parent-ds" &
  jobs+=("$!")
  for job in "${jobs[@]}"; do wait "$job" || die "cannot make the hand-signed children"; done
  # The bootstrap children have no DS to start with.
  for c in "${independent[@]}" signal; do
    ds=$(cat "$dir/zones/$c.parent-ds")
    [ -z "$ds" ] || parent_ds+=("$ds")
  done

  for c in "${UNSIGNED_CHILDREN[@]}"; do
    zone_head "$c.$PARENT" >"$dir/zones/$c.$PARENT.db"
  done

  {
    zone_head "$PARENT"
    printf 'ns\tA\t%s\n' "$NAMED_ADDR"
    for c in $(all_children); do delegation "$c"; done
    printf '%s\n' "${parent_ds[@]}"
  } >"$dir/zones/$PARENT.db"
}

# hand_signed_child DIR CHILD: keys, zone file and signed zone file of one of the children the
# chain guard, the strict mode and the bootstrap are tried on; prints the DS record the parent
# starts with, if any.
hand_signed_child() {
  local dir=$1 zone=$2.$PARENT ksk ksk2 ksk3 zsk
  case $2 in
    boot | nosignal)
      # A KSK and a ZSK, the KSK's CDS/CDNSKEY published; no DS at the parent.
      new_key "$dir" "$zone" KSK >/dev/null
      new_key "$dir" "$zone" ZSK >/dev/null
      write_bootstrap_child "$dir" "$zone" keys 1
      return ;;
    signal)
      # The operator of ns.signal.test vouches for boot.test's CDS/CDNSKEY, as boot.test
      # publishes them (its keys are made already).
      ksk=$(new_key "$dir" "$zone" KSK)
      zsk=$(new_key "$dir" "$zone" ZSK)
      ksk2=$(manual_key "$dir" "boot.$PARENT" "$ALGORITHM" 257)
      {
        zone_head "$zone"
        cds_records "boot.$PARENT" "$dir/keys/$ksk2" |
          awk -v owner="$(signal_name "boot.$PARENT" "$SIGNAL_NS")" '{ $1 = owner; print }'
      } >"$dir/zones/$zone.db"
      sign_manual "$dir" "$zone" "$zsk" "$ksk" ;;
    doubleds)
      # A double-DS KSK rollover begins. The successor is made but not published yet; CDS and
      # CDNSKEY name it beside the KSK in use, so the parent can hold both DS in advance.
      ksk=$(new_key "$dir" "$zone" KSK)
      ksk2=$(new_key "$dir" "$zone" KSK)
      zsk=$(new_key "$dir" "$zone" ZSK)
      {
        zone_head "$zone"
        cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$ksk2"
      } >"$dir/zones/$zone.db"
      sign_manual "$dir" "$zone" "$zsk" "$ksk" ;;
    algroll)
      # The four keys of an algorithm rollover, the zone at its first stage.
      ksk=$(new_key "$dir" "$zone" KSK)
      new_key "$dir" "$zone" ZSK >/dev/null
      new_key "$dir" "$zone" KSK "$NEXT_ALGORITHM" >/dev/null
      new_key "$dir" "$zone" ZSK "$NEXT_ALGORITHM" >/dev/null
      write_algroll "$dir" early 1 ;;
    zskcds)
      # CDS and CDNSKEY signed by the ZSK alone: no DS names the key that signs them.
      ksk=$(new_key "$dir" "$zone" KSK)
      ksk2=$(new_key "$dir" "$zone" KSK)
      zsk=$(new_key "$dir" "$zone" ZSK)
      {
        zone_head "$zone"
        cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$ksk2"
      } >"$dir/zones/$zone.db"
      sign_manual "$dir" "$zone" "$zsk" "$ksk" "$ksk2"
      drop_signatures "$dir/zones/$zone.db.signed" "$zsk" "$ksk" "$ksk2" ;;
    pair | pair2)
      # The same file on both servers; a second KSK, published and signing the DNSKEY set, is
      # in CDS and CDNSKEY beside the one the parent's DS names.
      ksk=$(new_key "$dir" "$zone" KSK)
      ksk2=$(new_key "$dir" "$zone" KSK)
      zsk=$(new_key "$dir" "$zone" ZSK)
      {
        zone_head "$zone"
        cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$ksk2"
      } >"$dir/zones/$zone.db"
      sign_manual "$dir" "$zone" "$zsk" "$ksk" "$ksk2" ;;
    split)
      # One set of keys, two copies that disagree on CDS and CDNSKEY, one per server.
      ksk=$(new_key "$dir" "$zone" KSK)
      ksk2=$(new_key "$dir" "$zone" KSK)
      ksk3=$(new_key "$dir" "$zone" KSK)
      zsk=$(new_key "$dir" "$zone" ZSK)
      {
        zone_head "$zone"
        cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$ksk2"
      } >"$dir/zones/$zone.db"
      {
        zone_head "$zone"
        cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$ksk3"
      } >"$dir/zones/$zone.ns2.db"
      sign_zone "$dir" "$zone" "$dir/zones/$zone.db" "$dir/zones/$zone.db.signed" \
        "$ksk" "$ksk2" "$ksk3" "$zsk"
      sign_zone "$dir" "$zone" "$dir/zones/$zone.ns2.db" "$dir/zones/$zone.ns2.db.signed" \
        "$ksk" "$ksk2" "$ksk3" "$zsk" ;;
    *) die "hand_signed_child: unknown child $2" ;;
  esac
  ds_of "$dir/keys/$ksk.key"
}

# signal_name CHILD NAMESERVER: where the nameserver's operator publishes the child's CDS and
# CDNSKEY to vouch for its first DS set (RFC 9615).
signal_name() {
  printf '_dsboot.%s._signal.%s\n' "${1%.}" "${2%.}."
}

# write_bootstrap_child DIR ZONE keys|sentinel SERIAL: a child without DS signed by its KSK and
# ZSK, publishing its KSK's CDS/CDNSKEY ("keys") or the RFC 8078 delete records ("sentinel").
write_bootstrap_child() {
  local dir=$1 zone=$2 stage=$3 serial=$4 ksk zsk
  ksk=$(manual_key "$dir" "$zone" "$ALGORITHM" 257)
  zsk=$(manual_key "$dir" "$zone" "$ALGORITHM" 256)
  {
    zone_head "$zone" "$serial"
    case $stage in
      keys) cds_records "$zone" "$dir/keys/$ksk" ;;
      sentinel) printf '@\tCDS\t0 0 0 00\n@\tCDNSKEY\t0 3 0 AA==\n' ;;
      *) die "unknown stage '$stage' of $zone (keys, sentinel)" ;;
    esac
  } >"$dir/zones/$zone.db"
  sign_manual "$dir" "$zone" "$zsk" "$ksk"
}

# new_key DIR ZONE KSK|ZSK [ALGORITHM]: a key for a zone signed by hand; prints its file name
# without the extension.
new_key() {
  local role=()
  [ "$3" = ZSK ] || role=(-f KSK)
  dnssec-keygen -q -K "$1/keys" -a "${4:-$ALGORITHM}" "${role[@]}" -L "$TTL" "$2"
}

# key_tag KEYNAME: the tag in a key's file name.
key_tag() {
  echo $((10#${1##*+}))
}

# cds_records ZONE KEYFILE...: the CDS (SHA-256) and CDNSKEY records naming the keys (paths
# without the extension).
cds_records() {
  local zone=$1 key files=()
  shift
  for key in "$@"; do files+=("$key.key"); done
  awk '$0 !~ /^;/' "${files[@]}" | dnssec-dsfromkey -C -2 -T "$TTL" -f - "$zone"
  awk '$0 !~ /^;/ { $4 = "CDNSKEY"; print }' "${files[@]}"
}

# write_algroll DIR STAGE SERIAL: algroll.test signed for a stage of its rollover from $ALGORITHM
# to $NEXT_ALGORITHM. CDS and CDNSKEY name both KSKs at every stage. "early": the old
# algorithm's keys sign, the new KSK is only published. "signs": both algorithms sign, each
# KSK the DNSKEY set and each ZSK the rest.
write_algroll() {
  local dir=$1 stage=$2 serial=$3 zone=algroll.$PARENT src
  local ksk zsk next_ksk next_zsk
  ksk=$(manual_key "$dir" "$zone" "$ALGORITHM" 257)
  zsk=$(manual_key "$dir" "$zone" "$ALGORITHM" 256)
  next_ksk=$(manual_key "$dir" "$zone" "$NEXT_ALGORITHM" 257)
  next_zsk=$(manual_key "$dir" "$zone" "$NEXT_ALGORITHM" 256)
  src=$dir/zones/$zone.db
  {
    zone_head "$zone" "$serial"
    cds_records "$zone" "$dir/keys/$ksk" "$dir/keys/$next_ksk"
  } >"$src"
  case $stage in
    early)
      cat "$dir/keys/$next_ksk.key" >>"$src"
      sign_zone "$dir" "$zone" "$src" "$src.signed" "$ksk" "$zsk" ;;
    signs)
      sign_zone "$dir" "$zone" "$src" "$src.signed" "$ksk" "$zsk" "$next_ksk" "$next_zsk" ;;
    *) die "algroll: unknown stage '$stage' (early, signs)" ;;
  esac
}

# manual_key DIR ZONE ALGORITHM FLAGS: the one key of a zone signed by hand with that algorithm
# and those DNSKEY flags (257 KSK, 256 ZSK).
manual_key() {
  local dir=$1 zone=${2%.} number key found=
  number=$(printf '%03d' "$(algorithm_number "$3")")
  for key in "$dir"/keys/K"$zone".+"$number"+*.key; do
    [ -e "$key" ] || continue
    awk -v f="$4" '$0 !~ /^;/ && $4 == "DNSKEY" && $5 == f { ok = 1 } END { exit !ok }' "$key" ||
      continue
    [ -z "$found" ] || die "$zone has more than one $3 key with flags $4"
    found=$(basename "$key" .key)
  done
  [ -n "$found" ] || die "$zone has no $3 key with flags $4"
  echo "$found"
}

# sign_manual DIR ZONE ZSK KSK...: DIR/zones/ZONE.db signed once into ZONE.db.signed, which
# named serves as it is.
sign_manual() {
  local dir=$1 zone=$2 zsk=$3
  shift 3
  sign_zone "$dir" "$zone" "$dir/zones/$zone.db" "$dir/zones/$zone.db.signed" "$@" "$zsk"
}

# sign_zone DIR ZONE SOURCE SIGNED KEY...: each KEY (a name in DIR/keys) is added to SOURCE and
# signs; SIGNED is written one record per line (so that awk can pick signatures out) and
# replaced in one step. Signatures are valid for 30 days. dnssec-signzone has every key sign
# the DNSKEY, CDS and CDNSKEY sets and only the ZSKs (flags 256) sign the others; it signs with
# the keys it is given and none other, so a key published without signing is put in SOURCE
# by the caller.
sign_zone() {
  local dir=$1 zone=$2 src=$3 signed=$4 key ksks=() zsks=()
  shift 4
  for key in "$@"; do
    cat "$dir/keys/$key.key" >>"$src"
    if awk '$0 !~ /^;/ && $4 == "DNSKEY" && $5 == 257 { ksk = 1 } END { exit !ksk }' \
      "$dir/keys/$key.key"; then
      ksks+=(-k "$dir/keys/$key")
    else
      zsks+=("$dir/keys/$key")
    fi
  done
  dnssec-signzone -q -P -O full -d "$dir/zones" -s now-1h -e now+30d -o "$zone" \
    -f "$signed.tmp" "${ksks[@]}" "$src" "${zsks[@]}" >/dev/null
  mv -f "$signed.tmp" "$signed"
}

# drop_signatures SIGNED ZSK KSK...: removes the KSKs' signatures over CDS and CDNSKEY from a
# file sign_zone wrote, so that the ZSK alone signs them.
drop_signatures() {
  local signed=$1 zsk=$2 key tags=""
  shift 2
  for key in "$@"; do tags+=" $(key_tag "$key")"; done
  awk -v tags="$tags " '
    $4 == "RRSIG" && ($5 == "CDS" || $5 == "CDNSKEY") && index(tags, " " $11 " ") { next }
    { print }' "$signed" >"$signed.tmp"
  awk -v zsk="$(key_tag "$zsk")" '$4 == "RRSIG" && $11 == zsk { n[$5]++ }
    END { exit !(n["CDS"] && n["CDNSKEY"]) }' "$signed.tmp" ||
    die "the ZSK's signatures over CDS and CDNSKEY are missing from $signed"
  mv -f "$signed.tmp" "$signed"
}

write_unbound_conf() {
  local dir=$1
  awk '$0 !~ /^;/ && NF' "$dir"/keys/K"$PARENT"+*.key >"$dir/unbound/trust-anchor"
  cat >"$dir/unbound.conf" <<EOF
# Generated by sandbox.sh for one sandbox.
server:
	interface: $RESOLVER_ADDR
	port: $DNS_PORT
	do-ip6: no
	access-control: 127.0.0.0/8 allow
	username: ""
	chroot: ""
	directory: "$dir/unbound"
	pidfile: ""
	use-syslog: no
	logfile: ""
	log-time-ascii: yes
	verbosity: 1
	val-log-level: 2
	log-servfail: yes
	num-threads: 1
	module-config: "validator iterator"
	trust-anchor-file: "$dir/unbound/trust-anchor"
	# named is on loopback.
	do-not-query-localhost: no
	# "test." is a special-use name that unbound answers itself by default.
	local-zone: "$PARENT" nodefault
	# What the servers publish is seen at once.
	cache-max-ttl: 1
	cache-max-negative-ttl: 1
	val-bogus-ttl: 1
	aggressive-nsec: no
	prefetch: no
	prefetch-key: no
	serve-expired: no
	infra-host-ttl: 5
	infra-keep-probing: yes

remote-control:
	control-enable: no

stub-zone:
	name: "$PARENT"
	stub-addr: $NAMED_ADDR@$DNS_PORT
EOF
}

write_keys_and_env() {
  local dir=$1 name=$2 secret
  (
    umask 077
    tsig-keygen -a "$TSIG_ALGORITHM" "$TSIG_KEY_NAME" >"$dir/tsig.key"
    tsig-keygen -a hmac-sha256 sandbox-rndc >"$dir/rndc.key"
    secret=$(sed -n 's/.*secret "\(.*\)";.*/\1/p' "$dir/tsig.key")
    [ -n "$secret" ] || exit 1
    printf 'KEY_NAME=%s\nSECRET=%s\nALGORITHM=%s\n' "$TSIG_KEY_NAME" "$secret" \
      "$TSIG_ALGORITHM" >"$dir/tsig.env"
  ) || die "cannot generate the TSIG keys"
  cat >"$dir/rndc.conf" <<EOF
include "$dir/rndc.key";
options {
	default-key "sandbox-rndc";
	default-server $NAMED_ADDR;
	default-port $RNDC_PORT;
};
EOF
  cat >"$dir/sandbox.env" <<EOF
SANDBOX_NAME=$name
SANDBOX_DIR=$dir
PARENT_ZONE=$PARENT
PARENT_SERVER=$NAMED_ADDR
PARENT_PORT=$DNS_PORT
RESOLVER=$RESOLVER_ADDR
RESOLV_CONF=/etc/netns/$name/resolv.conf
TSIG_KEY_FILE=$dir/tsig.key
TSIG_ENV=$dir/tsig.env
RNDC_CONF=$dir/rndc.conf
ROLLOVER_ZONE=rollover.$PARENT
KASP_ZONE=kasp.$PARENT
MISMATCH_ZONE=mismatch.$PARENT
SENTINEL_ZONE=sentinel.$PARENT
STRANGER_ZONE=stranger.$PARENT
DOUBLEDS_ZONE=doubleds.$PARENT
ALGROLL_ZONE=algroll.$PARENT
ZSKCDS_ZONE=zskcds.$PARENT
PAIR_ZONE=pair.$PARENT
PAIR2_ZONE=pair2.$PARENT
SPLIT_ZONE=split.$PARENT
NS2_SERVER=$NS2_ADDR
UNSIGNED_ZONE=unsigned.$PARENT
BOOT_ZONE=boot.$PARENT
NOSIGNAL_ZONE=nosignal.$PARENT
SIGNAL_ZONE=signal.$PARENT
SIGNAL_NS=$SIGNAL_NS
BOOT_SIGNAL=$(signal_name "boot.$PARENT" "$SIGNAL_NS")
PLAIN_ZONES="$(printf "%s.$PARENT " "${POLICY_CHILDREN[@]:1}" | sed 's/ $//')"
CHILD_ZONES="$(all_children | tr '\n' ' ' | sed 's/ $//')"
TTL=$TTL
EOF
}

# --- processes -----------------------------------------------------------------------------

# alive PIDFILE PROGRAM: the recorded process still runs and is PROGRAM (the system's binary
# or the sandbox's copy of it).
alive() {
  local pid exe
  [ -s "$1" ] || return 1
  pid=$(cat "$1")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  [ "${exe##*/}" = "$2" ]
}

# stop PIDFILE PROGRAM: TERM, then KILL after STOP_TIMEOUT seconds. Only the recorded pid,
# and only while it still is PROGRAM.
stop() {
  local pidfile=$1 prog=$2 pid i
  if alive "$pidfile" "$prog"; then
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do
      alive "$pidfile" "$prog" || break
      sleep 0.1
    done
    if alive "$pidfile" "$prog"; then
      log "$prog ($pid) ignored SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -f "$pidfile"
}

# confined PROGRAM: an AppArmor profile in enforce mode attaches to PROGRAM. Debian's profiles
# for named and unbound keep them out of a sandbox directory such as /tmp/...
confined() {
  local profiles=/sys/kernel/security/apparmor/profiles
  [ -r "$profiles" ] && grep -Eq "^($1|$(command -v "$1")) \(enforce\)" "$profiles"
}

# start NAME DIR LABEL PROGRAM ARGS...: PROGRAM in the background inside the namespace, its pid
# in DIR/LABEL.pid, its output appended to DIR/LABEL.log. Where AppArmor confines PROGRAM (or
# when SANDBOX_PRIVATE_BINARIES=1) a copy in DIR/bin runs instead: profiles attach by path.
start() {
  local name=$1 dir=$2 label=$3 prog=$4 exe
  shift 4
  exe=$(command -v "$prog")
  if [ "${SANDBOX_PRIVATE_BINARIES:-0}" = 1 ] || confined "$prog"; then
    mkdir -p "$dir/bin"
    # The copy may be running already (both named servers run it): it cannot be overwritten.
    [ -x "$dir/bin/$prog" ] || cp "$exe" "$dir/bin/$prog"
    exe=$dir/bin/$prog
    log "running a copy of $prog, $exe (AppArmor profile in enforce mode, or asked for)"
  fi
  ip netns exec "$name" "$exe" "$@" </dev/null >>"$dir/$label.log" 2>&1 &
  echo $! >"$dir/$label.pid"
}

# wait_for DEADLINE_MS WHAT CMD...: poll CMD until it succeeds; fail when the deadline passes
# or one of the servers died.
wait_for() {
  local deadline=$1 what=$2
  shift 2
  while ! "$@" >/dev/null 2>&1; do
    [ -z "${UP_DIR:-}" ] || alive "$UP_DIR/named.pid" named || die "named exited while waiting for $what"
    if [ -n "${UP_DIR:-}" ] && [ -e "$UP_DIR/named2.pid" ]; then
      alive "$UP_DIR/named2.pid" named || die "the second named exited while waiting for $what"
    fi
    if [ -n "${UP_DIR:-}" ] && [ -e "$UP_DIR/unbound.pid" ]; then
      alive "$UP_DIR/unbound.pid" unbound || die "unbound exited while waiting for $what"
    fi
    [ "$(now_ms)" -lt "$deadline" ] ||
      die "timed out after ${UP_TIMEOUT}s waiting for $what${UP_PENDING:+ (not yet: $UP_PENDING)}"
    sleep 0.1
  done
}

# authoritative NAME ADDRESS ZONE...: the server at ADDRESS answers for every ZONE with
# authority (one dig for all of them).
authoritative() {
  local name=$1 addr=$2 zone out questions=()
  shift 2
  for zone in "$@"; do questions+=("$zone" SOA); done
  out=$(in_ns "$name" dig @"$addr" -p "$DNS_PORT" +norec +time=1 +tries=1 "${questions[@]}") ||
    return 1
  [ "$(grep -c 'status: NOERROR' <<<"$out")" -eq $# ] &&
    [ "$(grep -c '^;; flags:.* aa' <<<"$out")" -eq $# ]
}

shared_children() {
  printf "%s.$PARENT\n" "${SHARED_CHILDREN[@]}"
}

# shellcheck disable=SC2046 # the zone names hold no blanks
ns1_answers() { authoritative "$1" "$NAMED_ADDR" "$PARENT" $(shared_children); }
# shellcheck disable=SC2046
ns2_answers() { authoritative "$1" "$NS2_ADDR" $(shared_children); }

# rrsig_algorithms NAME ZONE TYPE: the algorithms of the RRSIGs over TYPE of ZONE in a validated
# answer of the resolver, one per line, sorted; fails without AD.
rrsig_algorithms() {
  local out
  out=$(in_ns "$1" dig @"$RESOLVER_ADDR" -p "$DNS_PORT" +dnssec +noall +comments +answer \
    +nottlid +noclass +time=2 +tries=2 "$2" "$3") || return 1
  grep -q '^;; flags:.* ad' <<<"$out" || return 1
  awk -v t="$3" '$2 == "RRSIG" && $3 == t { print $4 }' <<<"$out" | sort -u
}

# children_ready NAME: every child looks through the resolver as it must before the sandbox
# counts as up; all are asked in one dig. The children that do not yet are left in UP_PENDING.
children_ready() {
  local name=$1 zone out wants=() questions=()
  for zone in $(all_children); do
    case $zone in
      unsigned.*) wants+=("$zone=insecure"); questions+=("$zone" SOA) ;;
      sentinel.*) wants+=("$zone=delete"); questions+=("$zone" CDS) ;;
      boot.* | nosignal.*) wants+=("$zone=insecure"); questions+=("$zone" SOA) ;;
      # What matters of signal.test is the signal it holds.
      signal.*)
        wants+=("$(signal_name "boot.$PARENT" "$SIGNAL_NS")=some")
        questions+=("$(signal_name "boot.$PARENT" "$SIGNAL_NS")" CDS) ;;
      doubleds.* | algroll.* | zskcds.* | pair.* | pair2.* | split.*)
        wants+=("$zone=two"); questions+=("$zone" CDS) ;;
      *) wants+=("$zone=some"); questions+=("$zone" CDS) ;;
    esac
  done
  out=$(in_ns "$name" dig @"$RESOLVER_ADDR" -p "$DNS_PORT" +dnssec +noall +comments +question \
    +answer +nosplit +nottlid +noclass +time=2 +tries=1 "${questions[@]}" 2>&1) || true
  # Each reply: header (status), flags (ad), question, answer. An unanswered question has no
  # header and so counts as not ready.
  UP_PENDING=$(awk -v wants="${wants[*]}" '
    function flush() {
      if (q != "") { st[q] = status; ad[q] = is_ad; n[q] = count; first[q] = rdata }
      q = ""; count = 0; rdata = ""
    }
    BEGIN {
      zones = split(wants, s, " ")
      for (i = 1; i <= zones; i++) { split(s[i], p, "="); order[i] = p[1]; want[p[1]] = p[2] }
    }
    /->>HEADER<<-/ { flush(); status = $6; sub(/,$/, "", status); next }
    /^;; flags:/ { is_ad = / ad[ ;]/; next }
    /^;[^; ]/ { q = tolower(substr($1, 2)); qtype = $NF; next }
    /^;/ || NF < 3 { next }
    q != "" && tolower($1) == q && $2 == qtype { if (!count++) rdata = $3 " " $4 " " $5 " " $6 }
    END {
      flush()
      for (i = 1; i <= zones; i++) {
        z = order[i]; w = want[z]
        if (w == "insecure") ok = st[z] == "NOERROR" && !ad[z]
        else if (w == "delete")
          ok = st[z] == "NOERROR" && ad[z] && n[z] == 1 && first[z] == "0 0 0 00"
        else if (w == "two") ok = st[z] == "NOERROR" && ad[z] && n[z] == 2
        else ok = st[z] == "NOERROR" && ad[z] && n[z] >= 1
        if (!ok) print z
      }
    }' <<<"$out" | paste -sd ' ')
  [ -z "$UP_PENDING" ]
}

up_failed() {
  local status=$? f
  trap - EXIT INT TERM
  [ "$status" -ne 0 ] || return 0
  log "up failed; stopping what was started (logs in $UP_DIR)"
  for f in named named2 unbound; do
    if [ -s "$UP_DIR/$f.log" ]; then
      printf -- '--- last lines of %s/%s.log\n' "$UP_DIR" "$f" >&2
      tail -n 20 "$UP_DIR/$f.log" >&2
    fi
  done
  teardown "$UP_NAME" "$UP_DIR"
  exit "$status"
}

cmd_up() {
  [ $# -eq 2 ] || die "usage: sandbox.sh up NAME DIR"
  local name=$1 dir=$2 started prog
  check_name "$name"
  need_root
  for prog in ip named unbound unbound-checkconf named-checkconf dig nsupdate rndc tsig-keygen \
    dnssec-keygen dnssec-settime dnssec-signzone dnssec-dsfromkey; do
    command -v "$prog" >/dev/null || die "$prog not found (scripts/install-deps installs it)"
  done
  [[ $UP_TIMEOUT =~ ^[0-9]+$ ]] || die "SANDBOX_UP_TIMEOUT must be a number of seconds"
  if ip netns list | awk '{ print $1 }' | grep -x -- "$name" >/dev/null; then
    die "network namespace '$name' already exists (sandbox.sh down $name)"
  fi
  [ ! -e "$REGISTRY/$name" ] || die "sandbox '$name' is registered (sandbox.sh down $name)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"

  started=$(now_ms)
  UP_NAME=$name UP_DIR=$dir
  trap up_failed EXIT
  trap 'exit 130' INT TERM

  mkdir -p "$dir/named" "$dir/named2" "$dir/unbound" "$dir/zones" "$dir/keys"
  write_keys_and_env "$dir" "$name"
  write_named_conf "$dir"
  write_named2_conf "$dir"
  write_zones "$dir"
  write_unbound_conf "$dir"
  named-checkconf -z "$dir/named.conf" >"$dir/named-checkconf.log" 2>&1 ||
    die "named-checkconf failed, see $dir/named-checkconf.log"
  named-checkconf -z "$dir/named2.conf" >>"$dir/named-checkconf.log" 2>&1 ||
    die "named-checkconf failed for the second named, see $dir/named-checkconf.log"
  unbound-checkconf "$dir/unbound.conf" >"$dir/unbound-checkconf.log" 2>&1 ||
    die "unbound-checkconf failed, see $dir/unbound-checkconf.log"

  ip netns add "$name" || die "cannot create network namespace $name"
  ip -n "$name" link set lo up
  # named listens only on addresses that some interface holds.
  ip -n "$name" addr add "$NAMED_ADDR/8" dev lo
  ip -n "$name" addr add "$NS2_ADDR/8" dev lo
  mkdir -p "/etc/netns/$name"
  printf '# keyferry sandbox %s: unbound, validating\nnameserver %s\n' "$name" "$RESOLVER_ADDR" \
    >"/etc/netns/$name/resolv.conf"
  mkdir -p "$REGISTRY"
  ln -sfn "$dir" "$REGISTRY/$name"

  local deadline=$((started + UP_TIMEOUT * 1000))
  start "$name" "$dir" named named -g -4 -c "$dir/named.conf"
  wait_for "$deadline" "named to answer for $PARENT and the shared children" ns1_answers "$name"
  start "$name" "$dir" named2 named -g -4 -c "$dir/named2.conf"
  wait_for "$deadline" "the second named to answer" ns2_answers "$name"
  start "$name" "$dir" unbound unbound -d -c "$dir/unbound.conf"
  wait_for "$deadline" "a validated answer for $PARENT" query "$name" "$PARENT" SOA
  wait_for "$deadline" "every child to look as expected through unbound" children_ready "$name"

  trap - EXIT INT TERM
  local took=$(($(now_ms) - started))
  log "$name up in $((took / 1000)).$(printf '%03d' $((took % 1000)))s (directory $dir)"
}

# teardown NAME DIR: everything `up` made outside DIR, and the servers. Never fails.
teardown() {
  local name=$1 dir=$2
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    stop "$dir/unbound.pid" unbound
    stop "$dir/named2.pid" named
    stop "$dir/named.pid" named
  fi
  if ip netns list 2>/dev/null | awk '{ print $1 }' | grep -x -- "$name" >/dev/null; then
    ip netns delete "$name" 2>/dev/null || log "cannot delete network namespace $name"
  fi
  rm -rf "/etc/netns/${name:?}"
  rm -f "$REGISTRY/$name"
  return 0
}

cmd_down() {
  [ $# -ge 1 ] && [ $# -le 2 ] || die "usage: sandbox.sh down NAME [DIR]"
  local name=$1 dir=${2:-}
  check_name "$name"
  need_root
  if [ -z "$dir" ] && [ -L "$REGISTRY/$name" ]; then
    dir=$(readlink "$REGISTRY/$name")
  fi
  local pids
  pids=$(ip netns pids "$name" 2>/dev/null | grep -vx -e "$(cat "$dir/named.pid" 2>/dev/null)" \
    -e "$(cat "$dir/named2.pid" 2>/dev/null)" -e "$(cat "$dir/unbound.pid" 2>/dev/null)" |
    tr '\n' ' ' || true)
  [ -z "$pids" ] || log "processes still in namespace $name, not ours to stop: $pids"
  teardown "$name" "$dir"
}

# --- operations on a running sandbox -------------------------------------------------------

cmd_exec() {
  [ $# -ge 2 ] || die "usage: sandbox.sh exec NAME CMD..."
  check_name "$1"
  in_ns "$@"
}

cmd_rndc() {
  [ $# -ge 2 ] || die "usage: sandbox.sh rndc NAME ARGS..."
  local name=$1 dir
  check_name "$name"
  dir=$(sandbox_dir "$name")
  shift
  in_ns "$name" rndc -c "$dir/rndc.conf" "$@"
}

# zone_kind ZONE: timed, policy, manual, unsigned or bootstrap; dies for a zone that is not a
# child.
zone_kind() {
  local zone=${1%.} c
  for c in "${TIMED_CHILDREN[@]}"; do [ "$zone." != "$c.$PARENT" ] || { echo timed; return; }; done
  for c in "${POLICY_CHILDREN[@]}"; do [ "$zone." != "$c.$PARENT" ] || { echo policy; return; }; done
  for c in "${MANUAL_CHILDREN[@]}" "${SHARED_CHILDREN[@]}"; do
    [ "$zone." != "$c.$PARENT" ] || { echo manual; return; }
  done
  for c in "${UNSIGNED_CHILDREN[@]}"; do [ "$zone." != "$c.$PARENT" ] || { echo unsigned; return; }; done
  for c in "${BOOTSTRAP_CHILDREN[@]}"; do
    [ "$zone." != "$c.$PARENT" ] || { echo bootstrap; return; }
  done
  die "$1 is not a child zone of the sandbox ($(all_children | tr '\n' ' '))"
}

# KSKs of a timed zone whose CDS/CDNSKEY named publishes: "CREATED TAG FILE" per key, oldest
# first. A key counts from the moment its SyncPublish time is set until its SyncDelete is.
timed_ksks() {
  local dir=$1 zone=${2%.} key
  for key in "$dir"/keys/K"$zone".+*.key; do
    [ -e "$key" ] || continue
    grep -q '^; SyncPublish:' "$key" || continue
    ! grep -q '^; SyncDelete:' "$key" || continue
    awk '$0 !~ /^;/ && $4 == "DNSKEY" && $5 == 257 { found = 1 }
         /^; Created:/ { created = $3 }
         END { if (found) print created }' "$key" |
      while read -r created; do
        printf '%s %d %s\n' "$created" "$((10#$(basename "$key" .key | sed 's/.*+//')))" "${key%.key}"
      done
  done | sort
}

# KSKs of a dnssec-policy zone that named keeps (goal omnipresent).
policy_ksks() {
  local name=$1 zone=${2%.}
  cmd_rndc "$name" dnssec -status "$zone" | awk '
    /^key: [0-9]+ .*KSK/ { tag = $2; ksk = 1; next }
    /^key: / { ksk = 0 }
    ksk && $2 == "goal:" && $3 == "omnipresent" { print tag }'
}

ksk_tags() {
  local name=$1 zone=$2
  case $(zone_kind "$zone") in
    timed) timed_ksks "$(sandbox_dir "$name")" "$zone" | awk '{ print $2 }' ;;
    policy) policy_ksks "$name" "$zone" ;;
    *) die "$zone has no KSK managed by named" ;;
  esac
}

cmd_ksk() {
  [ $# -eq 2 ] || die "usage: sandbox.sh ksk NAME ZONE"
  check_name "$1"
  ksk_tags "$1" "$2"
}

cmd_roll() {
  [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: sandbox.sh roll NAME ZONE [KEYID]"
  local name=$1 zone=${2%.} key=${3:-} kind dir tags new
  check_name "$name"
  dir=$(sandbox_dir "$name")
  kind=$(zone_kind "$zone")
  tags=$(ksk_tags "$name" "$zone")
  [ -n "$tags" ] || die "no KSK of $zone in use"
  if [ -z "$key" ]; then
    [ "$(wc -l <<<"$tags")" -eq 1 ] ||
      die "$zone has several KSKs in use (${tags//$'\n'/ }): a rollover is under way"
    key=$tags
  fi
  grep -qx -- "$key" <<<"$tags" || die "$key is not a KSK in use of $zone (${tags//$'\n'/ })"
  case $kind in
    timed)
      # The successor is published, signs the DNSKEY set and has its CDS/CDNSKEY published at
      # once, beside the old key's.
      new=$(dnssec-keygen -q -K "$dir/keys" -a "$ALGORITHM" -f KSK -L "$TTL" -P now -A now \
        -P sync now "$zone")
      cmd_rndc "$name" loadkeys "$zone" >&2
      log "$zone: KSK $key rolls to $((10#${new##*+})); withdraw $key with 'sandbox.sh withdraw $name $zone'"
      ;;
    policy)
      cmd_rndc "$name" dnssec -rollover -key "$key" "$zone" >&2
      ;;
  esac
  echo "$key"
}

cmd_withdraw() {
  [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: sandbox.sh withdraw NAME ZONE [KEYID]"
  local name=$1 zone=${2%.} key=${3:-} dir ksks line withdrawn=()
  check_name "$name"
  dir=$(sandbox_dir "$name")
  [ "$(zone_kind "$zone")" = timed ] || die "withdraw works on the timed zone(s): ${TIMED_CHILDREN[*]/%/.$PARENT}"
  ksks=$(timed_ksks "$dir" "$zone")
  if [ -z "$key" ]; then
    # Every key but the newest.
    ksks=$(head -n -1 <<<"$ksks")
    [ -n "$ksks" ] || die "$zone publishes CDS for one KSK only: nothing to withdraw"
  else
    ksks=$(awk -v k="$key" '$2 == k' <<<"$ksks")
    [ -n "$ksks" ] || die "$key is not a KSK of $zone whose CDS is published"
  fi
  while read -r _ key line; do
    dnssec-settime -D sync now "$line" >/dev/null
    withdrawn+=("$key")
  done <<<"$ksks"
  cmd_rndc "$name" loadkeys "$zone" >&2
  printf '%s\n' "${withdrawn[@]}"
}

cmd_checkds() {
  [ $# -eq 2 ] || die "usage: sandbox.sh checkds NAME ZONE"
  check_name "$1"
  [ "$(zone_kind "$2")" = policy ] || die "checkds works on the dnssec-policy zones: ${POLICY_CHILDREN[*]/%/.$PARENT}"
  cmd_rndc "$1" loadkeys "${2%.}"
}

cmd_algroll() {
  [ $# -eq 2 ] || die "usage: sandbox.sh algroll NAME early|signs"
  local name=$1 stage=$2 dir zone=algroll.$PARENT deadline algs want
  check_name "$name"
  dir=$(sandbox_dir "$name")
  case $stage in
    early) want=$(printf '%d' "$(algorithm_number "$ALGORITHM")") ;;
    signs) want=$(printf '%d\n%d' "$(algorithm_number "$ALGORITHM")" \
      "$(algorithm_number "$NEXT_ALGORITHM")" | sort) ;;
    *) die "algroll: unknown stage '$stage' (early, signs)" ;;
  esac
  # A serial from the clock, above the one named serves.
  write_algroll "$dir" "$stage" "$(date +%s)"
  cmd_rndc "$name" reload "${zone%.}" >&2
  # The resolver keeps answers for a second: wait until it serves the new signatures.
  deadline=$(($(now_ms) + UP_TIMEOUT * 1000))
  while :; do
    algs=$(rrsig_algorithms "$name" "$zone" DNSKEY 2>/dev/null) || algs=
    [ "$algs" != "$want" ] || break
    [ "$(now_ms)" -lt "$deadline" ] || die "algroll: the DNSKEY set of $zone is not signed by" \
      "algorithms ${want//$'\n'/ } after ${UP_TIMEOUT}s (last: ${algs//$'\n'/ })"
    sleep 0.2
  done
  log "$zone: stage $stage, DNSKEY set signed by algorithms ${want//$'\n'/ }"
}

# algorithm_number MNEMONIC: the DNSSEC algorithm number.
algorithm_number() {
  case $1 in
    ECDSAP256SHA256) echo 13 ;;
    ECDSAP384SHA384) echo 14 ;;
    *) die "no algorithm number for $1" ;;
  esac
}

cmd_sentinel() {
  [ $# -eq 2 ] || die "usage: sandbox.sh sentinel NAME ZONE"
  local name=$1 zone=${2%.} dir deadline cds cdnskey
  check_name "$name"
  dir=$(sandbox_dir "$name")
  [ "$(zone_kind "$zone")" = bootstrap ] ||
    die "sentinel works on the bootstrap children: ${BOOTSTRAP_CHILDREN[*]/%/.$PARENT}"
  # A serial from the clock, above the one named serves.
  write_bootstrap_child "$dir" "$zone." sentinel "$(date +%s)"
  cmd_rndc "$name" reload "$zone" >&2
  # The resolver keeps answers for a second: wait until it serves the delete records, validated
  # or not (the zone is insecure while the parent holds no DS).
  deadline=$(($(now_ms) + UP_TIMEOUT * 1000))
  while :; do
    cds=$(query "$name" "$zone" CDS 2>/dev/null) || [ $? -eq 3 ] || cds=
    cdnskey=$(query "$name" "$zone" CDNSKEY 2>/dev/null) || [ $? -eq 3 ] || cdnskey=
    [ "$cds" != "0 0 0 00" ] || [ "$cdnskey" != "0 3 0 AA==" ] || break
    [ "$(now_ms)" -lt "$deadline" ] ||
      die "sentinel: $zone does not serve the delete records after ${UP_TIMEOUT}s (CDS: $cds)"
    sleep 0.2
  done
  log "$zone publishes the delete records (CDS 0 0 0 00, CDNSKEY 0 3 0 AA==)"
}

cmd_ns2() {
  [ $# -eq 2 ] || die "usage: sandbox.sh ns2 NAME stop|start"
  local name=$1 dir
  check_name "$name"
  need_root
  dir=$(sandbox_dir "$name")
  case $2 in
    stop)
      stop "$dir/named2.pid" named
      log "second named ($NS2_ADDR) stopped" ;;
    start)
      if alive "$dir/named2.pid" named; then
        log "second named ($NS2_ADDR) runs already, pid $(cat "$dir/named2.pid")"
        return 0
      fi
      start "$name" "$dir" named2 named -g -4 -c "$dir/named2.conf"
      UP_DIR=$dir wait_for "$(($(now_ms) + UP_TIMEOUT * 1000))" "the second named to answer" \
        ns2_answers "$name"
      log "second named ($NS2_ADDR) answers, pid $(cat "$dir/named2.pid")" ;;
    *) die "usage: sandbox.sh ns2 NAME stop|start" ;;
  esac
}

cmd_update() {
  [ $# -eq 1 ] || die "usage: sandbox.sh update NAME < commands"
  local name=$1 dir
  check_name "$name"
  dir=$(sandbox_dir "$name")
  { printf 'server %s %s\nzone %s\n' "$NAMED_ADDR" "$DNS_PORT" "$PARENT"; cat; } |
    in_ns "$name" nsupdate -k "$dir/tsig.key"
}

cmd_env() {
  [ $# -eq 1 ] || die "usage: sandbox.sh env NAME"
  check_name "$1"
  cat "$(sandbox_dir "$1")/sandbox.env"
}

cmd_dir() {
  [ $# -eq 1 ] || die "usage: sandbox.sh dir NAME"
  check_name "$1"
  sandbox_dir "$1"
}

show_one() {
  local name=$1 dir zone t s
  dir=$(sandbox_dir "$name")
  echo "sandbox $name: $dir"
  for s in named named2 unbound; do
    if alive "$dir/$s.pid" "${s%2}"; then
      echo "  $s: running, pid $(cat "$dir/$s.pid")"
    else
      echo "  $s: not running"
    fi
  done
  for zone in $(all_children); do
    echo "  $zone"
    for t in ds cds cdnskey; do
      local out st=0
      out=$(query "$name" "$zone" "$t" 2>/dev/null) || st=$?
      case $st in 0) s=validated ;; 3) s="not validated" ;; *) s="query failed" ;; esac
      printf '    %-8s %s\n' "${t^^}" "$s"
      [ -z "$out" ] || sed 's/^/      /' <<<"$out" | cut -c1-100
    done
  done
}

cmd_status() {
  if [ $# -eq 1 ]; then
    check_name "$1"
    show_one "$1"
    return
  fi
  [ $# -eq 0 ] || die "usage: sandbox.sh status [NAME]"
  local link found=0
  for link in "$REGISTRY"/*; do
    [ -L "$link" ] || continue
    found=1
    local name dir state
    name=$(basename "$link")
    dir=$(readlink "$link")
    if alive "$dir/named.pid" named && alive "$dir/unbound.pid" unbound; then
      state=running
      alive "$dir/named2.pid" named || state="running, second named stopped"
    else
      state=degraded
    fi
    printf '%s\t%s\t%s\n' "$name" "$state" "$dir"
  done
  [ "$found" -eq 1 ] || echo "no sandbox is up"
}

main() {
  [ $# -ge 1 ] || {
    usage >&2
    exit 2
  }
  local command=$1
  shift
  case $command in
    up) cmd_up "$@" ;;
    down) cmd_down "$@" ;;
    exec) cmd_exec "$@" ;;
    ds | cds | cdnskey | dnskey) cmd_query "$command" "$@" ;;
    wait) cmd_wait "$@" ;;
    expect) cmd_expect "$@" ;;
    roll) cmd_roll "$@" ;;
    withdraw) cmd_withdraw "$@" ;;
    checkds) cmd_checkds "$@" ;;
    algroll) cmd_algroll "$@" ;;
    ns2) cmd_ns2 "$@" ;;
    sentinel) cmd_sentinel "$@" ;;
    ksk) cmd_ksk "$@" ;;
    update) cmd_update "$@" ;;
    rndc) cmd_rndc "$@" ;;
    env) cmd_env "$@" ;;
    dir) cmd_dir "$@" ;;
    status) cmd_status "$@" ;;
    help | -h | --help) usage ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
}

main "$@"
