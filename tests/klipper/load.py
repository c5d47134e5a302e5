#!/usr/bin/python3
# Load on a Klipper MCU through klippy's own serial queue (serialhdl, its C helper): a stream of
# commands that need no reply, pipelined queries, strict round trips; prints one JSON line of
# figures with klippy's serial statistics per phase, its retransmits told apart by cause.
#   load.py KLIPPY_DIR PORT [--stream N] [--pipelined N] [--round-trips N] [--cpu-of NAME=PID ...]
# --cpu-of: also report the CPU seconds process PID (all its threads) spent in each phase.
import argparse
import json
import logging
import os
import sys
import threading
import time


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


class RetransmitWatch:
    """klippy's retransmits by cause, from its statistics sampled on a thread of its own every
    millisecond. After each acknowledgement that gives it a round-trip sample klippy sets its
    rto to srtt + 4 rttvar (at least 25 ms); a retransmit on its time-out doubles rto, one on a
    NAK (an empty block whose sequence byte it has read in an empty block before) leaves it, so
    a time-out is an rto that changed to twice or so its estimate. The next round-trip sample
    comes a round trip later at the earliest, so the statistics read just after a retransmit
    tell its cause, however late the sampling thread gets Python's lock."""

    def __init__(self, ser):
        self.ser = ser
        self.buf = ser.ffi_main.new('char[4096]')  # its own: the phases read statistics too
        self.events = []
        self.since = time.time()  # the last take
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def sample(self):
        self.ser.ffi_lib.serialqueue_get_stats(self.ser.serialqueue, self.buf, len(self.buf))
        return parse_stats(self.ser.ffi_main.string(self.buf).decode())

    def watch(self):
        last = self.sample()
        while not self.stop.wait(.001):
            now = self.sample()
            if now['bytes_retransmit'] != last['bytes_retransmit']:
                estimate = min(5., max(.025, now['srtt'] + max(4 * now['rttvar'], .001)))
                timeout = now['rto'] > 1.5 * estimate and now['rto'] != last['rto']
                with self.lock:
                    self.events.append({
                        'cause': 'timeout' if timeout else 'nak',
                        'bytes': now['bytes_retransmit'] - last['bytes_retransmit'],
                        'rto_ms': 1000 * now['rto'], 'estimate_ms': 1000 * estimate,
                        'in_flight': now['send_seq'] - now['receive_seq']})
            last = now

    def take(self):
        """The retransmits since the last take, and its wall-clock span."""
        with self.lock:
            events, self.events = self.events, []
        since, self.since = self.since, time.time()
        return {'wall': (since, self.since), 'timeout': sum(e['cause'] == 'timeout' for e in events),
                'nak': sum(e['cause'] == 'nak' for e in events), 'events': events}

    def end(self):
        self.stop.set()
        self.thread.join()


def run(reactor, ser, args, result):
    ser.connect_uart(args.port, 250000)
    stats = lambda: parse_stats(ser.stats(reactor.monotonic()))
    first = stats()
    cpu = CpuMeter(args.cpu_of)
    watch = RetransmitWatch(ser)
    try:
        phases(reactor, ser, args, result, stats, cpu, watch)
    finally:
        watch.end()
    last = stats()
    result['total'] = {'bytes_retransmit': last['bytes_retransmit'] - first['bytes_retransmit'],
                       'bytes_invalid': last['bytes_invalid']}
    ser.disconnect()


def phases(reactor, ser, args, result, stats, cpu, watch):
    mono = reactor.monotonic
    queue = ser.get_default_command_queue()
    msgparser = ser.get_msgparser()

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
        'bytes_invalid': after['bytes_invalid'] - before['bytes_invalid'], 'cpu_s': cpu.mark(),
        'retransmits': watch.take()}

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
        'bytes_invalid': after['bytes_invalid'] - before['bytes_invalid'], 'cpu_s': cpu.mark(),
        'retransmits': watch.take()}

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
        'srtt_ms': 1000 * after['srtt'], 'cpu_s': cpu.mark(), 'retransmits': watch.take()}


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
