#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs into a temporary DESTDIR and checks the installed tree: programs,
# manual pages (no formatter warnings), service units (systemd-analyze), and
# the paths under the prefix and the listen addresses the documents give
# (tests/docs_installed.py).
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
dest=$(mktemp -d /tmp/tarnel-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
fail=0
check() { if [ -e "$dest$1" ]; then echo "ok   $1"; else echo "MISSING $1"; fail=1; fi; }
for f in /usr/bin/tarnel /usr/sbin/radidez /usr/share/man/man1/tarnel.1 \
         /usr/share/man/man8/radidez.8 /usr/lib/systemd/system/tarnel@.service \
         /usr/lib/systemd/system/radidez@.service /usr/lib/systemd/system/tarnel@.socket \
         /usr/lib/systemd/system/radidez@.socket \
         /usr/share/doc/tarnel/examples/tarnel.default /usr/share/doc/tarnel/examples/radidez.default; do
  check "$f"
done
[ -x "$dest/usr/bin/tarnel" ] && [ -x "$dest/usr/sbin/radidez" ] || { echo "programs not executable"; fail=1; }
# (grep reads all of readelf's output: one that stops at the first match
# would fail the pipe under pipefail.)
# The hardening of Debian's own packages: PIE, full RELRO (read-only
# relocations, every symbol bound at start), the stack protector, and
# fortified libc calls (left out of the sanitizer build, which they would
# blind).
sanitized=$(grep -c '^TARNEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" || true)
for prog in /usr/bin/tarnel /usr/sbin/radidez; do
  f=$dest$prog
  problems=
  # Each listing is read whole first: grep -q would stop reading early, and
  # readelf's broken pipe would fail the pipeline.
  header=$(LC_ALL=C readelf -hW "$f"); segments=$(LC_ALL=C readelf -lW "$f")
  dynamic=$(LC_ALL=C readelf -dW "$f"); symbols=$(LC_ALL=C readelf -sW --dyn-syms "$f")
  grep -q 'Type: *DYN' <<<"$header" || problems+=" not-PIE"
  grep -q GNU_RELRO <<<"$segments" || problems+=" no-RELRO"
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || problems+=" no-BIND_NOW"
  grep -q __stack_chk_fail <<<"$symbols" || problems+=" no-stack-protector"
  if [ "$sanitized" = 0 ]; then
    grep -q '_chk@' <<<"$symbols" || problems+=" not-fortified"
  fi
  if [ -n "$problems" ]; then echo "hardening $prog:$problems"; fail=1; else echo "ok   hardening $prog"; fi
done

# The installed program runs and prints its usage.
out=$("$dest/usr/bin/tarnel" -h || true)
[ "${out%%$'\n'*}" = "Use: tarnel [options] -k keyfile -t targethostname:port -p localport" ] || { echo "tarnel -h: $out"; fail=1; }
grep -q "ExecStart=/usr/bin/tarnel -F -s .*-k \${CREDENTIALS_DIRECTORY}/key " "$dest/usr/lib/systemd/system/tarnel@.service" || { echo "tarnel unit ExecStart"; fail=1; }
grep -q "ExecStart=/usr/sbin/radidez -F -s .*-k \${KEYFILE} " "$dest/usr/lib/systemd/system/radidez@.service" || { echo "radidez unit ExecStart"; fail=1; }
grep -q "^User=radidez$" "$dest/usr/lib/systemd/system/radidez@.service" &&
  grep -q "^u radidez " "$dest/usr/lib/sysusers.d/radidez.conf" || { echo "radidez's system user"; fail=1; }

/usr/bin/python3 "$src/tests/docs_installed.py" "$src" "$dest" build || fail=1

for page in man1/tarnel.1 man8/radidez.8; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$dest/usr/share/man/$page" 2>&1 >/dev/null || echo "man failed")
  if [ -n "$warnings" ]; then echo "man $page: $warnings"; fail=1; else echo "ok   man --warnings $page"; fi
done

if command -v systemd-analyze >/dev/null; then
  # Both checks read unit files alone: no running service manager needed.
  # Each template is checked as an instance, named as an administrator would
  # (%i expanded); verify wants the ExecStart program to exist, and it is in
  # DESTDIR, not /usr.
  units=$(mktemp -d /tmp/tarnel-units.XXXXXX)
  for u in tarnel radidez; do
    sed "s#ExecStart=/usr/#ExecStart=$dest/usr/#" "$dest/usr/lib/systemd/system/$u@.service" \
      > "$units/$u@demo.service"
    cp "$dest/usr/lib/systemd/system/$u@.socket" "$units/$u@demo.socket"
  done
  # A broken copy proves that verify reports problems here at all.
  { cat "$units/tarnel@demo.service"; echo "NoSuchSetting=1"; } > "$units/broken@demo.service"
  verify() { (cd "$units" && systemd-analyze verify --man=no "$@" 2>&1 || echo "(status $?)"); }
  out=$(verify ./tarnel@demo.service ./radidez@demo.service ./tarnel@demo.socket ./radidez@demo.socket)
  if [ -n "$out" ]; then echo "systemd-analyze verify: $out"; fail=1; else echo "ok   systemd-analyze verify"; fi
  [ -n "$(verify ./broken@demo.service)" ] || { echo "systemd-analyze verify let a broken unit pass"; fail=1; }
  # Exposure (tenths, 0 to 100): a unit running as root, or one that lost
  # its sandboxing lines, scores above 25.
  for u in tarnel radidez; do
    if out=$(cd "$units" && systemd-analyze security --offline=yes --threshold=25 --no-pager "./$u@demo.service" 2>&1); then
      echo "ok   systemd-analyze security $u@: ${out##*Overall exposure level for }"
    else
      echo "systemd-analyze security $u@: $(printf '%s\n' "$out" | grep -E '✗|Overall')"; fail=1
    fi
  done
  rm -rf "$units"
fi
exit $fail
