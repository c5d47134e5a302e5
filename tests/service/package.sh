#!/usr/bin/env bash
# The Debian package's maintainer scripts under systemd as PID 1: the package installed with
# dpkg, an instance enabled and started as the quick start does, then the package removed. The
# instance must be stopped the way the unit stops it (SIGINT: its link in /tmp withdrawn), its
# enable link gone, and no bridge left running. Every check runs; the status is 1 if any failed.
#   package.sh OUT_DIR        builds the package (scripts/build-deb) in OUT_DIR, then runs the
#                             checks in a VM (testbus/run-sd-vm)
#   package.sh PACKAGE.deb    the checks, inside that VM
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ $1 != *.deb ]]; then
  set -e
  mkdir -p "$1"
  out=$(realpath -e "$1")
  deb=$("$src"/scripts/build-deb "$out" | tail -n 1)
  dirs=(--dir "$src")
  [[ $out == "$src"/* ]] || dirs+=(--dir "$out")
  exec "$src"/testbus/run-sd-vm "${dirs[@]}" --timeout 900 -- bash "$src"/tests/service/package.sh "$deb"
fi
deb=$(realpath -e "$1")
[[ $(cat /proc/1/comm) == systemd ]] || { echo "FAIL: systemd is not PID 1 here (run me with testbus/run-sd-vm)"; exit 1; }

n=0 failed=0
check() { local what=$1; shift; if "$@"; then n=$((n + 1)); echo "ok $n - $what"; else
  n=$((n + 1)) failed=$((failed + 1)); echo "not ok $n - $what"; fi; }
is() { local v; v=$(systemctl show -p "$2" --value "$1"); [[ $v == "$3" ]] || { echo "    $1 $2=$v, expected $3"; return 1; }; }
eventually() {
  local end=$(($(date +%s) + $1)); shift
  until "$@" >/dev/null 2>&1; do (($(date +%s) < end)) || { "$@"; return; }; sleep 0.5; done
}
no_link() { [[ ! -e $1 && ! -L $1 ]]; }

modprobe vcan && ip link add vcan0 type vcan && ip link set vcan0 mtu 72 up || { echo "FAIL: no vcan0"; exit 1; }
useradd --system --no-create-home --shell /usr/sbin/nologin klipper || { echo "FAIL: useradd klipper"; exit 1; }
# man-db's trigger would rebuild its index under emulation for minutes. A container's root may
# forbid maintainer scripts to start or stop services (policy-rc.d exits 101); a Pi has none.
rm -f /var/lib/man-db/auto-update /usr/sbin/policy-rc.d

U=morvaskelding@vcan0mcu1fd L=/tmp/ttyVCAN0MCU1
W=/etc/systemd/system/multi-user.target.wants/$U.service
echo "# $(basename "$deb"), systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p')"
dpkg -i "$deb" >/tmp/dpkg-i.log 2>&1; rc=$?
check "dpkg -i succeeds" test $rc = 0
((rc == 0)) || cat /tmp/dpkg-i.log
check "systemd has read the packaged unit" eval \
  '[[ $(systemctl show -p FragmentPath --value $U) == */lib/systemd/system/morvaskelding@.service ]] && is $U NeedDaemonReload no'
systemctl enable --now $U 2>/dev/null
check "systemctl enable --now $U: active, its link and enable link there" \
  eval 'is $U ActiveState active && test -L $L && test -L $W'

dpkg -r morvaskelding >/tmp/dpkg-r.log 2>&1; rc=$?
check "dpkg -r succeeds" test $rc = 0
((rc == 0)) || cat /tmp/dpkg-r.log
check "$U is stopped" eval '[[ $(systemctl show -p ActiveState --value $U) != active ]]'
check "no bridge runs" eventually 10 eval '! pgrep -x morvaskelding'
check "it ended by SIGINT: its link $L is withdrawn" no_link $L
check "the journal: Received SIGINT, Unlink from $L" eval \
  'journalctl -b -q -o cat _SYSTEMD_UNIT=$U.service | grep -qx "Unlink from $L"'
check "its enable link $W is gone" no_link "$W"
dangling=$(find /etc/systemd/system -xtype l -name 'morvaskelding@*')
check "no enable link of any instance dangles" test -z "$dangling"
[[ -z $dangling ]] || echo "$dangling"
check "systemd no longer has the unit" is $U LoadState not-found
check "nothing failed" eval '[[ -z $(systemctl list-units --failed --plain --no-legend "morvaskelding@*") ]]'

echo "# $n checks, $failed failed"
((failed == 0))
