#!/usr/bin/python3
# Klipper's Linux MCU with the CAN FD transport on the test bus, judged by can-utils and klippy:
# it announces as node 2 once a second until the real bridge acknowledges it, answers klippy's
# identify through the bridge with the build's constants, ignores update commands that fail the
# guard, and on the guarded one answers and exits with status 5.
#   linux_mcu_bus.py BUILD_DIR     (where can0 exists; status 77 when the MCU is not built)
# The Klipper tree: $KLIPPER_TREE, else BUILD_DIR/klipper/klipper-src (scripts/klipper-build).
import os
import signal
import subprocess
import sys
import time

build = os.path.realpath(sys.argv[1])
TREE = os.environ.get('KLIPPER_TREE', os.path.join(build, 'klipper', 'klipper-src'))
ELF = os.path.join(os.path.dirname(TREE), 'klipper-canfd', 'out', 'klipper.elf')
KLIPPY = os.path.join(TREE, 'klippy')
BRIDGE = os.environ.get('MORVASKELDING', os.path.join(build, 'morvaskelding', 'morvaskelding'))
PORT = '/tmp/ttyCAN0MCU2'
PYTHON = os.environ.get('KLIPPER_PYTHON', '/usr/bin/python3')
ANNOUNCE, ACK = '02000020', '03000002'  # node 2's announce; the bridge's acknowledgement
UPDATE, ANSWER = '05000202', '05000220'  # the update command for node 2; its answer

failures = []


def check(ok, what):
    print('%s %s' % ('ok  ' if ok else 'FAIL', what), flush=True)
    if not ok:
        failures.append(what)


def frames(path):
    """(time, identifier, data) of each frame candump -L logged."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and '#' in parts[2]:
                ident, _, data = parts[2].partition('#')
                out.append((float(parts[0].strip('()')), ident, data.lstrip('#')))
    return out


def wait_for(test, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(.1)
    return False


def identify():
    """klippy's serial reader identifies the MCU through the bridge; returns its constants."""
    code = ('import sys; sys.path.insert(0, %r)\n'
            'import reactor, serialhdl\n'
            'r = reactor.Reactor(); s = serialhdl.SerialReader(r); out = {}\n'
            'def go(e):\n'
            '    s.connect_uart(%r, 250000); out.update(s.get_msgparser().get_constants()); r.end()\n'
            'r.register_callback(go); r.run(); s.disconnect(); r.finalize()\n'
            'print(repr(out))\n' % (KLIPPY, PORT))
    res = subprocess.run([PYTHON, '-c', code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    return eval(res.stdout) if res.returncode == 0 and res.stdout.strip() else {}


def main():
    if not os.access(ELF, os.X_OK):
        print('no %s: scripts/klipper-build makes it' % ELF)
        return 77
    logs = os.path.join(build, 'klipper', 'linux-mcu-bus')
    os.makedirs(logs, exist_ok=True)
    dump_path = os.path.join(logs, 'candump.log')
    procs = []

    def start(argv, name):
        p = subprocess.Popen(argv, stdout=open(os.path.join(logs, name), 'w'), stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    try:
        start(['candump', '-L', 'can0'], 'candump.log')
        time.sleep(.5)
        mcu = start([ELF, '-I', 'can0:2'], 'mcu.log')
        announces = lambda: [t for t, i, _ in frames(dump_path) if i == ANNOUNCE]
        check(wait_for(lambda: len(announces()) >= 3, 30), 'the MCU announces as node 2 before any bridge runs')
        a = announces()
        gaps = [b - c for b, c in zip(a[1:], a)]
        check(all(.8 < g < 1.5 for g in gaps[:2]), 'announces about 1 s apart (%s)' % ', '.join('%.2f' % g for g in gaps[:2]))

        bridge = start([BRIDGE, 'can0mcu2fd'], 'bridge.log')
        check(wait_for(lambda: any(i == ACK for _, i, _ in frames(dump_path)), 30),
              'the bridge acknowledges the announce')
        n = len(announces())
        time.sleep(2.5)
        check(len(announces()) <= n + 1, 'the MCU stops announcing once acknowledged')

        consts = identify()
        want = {'CANFD_NODE': 1, 'CANFD_NODE_DEFAULT': 1, 'CANFD_NOMINAL_BITRATE': 1000000,
                'CANFD_DATA_BITRATE': 4000000, 'CANFD_BRS': 0, 'MCU': 'linux'}
        check(all(consts.get(k) == v for k, v in want.items()),
              'klippy identifies the MCU through the bridge; its dictionary carries the build\'s constants %s'
              % {k: consts.get(k) for k in want})

        bridge.send_signal(signal.SIGINT)
        bridge.wait(30)
        for bad in ('05000202##002FC', '05000203##003FC', '05000212##002FD', '05000102##002'):
            subprocess.run(['cansend', 'can0', bad], check=True)
        time.sleep(2)
        check(mcu.poll() is None and not any(i == ANSWER for _, i, _ in frames(dump_path)),
              'update commands failing the guard (inverse, node, sender, length) are ignored')
        subprocess.run(['cansend', 'can0', UPDATE + '##002FD'], check=True)
        try:
            rc = mcu.wait(30)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 5, 'on the guarded update command the MCU exits with status 5 (status %s)' % rc)
        time.sleep(.5)
        check(any(i == ANSWER and d.upper().endswith('02FD') for _, i, d in frames(dump_path)),
              'it answered first: type 5 from node 2 with node and inverse')
    finally:
        stop_all(procs)
    return verdict(logs)


def stop_all(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
            p.wait(30)


def verdict(logs):
    """The run's last line and status, from the checks that failed."""
    print('%d failed; logs in %s' % (len(failures), logs) if failures else 'all passed', flush=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
