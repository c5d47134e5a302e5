// CAN-to-serial path: the MCU's frames reach the host as message blocks; announces are acknowledged.
#include "can2pty.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus_watch.h"
#include "can_link.h"
#include "can_send.h"
#include "counters.h"
#include "frame_id.h"
#include "message_block.h"
#include "output.h"
#include "state.h"

namespace {

// How long the blocks of one batch wait for room in a full pty before they are given up. The
// host's reader normally empties the pty at once, but a busy host may pause; meanwhile frames
// wait in the socket's receive queue, so waiting loses nothing. A host that has stopped reading
// for good costs each batch this long, and announces are answered that much later; one that
// stopped with a block half written holds the receive thread until it reads on or closes.
constexpr int ptyRoomWaitMs = 1000;

// Where the block that byte at lies in ends, blocks being whole blocks from the start (each
// begins with its length); at itself when a block begins there.
size_t blockEnd(const uint8_t *blocks, size_t at)
{
    size_t end = 0;
    while (end < at)
        end += blocks[end];
    return end;
}

// Writes blocks to the non-blocking master, waiting a bounded time for room, so a momentarily
// full pty does not tear a block. A block begun is finished however long the host takes, unless
// the port closes (the transmit thread then flushes the rest of the session) or the bridge
// stops: a torn block would cost the host's reader the block after it too. Blocks that find no
// room at all are dropped whole. Returns the bytes that went out: all len of them, or where it
// gave up.
size_t blocks2pty(const uint8_t *blocks, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, blocks + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            break;
        // A hang-up means the last client is gone and will never make room.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {stopEvent, POLLIN, 0}};
        int waitMs = blockEnd(blocks, done) == done ? ptyRoomWaitMs : -1;
        if (poll(waits, 2, waitMs) <= 0 || waits[1].revents || (waits[0].revents & (POLLHUP | POLLERR)))
            break;
    }
    return done;
}

// The bytes for the host of frames taken off the socket together, built in encodeBuffer in
// arrival order, and a mark at the end of each block: what it counts once the host can read it
// whole, and for an empty block what lastEmptySeq and pendingCompanionSeq become then.
struct HostBatch {
    size_t len = 0;
    int emptySeq = lastEmptySeq;             // as it will be once the host has read the batch so far
    int companionSeq = pendingCompanionSeq; // likewise
    unsigned marks = 0;
    struct {
        size_t end;                         // where the block ends in encodeBuffer
        std::atomic<uint64_t> *delivered;   // counted when written whole; nullptr: a consumed block, no bytes
        bool empty;                         // an empty block (or a consumed one): the two sequences follow it
        int seq;
        int companionSeq; // pendingCompanionSeq once the host has read up to end
    } mark[2 * rxBurst]; // at most a block and its companion per frame
};

void serial2batch(const canfd_frame &frame, int nbytes, const can_fd_frame &rec, HostBatch &b)
{
    if (active == 0) {
        bump(counters.framesNoClient); // no client: the frame is dropped
        return;
    }
    if (unsigned now = clientSession.load(std::memory_order_relaxed); now != ackSession) {
        ackSession = now; // a new client: it has read no empty block and been given no companion
        lastEmptySeq = pendingCompanionSeq = b.emptySeq = b.companionSeq = -1;
    }
    uint8_t n = static_cast<uint8_t>(rec.can_id.id.msglen);
    uint8_t seq = static_cast<uint8_t>(rec.can_id.id.sequence);
    // The CRC is computed afresh here, so bytes the bus never delivered would reach the host as a valid block.
    if (n > received_data_bytes(frame, nbytes))
        return;
    // Klipper's host takes an empty block as an acknowledgement, but one whose sequence byte
    // it has already read in an empty block as a NAK, and then retransmits every block in
    // flight. The MCU follows its replies with an empty block of its own; the bridge's
    // companion, written at once after a reply, is that acknowledgement delivered early. So
    // the MCU's first empty block repeating a companion is consumed, and every further one
    // goes through: a repeat the MCU sends on its own is its NAK.
    if (n == 0 && seq == b.companionSeq) {
        b.companionSeq = -1;
        b.mark[b.marks++] = {b.len, nullptr, true, b.emptySeq, -1};
        bump(counters.emptiesConsumed);
        return;
    }
    uint8_t *block = encodeBuffer + b.len;
    memcpy(block + 2, frame.data, n);
    command_add_frame(block, static_cast<uint8_t>(n + 5), seq);
    b.len += n + 5u;
    // A block with content gets an empty block with its sequence byte only when that byte is
    // new: a second reply to one of the host's blocks needs no second acknowledgement.
    bool companion = n > 0 && seq != b.emptySeq;
    if (n > 0)
        b.mark[b.marks++] = {b.len, &counters.blocksToHost, false, 0, 0};
    if (companion) {
        command_add_frame(encodeBuffer + b.len, 5, seq);
        b.len += 5;
    }
    if (companion || n == 0) {
        b.emptySeq = seq;
        b.companionSeq = companion ? seq : -1;
        b.mark[b.marks++] = {b.len, companion ? &counters.emptiesAdded : &counters.emptiesRelayed, true, seq,
                             b.companionSeq};
    }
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
            say(STDERR_FILENO, "%s: receive queue full, %u frames dropped\n", portName, drops - reported);
        reported = drops;
        counters.kernelDropped.store(drops, std::memory_order_relaxed);
    }
}

// Handles one frame as a read of nbytes returned it: the MCU's serial data joins the batch, its announce is answered.
void frame2batch(const canfd_frame &frame, int nbytes, HostBatch &b)
{
    if (nbytes < static_cast<int>(offsetof(canfd_frame, data)))
        return; // not even the identifier and length arrived
    if (frame.can_id & CAN_ERR_FLAG) { // the interface's own report: they come only when the bus is unwell
        errorFrame2health(frame, nbytes);
        return;
    }
    if (busHealth.now == bus_no_ack) // a node acknowledged this frame: the bus works again
        answered2health();
    can_fd_frame rec{};
    switch (classify_received(rec, frame.can_id, mcuAddress)) {
    case received_serial_data:
        serial2batch(frame, nbytes, rec, b);
        break;
    case received_announce:
        acknowledge2can(rec); // whether or not a client has the port
        break;
    case received_ignored:
        break;
    }
}

// The batch's blocks in one write. A block counts as delivered once it went out whole, and
// lastEmptySeq and pendingCompanionSeq follow the empty blocks that did; the rest found no room.
void batch2pty(const HostBatch &b)
{
    size_t written = blocks2pty(encodeBuffer, b.len);
    for (unsigned i = 0; i < b.marks; i++) {
        const auto &m = b.mark[i];
        if (m.end > written) {
            if (m.delivered)
                bump(counters.ptyFullDropped);
            continue;
        }
        if (m.delivered)
            bump(*m.delivered);
        if (m.empty) {
            lastEmptySeq = m.seq;
            pendingCompanionSeq = m.companionSeq;
        }
    }
}

} // namespace

void can2pty(const canfd_frame *frame, int nbytes)
{
    HostBatch b;
    frame2batch(*frame, nbytes, b);
    batch2pty(b);
}

void *CanRxThread(void *)
{
    // stopEvent stays readable once written, so the stop request ends the wait at once. poll
    // skips linkEvents when it is -1 (no interface to follow).
    pollfd waits[3] = {{sock, POLLIN, 0}, {stopEvent, POLLIN, 0}, {linkEvents, POLLIN, 0}};
    uint32_t dropsReported = 0;
    canfd_frame frames[rxBurst];
    iovec iov[rxBurst];
    alignas(cmsghdr) char control[rxBurst][CMSG_SPACE(sizeof(uint32_t))];
    mmsghdr msgs[rxBurst]{};
    for (unsigned i = 0; i < rxBurst; i++) {
        iov[i] = {&frames[i], sizeof frames[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i];
    }
    // The first frame after a wait is taken alone, so its block is on its way to the host
    // before the kernel looks for a second; then every frame already queued is taken with one
    // call, and their blocks go to the host in one write.
    unsigned want = 1;
    while (threadexit == 0) {
        for (mmsghdr &m : msgs)
            m.msg_hdr.msg_controllen = sizeof control[0];
        // An error pending on the socket is taken by this call too (after frames, by the
        // next), so it cannot keep poll awake.
        int got = recvmmsg(sock, msgs, want, MSG_DONTWAIT, nullptr);
        if (got > 0) {
            HostBatch b;
            for (int i = 0; i < got; i++) {
                report_drops(msgs[i].msg_hdr, dropsReported);
                frame2batch(frames[i], static_cast<int>(msgs[i].msg_len), b);
            }
            batch2pty(b);
            tellBus();
            if (got == static_cast<int>(want)) {
                want = rxBurst;
                continue; // more may be queued
            }
            // Fewer than asked: the queue was empty a moment ago, and poll, not another call, waits for the next frame.
        } else if (got < 0 && errno == ENODEV) {
            followInterface(); // its interface is being removed
            continue;
        } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            continue;
        }
        // A line on the bus's condition that the one-a-second rule holds back is told when its second is over.
        want = 1;
        if (poll(waits, 3, tellBus()) == 0)
            continue;
        if (waits[2].revents & POLLIN) {
            drainLinkEvents();
            followInterface();
        }
    }
    return nullptr;
}
