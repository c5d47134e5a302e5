#!/usr/bin/env bash
# The bridge's systemd unit: systemd accepts every line of it, nothing in it hides /tmp, the
# devices or the network from the bridge, and nothing makes its start wait for the CAN interface.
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

# The bridge withdraws its link on SIGINT, SIGTERM and SIGHUP: the stop signal is one of them.
! grep -q '^KillSignal=' "$unit" || grep -qxE 'KillSignal=SIG(INT|TERM|HUP)' "$unit" ||
  fail "KillSignal is none of SIGINT, SIGTERM, SIGHUP, on which the bridge withdraws its link"
# Klipper must see the link in the host's /tmp, the bridge needs the pseudo-terminal devices
# and the host's CAN interfaces.
for setting in PrivateTmp PrivateDevices ProtectClock DevicePolicy DeviceAllow PrivateNetwork \
               TemporaryFileSystem InaccessiblePaths; do
  ! grep -q "^$setting=" "$unit" || fail "$setting= would hide what the bridge needs"
done

# The bridge waits for its interface itself and says so (the system tests show it): nothing
# holds its start, and Klipper's after it, back until the interface is there.
! grep -q '^ExecStartPre=' "$unit" || fail "an ExecStartPre= holds the start back; the bridge waits for its interface itself"
! grep -q '^TimeoutStartSec=' "$unit" || fail "TimeoutStartSec= belonged to a wait that is gone"
# network-online.target pulls in the wait for every managed link to get an address, which a
# CAN link never gets: 2 minutes at every start.
! grep -qE '^(Wants|Requires|After)=.*network-online\.target' "$unit" ||
  fail "network-online.target makes the start wait for systemd-networkd-wait-online's timeout"
echo "unit file ok"
