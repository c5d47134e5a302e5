#!/usr/bin/env bash
# The bridge's systemd unit: systemd accepts every line of it, nothing in it hides /tmp, the
# devices or the network from the bridge, and its wait for the CAN interface takes the
# interface from the instance name.
#   unit_file.sh UNIT MANDIR     UNIT as this build installs it, MANDIR holding man1/morvaskelding.1
set -euo pipefail
unit=$1 mandir=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# systemd-analyze verify also checks that the program exists and that the man page named in
# Documentation= is found: the copy starts /bin/true in place of the program, not yet
# installed, and man looks in this build's man pages.
sed 's|^ExecStart=[^ ]*/morvaskelding |ExecStart=/bin/true |' "$unit" >"$tmp/morvaskelding@.service"
grep -qx 'ExecStart=/bin/true %i' "$tmp/morvaskelding@.service" || fail "no ExecStart=.../morvaskelding %i in $unit"
report=$(MANPATH=$mandir systemd-analyze verify "$tmp/morvaskelding@.service" 2>&1) || fail "systemd-analyze verify: $report"
[[ -z $report ]] || fail "systemd-analyze verify complains: $report"

# Only SIGINT makes the bridge withdraw its link.
grep -qx 'KillSignal=SIGINT' "$unit" || fail "KillSignal is not SIGINT"
# Klipper must see the link in the host's /tmp, the bridge needs the pseudo-terminal devices
# and the host's CAN interfaces.
for setting in PrivateTmp PrivateDevices ProtectClock DevicePolicy DeviceAllow PrivateNetwork \
               TemporaryFileSystem InaccessiblePaths; do
  ! grep -q "^$setting=" "$unit" || fail "$setting= would hide what the bridge needs"
done

# The wait, as systemd runs it ($$ and %% are a plain $ and %, %i the instance name), returns
# once the interface before the first "mcu" is up and keeps waiting while there is none.
pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
[[ -n $pre ]] || fail "no ExecStartPre= wait for the interface"
run_wait() {  # INSTANCE SECONDS: the wait's exit status, 124 when still waiting after SECONDS
  local cmd=${pre//\$\$/\$}
  cmd=${cmd//%%/$'\x01'}
  cmd=${cmd//%i/$1}
  cmd=${cmd//$'\x01'/%}
  local status=0
  eval "timeout $2 $cmd" || status=$?
  echo $status
}
[[ $(cat /sys/class/net/lo/flags) == 0x*9 ]] || fail "this host's loopback interface is not up"
while read -r instance expected; do
  got=$(run_wait "$instance" 3)
  [[ $got == "$expected" ]] || fail "wait for $instance: status $got, expected $expected"
done <<'CASES'
lomcu1fd            0
lomcu300fd          0
lomcu1fdmcu2fd      0
nosuchcan9mcu1fd    124
CASES
echo "unit file ok"
