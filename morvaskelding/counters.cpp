// The bridge's counters: kept always, read as one line on standard error.
#include "counters.h"

#include <cinttypes>
#include <cstdio>

// Picks one word for the send path and the controller together, the first match winning: interface
// down, then a stall, then the controller's own condition. With send_stalled alone set, bus_active
// gives "stalled", while bus_no_ack keeps its own name.
const char *busStateName(bus_condition c, unsigned told)
{
    // An ill controller says more than a stall, which it explains.
    bool ill = c != bus_unknown && c != bus_active && c != bus_restarted;
    // In sendTold this bit is cleared only when the socket next takes a frame, not when the
    // interface comes up.
    if (told & send_down)
        return "interface-down";
    if ((told & send_stalled) && !ill)
        return "stalled";
    return busConditionName(c);
}

// Returns snprintf's result: the full line's length without its terminator, which is size or more
// when out was too small, so check it before using it as a byte count.
int countersLine(const Counters &c, unsigned told, const char *who, char *out, size_t size)
{
    // Relaxed loads keep each value whole, but counters bumped meanwhile may make the line mix
    // slightly different moments.
    auto v = [](const std::atomic<uint64_t> &a) { return a.load(std::memory_order_relaxed); };
    // An error count the interface has not told is "?".
    char tx[12] = "?", rx[12] = "?";
    // Zero is a real count and prints as "0"; only a negative value leaves the "?".
    if (int n = c.txErrors.load(std::memory_order_relaxed); n >= 0)
        snprintf(tx, sizeof tx, "%d", n);
    if (int n = c.rxErrors.load(std::memory_order_relaxed); n >= 0)
        snprintf(rx, sizeof rx, "%d", n);
    return snprintf(out, size,
                    "%s: to_mcu=%" PRIu64 " to_host=%" PRIu64 " empty_relayed=%" PRIu64 " empty_added=%" PRIu64
                    " empty_consumed=%" PRIu64 " pty_full_dropped=%" PRIu64 " resync_bytes=%" PRIu64 " no_client_frames=%" PRIu64
                    " kernel_dropped=%" PRIu64 " send_retried=%" PRIu64 " send_given_up=%" PRIu64
                    " bus_state=%s tx_errors=%s rx_errors=%s bus_offs=%" PRIu64 " error_passive=%" PRIu64 " no_ack=%" PRIu64
                    " interface_lost=%" PRIu64 " interface_back=%" PRIu64 " sessions=%" PRIu64 "\n",
                    who, v(c.blocksToMcu), v(c.blocksToHost), v(c.emptiesRelayed), v(c.emptiesAdded),
                    v(c.emptiesConsumed), v(c.ptyFullDropped), v(c.resyncBytes), v(c.framesNoClient), v(c.kernelDropped),
                    v(c.sendRetried), v(c.sendGivenUp),
                    busStateName(static_cast<bus_condition>(c.busCondition.load(std::memory_order_relaxed)), told), tx, rx,
                    v(c.busOffs), v(c.passiveEntries), v(c.unackedTx), v(c.interfaceLost), v(c.interfaceBack), v(c.sessions));
}
