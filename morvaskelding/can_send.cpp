// Frames to the shared CAN socket: each one whole write, waiting for room beside the stop request.
#include "can_send.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "state.h"

void frame2can(const void *frame, size_t size, int roomWaitMs)
{
    for (;;) {
        ssize_t w = write(sock, frame, size);
        if (w == static_cast<ssize_t>(size))
            return;
        // ENXIO: sock is not bound (no interface of its name yet); ENODEV: its interface has just gone.
        if (w < 0 && (errno == ENXIO || errno == ENODEV))
            return;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // stopEvent stays readable once written, so the stop request ends this wait at once.
            pollfd waits[2] = {{sock, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
            int ready = poll(waits, 2, roomWaitMs);
            if (ready > 0 && waits[1].revents)
                return; // the frame goes with the bridge
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue; // room, or an error that the next write reports
            if (ready == 0)
                errno = EAGAIN;
        }
        perror("Error sending command via CAN FD!");
        return;
    }
}
