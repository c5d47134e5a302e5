#!/usr/bin/python3
# `quorrelby --mcu 1` re-flashing a board that runs this project's Klipper, with no button, on the
# test bus: the real Klipper Linux MCU with the CAN FD transport (node 1) takes the uploader's
# update command, answers it and exits with status 5; then, as the board's reset would start it,
# boardsim's bootloader asks at Duet address 121 and the uploader serves it the real TOOL1LC image
# with the transport, whose announce from node 1 (the image's dictionary) is the verdict.
# candump is the witness of the frames.
#   linux_mcu_reflash.py BUILD_DIR     (where can0 exists; status 77 when the MCU or the image is not built)
# The Klipper tree: $KLIPPER_TREE, else BUILD_DIR/klipper/klipper-src (scripts/klipper-build); the
# image: $KLIPPER_IMAGES/samc21-canfd-16k.bin (scripts/klipper-arm-images).
import os
import subprocess
import sys
import time

from linux_mcu_bus import check, frames, stop_all, verdict, wait_for

build = os.path.realpath(sys.argv[1])
repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
TREE = os.environ.get('KLIPPER_TREE', os.path.join(build, 'klipper', 'klipper-src'))
ELF = os.path.join(os.path.dirname(TREE), 'klipper-canfd', 'out', 'klipper.elf')
BUILT = os.path.join(os.environ.get('KLIPPER_IMAGES', os.path.join(repo, 'build', 'klipper-arm')), 'samc21-canfd-16k.bin')
QUORRELBY = os.environ.get('QUORRELBY', os.path.join(build, 'quorrelby', 'quorrelby'))
BOARDSIM = os.path.join(os.environ.get('TOOLS_DIR', os.path.join(build, 'bin')), 'boardsim')
ANNOUNCE = '02000010'  # node 1's announce
UPDATE, ANSWER = '05000201', '05000210'  # the update command for node 1; its answer


def main():
    for need, how in ((ELF, 'scripts/klipper-build'), (BUILT, 'scripts/klipper-arm-images')):
        if not os.access(need, os.R_OK):
            print('skipped: no %s (%s makes it)' % (need, how))
            return 77
    logs = os.path.join(build, 'klipper', 'linux-mcu-reflash')
    os.makedirs(logs, exist_ok=True)
    image = os.path.join(logs, 'klipper.bin')
    if os.path.exists(image):
        os.unlink(image)
    prep = subprocess.run([QUORRELBY, '--prepare', BUILT, '--image', image], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    check(prep.returncode == 0, 'quorrelby --prepare takes the TOOL1LC build with the transport: %s' % prep.stdout.strip())
    if prep.returncode != 0:
        return 1
    dump_path = os.path.join(logs, 'candump.log')
    procs = []

    def start(argv, name):
        p = subprocess.Popen(argv, stdout=open(os.path.join(logs, name), 'w'), stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    def log(name):
        with open(os.path.join(logs, name), newline='') as f:  # the uploader's lines end in \r\n
            return f.read()

    try:
        start(['candump', '-L', 'can0'], 'candump.log')
        time.sleep(.5)
        started = time.monotonic()
        mcu = start([ELF, '-I', 'can0:1'], 'mcu.log')
        check(wait_for(lambda: any(i == ANNOUNCE for _, i, _ in frames(dump_path)), 30),
              'the MCU announces as node 1 (no bridge runs)')
        uploader = start([QUORRELBY, '--mcu', '1', '--image', image, '--timeout', '60'], 'quorrelby.log')
        try:
            rc = mcu.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 5, 'the MCU takes the update command and exits with status 5 (status %s)' % rc)
        # The board's reset: its Duet bootloader asks for firmware at its address, 121.
        board = start([BOARDSIM, '--bootloader', '--image', image, '--timeout-ms', '60000'], 'boardsim.log')
        try:
            urc = uploader.wait(90)
        except subprocess.TimeoutExpired:
            urc = None
        try:
            brc = board.wait(30)
        except subprocess.TimeoutExpired:
            brc = None
        out = log('quorrelby.log')
        check(urc == 0 and out.endswith('Firmware uploaded...'), 'the uploader ends with status 0 (status %s)' % urc)
        for line in ("Image: this project's Klipper, node 1 (its board's Duet address - 120, so 1 at address 121 (1 "
                     "without one)), 1000000 bit/s, data 4000000 bit/s, bit-rate switching off\r\n",
                     "Klipper's MCU at node 1 took the update command: it starts Duet's bootloader\r\n",
                     "The new firmware announces itself: Klipper's MCU at node 1 of the bridge's protocol\r\n"):
            check(line in out, 'the uploader says %r' % line.strip())
        check(brc == 0 and 'boardsim: the new firmware announced itself as MCU 1\n' in log('boardsim.log'),
              'boardsim took the whole image and announced from node 1, the node its dictionary names (status %s)' % brc)
        time.sleep(.5)
        sent = frames(dump_path)
        check(any(i == UPDATE and d.upper().endswith('01FE') for _, i, d in sent),
              'the update command on the wire: to node 1, with node and inverse')
        check(any(i == ANSWER and d.upper().endswith('01FE') for _, i, d in sent),
              'the MCU answered it: type 5 from node 1 with node and inverse')
        print('the re-flash took %.1f s' % (time.monotonic() - started), flush=True)
    finally:
        stop_all(procs)
    return verdict(logs)


if __name__ == '__main__':
    sys.exit(main())
