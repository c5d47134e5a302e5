// Whole-record reads and writes on the CAN socket, each wait a poll.
#include "canio.h"

#include <poll.h>
#include <unistd.h>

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
    pollfd ready{socket, POLLOUT, 0};
    poll(&ready, 1, -1);
    return write(socket, record, size) == static_cast<ssize_t>(size);
}
