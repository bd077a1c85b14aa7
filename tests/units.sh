#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The service units under a real service manager: builds the Debian packages
# with scripts/package, makes a minimal Debian 12 system (debootstrap) and
# boots it in a container (systemd-nspawn, a network of its own: loopback
# only), installs the packages there and checks, with systemctl and the
# journal:
#   - radidez@ and tarnel@ start (Type=notify), radidez as its system user,
#     and carry a line through the tunnel;
#   - systemctl reload radidez@ puts a new key file in force: links under
#     the old key fail, a tarnel restarted with the new key gets through;
#   - radidez@.socket starts the server on the first connection;
#   - systemctl stop lets a link in flight finish, and the service ends
#     with success;
#   - a key file that cannot be used fails the start, with the reason in
#     the journal.
#   tests/units.sh SOURCEDIR
# Skips (status 77) without root, when the packages needed here cannot be
# installed, when debootstrap cannot reach the archive, or when the
# container does not boot (a machine that cannot run one).
set -euo pipefail
src=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "a container needs root"
. "$src/scripts/lib/deps.sh"
need_packages debootstrap systemd-container socat >/dev/null 2>&1 || skip "debootstrap or systemd-nspawn cannot be installed"

work=$(mktemp -d /var/tmp/tarnel-units.XXXXXX)
root=$work/root
nspawn=
leader=
cleanup() {
  if [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    kill -s RTMIN+3 "$leader" 2>/dev/null || true  # systemd: power off
    for _ in $(seq 1 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
  fi
  [ -n "$nspawn" ] && kill -9 "$nspawn" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; fail=1; }

if ! "$src/scripts/package" "$work/out" >"$work/package.log" 2>&1; then
  cat "$work/package.log"; echo "FAIL scripts/package"; exit 1
fi
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libssl3,libhiredis0.14,socat,procps \
  bookworm "$root" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
  skip "debootstrap failed: $(tail -1 "$work/debootstrap.log")"
cp "$work"/out/tarnel_*.deb "$work"/out/radidez_*.deb "$root/root/"
echo units >"$root/etc/hostname"

# Booted in the background; its init is the first child of nspawn.
systemd-nspawn -q -D "$root" --boot --register=no --keep-unit --private-network \
  --console=passive >"$work/nspawn.log" 2>&1 &
nspawn=$!
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn" | head -1 || true)
  [ -n "$leader" ] && [ "$(cat "/proc/$leader/comm" 2>/dev/null)" = systemd ] && break
  leader=
  sleep 0.2
done
[ -n "$leader" ] || skip "the container did not start: $(tail -3 "$work/nspawn.log")"
# A command in the container, as root, with a plain environment.
inside() { nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -c "$1"; }
state=
for _ in $(seq 1 150); do
  state=$(inside "systemctl is-system-running" 2>/dev/null || true)
  case $state in running | degraded) break;; esac
  sleep 0.2
done
case $state in running | degraded) ok "container booted ($state)";; *) skip "the container did not boot: '$state'";; esac

# A line sent to tarnel's port in the container and what came back.
through() { inside "echo '$1' | timeout 20 socat -t3 - TCP:127.0.0.1:22222" 2>/dev/null || true; }
journal() { inside "journalctl -u '$1' --no-pager -o cat" 2>/dev/null || true; }

inside "dpkg -i /root/tarnel_*.deb /root/radidez_*.deb" >"$work/dpkg.log" 2>&1 && ok "packages installed" ||
  { cat "$work/dpkg.log"; bad "dpkg -i"; exit 1; }
inside "getent passwd radidez" >/dev/null && ok "system user radidez" || bad "no system user radidez"

# An echo target, a key, and settings from the examples with this test's ports.
inside '
set -e
systemd-run --unit=echo -q socat TCP-LISTEN:28000,fork,reuseaddr EXEC:cat
install -d -m 0755 /etc/tarnel
(umask 077; head -c 16 /dev/urandom > /root/k1; head -c 16 /dev/urandom > /root/k2)
install -m 0600 -o radidez -g radidez /root/k1 /etc/tarnel/demo.key
sed -e "s/^LISTEN=.*/LISTEN=127.0.0.1/" -e "s/^TARGET=.*/TARGET=127.0.0.1:28000/" \
    -e "s/^PORT=.*/PORT=27000/" -e "s/^RADIDEZ_OPTS=.*/RADIDEZ_OPTS=-v/" \
    /usr/share/doc/radidez/examples/radidez.default > /etc/default/radidez-demo
sed -e "s/^SERVER=.*/SERVER=127.0.0.1:27000/" -e "s/^PORT=.*/PORT=22222/" \
    /usr/share/doc/tarnel/examples/tarnel.default > /etc/default/tarnel-demo
' || bad "setting up the target, key and settings"

# Both start, radidez as its own user, and the tunnel carries a line.
inside "systemctl start radidez@demo tarnel@demo" && ok "radidez@demo and tarnel@demo started" ||
  bad "start: $(journal radidez@demo | tail -3) $(journal tarnel@demo | tail -3)"
user=$(inside "ps -o user= -C radidez" || true)
[ "$user" = radidez ] && ok "radidez runs as radidez" || bad "radidez runs as '$user'"
got=$(through one)
[ "$got" = one ] && ok "a line through the tunnel" || bad "through the tunnel: '$got'"

# A new key: reload, not restart.
main_before=$(inside "systemctl show -p MainPID --value radidez@demo")
inside "install -m 0600 -o radidez -g radidez /root/k2 /etc/tarnel/demo.key && systemctl reload radidez@demo" &&
  ok "systemctl reload radidez@demo" || bad "systemctl reload"
sleep 0.5
journal radidez@demo | grep -qF "SIGHUP: read the key file /etc/tarnel/demo.key again; new links use the new key." &&
  ok "the reload read the key file again" || bad "reload: $(journal radidez@demo | tail -3)"
[ "$(inside "systemctl show -p MainPID --value radidez@demo")" = "$main_before" ] && ok "the same radidez process" ||
  bad "radidez was restarted"
got=$(through old)
[ -z "$got" ] && ok "a link under the old key gets nothing" || bad "old key: '$got'"
inside "systemctl restart tarnel@demo" || bad "tarnel restart"
got=$(through two)
[ "$got" = two ] && ok "tarnel with the new key gets through" || bad "new key: '$got'"

# Socket activation: the server starts on the first connection.
inside "systemctl stop radidez@demo && sed -i 's/^SERVER=.*/SERVER=127.0.0.1:7000/' /etc/default/tarnel-demo &&
    systemctl restart tarnel@demo && systemctl start radidez@demo.socket" || bad "socket set-up"
[ "$(inside "systemctl is-active radidez@demo.service" || true)" = inactive ] && ok "socket listening, server not started" ||
  bad "server started before a connection"
got=$(through three)
[ "$got" = three ] && ok "the socket started the server" || bad "through the socket: '$got'"

# A graceful stop: a link that sends one second later still gets its answer.
inside "(sleep 1; echo late) | timeout 20 socat -t5 - TCP:127.0.0.1:22222 > /root/late.out 2>&1 &
    sleep 0.3; systemctl stop radidez@demo.service; wait" || bad "stop"
got=$(inside "cat /root/late.out" || true)
[ "$got" = late ] && ok "a link in flight finished during the stop" || bad "the link in flight got '$got'"
journal radidez@demo | grep -qx "Every link has ended; exiting." && ok "radidez said it ended" ||
  bad "stop: $(journal radidez@demo | tail -3)"
result=$(inside "systemctl show -p Result --value radidez@demo.service" || true)
[ "$result" = success ] && ok "stopped with success" || bad "stop result: $result"

# A key file too short: the start fails and the journal says why.
inside "cp /etc/default/radidez-demo /etc/default/radidez-bad && sed -i 's/^PORT=.*/PORT=27001/' /etc/default/radidez-bad &&
    head -c 3 /dev/urandom > /etc/tarnel/bad.key && chown radidez /etc/tarnel/bad.key && chmod 600 /etc/tarnel/bad.key"
if inside "systemctl start radidez@bad" 2>/dev/null; then bad "radidez@bad started"; else ok "radidez@bad failed to start"; fi
journal radidez@bad | grep -qF "Key file /etc/tarnel/bad.key: 3 bytes long, a key needs 16." &&
  ok "the journal says why" || bad "bad key: $(journal radidez@bad | tail -3)"

exit $fail
