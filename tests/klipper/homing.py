#!/usr/bin/python3
# Klipper's homing timing through the bridge: one klippy with a main MCU and two tool MCUs, one
# tool through the bridge (PORT, whatever lies behind it) and one direct, runs homing windows with
# its own trigger sync (homing_windows.py) across the main MCU and each tool in turn, under CPU
# load and with print-like traffic to the tool; prints windows, trips, the largest gap between
# an MCU's trsync_state reports as klippy's reader took them and how long the tool's reports took
# to reach it, at klippy's TRSYNC_TIMEOUT (25 ms) and at that scaled by a factor from the direct
# pair's largest round trip under the same load.
#   homing.py --klipper TREE --port PORT --logs DIR [--windows N] [--window S] [--hogs N] [--hog-nice N]
# Writes homing.json into DIR; exit status 1 when klippy does not get ready (an MCU that shuts down
# later ends the windows early, which the table says).
import argparse
import json
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import API, PYTHON, Api, Failed, Run, check, wait_for, wait_ready  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_TIMEOUT = .025  # klippy's TRSYNC_TIMEOUT
# Each trsync reports every 0.3 timeouts, the tool's half a period after the main MCU's. klippy
# extends both timeouts from the older of the two latest reports, and only by 0.24 timeouts or
# more: so on every other report, 0.15 timeouts after the older one, and the extension must reach
# the MCU before the one before it runs out, 0.7 timeouts after that report. A report's way to
# the host and the extension's way back have 0.55 timeouts.
ROUND_TRIP_SHARE = .55
ROUND_TRIP_SECONDS = 10.
MAX_FACTOR = 5  # above it klippy's own extension schedule trips every path on the emulated bus
# Direct MCUs of their own, named apart from /tmp/klipper_host_* (which klippy opens in a way of
# its own) by links, as e2e.py does.
MCUS = {'main': ('/tmp/klipper_host_homing_main', '/tmp/ttyHOMINGMAIN'),
        'tooldirect': ('/tmp/klipper_host_homing_tool', '/tmp/ttyHOMINGTOOL')}


def start_mcu(run, name):
    port, link = MCUS[name]
    for p in (port, link):
        if os.path.lexists(p):
            os.unlink(p)
    # As the MCU behind the bridge runs: not real-time, so that both pairs' MCUs share the host alike.
    p = run.start('homing-mcu-' + name, [os.path.join(run.args.klipper, 'out', 'klipper.elf'), '-I', port])
    wait_for(lambda: os.path.exists(port), 60, "the Linux MCU's port " + port)
    os.symlink(port, link)
    return p


def reset_mcu(klipper, port, attempts=3):
    """Leaves the MCU on port unconfigured, as klippy's restart_method command does before a new
    configuration: the MCU behind the bridge holds the configuration of the runs before, and
    klippy would otherwise restart every MCU, the direct ones too, whose ports come back too late
    for its reconnect on the emulated bus."""
    sys.path.insert(0, os.path.join(klipper, 'klippy'))
    import reactor as reactor_mod
    import serialhdl
    for attempt in range(attempts):
        reactor = reactor_mod.Reactor()
        ser = serialhdl.SerialReader(reactor)
        sent = []

        def body(eventtime):
            try:
                ser.connect_uart(port, 250000)
                # config_reset is taken only in shutdown, and a shutdown drops the rest of its block.
                ser.send('emergency_stop')
                reactor.pause(reactor.monotonic() + .5)
                ser.send('config_reset')
                # As klippy's own restart by command: long enough for the block to go out, and
                # the port closed before a retransmission of it (25 ms at the earliest) could
                # reach the MCU once it started again and take it out of service a second time.
                reactor.pause(reactor.monotonic() + .015)
                sent.append(True)
            finally:
                reactor.end()
        reactor.register_callback(body)
        try:
            reactor.run()
        except Exception as e:
            # serialhdl's identify step, timed out on a loaded machine and begun again, raises
            # from its first try once the port it used is closed.
            print('homing: reset of the MCU on %s, try %d: %s' % (port, attempt + 1, e), flush=True)
        ser.disconnect()
        reactor.finalize()
        if sent:
            break
    check(bool(sent), 'homing: the MCU on %s reset (config_reset)' % port)


def write_config(path, tool_port, results):
    with open(path, 'w') as f:
        f.write('[mcu]\nserial: %s\nrestart_method: command\n\n'
                '[mcu toolbridge]\nserial: %s\nrestart_method: command\n\n'
                '[mcu tooldirect]\nserial: %s\nrestart_method: command\n\n'
                '[printer]\nkinematics: none\nmax_velocity: 1\nmax_accel: 1\n\n'
                '[homing_windows]\ntools: toolbridge, tooldirect\nresults: %s\n'
                % (MCUS['main'][1], tool_port, MCUS['tooldirect'][1], results))


def place_module(tree):
    """homing_windows.py where klippy looks for extras, as a link to this folder's."""
    target = os.path.join(tree, 'klippy', 'extras', 'homing_windows.py')
    if os.path.lexists(target):
        os.unlink(target)
    os.symlink(os.path.join(HERE, 'homing_windows.py'), target)


def gcode(script):
    """Runs script; klippy's error message when it failed (an MCU that shut down), else None."""
    api = Api(API)
    api.sock.settimeout(1800)
    try:
        reply = api.reply(api.send('gcode/script', {'script': script}))
    finally:
        api.close()
    error = reply.get('error', {}).get('message') if 'error' in reply else None
    print('%s   %s%s' % ('ok' if error is None else 'FAIL', script, '' if error is None else ': ' + error), flush=True)
    return error


def read_results(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def percentile(values, share):
    return values[min(len(values) - 1, int(len(values) * share))]


def summary(windows, pair):
    mine = [w for w in windows if w['pair'] == pair]
    gaps = {}
    for w in mine:
        for m, g in w['max_gap'].items():
            gaps[m] = max(gaps.get(m, 0.), g)
    # A report's delay beyond the tool MCU's smallest in the series: the constant part of klippy's
    # clock estimate (half the smallest round trip) falls out.
    delays = sorted(d for w in mine for d in w['delays'][pair])
    delays = [d - delays[0] for d in delays] or [0.]
    return {'windows': len(mine), 'trips': sum(w['trip'] for w in mine),
            'tripped_by': sorted({m for w in mine for m in w['tripped_by']}),
            'max_gap_ms': 1000 * max(gaps.values(), default=0.), 'tool_gap_ms': 1000 * gaps.get(pair, 0.),
            'main_gap_ms': 1000 * gaps.get('mcu', 0.),
            'tool_delay_ms': {'p50': 1000 * percentile(delays, .5), 'p99': 1000 * percentile(delays, .99),
                              'p999': 1000 * percentile(delays, .999), 'max': 1000 * delays[-1]}}


def table(result):
    """One table; every row begins "| homing", so that scripts/bench finds them."""
    print('\n| homing windows, %s | direct pair | main direct, tool through the bridge | ratio |'
          % result['conditions'])
    print('|---|---|---|---|')
    for run in result['runs']:
        d, b = run['tooldirect'], run['toolbridge']
        t = 'homing, timeout %.0f ms' % (1000 * run['timeout'])
        print('| %s: windows, trips | %d, %d | %d, %d | – |' % (t, d['windows'], d['trips'], b['windows'], b['trips']))
        for key, what in (('max_gap_ms', "largest gap between an MCU's reports"),
                          ('tool_gap_ms', 'largest gap, tool MCU'), ('main_gap_ms', 'largest gap, main MCU')):
            print('| %s: %s, ms | %.1f | %.1f | %s |' % (t, what, d[key], b[key],
                                                          '%.2f' % (b[key] / d[key]) if d[key] else '–'))
        dd, bd = d['tool_delay_ms'], b['tool_delay_ms']
        print("| %s: tool MCU's report delay beyond its least, p50 / p99 / p99.9 / largest, ms | %s | %s | %s |"
              % (t, ' / '.join('%.1f' % dd[k] for k in ('p50', 'p99', 'p999', 'max')),
                 ' / '.join('%.1f' % bd[k] for k in ('p50', 'p99', 'p999', 'max')),
                 '%.2f at p99' % (bd['p99'] / dd['p99']) if dd['p99'] else '–'))
    print(flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--klipper', required=True, help='the built Klipper tree')
    ap.add_argument('--port', required=True, help='the port of the tool MCU through the bridge')
    ap.add_argument('--logs', required=True)
    ap.add_argument('--windows', type=int, default=20, help='windows per pair at each timeout')
    ap.add_argument('--window', type=float, default=.3, help='seconds each window lasts')
    ap.add_argument('--hogs', type=int, default=1, help='busy processes loading the host, as a camera stream '
                    'or a slicer would')
    ap.add_argument('--hog-nice', type=int, default=10, help="the busy processes' nice value")
    ap.add_argument('--ready-timeout', type=int, default=300)
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    run = Run(args)
    results = os.path.join(args.logs, 'homing-results.jsonl')
    if os.path.exists(results):
        os.unlink(results)
    try:
        place_module(args.klipper)
        reset_mcu(args.klipper, args.port)
        for name in MCUS:
            start_mcu(run, name)
        cfg = os.path.join(args.logs, 'homing.cfg')
        write_config(cfg, args.port, results)
        if os.path.exists(API):
            os.unlink(API)
        run.start('homing-klippy', [PYTHON, os.path.join(args.klipper, 'klippy', 'klippy.py'), cfg, '-a', API,
                                    '-l', os.path.join(args.logs, 'homing.klippy.log')])
        wait_ready(args.ready_timeout)
        check(True, 'homing: klippy ready with the main MCU, a tool MCU through the bridge and one direct')
        hogs = [run.start('homing-hog-%d' % i, [PYTHON, '-c', 'import os\nos.nice(%d)\nwhile True: pass' % args.hog_nice])
                for i in range(args.hogs)]
        # Round trips for long enough to take in the emulator's stalls, which come every few
        # seconds: the timeout is scaled to what they do to the direct path, so that what is left
        # tells the paths apart. An MCU that shuts down ends the series; the windows before it are
        # reported, and the error with them.
        error = gcode('HOMING_ROUND_TRIPS TOOL=tooldirect SECONDS=%g' % ROUND_TRIP_SECONDS)
        rtts = sorted(read_results(results)[0]['seconds']) if not error else [0.]
        factor = min(MAX_FACTOR, max(1, math.ceil(rtts[-1] / (ROUND_TRIP_SHARE * BASE_TIMEOUT))))
        # The scaled timeout first: at 25 ms an extension late enough to reach a Linux MCU after
        # its own deadline shuts that MCU down ("Timer too close"), which ends the series.
        for timeout in (factor * BASE_TIMEOUT, BASE_TIMEOUT):
            error = error or gcode('HOMING_WINDOWS COUNT=%d TIMEOUT=%g WINDOW=%g' % (args.windows, timeout, args.window))
        load = os.getloadavg()[0]
        for p in hogs:
            run.stop(p)
    except Failed as e:
        print('FAIL %s; logs in %s' % (e, args.logs), flush=True)
        return 1
    finally:
        run.stop_all()
    records = read_results(results)
    windows = [r for r in records if 'pair' in r]
    result = {'conditions': '%d windows of %g s a pair and timeout, in turns; %d busy processes at nice %d (load '
                            'average %.1f); print-like traffic to the tool'
                            % (args.windows, args.window, args.hogs, args.hog_nice, load),
              'round_trip_ms': {'count': len(rtts), 'median': 1000 * percentile(rtts, .5),
                                'p99': 1000 * percentile(rtts, .99), 'max': 1000 * rtts[-1]}, 'factor': factor,
              'error': error,
              'runs': [dict(timeout=t, **{p: summary([w for w in windows if w['timeout'] == t], p)
                                          for p in ('tooldirect', 'toolbridge')})
                       for t in sorted({w['timeout'] for w in windows})]}
    rt = result['round_trip_ms']
    print('homing: direct round trip under load, %d in %g s: median %.1f ms, p99 %.1f ms, largest %.1f ms: timeout '
          'factor %d (largest / (%.2f x 25 ms), at most %d)' % (rt['count'], ROUND_TRIP_SECONDS, rt['median'], rt['p99'],
                                                                rt['max'], factor, ROUND_TRIP_SHARE, MAX_FACTOR))
    table(result)
    if error:
        print('homing: the windows ended early: %s' % error)
    with open(os.path.join(args.logs, 'homing.json'), 'w') as f:
        json.dump({'summary': result, 'records': records}, f, indent=1)
    return 0


if __name__ == '__main__':
    sys.exit(main())
