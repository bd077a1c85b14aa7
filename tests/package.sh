#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Debian packages, end to end: builds them with scripts/package, checks
# them with lintian (no error, no warning), installs them on this machine
# with apt-get, checks the installed programs, manual pages, examples,
# copyright and units (systemd-analyze verify on instances; nothing enabled
# or started), that every file the documents name is installed and every
# listen address they give is the units' (tests/docs_installed.py), then
# purges them and checks that nothing of them is left.
#   tests/package.sh SOURCEDIR
# Skips (status 77) without root, apt-get or dpkg, and when a package of
# that name is installed already: the test would purge it.
set -euo pipefail
src=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
command -v apt-get >/dev/null && command -v dpkg-query >/dev/null || skip "no apt-get or dpkg here"
# One run at a time on a machine: two would install and purge each other's.
mkdir -p /run/lock
exec 9>/run/lock/tarnel-package-test.lock
flock -w 1800 9 || { echo "another package test holds the lock"; exit 1; }
for p in tarnel radidez; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $st in "" | *not-installed) ;; *) skip "package $p is on this machine ($st)";; esac
done
. "$src/scripts/lib/deps.sh"
need_packages lintian python3 groff-base

apt() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }
work=$(mktemp -d /tmp/tarnel-pkgtest.XXXXXX)
installed=0
cleanup() {
  [ "$installed" = 1 ] && apt purge tarnel radidez >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; fail=1; }
# Everything on the system named after either package, outside /proc and
# the like (/lib is /usr/lib here, or its own tree).
traces() {
  find /etc /usr /lib /var/lib /var/cache/debconf -xdev \( -name '*tarnel*' -o -name '*radidez*' \) \
    2>/dev/null | sort -u
}
# Processes that run an installed program.
running() {
  local p
  for p in /proc/[0-9]*; do
    case $(readlink "$p/exe" 2>/dev/null) in /usr/bin/tarnel | /usr/sbin/radidez) echo "${p#/proc/}";; esac
  done
}

if ! "$src/scripts/package" "$work/out" >"$work/package.log" 2>&1; then
  cat "$work/package.log"; echo "FAIL scripts/package"; exit 1
fi
for p in tarnel radidez; do
  [ -f "$work/out/${p}_1.0_$(dpkg --print-architecture).deb" ] && ok "built $p" || bad "no $p package: $(ls "$work/out")"
done

# lintian prints a line per finding (E: error, W: warning, I: info...);
# the root notice is not one.
lint=$(lintian --tag-display-limit 0 "$work"/out/*.changes 2>&1 | grep -v '^running with root privileges' || true)
if grep -q '^[EW]: ' <<<"$lint"; then bad "lintian: $lint"; else ok "lintian (no error, no warning)${lint:+: $lint}"; fi
# Overrides say why: each override line follows a comment.
for f in "$src"/debian/*lintian-overrides "$src"/debian/source/lintian-overrides; do
  [ -f "$f" ] || continue
  awk '!/^#/ && NF && prev !~ /^#/ {print FILENAME ": " $0; e=1} {prev=$0} END {exit e}' "$f" ||
    bad "lintian override without a comment above it"
done

before=$(traces)
ls /etc/systemd/system >/dev/null 2>&1 && links_before=$(find /etc/systemd/system \( -name '*tarnel*' -o -name '*radidez*' \) | sort)
apt install "$work"/out/tarnel_*.deb "$work"/out/radidez_*.deb >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; bad "apt-get install"; exit 1; }
installed=1
ok "apt-get install"

# The programs run and print their usage (-h ends with status 1).
first() { "$@" 2>&1 | head -1 || true; }
use=$(first /usr/bin/tarnel -h)
[ "$use" = "Use: tarnel [options] -k keyfile -t targethostname:port -p localport" ] && ok "tarnel -h" || bad "tarnel -h: $use"
use=$(first /usr/sbin/radidez -h)
[ "$use" = "Use: radidez [options] -k keyfile -t targethost:port -p port" ] && ok "radidez -h" || bad "radidez -h: $use"
set +e; /usr/bin/tarnel -h >/dev/null; st=$?; set -e
[ "$st" = 1 ] && ok "tarnel -h status 1" || bad "tarnel -h status $st"
# libcrypto comes from the system's package, through shlibs.
for p in tarnel radidez; do
  deps=$(dpkg-query -W -f='${Depends}' "$p")
  grep -q 'libssl3' <<<"$deps" && grep -q 'libc6' <<<"$deps" && ok "$p depends: $deps" || bad "$p depends: $deps"
done
# (Each listing is read whole first: grep -q stops reading early, and the
# writer's broken pipe would fail the pipeline under pipefail.)
libs=$(ldd /usr/bin/tarnel)
grep -q 'libcrypto\.so' <<<"$libs" && ok "tarnel links the system's libcrypto" || bad "tarnel: no libcrypto"

# The manual pages are found by name and render without warnings.
for page in "1 tarnel" "8 radidez"; do
  set -- $page
  where=$(man -w "$1" "$2" 2>&1 || true)
  [ "$where" = "/usr/share/man/man$1/$2.$1.gz" ] || bad "man -w $1 $2: $where"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings "$1" "$2" 2>"$work/manwarn" || true)
  if [ -s "$work/manwarn" ]; then bad "man $2: $(cat "$work/manwarn")"
  elif grep -q "^ *$2 - encrypted TCP port forwarder" <<<"$text"; then ok "man $1 $2"
  else bad "man $1 $2 renders: ${text:0:200}"; fi
done

# Examples with the key path, machine-readable copyright, in each package.
for p in tarnel radidez; do
  ex=/usr/share/doc/$p/examples/$p.default
  grep -q '/etc/tarnel/NAME.key' "$ex" 2>/dev/null && ok "$ex names the key path" || bad "$ex"
  format=$(head -1 "/usr/share/doc/$p/copyright" 2>/dev/null || true)
  [ "$format" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] &&
    ok "$p copyright (DEP-5)" || bad "$p copyright"
done
if [ -f "$src/dist/fail2ban/radidez.conf" ]; then
  [ -f /etc/fail2ban/filter.d/radidez.conf ] && ok "fail2ban filter" || bad "fail2ban filter not installed"
fi

# The paths and listen addresses the README, the manual pages and the units
# give, against the installed packages.
docs=$(/usr/bin/python3 "$src/tests/docs_installed.py" "$src" / debian 2>&1) && ok "documents match the packages" ||
  bad "documents: $(grep -v '^ok' <<<"$docs")"
printf '%s\n' "$docs" | sed 's/^/     /'

# radidez's unit runs as the system user the package made.
user=$(getent passwd radidez || true)
[[ "$user" == radidez:x:*:*:*:/nonexistent:/usr/sbin/nologin ]] && ok "system user: $user" || bad "system user radidez: '$user'"

# The template units: verified as instances, neither enabled nor started.
units="tarnel@demo.service tarnel@demo.socket radidez@demo.service radidez@demo.socket"
for u in tarnel@.service tarnel@.socket radidez@.service radidez@.socket; do
  [ -f "/lib/systemd/system/$u" ] || bad "missing /lib/systemd/system/$u"
done
out=$(systemd-analyze verify --man=no $units 2>&1) && [ -z "$out" ] && ok "systemd-analyze verify $units" ||
  bad "systemd-analyze verify: $out"
# (verify reports at all: an instance of a template that is not there.)
systemd-analyze verify --man=no tarnel-none@demo.service >/dev/null 2>&1 && bad "verify passes a missing unit"
links=$(find /etc/systemd/system \( -name '*tarnel*' -o -name '*radidez*' \) 2>/dev/null | sort)
[ "$links" = "${links_before:-}" ] && ok "nothing enabled" || bad "enabled on install: $links"
procs=$(running)
[ -z "$procs" ] && ok "nothing started" || bad "running after install: $procs"

apt purge tarnel radidez >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; bad "apt-get purge"; }
installed=0
for p in tarnel radidez; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $st in "" | *not-installed) ok "$p purged";; *) bad "$p after purge: $st";; esac
done
after=$(traces)
[ "$after" = "$before" ] && ok "nothing left after purge" || bad "left after purge: $(diff <(echo "$before") <(echo "$after") | grep '^>' || true)"
exit $fail
