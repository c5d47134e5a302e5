// Whole-record reads and writes on the CAN socket, each wait a poll.
#include "canio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "state.h"

namespace {

// A poll during which SIGINT and SIGTERM, blocked elsewhere, can arrive: a signal that came
// between a check of stopSignal and the wait ends the wait at once instead of being missed.
int poll_signals(pollfd *fds, nfds_t n, int timeout_ms)
{
    timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return ppoll(fds, n, timeout_ms < 0 ? nullptr : &t, &waitMask);
}

} // namespace

ssize_t can2record(int socket, canfd_frame *frame, int timeout_ms)
{
    *frame = canfd_frame{}; // nothing of the previous frame can show through a shorter one
    // A board of several also waits for the run's go to erase (-1, skipped, once it came).
    pollfd ready[2] = {{socket, POLLIN, 0}, {batchReleased ? -1 : batchGo, POLLIN, 0}};
    int n = poll_signals(ready, 2, timeout_ms);
    if (n <= 0 || !(ready[0].revents & (POLLIN | POLLERR)))
        return n < 0 ? n : 0; // -1 with errno EINTR when a signal ended the wait; 0 for the go
    return read(socket, frame, sizeof *frame);
}

send_result record2can(int socket, const void *record, size_t size, int timeout_ms)
{
    int64_t start = monotonic_ms();
    for (;;) {
        int64_t waited = monotonic_ms() - start;
        if (timeout_ms > 0 && waited >= timeout_ms)
            return sendTimedOut;
        if (waited >= sendStallMs && !stallTold) {
            stallTold = true;
            fprintf(stderr, "The CAN bus has taken no frame for %d s: is the board powered and connected, the bus "
                    "terminated (120 ohm at each end), and the interface at the board's bit rate (1000000, "
                    "dbitrate 1000000 fd on)? Still trying%s\n", sendStallMs / 1000,
                    timeout_ms > 0 ? " until --timeout" : "; --timeout S gives up");
        }
        // Waits in slices, so the stall report and the time-out come on time.
        int slice = timeout_ms > 0 ? static_cast<int>(std::min<int64_t>(timeout_ms - waited, 1000)) : 1000;
        pollfd ready{socket, POLLOUT, 0};
        if (poll_signals(&ready, 1, slice) < 0 && errno == EINTR)
            return sendInterrupted;
        if (!(ready.revents & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        ssize_t written = write(socket, record, size);
        if (written == static_cast<ssize_t>(size))
            return sendOk;
        // ENOBUFS is the interface's transmit queue full (on a USB adapter ten frames, shared with
        // every other sender), not a lost frame, and a socket's POLLOUT does not see that queue:
        // the same frame goes again once the bus has drained a little.
        if (written < 0 && errno == ENOBUFS) {
            if (poll_signals(nullptr, 0, queueFullBackoffMs) < 0 && errno == EINTR)
                return sendInterrupted;
        } else if (written < 0 && errno == EINTR) {
            return sendInterrupted;
        } else {
            return sendFailed;
        }
    }
}
