#!/bin/sh
# smoke.sh: the programs of one package on an ARM kernel's SocketCAN, with the simulators built
# for the same architecture. Runs under busybox sh inside testbus/run-in-arm-vm (can0 up, private
# /tmp and /opt); scripts/test-arm-vm sets it up. Every case runs; exit 1 if any failed.
#   smoke.sh ROOT TOOLS    ROOT: the package unpacked; TOOLS: the simulators' build directory
set -u
[ "${TESTBUS:-}" = arm-vm ] || { echo "smoke.sh: runs only in testbus/run-in-arm-vm" >&2; exit 2; }
[ $# = 2 ] || { echo "usage: smoke.sh ROOT TOOLS" >&2; exit 2; }
bridge=$1/usr/bin/morvaskelding uploader=$1/usr/bin/quorrelby
mcusim=$2/bin/mcusim hostsim=$2/bin/hostsim boardsim=$2/bin/boardsim bridge_soak=$2/soak/bridge_soak
link=/tmp/ttyCAN0MCU1 L=/tmp/smoke
mkdir -p $L
failed=''

# await SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
await() {
  n=$(($1 * 10)); shift
  until "$@"; do
    n=$((n - 1)); [ $n -gt 0 ] || return 1
    sleep 0.1
  done
}
# case NAME: runs case_NAME, says how it went and how long it took.
case_() {
  t0=$(date +%s)
  if "case_$1" >$L/$1.log 2>&1; then
    echo "ok    $1 ($(($(date +%s) - t0)) s)"
  else
    echo "FAIL  $1 ($(($(date +%s) - t0)) s):"; sed 's/^/      /' $L/$1.log
    failed="$failed $1"
  fi
}
hexof() { od -An -v -tx1 "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

case_banner_and_link() {
  "$bridge" can0mcu1fd >$L/bridge.out 2>$L/bridge.err &
  echo $! >$L/bridge.pid
  await 20 grep -q ' linked to ' $L/bridge.out || { echo "no link line"; cat $L/bridge.out $L/bridge.err; return 1; }
  r='****************************************************************\n\r'
  printf "$r************************ morvaskelding *************************\n\r$r$r%s\n\r%s\n\r%s\n\r$r" \
    '     CAN port: can0' "  Virtual tty: $link" '  MCU address: 1' >$L/banner.want
  head -c "$(wc -c <$L/banner.want)" $L/bridge.out >$L/banner.got
  cmp $L/banner.want $L/banner.got || { echo "banner differs:"; od -c $L/bridge.out | head -20; return 1; }
  tail -c +"$(($(wc -c <$L/banner.want) + 1))" $L/bridge.out >$L/rest
  grep -qx "New ptyname /dev/pts/[0-9]* linked to $link" $L/rest || { echo "link line:"; cat $L/rest; return 1; }
  target=$(readlink $link) && [ -c "$target" ] && [ "$(grep -o '/dev/pts/[0-9]*' $L/rest)" = "$target" ] ||
    { echo "$link -> '$target' is not the pty named"; return 1; }
}

# The bytes the host reads for an empty frame, a CAN FD data frame (with the bridge's empty
# block), the same content as a classic frame (its sequence byte repeats: no empty block) and
# the MCU's empty frame twice: its acknowledgement, which the bridge's empty block already
# delivered, and its NAK. The first one, sequence byte 10, makes 11 no repeat whatever came before.
case_frames_to_host() {
  (stty raw -echo && exec dd bs=1 count=31) <$link >$L/host.bin 2>/dev/null &
  reader=$!
  sleep 1
  for f in 00100010##0 00110310##1010203 00110310#010203 00110010##0 00110010##0; do cansend can0 $f || return 1; done
  await 20 sh -c "! kill -0 $reader 2>/dev/null" || { kill $reader; echo "host read $(hexof $L/host.bin)"; return 1; }
  got=$(hexof $L/host.bin)
  want='05 10 9e 81 7e 08 11 01 02 03 ee 45 7e 05 11 8f 08 7e 08 11 01 02 03 ee 45 7e 05 11 8f 08 7e'
  [ "$got" = "$want" ] || { echo "host read: $got"; echo "expected:  $want"; return 1; }
}

case_announce_acknowledged() {
  candump -L can0 >$L/dump 2>&1 &
  dump=$!
  sleep 0.5
  "$mcusim" --if can0 --node 1 --echo --log $L/mcu.log 2>$L/mcu.err &
  echo $! >$L/mcu.pid
  await 20 grep -qx acknowledged $L/mcu.log; ok=$?
  sleep 0.5; kill $dump
  cut -d' ' -f2- $L/dump | head -n 2 >$L/dump2
  printf 'can0 02000010#\ncan0 03000001#\n' | cmp -s - $L/dump2 || { echo "candump -L can0:"; cat $L/dump; ok=1; }
  [ $ok = 0 ] || cat $L/mcu.log $L/mcu.err
  return $ok
}

# 1,000 blocks to the echoing MCU and back, each followed by the bridge's empty block, in order.
case_echo_1000_blocks() {
  "$hostsim" $link 1000 >$L/host.log; ok=$?
  kill "$(cat $L/mcu.pid)"
  [ $ok = 0 ] || { tail -n 5 $L/host.log; cat $L/mcu.err; return 1; }
  tail -n 1 $L/host.log
}

# The interface removed and made anew under traffic each way (an adapter unplugged), on vcan0
# with a bridge of its own: relaying resumes, nothing lost after the interface is back. The
# fault comes a third of the way in; bridge_soak counts what is lost in the first seconds after
# the return as lost while gone, so the blocks after those seconds are what is checked.
case_relink_under_traffic() {
  MORVASKELDING=$bridge "$bridge_soak" relink --blocks 3000 --flaps 1 --if vcan0
}

case_sigint() {
  pid=$(cat $L/bridge.pid)
  before=$(wc -c <$L/bridge.out)
  kill -INT "$pid"
  await 20 sh -c "! kill -0 $pid 2>/dev/null" || { echo "still running 20 s after SIGINT"; return 1; }
  wait "$pid"; status=$?
  tail -c +"$((before + 1))" $L/bridge.out >$L/tail
  printf 'Received SIGINT\nUnlink from %s\n' $link | cmp -s - $L/tail || { echo "said:"; cat $L/tail; return 1; }
  [ $status = 0 ] || { echo "exit status $status"; return 1; }
  [ ! -e $link ] && [ ! -L $link ] || { echo "$link is still there"; return 1; }
  # standard error: the counters' line at exit and nothing else
  grep -qx "$link: to_mcu=[0-9]* to_host=[0-9]* .* sessions=[0-9]*" $L/bridge.err && [ "$(wc -l <$L/bridge.err)" = 1 ] ||
    { echo "stderr:"; cat $L/bridge.err; return 1; }
}

# The uploader, as the package installs it, preparing a 256 KiB image for a SAME5x board
# (stack pointer in RAM, reset vector above 0x10000, the other handlers unset: the check takes
# only handlers in the firmware flash; it adds vector 7 and the CRC-32) and flashing it into the
# board in 64 KiB blocks.
case_flash_256KiB() {
  dd if=/dev/urandom of=$L/klipper.bin bs=1024 count=256 2>/dev/null
  printf '\000\200\000\040\001\001\001\000' | dd of=$L/klipper.bin conv=notrunc 2>/dev/null
  dd if=/dev/zero of=$L/klipper.bin bs=1 seek=8 count=24 conv=notrunc 2>/dev/null
  "$uploader" --prepare $L/klipper.bin >$L/prepare.log 2>&1 || { cat $L/prepare.log; return 1; }
  "$boardsim" --image /opt/klipper.bin --block-size 65536 >$L/board.log 2>&1 &
  board=$!
  "$uploader" >$L/upload.log 2>&1; up=$?
  await 30 sh -c "! kill -0 $board 2>/dev/null" || kill $board
  wait $board; bs=$?
  tail -n 2 $L/upload.log; cat $L/board.log
  [ $up = 0 ] && [ $bs = 0 ]
}

echo "smoke: $(uname -m), kernel $(uname -r)"
for c in banner_and_link announce_acknowledged echo_1000_blocks frames_to_host relink_under_traffic sigint flash_256KiB; do
  case_ $c
done
[ -z "$failed" ] || { echo "smoke: FAILED:$failed"; exit 1; }
echo "smoke: all passed"
