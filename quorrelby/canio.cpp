// Whole-record reads and writes on the CAN socket, each wait a poll.
#include "canio.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

ssize_t can2record(int socket, canfd_frame *frame, int timeout_ms)
{
    *frame = canfd_frame{}; // nothing of the previous frame can show through a shorter one
    pollfd ready{socket, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) == 0)
        return 0;
    return read(socket, frame, sizeof *frame); // a failed poll shows up in the read's own result
}

bool record2can(int socket, const void *record, size_t size)
{
    for (;;) {
        pollfd ready{socket, POLLOUT, 0};
        poll(&ready, 1, -1);
        ssize_t written = write(socket, record, size);
        if (written == static_cast<ssize_t>(size))
            return true;
        // ENOBUFS is the interface's transmit queue full (on a USB adapter ten frames, shared with
        // every other sender), not a lost frame, and a socket's POLLOUT does not see that queue:
        // the same frame goes again once the bus has drained a little.
        if (written < 0 && errno == ENOBUFS)
            poll(nullptr, 0, queueFullBackoffMs);
        else if (written >= 0 || errno != EINTR)
            return false;
    }
}
