#!/usr/bin/env bash
# Checks the Debian package that `make deb` left in BUILD_DIR (default build/release) as Debian
# would look at it: lintian finds no error; the package is under 5 MB; its binary is stripped;
# keyferry(8) renders without a warning and names every flag the binary's --help prints; the
# copyright file, the changelog, the documents and the examples are there; nothing is installed
# under /etc; the unit starts the packaged binary; the maintainer is a real address. Run by
# `make test` after `make deb`; a missing package fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build/release}")
cd "$root"
max_bytes=$((5 * 1000 * 1000))

fail() {
  echo "check_deb: $*" >&2
  exit 1
}

shopt -s nullglob
debs=("$build"/keyferry_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "want one keyferry_*.deb in $build (run make deb), found ${#debs[@]}"
deb=${debs[0]}
echo "check_deb: $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/files"
has() { grep -qxF -- "$1" "$work/files" || fail "the package has no $1"; }

# lintian: errors fail; the rest is shown.
lintian --fail-on none "$deb" >"$work/lintian" 2>/dev/null || fail "lintian did not run"
sed 's/^/check_deb: lintian: /' "$work/lintian"
! grep -q '^E:' "$work/lintian" || fail "lintian reports errors"

size=$(stat -c %s "$deb")
[ "$size" -lt "$max_bytes" ] || fail "the package has $size bytes, the limit is $max_bytes"
echo "check_deb: $size bytes"

bin=$work/root/usr/bin/keyferry
has /usr/bin/keyferry
sections=$(readelf -S -W "$bin") || fail "readelf cannot read /usr/bin/keyferry"
! grep -qE '\.debug_|\.symtab' <<<"$sections" || fail "/usr/bin/keyferry is not stripped"

# The manual page: rendered as lintian renders it, every warning fails.
page=/usr/share/man/man8/keyferry.8.gz
has "$page"
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
  "$work/root$page" >/dev/null 2>"$work/man.err" || fail "man cannot render $page"
[ ! -s "$work/man.err" ] || fail "man warns about $page: $(cat "$work/man.err")"
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/root$page" 2>/dev/null | col -b >"$work/man.txt"
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' SIGNALS ENVIRONMENT FILES 'SEE ALSO'; do
  grep -qx "$section" "$work/man.txt" || fail "$page has no $section section"
done
flags=$("$bin" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
[ -n "$flags" ] || fail "keyferry --help names no flag"
for flag in $flags; do
  grep -qF -- "$flag" "$work/man.txt" || fail "$page does not name $flag"
done

doc=/usr/share/doc/keyferry
for f in copyright changelog.Debian.gz README.md.gz operations.md.gz configuration.md.gz \
  examples/config.toml examples/keyferry-alerts.yml examples/keyferry.json; do
  has "$doc/$f"
done
head -n 1 "$work/root$doc/copyright" | grep -q '^Format: .*copyright-format/1.0/' ||
  fail "$doc/copyright is not in the machine-readable format"
grep -qF /usr/share/common-licenses/GPL-3 "$work/root$doc/copyright" ||
  fail "$doc/copyright does not point to /usr/share/common-licenses/GPL-3"
cmp -s packaging/config.example.toml "$work/root$doc/examples/config.toml" ||
  fail "$doc/examples/config.toml is not packaging/config.example.toml"
version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root$doc/changelog.Debian.gz" | head -n 1 | grep -qF "keyferry ($version)" ||
  fail "the changelog's last entry is not of version $version"

etc=$(grep '^/etc/.' "$work/files" | tr '\n' ' ') || true
[ -z "$etc" ] || fail "the package installs under /etc: $etc"

unit=/usr/lib/systemd/system/keyferry.service
has "$unit"
grep -qx 'ExecStart=/usr/bin/keyferry --config /etc/keyferry/config.toml' "$work/root$unit" ||
  fail "$unit does not start /usr/bin/keyferry"

maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -qE '^[^<>]+ <[^@<>]+@[^@<>]+\.[a-z]+>$' <<<"$maintainer" || fail "Maintainer: $maintainer"
! grep -qi 'localhost' <<<"$maintainer" || fail "Maintainer on localhost: $maintainer"

echo "check_deb: ok"
