#!/usr/bin/python3
# Load on a Klipper MCU through klippy's own serial queue (serialhdl, its C helper): a stream of
# commands that need no reply, pipelined queries, strict round trips; prints one JSON line of
# figures with klippy's serial statistics per phase.
#   load.py KLIPPY_DIR PORT [--stream N] [--pipelined N] [--round-trips N] [--cpu-of NAME=PID ...]
# --cpu-of: also report the CPU seconds process PID (all its threads) spent in each phase.
import argparse
import json
import logging
import os
import sys


def parse_stats(text):
    out = {}
    for field in text.split():
        key, _, value = field.partition('=')
        try:
            out[key] = float(value)
        except ValueError:
            pass
    return out


# klippy packs queued commands into message blocks of up to 59 content bytes.
BLOCK_CONTENT = 59


def packed(cmd, count):
    """count copies of cmd in sends of one block's worth each: klippy builds the same blocks as
    from count single sends, while queueing them costs Python little, so the link sets the pace."""
    per = BLOCK_CONTENT // len(cmd)
    full, rest = divmod(count, per)
    return [cmd * per] * full + ([cmd * rest] if rest else [])


def cpu_seconds(pid):
    with open('/proc/%s/stat' % pid) as f:
        fields = f.read().rpartition(')')[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')  # utime + stime


class CpuMeter:
    """CPU seconds of the named processes, this one included, from one mark to the next."""

    def __init__(self, named):
        self.pids = dict(item.split('=', 1) for item in named)
        self.pids['load'] = str(os.getpid())
        self.last = self.now()

    def now(self):
        return {name: cpu_seconds(pid) for name, pid in self.pids.items()}

    def mark(self):
        now = self.now()
        spent = {name: round(now[name] - self.last[name], 2) for name in now}
        self.last = now
        return spent


def run(reactor, ser, args, result):
    mono = reactor.monotonic
    ser.connect_uart(args.port, 250000)
    queue = ser.get_default_command_queue()
    msgparser = ser.get_msgparser()
    stats = lambda: parse_stats(ser.stats(mono()))
    first = stats()
    cpu = CpuMeter(args.cpu_of)

    # Stream: commands that need no reply, as a print sends its step commands, then one round
    # trip, which ends only after the MCU has taken every command before it.
    nops = packed(msgparser.create_command('debug_nop'), args.stream)
    before = stats()
    start = mono()
    for cmds in nops:
        ser.raw_send(cmds, 0, 0, queue)
    queued = mono()
    ser.send_with_response('get_uptime', 'uptime')
    end = mono()
    after = stats()
    result['stream'] = {
        'commands': args.stream, 'seconds': end - start, 'enqueue_seconds': queued - start,
        'per_second': args.stream / (end - start),
        'bytes_write': after['bytes_write'] - before['bytes_write'],
        'bytes_retransmit': after['bytes_retransmit'] - before['bytes_retransmit'],
        'bytes_invalid': after['bytes_invalid'] - before['bytes_invalid'], 'cpu_s': cpu.mark()}

    # Pipelined queries: every get_uptime sent at once, each reply counted.
    got = [0]
    all_replies = reactor.completion()

    def count_reply(params):  # on klippy's reader thread
        got[0] += 1
        if got[0] == args.pipelined:
            reactor.async_complete(all_replies, True)
    ser.register_response(count_reply, 'uptime')
    queries = packed(msgparser.create_command('get_uptime'), args.pipelined)
    before = stats()
    start = mono()
    for cmds in queries:
        ser.raw_send(cmds, 0, 0, queue)
    all_replies.wait(start + 600.)
    end = mono()
    after = stats()
    ser.register_response(None, 'uptime')
    result['pipelined'] = {
        'commands': args.pipelined, 'replies': got[0], 'seconds': end - start,
        'per_second': got[0] / (end - start),
        'bytes_retransmit': after['bytes_retransmit'] - before['bytes_retransmit'],
        'bytes_invalid': after['bytes_invalid'] - before['bytes_invalid'], 'cpu_s': cpu.mark()}

    # Strict round trips: each query waits for its reply before the next goes out.
    before = stats()
    times = []
    for _ in range(args.round_trips):
        t = mono()
        ser.send_with_response('get_uptime', 'uptime')
        times.append(mono() - t)
    after = stats()
    times.sort()
    result['round_trips'] = {
        'count': len(times), 'median_ms': 1000 * times[len(times) // 2],
        'p99_ms': 1000 * times[min(len(times) - 1, int(len(times) * .99))],
        'bytes_retransmit': after['bytes_retransmit'] - before['bytes_retransmit'],
        'bytes_invalid': after['bytes_invalid'] - before['bytes_invalid'],
        'srtt_ms': 1000 * after['srtt'], 'cpu_s': cpu.mark()}
    result['total'] = {'bytes_retransmit': after['bytes_retransmit'] - first['bytes_retransmit'],
                       'bytes_invalid': after['bytes_invalid']}
    ser.disconnect()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('klippy')
    ap.add_argument('port')
    ap.add_argument('--stream', type=int, default=40000)
    ap.add_argument('--pipelined', type=int, default=2000)
    ap.add_argument('--round-trips', type=int, default=500)
    ap.add_argument('--cpu-of', action='append', default=[], metavar='NAME=PID')
    args = ap.parse_args()
    sys.path.insert(0, args.klippy)
    import reactor as reactor_mod
    import serialhdl
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    reactor = reactor_mod.Reactor()
    ser = serialhdl.SerialReader(reactor)
    result = {}
    failure = []

    def body(eventtime):
        try:
            run(reactor, ser, args, result)
        except Exception as e:  # reported below; the reactor must end either way
            logging.exception('load failed')
            failure.append(str(e))
        reactor.end()

    reactor.register_callback(body)
    reactor.run()
    reactor.finalize()
    if failure:
        print('load.py: %s' % failure[0], file=sys.stderr)
        return 1
    print(json.dumps(result))
    return 0


if __name__ == '__main__':
    sys.exit(main())
