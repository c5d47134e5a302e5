// Following the bus's health on the receive thread: error frames and link messages in, a line for
// each change out, and the figures for the counters line.
#include "bus_watch.h"

#include <cstddef>
#include <linux/netlink.h>
#include <unistd.h>

#include "bus_state.h"
#include "counters.h"
#include "monotonic.h"
#include "output.h"
#include "state.h"

namespace {

void health2counters()
{
    counters.busCondition.store(busHealth.now, std::memory_order_relaxed);
}

// The counts pass through plain integers because applyBusReport adds to those; load and store are
// separate steps, so an addition by another thread in between would be lost.
void report2health(const BusReport &r)
{
    BusCounts c{counters.busOffs.load(std::memory_order_relaxed), counters.passiveEntries.load(std::memory_order_relaxed),
                counters.unackedTx.load(std::memory_order_relaxed)};
    applyBusReport(busHealth, c, r);
    counters.busOffs.store(c.busOffs, std::memory_order_relaxed);
    counters.passiveEntries.store(c.passiveEntries, std::memory_order_relaxed);
    counters.unackedTx.store(c.unackedTx, std::memory_order_relaxed);
    health2counters();
    counters.txErrors.store(busHealth.txErrors, std::memory_order_relaxed);
    counters.rxErrors.store(busHealth.rxErrors, std::memory_order_relaxed);
}

} // namespace

void errorFrame2health(const canfd_frame &frame, int nbytes)
{
    int len = nbytes - static_cast<int>(offsetof(canfd_frame, data));
    if (len < 0)
        return;
    // A 16-byte classic frame leaves 16 - 8 = 8 data bytes; the smaller of that and frame.len
    // bounds the decoder, which takes bytes beyond it as 0.
    report2health(busReportOfErrorFrame(frame.can_id, frame.data, len < frame.len ? len : frame.len));
}

void answered2health()
{
    if (applyBusAnswered(busHealth))
        health2counters();
}

void linkMessages2health(const char *buf, size_t len)
{
    auto *h = reinterpret_cast<const nlmsghdr *>(buf);
    for (size_t left = len; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        BusReport r;
        // A message about another interface returns false and leaves the health untouched.
        if (busReportOfLinkMessage(h, left, sockIfindex, r))
            report2health(r);
    }
}

int tellBus()
{
    if (busHealth.now == busHealth.told)
        return -1; // the usual case, without a look at the clock
    long long now = nowMs();
    int wait = busLineWaitMs(busHealth, now);
    // A line told at 5000 and a change at 5400 give 5000 + 1000 - 5400 = 600 ms; told stays
    // unchanged, so a condition that reverts by then gets no line.
    if (wait != 0)
        return wait;
    char line[256];
    say(STDERR_FILENO, "%s\n", busLine(busHealth, portName, line, sizeof line));
    // Set after busLine, which reads the old told to recognise the end of a no-ACK episode.
    busHealth.told = busHealth.now;
    busHealth.toldMs = now;
    return -1;
}
