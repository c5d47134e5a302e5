// CAN-to-serial path: the MCU's frames reach the host as message blocks; announces are acknowledged.
#include "can2pty.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_link.h"
#include "can_send.h"
#include "frame_id.h"
#include "message_block.h"
#include "state.h"

namespace {

// How long a block waits for room in a full pty before it is given up. The host's reader
// normally empties the pty at once, but a busy host may pause; meanwhile frames wait in the
// socket's receive queue, so waiting loses nothing. A host that has stopped reading for good
// costs each block this long, and announces are answered that much later.
constexpr int ptyRoomWaitMs = 1000;

// Writes a whole block to the non-blocking master, waiting a bounded time for room, so a
// momentarily full pty does not tear the block. A block that finds no room at all is
// dropped whole; only a host that stops reading mid-block can still see a torn one.
// True when every byte went out.
bool block2pty(const uint8_t *block, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, block + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // A hang-up means the last client is gone and will never make room.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
        if (poll(waits, 2, ptyRoomWaitMs) <= 0 || waits[1].revents || (waits[0].revents & (POLLHUP | POLLERR)))
            return false;
    }
    return true;
}

void serial2pty(const canfd_frame &frame, int nbytes, const can_fd_frame &rec)
{
    if (active == 0)
        return; // no client: the frame is dropped
    uint8_t n = static_cast<uint8_t>(rec.can_id.id.msglen);
    uint8_t seq = static_cast<uint8_t>(rec.can_id.id.sequence);
    // The CRC is computed afresh here, so bytes the bus never delivered would reach the host as a valid block.
    if (n > received_data_bytes(frame, nbytes))
        return;
    memcpy(encodeBuffer + 2, frame.data, n);
    command_add_frame(encodeBuffer, static_cast<uint8_t>(n + 5), seq);
    size_t len = n + 5u;
    // Klipper's host takes an empty block as an acknowledgement, but one whose sequence byte
    // it has already read in an empty block as a NAK, and then retransmits every block in
    // flight. So a block with content is followed by an empty block with its sequence byte
    // (built right behind it, 64 + 5 + 5 bytes fit, one write) only when that byte is new,
    // while an empty block from the MCU goes through as it is: a repeat is the MCU's own NAK.
    bool companion = n > 0 && seq != lastEmptySeq;
    if (companion) {
        command_add_frame(encodeBuffer + len, 5, seq);
        len += 5;
    }
    if (block2pty(encodeBuffer, len) && (companion || n == 0))
        lastEmptySeq = seq;
}

// How long an acknowledgement waits for room in a full send buffer. Meanwhile the MCU's frames
// wait in the receive queue; an announce left unanswered is repeated by the MCU.
constexpr int ackRoomWaitMs = 1000;

void acknowledge2can(can_fd_frame &rec)
{
    can_frame ack{};
    ack.can_id = acknowledge_announce_id(rec, mcuAddress);
    frame2can(&ack, sizeof ack, ackRoomWaitMs);
}

// Reports frames the full receive queue dropped since the last report; the kernel attaches
// its running count to each frame queued after a drop.
void report_drops(msghdr &msg, uint32_t &reported)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL)
            continue;
        uint32_t drops;
        memcpy(&drops, CMSG_DATA(c), sizeof drops);
        if (drops != reported)
            fprintf(stderr, "%s: receive queue full, %u frames dropped\n", portName, drops - reported);
        reported = drops;
    }
}

} // namespace

void can2pty(const canfd_frame *frame, int nbytes)
{
    if (nbytes < static_cast<int>(offsetof(canfd_frame, data)))
        return; // not even the identifier and length arrived
    can_fd_frame rec{};
    switch (classify_received(rec, frame->can_id, mcuAddress)) {
    case received_serial_data:
        serial2pty(*frame, nbytes, rec);
        break;
    case received_announce:
        acknowledge2can(rec); // whether or not a client has the port
        break;
    case received_ignored:
        break;
    }
}

void *CanRxThread(void *)
{
    // stopEvent stays readable once written, so the stop request ends the wait at once. poll
    // skips linkEvents when it is -1 (no interface to follow).
    pollfd waits[3] = {{sock, POLLIN, 0}, {stopEvent, POLLIN, 0}, {linkEvents, POLLIN, 0}};
    uint32_t dropsReported = 0;
    while (threadexit == 0) {
        canfd_frame frame;
        iovec iov{&frame, sizeof frame};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Under traffic the next frame is usually queued already: poll only when none is.
        // An error pending on the socket is taken by this read too, so it cannot keep poll awake.
        ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (got >= 0) {
            report_drops(msg, dropsReported);
            can2pty(&frame, static_cast<int>(got));
        } else if (errno == ENODEV) {
            followInterface(); // its interface is being removed
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            poll(waits, 3, -1);
            if (waits[2].revents & POLLIN) {
                drainLinkEvents();
                followInterface();
            }
        }
    }
    return nullptr;
}
