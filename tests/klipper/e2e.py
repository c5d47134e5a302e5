#!/usr/bin/python3
# Real Klipper end to end on the test bus: klippy -> the bridge's pty -> bridge -> can0 -> Klipper's
# Linux MCU built with this project's CAN FD transport (firmware/), against klippy directly on the
# pty of the stock Linux MCU as the baseline in the same run. Checks that klippy gets ready, that
# RESTART and FIRMWARE_RESTART reconnect and that the bridge ends cleanly on SIGINT; then runs
# load.py both ways and prints one table.
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = os.environ.get('KLIPPER_PYTHON', '/usr/bin/python3')
MCU_PORT = '/tmp/klipper_host_mcu'
# klippy connects to a port named /tmp/klipper_host_* in a way of its own: through this link it
# takes the MCU's pty as it takes the bridge's, so both ways differ only in what lies behind.
DIRECT_PORT = '/tmp/ttyMCUDIRECT'
BRIDGE_PORT = '/tmp/ttyCAN0MCU1'
API = '/tmp/klippy-e2e.sock'


class Failed(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failed(what)
    print('ok   %s' % what, flush=True)


class Run:
    def __init__(self, args):
        self.args = args
        self.procs = []

    def log(self, name):
        return open(os.path.join(self.args.logs, name), 'ab')

    def start(self, name, argv):
        with self.log(name + '.log') as out:
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        p.name = name
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, timeout=30):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)
        return p.returncode

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


def wait_for(test, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return
        time.sleep(.05)
    raise Failed('timed out after %d s waiting for %s' % (timeout, what))


class Api:
    """klippy's API socket: JSON requests and replies, each ended by 0x03."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        self.sock.connect(path)
        self.buf = b''
        self.next_id = 0

    def send(self, method, params=None):
        self.next_id += 1
        msg = {'id': self.next_id, 'method': method, 'params': params or {}}
        self.sock.sendall(json.dumps(msg).encode() + b'\x03')
        return self.next_id

    def reply(self, rid):
        while True:
            while b'\x03' in self.buf:
                raw, _, self.buf = self.buf.partition(b'\x03')
                msg = json.loads(raw)
                if msg.get('id') == rid:
                    return msg
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError('klippy closed its API socket')
            self.buf += data

    def close(self):
        self.sock.close()


def klippy_state():
    try:
        api = Api(API)
        try:
            msg = api.reply(api.send('info'))
        finally:
            api.close()
    except (OSError, ValueError):
        return None, None
    result = msg.get('result', {})
    return result.get('state'), result.get('state_message')


def wait_ready(timeout):
    end = time.monotonic() + timeout
    state = message = None
    while time.monotonic() < end:
        state, message = klippy_state()
        if state == 'ready':
            return
        if state in ('error', 'shutdown'):
            raise Failed('klippy reports %s: %s' % (state, message))
        time.sleep(.2)  # each look costs klippy some work too
    raise Failed('klippy not ready after %d s (state %s: %s)' % (timeout, state, message))


# The MCU section as the README gives it: restart_method: command, since for an MCU that reports
# a serial baud rate Klipper would toggle DTR, which a pseudo-terminal lacks (this MCU reports none).
def write_config(path, port):
    with open(path, 'w') as f:
        f.write('[mcu]\nserial: %s\nrestart_method: command\n\n'
                '[printer]\nkinematics: none\nmax_velocity: 1\nmax_accel: 1\n' % port)


def start_klippy(run, name, port):
    cfg = os.path.join(run.args.logs, name + '.cfg')
    write_config(cfg, port)
    if os.path.exists(API):
        os.unlink(API)
    start = time.monotonic()
    p = run.start(name, [PYTHON, os.path.join(run.args.klipper, 'klippy', 'klippy.py'), cfg,
                         '-a', API, '-l', os.path.join(run.args.logs, name + '.klippy.log')])
    wait_ready(run.args.ready_timeout)
    return p, time.monotonic() - start


def start_mcu(run, name):
    if os.path.lexists(MCU_PORT):
        os.unlink(MCU_PORT)
    p = run.start(name, [os.path.join(run.args.klipper, 'out', 'klipper.elf'), '-I', MCU_PORT])
    wait_for(lambda: os.path.exists(MCU_PORT), 60, "the Linux MCU's port " + MCU_PORT)
    return p


def restart(command, timeout):
    """Sends a restart command and waits until klippy is ready again; returns the seconds taken."""
    api = Api(API)
    start = time.monotonic()
    api.send('gcode/script', {'script': command})
    try:  # klippy drops every API connection when it restarts
        api.reply(-1)
    except TimeoutError:
        raise Failed('%s: klippy did not restart' % command)
    except OSError:
        pass
    api.close()
    wait_ready(timeout)
    return time.monotonic() - start


def load(run, port, name, cpu_of):
    a = run.args
    out = subprocess.run([PYTHON, os.path.join(HERE, 'load.py'), os.path.join(a.klipper, 'klippy'), port,
                          '--stream', str(a.stream), '--pipelined', str(a.pipelined),
                          '--round-trips', str(a.round_trips)] +
                         ['--cpu-of=%s=%d' % (n, p.pid) for n, p in cpu_of.items()],
                         stdout=subprocess.PIPE, stderr=run.log(name + '.log'), timeout=1800)
    check(out.returncode == 0, '%s: load.py finished (its log: %s.log)' % (name, name))
    figures = json.loads(out.stdout)
    check(figures['pipelined']['replies'] == a.pipelined, '%s: every pipelined query answered' % name)
    return figures


def lines_of(run, name):
    with open(os.path.join(run.args.logs, name + '.log'), 'rb') as f:
        return f.read().decode(errors='replace').splitlines()


def ratio(bridge, direct):
    return '%.2f' % (bridge / direct) if direct and not isinstance(direct, str) else '–'


PHASES = ('stream', 'pipelined', 'round_trips')


def causes(figures):
    """klippy's retransmits of all phases by cause, as 'on time-out / on NAK'."""
    return '%d / %d' % tuple(sum(figures[p]['retransmits'][c] for p in PHASES) for c in ('timeout', 'nak'))


def table(direct, bridge):
    rows = [
        ('time to ready, s (best of %d)' % len(direct['ready_all']), direct['ready'], bridge['ready'], '%.2f'),
        ('stream: %d debug_nop + 1 round trip, commands/s' % direct['stream']['commands'],
         direct['stream']['per_second'], bridge['stream']['per_second'], '%.0f'),
        ('stream: bytes retransmitted (of %d written)' % direct['stream']['bytes_write'],
         direct['stream']['bytes_retransmit'], bridge['stream']['bytes_retransmit'], '%.0f'),
        ('pipelined: %d get_uptime, commands/s' % direct['pipelined']['commands'],
         direct['pipelined']['per_second'], bridge['pipelined']['per_second'], '%.0f'),
        ('pipelined: bytes retransmitted', direct['pipelined']['bytes_retransmit'],
         bridge['pipelined']['bytes_retransmit'], '%.0f'),
        ('round trip median, ms (%d strict)' % direct['round_trips']['count'],
         direct['round_trips']['median_ms'], bridge['round_trips']['median_ms'], '%.2f'),
        ('round trip p99, ms', direct['round_trips']['p99_ms'], bridge['round_trips']['p99_ms'], '%.2f'),
        ('round trips: bytes retransmitted', direct['round_trips']['bytes_retransmit'],
         bridge['round_trips']['bytes_retransmit'], '%.0f'),
        ("klippy's srtt after the round trips, ms", direct['round_trips']['srtt_ms'],
         bridge['round_trips']['srtt_ms'], '%.2f'),
        ('retransmits on a time-out / on a NAK, all phases', causes(direct), causes(bridge), '%s'),
        ('invalid bytes, all phases', direct['total']['bytes_invalid'], bridge['total']['bytes_invalid'], '%.0f'),
    ]
    print('\n| figure | direct on the MCU\'s pty | through the bridge | ratio |')
    print('|---|---|---|---|')
    for name, d, b, fmt in rows:
        print('| %s | %s | %s | %s |' % (name, fmt % d, fmt % b, ratio(b, d)))
    print()
    for phase in PHASES:
        for name, figures in (('direct', direct), ('bridge', bridge)):
            for e in figures[phase]['retransmits']['events']:
                print('klippy retransmitted %d bytes in the %s phase, %s, on %s: rto then %.1f ms, its estimate '
                      '%.1f ms; %d blocks in flight' % (
                          e['bytes'], phase, name, 'its time-out' if e['cause'] == 'timeout' else 'a NAK',
                          e['rto_ms'], e['estimate_ms'], e['in_flight']))
    for phase in ('stream', 'pipelined'):
        for name, figures in (('direct', direct), ('bridge', bridge)):
            cpu = figures[phase]['cpu_s']
            print('CPU seconds in the %s phase, %s: %s (of %.2f s)' % (
                phase, name, ', '.join('%s %.2f' % kv for kv in sorted(cpu.items())), figures[phase]['seconds']))
    print(flush=True)


def wire(path):
    """From a candump -L log: the MCU's acknowledgements, (time, sequence byte) of each serial-data
    frame from node 1 to the host whose sequence byte differs from the one before (the MCU has
    taken one more of klippy's blocks), and klippy's retransmits, (time, blocks) of each run of
    frames to the MCU repeating a sequence byte of the 12 before (klippy's window; sequence bytes
    come round every 16 blocks)."""
    acks, retransmits, sent, in_run = [], [], [], False
    with open(path) as f:
        for line in f:
            if not line.startswith('('):
                continue  # candump's report of frames it dropped
            stamp, _, frame = line.split()
            t, word = float(stamp.strip('()')), int(frame.split('#')[0], 16)
            dst, src, seq, kind = word & 0xf, (word >> 4) & 0xf, (word >> 16) & 0xff, (word >> 24) & 7
            if kind != 0:
                continue
            if src == 1 and dst == 0 and (not acks or acks[-1][1] != seq):
                acks.append((t, seq))
            elif src == 0 and dst == 1:
                repeat = seq in sent[-12:]
                if repeat and in_run:
                    retransmits[-1][1] += 1
                elif repeat:
                    retransmits.append([t, 1])
                else:
                    sent.append(seq)
                in_run = repeat
    return acks, retransmits


def wire_waits(path, bridge):
    """Each of klippy's retransmits through the bridge in a phase beside the MCU's
    acknowledgements on the bus: klippy times out rto after the last one it read, so a gap of
    rto or more between two of them on the bus lay on the MCU's side; a shorter one, on the
    bridge's or klippy's."""
    acks, retransmits = wire(path)
    for phase in PHASES:
        start, end = bridge[phase]['retransmits']['wall']
        for t, blocks in retransmits:
            if start <= t <= end:
                near = [a for a, _ in acks if a <= t][-2:] + [a for a, _ in acks if a > t][:1]
                print('on the bus, %s phase: klippy retransmitted %d blocks; the MCU acknowledged at %s ms '
                      'from it' % (phase, blocks, ', '.join('%+.1f' % (1000 * (a - t)) for a in near)))


def homing(run):
    """homing.py across the MCU behind the bridge and direct MCUs of its own; prints its table."""
    out = subprocess.run([PYTHON, os.path.join(HERE, 'homing.py'), '--klipper', run.args.klipper, '--port', BRIDGE_PORT,
                          '--logs', run.args.logs, '--windows', str(run.args.homing_windows)],
                         stdout=subprocess.PIPE, stderr=run.log('homing.log'), timeout=1800)
    print(out.stdout.decode(), end='', flush=True)
    check(out.returncode == 0, 'homing: windows run (its log: homing.log)')


def ready_directly(run):
    mcu = start_mcu(run, 'mcu-direct')
    klippy, took = start_klippy(run, 'klippy-direct', DIRECT_PORT)
    check(True, 'klippy ready directly in %.2f s' % took)
    run.stop(klippy)
    return mcu, took


# The transport's Linux MCU on the bus as node 1; it says so on standard error at each start.
CANFD_STARTED = 'CAN FD: node 1 on can0'


def start_canfd_mcu(run):
    return run.start('mcu-canfd', [run.args.canfd_mcu, '-I', 'can0:1'])


def ready_through_bridge(run):
    mcu = start_canfd_mcu(run)
    klippy, took = start_klippy(run, 'klippy-bridge', BRIDGE_PORT)
    check(True, 'klippy ready through the bridge in %.2f s' % took)
    return mcu, klippy, took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bridge', required=True)
    ap.add_argument('--klipper', required=True, help='the built Klipper tree')
    ap.add_argument('--canfd-mcu', required=True, help="the Linux MCU's klipper.elf with the CAN FD transport")
    ap.add_argument('--logs', required=True)
    ap.add_argument('--stream', type=int, default=40000)
    ap.add_argument('--pipelined', type=int, default=2000)
    ap.add_argument('--round-trips', type=int, default=500)
    ap.add_argument('--ready-timeout', type=int, default=300)
    ap.add_argument('--rounds', type=int, default=2, help='klippy starts each way for the time to ready')
    ap.add_argument('--homing-windows', type=int, default=20, help='homing windows per pair and timeout '
                    '(homing.py); 0: no homing phase')
    ap.add_argument('--candump', action='store_true', help='log the frames of the load through the bridge '
                    '(candump.log): it costs the emulated machine CPU, so the figures move')
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    for f in os.listdir(args.logs):
        os.unlink(os.path.join(args.logs, f))
    run = Run(args)
    direct, bridge = {'ready_all': []}, {'ready_all': []}
    try:
        os.symlink(MCU_PORT, DIRECT_PORT)
        bridge_proc = run.start('bridge', [args.bridge, 'can0mcu1fd'])
        wait_for(lambda: os.path.exists(BRIDGE_PORT), 60, "the bridge's link " + BRIDGE_PORT)
        # Time to ready, both ways in turn, each from a freshly started MCU: the machine's load
        # changes over the run, the best of each way is compared.
        for _ in range(args.rounds):
            mcu, took = ready_directly(run)
            direct['ready_all'].append(took)
            run.stop(mcu)
            mcu, klippy, took = ready_through_bridge(run)
            bridge['ready_all'].append(took)
            run.stop(klippy)
            run.stop(mcu)
        direct['ready'] = min(direct['ready_all'])
        bridge['ready'] = min(bridge['ready_all'])

        print('--- restarts through the bridge', flush=True)
        mcu, klippy, _ = ready_through_bridge(run)
        check(True, 'RESTART: ready again after %.2f s' % restart('RESTART', args.ready_timeout))
        started = lines_of(run, 'mcu-canfd').count(CANFD_STARTED)
        took = restart('FIRMWARE_RESTART', args.ready_timeout)
        check(True, 'FIRMWARE_RESTART: ready again after %.2f s' % took)
        check(lines_of(run, 'mcu-canfd').count(CANFD_STARTED) > started,
              'FIRMWARE_RESTART restarted the MCU: it started again on the bus')
        run.stop(klippy)

        print('--- load through the bridge, then directly on the MCU\'s pty', flush=True)
        # Every frame of the load with its kernel time, to set beside the times load.py notes
        # (figures.json): which side of the bus a wait lay on. An 8 MiB queue (root forces it past
        # rmem_max) holds the load's bursts; -d reports frames dropped all the same.
        dump = None
        if args.candump:
            dump = run.start('candump', ['candump', '-L', '-d', '-r', str(8 << 20), 'can0'])
        bridge.update(load(run, BRIDGE_PORT, 'load-bridge', {'bridge': bridge_proc, 'mcu': mcu}))
        if dump:
            run.stop(dump)
        check(mcu.poll() is None, 'the MCU ran throughout')
        if args.homing_windows:
            print('--- homing windows, a tool MCU through the bridge and one direct', flush=True)
            homing(run)
        run.stop(mcu)
        mcu = start_mcu(run, 'mcu-direct')
        direct.update(load(run, DIRECT_PORT, 'load-direct', {'mcu': mcu}))
        run.stop(mcu)

        rc = run.stop(bridge_proc, signal.SIGINT)
        out = lines_of(run, 'bridge')
        check(rc == 0 and 'Received SIGINT' in out, 'the bridge ended on SIGINT with status 0 (status %s)' % rc)
        check(not os.path.lexists(BRIDGE_PORT), 'the bridge removed its link')

        table(direct, bridge)
        if args.candump:
            wire_waits(os.path.join(args.logs, 'candump.log'), bridge)
        with open(os.path.join(args.logs, 'figures.json'), 'w') as f:
            json.dump({'direct': direct, 'bridge': bridge}, f, indent=1)
        check(bridge['total']['bytes_invalid'] == 0, 'klippy read no invalid byte through the bridge')
        # On a bus that loses no frame a NAK can only be an empty block klippy read twice: one the
        # bridge should have held back. A retransmit on klippy's time-out is the chain's pace.
        naks = sum(bridge[p]['retransmits']['nak'] for p in PHASES)
        check(naks == 0, 'klippy retransmitted on no NAK through the bridge (%d times)' % naks)
    except Failed as e:
        print('FAIL %s; logs in %s' % (e, args.logs))
        for p in run.procs:
            print('     %s: %s' % (p.name, 'running' if p.poll() is None else 'ended with status %s' % p.returncode))
        print(flush=True)
        return 1
    finally:
        run.stop_all()
    return 0


if __name__ == '__main__':
    sys.exit(main())
