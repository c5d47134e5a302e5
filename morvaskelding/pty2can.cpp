// Serial-to-CAN path: message blocks the host writes to the pty go out as CAN FD frames.
#include "pty2can.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "can_send.h"
#include "counters.h"
#include "frame_id.h"
#include "message_block.h"
#include "state.h"

namespace {

// True when no process has the pty's slave open: the master then reports a hang-up.
bool hungUp()
{
    pollfd master{fd, POLLIN, 0};
    return poll(&master, 1, 0) == 1 && (master.revents & POLLHUP);
}

// A session's end: the reader drops the block the client left unfinished, so the next session
// starts with it in step.
void resetSession()
{
    active = 0;
    bump(counters.resyncBytes, static_cast<uint64_t>(input_pos));
    input_pos = 0;
    need_sync = 0;
    // What the receive thread wrote for the client and the pty still holds short of the slave's
    // line discipline is for nobody now: dropping it frees a receive thread waiting for room in
    // a pty the client had stopped reading. (The line discipline's own buffer is out of the
    // master's reach: a client that must not see it flushes its input when it opens.)
    tcflush(fd, TCOFLUSH);
}

// The last client has closed the port. What it wrote before its close goes out now, not
// into the next client's session. True when it had written anything.
bool endSession()
{
    active = 0; // first: the receive thread stops writing for a client that is gone
    // Until a read brings nothing: only then has all the client wrote been read.
    bool wrote = false;
    while (threadexitTx == 0 && input_event() != pty_read_nothing)
        wrote = true;
    resetSession();
    return wrote;
}

// The last client hung up while its frames waited for room on the bus. What it left unread in the
// pty is dropped now, while nothing can follow it there: once the next client opens and
// writes, its blocks would meet the unfinished one in the reader and be lost with it.
void cutSession()
{
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == 0)
        bump(counters.resyncBytes, static_cast<uint64_t>(unread));
    tcflush(fd, TCIFLUSH);
    sessionCut = true;
}

// Waits for the watch thread's signal of an open, then asks the master whether a client
// still holds the port. The signal is taken before the look, so an open after the look
// signals again and none is lost; a signal left from an earlier open finds the hang-up.
void awaitClient()
{
    pollfd waits[2] = {{stopEvent, POLLIN, 0}, {activeEvent, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 || !(waits[1].revents & POLLIN))
        return; // EINTR, or the stop request
    uint64_t opens;
    [[maybe_unused]] ssize_t drained = read(activeEvent, &opens, sizeof opens);
    // An open gone again with nothing written is no session: an stty -F beside the client, whose
    // signal waited for this look until the client's session ended, or a look at the port.
    if (!hungUp()) {
        clientSession.store(clientSession.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        active = 1; // after the number: a receive thread that sees the client sees its session
        bump(counters.sessions);
    } else if (endSession()) { // the client came and went already: what it wrote still goes out
        bump(counters.sessions);
    }
}

// Relays while a client holds the port; a second client's close is no hang-up, the last one's is.
void relaySession()
{
    pollfd waits[2] = {{stopEvent, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0)
        return; // EINTR
    if (waits[1].revents & (POLLHUP | POLLERR | POLLNVAL))
        endSession();
    else if (waits[1].revents & POLLIN)
        // Reads again only when a read filled all the room it had: one that left room has emptied
        // the master, and poll rather than another read waits for the host's next write.
        while (threadexitTx == 0 && input_event() == pty_read_full)
            ;
}

} // namespace

void *CanTxThread(void *)
{
    while (threadexitTx == 0) {
        if (active == 0)
            awaitClient();
        else
            relaySession();
    }
    return nullptr;
}

pty_read input_event()
{
    size_t room = sizeof input_buf - static_cast<size_t>(input_pos);
    ssize_t got = read(fd, input_buf + input_pos, room);
    if (got <= 0)
        return pty_read_nothing;
    input_pos += static_cast<int>(got);
    int at = 0; // bytes taken: what is left moves to the front once, after the last block
    for (;;) {
        int r = check_message(&need_sync, input_buf + at, input_pos - at);
        if (r == 0)
            break;
        if (r > 0)
            handle_message(input_buf + at);
        else
            bump(counters.resyncBytes, static_cast<uint64_t>(garbage_bytes(input_buf + at, -r)));
        at += r > 0 ? r : -r;
    }
    input_pos -= at;
    memmove(input_buf, input_buf + at, static_cast<size_t>(input_pos));
    batch2can();
    if (sessionCut) {
        // The blocks read before the hang-up have gone out; the session ends as at any close.
        sessionCut = false;
        resetSession();
        return pty_read_nothing;
    }
    return static_cast<size_t>(got) == room ? pty_read_full : pty_read_part;
}

void handle_message(const uint8_t *block)
{
    if (framesOut == std::size(frameOut))
        batch2can();
    canfd_frame &f = frameOut[framesOut++];
    uint8_t msglen = static_cast<uint8_t>(block[0] - 5);
    f.can_id = serial_data_id(mcuCanFrame, mcuAddress, msglen, block[1]);
    f.len = msglen;
    f.flags = 0; // no bit-rate switch
    f.__res0 = 0;
    f.__res1 = 0;
    memcpy(f.data, block + 2, msglen);
    memset(f.data + msglen, 0, sizeof f.data - msglen); // nothing stale goes on the bus
}

void batch2can()
{
    iovec iov[std::size(frameOut)];
    mmsghdr msgs[std::size(frameOut)]{};
    for (unsigned i = 0; i < framesOut; i++) {
        iov[i] = {&frameOut[i], sizeof frameOut[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // A bus that takes nothing holds the host's blocks in the pty meanwhile, not in this process.
    // While a client holds the port, its hang-up during the wait is caught there.
    bump(counters.blocksToMcu, frames2can(msgs, framesOut, -1, active == 1 ? fd : -1, cutSession));
    framesOut = 0;
}
