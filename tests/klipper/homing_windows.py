# klippy extras module of the homing phase (tests/klipper/homing.py links it into the Klipper
# tree's klippy/extras/): homing windows across the main MCU and one tool MCU, through klippy's
# own trigger sync (mcu.TriggerDispatch, mcu.MCU_trsync, the C helper's trdispatch), as a homing
# move drives it, without steppers or an endstop: the main MCU's trsync ends each window at its
# end time, or an MCU's trsync times out (a trip: "Communication timeout during homing").
#
#   [homing_windows]
#   tools: toolbridge, tooldirect     # [mcu NAME] sections, each paired with [mcu]
#   results: /path/results.jsonl      # one JSON line per window or series of round trips
#
#   HOMING_ROUND_TRIPS TOOL=NAME SECONDS=S    get_uptime round trips on that tool MCU, one after
#                                             another for S seconds
#   HOMING_WINDOWS COUNT=N TIMEOUT=S WINDOW=S windows of WINDOW seconds, the tools in turn,
#                                             with mcu.TRSYNC_TIMEOUT set to TIMEOUT
import json
import mcu

STATE = "trsync_state oid=%c can_trigger=%c trigger_reason=%c clock=%u"
# Print-like traffic to the tool MCU during each window: commands that need no reply, as a
# print's step commands, this many every TRAFFIC_PERIOD seconds.
TRAFFIC_BURST = 8
TRAFFIC_PERIOD = .004
LEAD = .100  # a window's start lies this far ahead of now, as a homing move's first step


class HomingWindows:
    def __init__(self, config):
        self.printer = config.get_printer()
        self.reactor = self.printer.get_reactor()
        self.results = config.get('results')
        main = mcu.get_printer_mcu(self.printer, 'mcu')
        self.pairs = {}
        for name in config.getlist('tools'):
            tool = mcu.get_printer_mcu(self.printer, name)
            dispatch = mcu.TriggerDispatch(main)
            # As TriggerDispatch.add_stepper does for a stepper on another MCU, minus the stepper.
            dispatch._trsyncs.append(mcu.MCU_trsync(tool, dispatch._trdispatch))
            self.pairs[name] = {'dispatch': dispatch}
            tool.register_config_callback(lambda p=self.pairs[name], t=tool: p.update(
                nop=t.lookup_command('debug_nop'),
                uptime=t.lookup_query_command('get_uptime', 'uptime high=%u clock=%u')))
        self.traffic_to = None
        self.traffic_timer = self.reactor.register_timer(self.traffic)
        gcode = self.printer.lookup_object('gcode')
        gcode.register_command('HOMING_ROUND_TRIPS', self.cmd_round_trips)
        gcode.register_command('HOMING_WINDOWS', self.cmd_windows)

    def write(self, record):
        with open(self.results, 'a') as f:
            f.write(json.dumps(record) + '\n')

    def traffic(self, eventtime):
        for _ in range(TRAFFIC_BURST):
            self.traffic_to.send()
        return eventtime + TRAFFIC_PERIOD

    def cmd_round_trips(self, gcmd):
        name = gcmd.get('TOOL')
        query = self.pairs[name]['uptime']
        times = []
        start = self.reactor.monotonic()
        end = start + gcmd.get_float('SECONDS', 3., above=0.)
        while start < end:
            query.send()
            now = self.reactor.monotonic()
            times.append(now - start)
            start = now
        self.write({'round_trips': name, 'seconds': times})

    def window(self, name, timeout, length):
        pair = self.pairs[name]
        dispatch = pair['dispatch']
        mcu.TRSYNC_TIMEOUT = timeout  # as users patch klippy's constant
        main = dispatch._trsyncs[0].get_mcu()
        print_time = main.estimated_print_time(self.reactor.monotonic()) + LEAD
        self.traffic_to = pair['nop']
        self.reactor.update_timer(self.traffic_timer, self.reactor.NOW)
        dispatch.start(print_time)
        # Each MCU's reports as the host's reader took them, and how long after the MCU sent them
        # by klippy's clock estimate, then on to klippy's own handler.
        seen, delays, tripped_by = {}, {}, []
        for trsync in dispatch._trsyncs:
            m = trsync.get_mcu()
            times = seen[m.get_name()] = []
            delay = delays[m.get_name()] = []

            def state(params, trsync=trsync, times=times, delay=delay, m=m):
                times.append(params['#receive_time'])
                if params['can_trigger']:
                    delay.append(m.estimated_print_time(params['#receive_time'])
                                 - m.clock_to_print_time(m.clock32_to_clock64(params['clock'])))
                if not params['can_trigger'] and params['trigger_reason'] >= mcu.MCU_trsync.REASON_COMMS_TIMEOUT:
                    tripped_by.append(m.get_name())
                trsync._handle_trsync_state(params)
            trsync.get_mcu().register_serial_response(state, STATE, trsync.get_oid())
        dispatch.wait_end(print_time + length)
        reason = dispatch.stop()
        self.reactor.update_timer(self.traffic_timer, self.reactor.NEVER)
        return {'pair': name, 'timeout': timeout, 'reason': reason, 'trip': reason >= mcu.MCU_trsync.REASON_COMMS_TIMEOUT,
                'tripped_by': tripped_by, 'delays': delays, 'reports': {m: len(t) for m, t in seen.items()},
                'max_gap': {m: max([b - a for a, b in zip(t, t[1:])] or [0.]) for m, t in seen.items()}}

    def cmd_windows(self, gcmd):
        count = gcmd.get_int('COUNT', 10, minval=1)
        timeout = gcmd.get_float('TIMEOUT', mcu.TRSYNC_TIMEOUT, above=0.)
        length = gcmd.get_float('WINDOW', .3, above=0.)
        default = mcu.TRSYNC_TIMEOUT
        names = list(self.pairs)
        try:
            for i in range(count):
                # The pairs in turn, the first of each round alternating, so load falls on all alike.
                for name in names[i % 2:] + names[:i % 2]:
                    self.write(self.window(name, timeout, length))
                    self.reactor.pause(self.reactor.monotonic() + .05)
        finally:
            mcu.TRSYNC_TIMEOUT = default


def load_config(config):
    return HomingWindows(config)
