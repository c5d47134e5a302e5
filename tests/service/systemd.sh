#!/usr/bin/env bash
# The bridge's service as a user meets it, under systemd as PID 1 (testbus/run-sd-vm boots it):
# this build installed with cmake --install, the unit started, its link and owner, a relay end to
# end as the service's user, kill -9 and the restart, a second bridge beside it refused, stop, the
# wait for a missing interface, a rejected instance name, a User= drop-in, the start under systemd-networkd with wait-online
# enabled as the quick start leaves it, and a journal that shows every line as text and no
# denial by the sandbox. Every check runs; the status is 1 if any failed.
#   systemd.sh BUILD_DIR     BUILD_DIR holds the configured build (its programs and bin/ tools)
set -uo pipefail
build=$(realpath -e "$1")
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ $(cat /proc/1/comm) == systemd ]] || { echo "FAIL: systemd is not PID 1 here (run me with testbus/run-sd-vm)"; exit 1; }

n=0 failed=0
start_time=$(cut -d' ' -f1 /proc/uptime)
ok() { n=$((n + 1)); echo "ok $n - $1"; }
not_ok() { n=$((n + 1)); failed=$((failed + 1)); echo "not ok $n - $1"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
die() { echo "FAIL: $*"; exit 1; }
# eventually SECONDS COMMAND...: COMMAND succeeds within SECONDS (polled; generous bounds only);
# only the last attempt's complaints are shown
eventually() {
  local end=$(($(date +%s) + $1)); shift
  until "$@" >/dev/null 2>&1; do (($(date +%s) < end)) || { "$@"; return; }; sleep 0.5; done
}
as() { local user=$1; shift; setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }
equal() { [[ $1 == "$2" ]] || { echo "    got '$1', expected '$2'"; return 1; }; }
prop() { systemctl show -p "$2" --value "$1"; }
is() { equal "$(prop "$1" "$2")" "$3"; }
# The lines a unit's processes wrote since the latest mark, or in every run of this boot.
mark() { cursor=$(journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p'); }
run_log() { journalctl -q --no-pager -o cat --after-cursor="$cursor" _SYSTEMD_UNIT="$1.service"; }
boot_log() { journalctl -q --no-pager -o cat -b _SYSTEMD_UNIT="$1.service"; }
# journald drops a line's trailing blanks ("Port Close ")
has_line() { run_log "$1" | grep -qx -- "$2 *"; }
count_lines() { run_log "$1" | grep -cxF -- "$2"; }
no_link() { [[ ! -e $1 && ! -L $1 ]]; }
# USER opens PATH and closes it again; the bridge of UNIT reports the open (within 10 s).
open_reported() {
  local unit=$1 user=$2 path=$3 before
  before=$(count_lines "$unit" "Port Open")
  as "$user" sh -c "exec 3<>'$path'" || return 1
  eventually 10 test "$(count_lines "$unit" "Port Open")" -gt "$before"
}
# A relay end to end: an MCU that echoes on IFACE (default vcan0) as NODE (default 1), Klipper's
# host as USER on the link.
relay() {
  local user=$1 path=$2 iface=${3:-vcan0} node=${4:-1} ms rc
  rm -f /tmp/mcusim.log
  "$bin"/mcusim --if "$iface" --node "$node" --echo --log /tmp/mcusim.log & ms=$!
  eventually 30 grep -q acknowledged /tmp/mcusim.log || { kill $ms; echo "no acknowledgement"; return 1; }
  as "$user" timeout 60 "$bin"/hostsim "$path" >/tmp/hostsim.log 2>&1; rc=$?
  kill $ms; wait $ms 2>/dev/null
  ((rc == 0)) || { echo "hostsim as $user: status $rc"; cat /tmp/hostsim.log; }
  return $rc
}

# --- the machine: CAN, the users, this build installed ---
modprobe vcan && ip link add vcan0 type vcan && ip link set vcan0 mtu 72 up || die "no vcan0"
for user in klipper pi; do
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user" || die "useradd $user"
done
cmake --install "$build" >/tmp/install.log || { cat /tmp/install.log; die "cmake --install $build"; }
systemctl daemon-reload
systemctl cat morvaskelding@.service >/dev/null || die "systemd does not find the installed unit"
bin=/opt/service-test && install -D -m 755 -t $bin "$build"/bin/mcusim "$build"/bin/hostsim
echo "# systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p'), kernel $(uname -r)," \
     "fs.protected_symlinks=$(cat /proc/sys/fs/protected_symlinks), unit: $(systemctl cat morvaskelding@.service | sed -n 1p)"

U=morvaskelding@vcan0mcu1fd L=/tmp/ttyVCAN0MCU1
type=$(prop $U Type)
echo "# $U: Type=$type"
mark

# --- start and readiness ---
systemctl start $U; check "systemctl start $U succeeds" test $? = 0
check "$U is active once start returns" is $U ActiveState active
if [[ $type == notify ]]; then
  # ready means published and watched: the link is there, and the first open is seen
  check "Type=notify: the link exists when start returns" test -L $L
  check "Type=notify: an open right after start is reported (Port Open)" open_reported $U klipper $L
else
  check "the link appears" eventually 30 test -L $L
  check "an open is reported (Port Open)" eventually 30 open_reported $U klipper $L
fi
check "the journal shows the banner as text" has_line $U "  Virtual tty: $L"

# --- the link and its owner ---
pts=$(readlink $L)
check "the link $L is owned by klipper" test "$(stat -c %U $L)" = klipper
check "it points at a pseudo-terminal ($pts) of klipper's, mode 0660" \
  equal "$(stat -c '%F %U %a' "$pts")" "character special file klipper 660"
check "the journal names it: New ptyname $pts linked to $L" eventually 10 has_line $U "New ptyname $pts linked to $L"
if [[ $(cat /proc/sys/fs/protected_symlinks) == 1 ]]; then
  err=$(sh -c "exec 3<>$L" 2>&1)
  check "fs.protected_symlinks: root cannot follow klipper's link in /tmp (Permission denied)" \
    eval '[[ $err == *"Permission denied"* ]]'
fi
check "root can open the port by its own path $pts, and the bridge sees it" open_reported $U root "$pts"
check "the port closes again (Port Close)" eventually 10 has_line $U "Port Close"

# --- a relay end to end as the service's user ---
check "relay: hostsim as klipper on $L, mcusim --echo on vcan0" relay klipper $L

# --- kill -9 and the restart ---
pid=$(prop $U MainPID) restarts=$(prop $U NRestarts)
mark
kill -9 "$pid"
new_process() { local p; p=$(prop $U MainPID); [[ $p != 0 && $p != "$pid" ]] && is $U ActiveState active; }
check "after kill -9 the service is restarted: a new main process, active" eventually 60 new_process
check "NRestarts counts it ($restarts -> $((restarts + 1)))" is $U NRestarts $((restarts + 1))
check "the restarted bridge publishes a new port" eventually 30 \
  eval 'has_line $U "New ptyname $(readlink $L) linked to $L"'
check "the restarted bridge relays" eventually 30 open_reported $U klipper $L
pid2=$(prop $U MainPID)

# --- reload: the counters of a known exchange in the journal ---
mark
# 4 bytes that form no block, then two blocks, as klipper
as klipper sh -c "printf '\\001\\002\\003\\176\\010\\022abc\\310\\226\\176\\005\\023\\254\\032\\176' >'$L'"
sleep 1
systemctl reload $U; check "systemctl reload $U succeeds" test $? = 0
check "reload: the journal shows the counter line with the exchange's 2 blocks and 4 dropped bytes" eventually 10 \
  eval 'run_log $U | grep -q -- "^$L: to_mcu=2 to_host=0 .* resync_bytes=4 .* send_given_up=0 .* sessions=[1-9]"'
# The command the docs give, for this instance: its last line is the counters.
counters_cmd=$(grep -m1 '^journalctl -u morvaskelding@can0mcu1fd ' "$src"/docs/Running_the_bridge.md | sed "s/can0mcu1fd/${U#morvaskelding@}/")
check "the docs' counters command ($counters_cmd) shows the counter line" \
  eval '[[ $(bash -c "$counters_cmd") == *"$L: to_mcu=2 to_host=0 "* ]]'
check "reload: the bridge runs on, not restarted" eval 'is $U ActiveState active && test "$(prop $U MainPID)" = "$pid2"'

# --- a second bridge beside the service: refused, named, and the service's link survives ---
served="$L: served by another bridge, PID $pid2 of $U.service; this bridge leaves it alone and ends with status 3. To run this one instead, stop that first: systemctl stop $U.service"
pts2=$(readlink $L)
for who in klipper root; do
  second=$(as $who "$(command -v morvaskelding)" vcan0mcu1fd 2>&1 >/dev/null); rc=$?
  check "a second bridge started by hand as $who beside $U ends with status 3" test $rc = 3
  check "it names the service's bridge and what to do" equal "$second" "$served"
done
check "the service's link survives, naming its pty $pts2" equal "$(readlink $L)" "$pts2"
check "the service runs on and relays: hostsim as klipper on $L" \
  eval 'is $U ActiveState active && test "$(prop $U MainPID)" = "$pid2" && relay klipper $L'

# --- the bus's health: a bus-off as a CAN controller's driver reports it, by an error frame ---
busoff="vcan0: bus-off: the controller stopped sending; check wiring, termination and bit rate; it restarts after restart-ms if set (ip -details link show vcan0), or by hand: ip link set vcan0 type can restart"
mark
cansend vcan0 20000040#0000000000000000; check "cansend writes a bus-off error frame to vcan0" test $? = 0
# grep reads the journal to its end (no -q): pipefail would count journalctl's SIGPIPE as a miss.
# By -u, as the journal dump below reads it, over this boot.
unit_log() { journalctl -q --no-pager -o cat -b -u "$1.service"; }
check "a bus-off on vcan0: the journal says so in words a user acts on" eventually 30 \
  eval 'unit_log $U | grep -xF -- "$busoff" >/dev/null'
unit_log $U | grep -xF -- "$busoff" >/dev/null || run_log $U | sed 's/^/    journal since the mark: /'

# --- stop ---
systemctl stop $U; check "systemctl stop $U succeeds" test $? = 0
check "stopped: inactive" is $U ActiveState inactive
check "stopped: result success" is $U Result success
check "stopped: the bridge exited with status 0" is $U ExecMainStatus 0
check "the link is removed" no_link $L
check "the journal: Received SIGTERM, Unlink from $L, the counters" \
  eval 'has_line $U "Received SIGTERM" && has_line $U "Unlink from $L" && run_log $U | grep -q -- "^$L: to_mcu=.* bus_state=bus-off .* bus_offs=1 "'

# --- a missing interface: the port is published at once, and the bridge waits for the interface ---
W=morvaskelding@vcan1mcu2fd WL=/tmp/ttyVCAN1MCU2
mark
systemctl start $W; check "$W without vcan1: start succeeds" test $? = 0
check "$W without vcan1: active, its port published" eval 'is $W ActiveState active && test -L $WL'
check "the bridge says it waits for vcan1" eventually 10 has_line $W "vcan1: no such interface; waiting for it to appear"
sleep 5
check "$W without vcan1: still active 5 s later, not restarted" \
  eval 'is $W ActiveState active && is $W NRestarts 0'
ip link add vcan1 type vcan && ip link set vcan1 mtu 72 up
check "once vcan1 is up, the bridge says it relays" eventually 30 has_line $W "vcan1: interface present; relaying"
check "and relays on vcan1: hostsim as klipper on $WL, mcusim --echo as node 2" relay klipper $WL vcan1 2
systemctl stop $W
check "$W stopped, its link removed" eval 'is $W ActiveState inactive && no_link $WL'

# --- a rejected instance name: not restarted, and systemctl status says why ---
R=morvaskelding@vcan0mcu1xx
systemctl start $R 2>/dev/null
check "$R fails" eventually 30 is $R ActiveState failed
check "$R: exit status 1" eval 'is $R Result exit-code && is $R ExecMainStatus 1'
restart_s=$(($(prop $R RestartUSec | sed 's/[^0-9].*//') + 5))
sleep $restart_s
check "$R is not restarted (RestartPreventExitStatus=1), ${restart_s} s later" \
  eval 'is $R NRestarts 0 && is $R ActiveState failed'
status=$(systemctl status $R --no-pager 2>&1)
echo "$status" | sed 's/^/    /'
check "systemctl status $R shows why, in plain text" \
  grep -qF 'Rejected argument "vcan0mcu1xx": no "fd" in it' <<<"$status"
check "the journal shows the rejection and the usage box as text" \
  eval 'boot_log $R | grep -qxF "Incorrectly entered parameters!" &&
        boot_log $R | grep -qxF "*                  Example: morvaskelding can0mcu1fd           *"'

# --- a User= drop-in ---
mkdir -p /etc/systemd/system/morvaskelding@.service.d
printf '[Service]\nUser=pi\n' >/etc/systemd/system/morvaskelding@.service.d/user.conf
systemctl daemon-reload
systemctl start $U; check "with User=pi: $U starts" eval 'is $U ActiveState active'
check "with User=pi: the link appears" eventually 30 test -L $L
check "with User=pi: the link and the port are pi's" \
  eval 'equal "$(stat -c %U $L) $(stat -c %U "$(readlink $L)")" "pi pi"'
check "with User=pi: relay as pi" relay pi $L
systemctl stop $U
check "with User=pi: stopped with status 0, the link removed" eval 'is $U ExecMainStatus 0 && no_link $L'
rm -r /etc/systemd/system/morvaskelding@.service.d && systemctl daemon-reload

# --- the quick start's step 1: systemd-networkd manages the CAN link, wait-online enabled with it ---
# A CAN link never gets an address, so systemd-networkd-wait-online never sees the network online
# and gives up after 2 minutes; neither the bridge's start nor Klipper's after it may wait for it.
# The two files are the README's, for vcan5 (networkd skips the [CAN] settings on a vcan link,
# but reads them and says so of any it does not know).
N=morvaskelding@vcan5mcu1fd NL=/tmp/ttyVCAN5MCU1
readme_block() { awk -v h="$1" 'index($0, h) == 1 { f = 1; next } f && /^```/ { exit } f' "$src"/README.md | sed 's/can0/vcan5/g'; }
mkdir -p /etc/systemd/network
readme_block "# /etc/systemd/network/80-can0.network" >/etc/systemd/network/80-vcan5.network
readme_block "# /etc/systemd/network/80-can0.link" >/etc/systemd/network/80-vcan5.link
check "the README gives both files, with a bus-off restart" eval \
  'grep -qx "RestartSec=.*" /etc/systemd/network/80-vcan5.network && grep -qx "OriginalName=vcan5" /etc/systemd/network/80-vcan5.link'
printf '%s\n' '[Unit]' 'Description=Klipper stand-in' '[Service]' 'ExecStart=/bin/sleep infinity' \
  '[Install]' 'WantedBy=multi-user.target' >/etc/systemd/system/klipper.service
systemctl enable --now systemd-networkd 2>/dev/null
check "systemctl enable --now systemd-networkd also enables systemd-networkd-wait-online" \
  is systemd-networkd-wait-online.service UnitFileState enabled
ip link add vcan5 type vcan && ip link set vcan5 mtu 72
check "networkd brings vcan5 up as its .network file says" \
  eventually 30 eval 'ip link show vcan5 | grep -q "[<,]UP[,>]"'
check "udev gave vcan5 the .link file's transmit queue of 128" eval 'ip link show vcan5 | grep -q "qlen 128"'
unknown=$(journalctl -b -q -o cat -u systemd-networkd | grep -iE 'unknown|ignoring|invalid|failed to parse')
check "networkd knows every key of the .network file" test -z "$unknown"
[[ -z $unknown ]] || echo "$unknown"
t0=$(date +%s.%N)
systemctl enable --now $N klipper.service 2>/dev/null; rc=$?
secs=$(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }')
echo "# systemctl enable --now $N klipper.service returned in $secs s"
check "systemctl enable --now $N klipper.service succeeds" test $rc = 0
# The figure is printed; the bound only tells it from wait-online's 120 s timeout, since a loaded
# machine's emulated VM takes tens of seconds for what a Pi does in one or two.
check "systemd-networkd-wait-online was not started" is systemd-networkd-wait-online.service ActiveState inactive
check "it returns before wait-online's 2-minute timeout could have passed ($secs s)" awk "BEGIN { exit !($secs < 110) }"
check "$N and klipper's stand-in, ordered after it, are active" \
  eval 'is $N ActiveState active && is klipper.service ActiveState active && test -L $NL'
check "relay on vcan5: hostsim as klipper on $NL, mcusim --echo" relay klipper $NL vcan5 1
systemctl disable --now $N klipper.service 2>/dev/null
check "$N stopped, its link removed" eval 'is $N ActiveState inactive && no_link $NL'

# --- a kernel without CAN raw sockets, as a sandbox without AF_CAN makes it: the reason is said ---
mark
systemd-run -q --unit=nocan -p RestrictAddressFamilies="AF_UNIX AF_NETLINK" -p KillSignal=SIGINT \
  "$(command -v morvaskelding)" vcan0mcu3fd
check "without CAN raw sockets the bridge says why" eventually 10 has_line nocan \
  "socket PF_CAN CAN_RAW: Address family not supported by protocol (no CAN raw sockets in this kernel: modules can and can_raw)"
check "and still publishes its port" eval 'is nocan ActiveState active && test -L /tmp/ttyVCAN0MCU3'
systemctl stop nocan

# --- the journal of every run: text only, no denial ---
units_log=$(journalctl -b --no-pager -u 'morvaskelding@*')
blobs=$(grep 'blob data' <<<"$units_log")
check "no blob data in the services' journal" test -z "$blobs"
[[ -z $blobs ]] || echo "$blobs"
denials=$(journalctl -b --no-pager | grep -i morvaskelding |
  grep -iE 'not permitted|permission denied|seccomp|audit|bad system call|status=31/SYS|read-only file system')
check "no sandbox denial in the journal" test -z "$denials"
[[ -z $denials ]] || echo "$denials"
kernel=$(journalctl -b -k --no-pager | grep -E 'type=1326|comm="morvaskelding"')
check "no seccomp or audit record from the kernel" test -z "$kernel"
[[ -z $kernel ]] || echo "$kernel"
# (the counters line names error counts; the bus-off above is a line of its own)
errors=$(boot_log $U | grep -vF -e ": to_mcu=" -e "$busoff" | grep -iE 'error|fail|not permitted|denied|warning')
check "no error from the bridge in any run of $U" test -z "$errors"
[[ -z $errors ]] || echo "$errors"

echo "# systemd-analyze security: $(systemd-analyze security $U --no-pager 2>/dev/null | tail -n 1)"
end_time=$(cut -d' ' -f1 /proc/uptime)
echo "# $n checks, $failed failed, in $(awk "BEGIN { printf \"%.0f\", $end_time - $start_time }") s (VM uptime $end_time s)"
if ((failed)); then
  echo "# the services' journal:"
  journalctl -b --no-pager -o short-monotonic -u 'morvaskelding@*'
  exit 1
fi
