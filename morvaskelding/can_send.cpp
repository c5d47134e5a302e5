// Frames to the shared CAN socket: each one whole write, waiting for room beside the stop request.
#include "can_send.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "counters.h"
#include "monotonic.h"
#include "output.h"
#include "state.h"

namespace {

// A full transmit queue shows in no descriptor, so the refused frame is tried again after a
// pause: first about one frame's time on a slow bus, doubling while the queue stays full.
constexpr int queueRetryFirstMs = 1;
constexpr int queueRetryMaxMs = 64;
// A bus that has taken no frame this long while frames wait is told of once, as Klipper's host
// tells of a bus on which nothing could be sent.
constexpr int stallToldMs = 100;

// Lines on an interface that takes no frame, like those on the bus's health: at most one a second.
constexpr int downLineGapMs = 1000;

// The interface is down: said once when that begins. One that goes down again within a second of
// the last such line is not told, nor is its end; its frames are counted all the same.
void tellDown()
{
    if (sendTold.load(std::memory_order_relaxed) & send_down)
        return; // told already: every frame while it lasts comes here
    long long now = nowMs();
    if (now - sendDownToldMs.load(std::memory_order_relaxed) < downLineGapMs ||
        (sendTold.fetch_or(send_down, std::memory_order_relaxed) & send_down))
        return;
    sendDownToldMs.store(now, std::memory_order_relaxed);
    say(STDERR_FILENO, "%s is down: blocks are dropped (send_given_up) until it is up again: ip link set %s up\n",
        portName, portName);
}

// A frame went out: what was told of the send path is over, said once by whichever thread clears
// it, and told again at its next start.
void tellSendingAgain()
{
    unsigned was = sendTold.exchange(0, std::memory_order_relaxed);
    if (was & send_down)
        say(STDERR_FILENO, "%s: up again; relaying\n", portName);
    if (was & send_stalled)
        say(STDERR_FILENO, "%s: the bus takes frames again; relaying\n", portName);
}

} // namespace

unsigned frames2can(mmsghdr *msgs, unsigned count, int roomWaitMs, int hangUp, void (*onHangUp)())
{
    // stopEvent stays readable once written, so the stop request ends every wait at once.
    pollfd waits[3] = {{sock, POLLOUT, 0}, {stopEvent, POLLIN, 0}, {hangUp, 0, 0}};
    unsigned next = 0;
    unsigned taken = 0; // frames the socket took
    long long waitEnd = -1; // when the frame at next gives up waiting; -1 while it has not waited
    long long stallEnd = -1; // when the wait for the frame at next is a stall worth a line
    int retryMs = queueRetryFirstMs;
    while (next < count) {
        // The call stops at a frame the socket refuses and says why only when that frame is the
        // first: the next call, from that frame, learns it.
        int sent = sendmmsg(sock, msgs + next, count - next, 0);
        if (sent > 0) {
            if (waitEnd >= 0)
                bumpShared(counters.sendRetried);
            if (sendTold.load(std::memory_order_relaxed) != 0)
                tellSendingAgain();
            stallEnd = -1;
            next += static_cast<unsigned>(sent);
            taken += static_cast<unsigned>(sent);
            waitEnd = -1;
            retryMs = queueRetryFirstMs;
            continue;
        }
        int err = errno;
        // ENXIO: sock is not bound (no interface of its name yet); ENODEV: its interface has just
        // gone; EINVAL: a CAN FD frame on an interface in classic mode. The receive thread tells
        // each once, at its start and its end; ENETDOWN is told here, once.
        if (err == ENETDOWN)
            tellDown();
        if (err == ENXIO || err == ENODEV || err == ENETDOWN || err == EINVAL) {
            bumpShared(counters.sendGivenUp);
            next++;
            waitEnd = -1;
            continue;
        }
        bool queueFull = err == ENOBUFS;
        if (queueFull || err == EAGAIN || err == EWOULDBLOCK) {
            long long now = nowMs();
            if (waitEnd < 0)
                waitEnd = roomWaitMs < 0 ? LLONG_MAX : now + roomWaitMs;
            if (stallEnd < 0)
                stallEnd = now + stallToldMs;
            if (now >= stallEnd && !(sendTold.fetch_or(send_stalled, std::memory_order_relaxed) & send_stalled))
                say(STDERR_FILENO, "%s: the bus has taken no frame for %d ms while blocks wait: is the tool board "
                                   "powered and on this bus, and the bus up?\n", portName, stallToldMs);
            if (now < waitEnd) {
                long long left = waitEnd - now;
                // Wakes when the stall is worth its line, unless one has told of it.
                if (now < stallEnd && !(sendTold.load(std::memory_order_relaxed) & send_stalled) && stallEnd - now < left)
                    left = stallEnd - now;
                int timeout = left > INT_MAX ? -1 : static_cast<int>(left);
                if (queueFull && (timeout < 0 || timeout > retryMs))
                    timeout = retryMs;
                if (queueFull && retryMs < queueRetryMaxMs)
                    retryMs *= 2;
                waits[0].fd = queueFull ? -1 : sock; // room in the send buffer is no room in the queue
                int ready = poll(waits, 3, timeout);
                if (ready > 0 && waits[1].revents)
                    return taken; // the frames go with the bridge
                if (ready > 0 && waits[2].revents) {
                    waits[2].fd = -1; // once: it stays hung up until the next client
                    if (waits[2].revents & POLLHUP)
                        onHangUp();
                }
                continue; // room, a pause over, or an error that the next call reports
            }
        }
        sayError("Error sending command via CAN FD!", err);
        bumpShared(counters.sendGivenUp);
        next++;
        waitEnd = -1;
        stallEnd = -1;
        retryMs = queueRetryFirstMs;
    }
    return taken;
}

void frame2can(const void *frame, size_t size, int roomWaitMs)
{
    iovec iov{const_cast<void *>(frame), size};
    mmsghdr msg{};
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    frames2can(&msg, 1, roomWaitMs);
}
