// Frames to the shared CAN socket: each one whole write, waiting for room beside the stop request.
#include "can_send.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>

#include "state.h"

void frames2can(mmsghdr *msgs, unsigned count, int roomWaitMs)
{
    unsigned next = 0;
    while (next < count) {
        // The call stops at a frame the socket refuses and says why only when that frame is the
        // first: the next call, from that frame, learns it.
        int sent = sendmmsg(sock, msgs + next, count - next, 0);
        if (sent > 0) {
            next += static_cast<unsigned>(sent);
            continue;
        }
        // ENXIO: sock is not bound (no interface of its name yet); ENODEV: its interface has just gone.
        if (errno == ENXIO || errno == ENODEV) {
            next++;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // stopEvent stays readable once written, so the stop request ends this wait at once.
            pollfd waits[2] = {{sock, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
            int ready = poll(waits, 2, roomWaitMs);
            if (ready > 0 && waits[1].revents)
                return; // the frames go with the bridge
            if (ready > 0 || (ready < 0 && errno == EINTR))
                continue; // room, or an error that the next call reports
            if (ready == 0)
                errno = EAGAIN;
        }
        perror("Error sending command via CAN FD!");
        next++;
    }
}

void frame2can(const void *frame, size_t size, int roomWaitMs)
{
    iovec iov{const_cast<void *>(frame), size};
    mmsghdr msg{};
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    frames2can(&msg, 1, roomWaitMs);
}
