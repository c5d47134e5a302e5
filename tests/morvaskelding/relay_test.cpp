// Both relay paths on real descriptors: a SEQPACKET pair stands in for the CAN socket, a raw pty for the host's port.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <random>
#include <sys/eventfd.h>
#include <thread>

#include "can2pty.h"
#include "capture.h"
#include "fixtures.h"
#include "pty2can.h"
#include "reference_block.h"
#include "state.h"

using namespace fixture;
using Bytes = std::vector<uint8_t>;

namespace {

// A refusal the socket has in store: after framesBefore more frames sent, the next one fails with
// error; framesBefore -1: none (the refusal came, or none was set).
struct Refusal {
    int framesBefore = -1;
    int error = 0;
} refusal;

} // namespace

// The bridge's sendmmsg, with refusal: a call goes as far as the frame refused and stops short
// of it, and only a call that starts at that frame fails with its error, as the kernel does.
extern "C" int sendmmsg(int sockfd, mmsghdr *msgs, unsigned count, int flags)
{
    using Send = int (*)(int, mmsghdr *, unsigned, int);
    static const Send send = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sendmmsg"));
    if (refusal.framesBefore < 0)
        return send(sockfd, msgs, count, flags);
    if (refusal.framesBefore == 0) {
        refusal.framesBefore = -1;
        errno = refusal.error;
        return -1;
    }
    int sent = send(sockfd, msgs, std::min(count, static_cast<unsigned>(refusal.framesBefore)), flags);
    if (sent > 0)
        refusal.framesBefore -= sent;
    return sent;
}

namespace {

const Bytes abcBlock{0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E};
const Bytes empty13{0x05, 0x13, 0xAC, 0x1A, 0x7E};
// The MCU's content 01 02 03 with sequence 0x11, as the host reads it: the block and its empty block.
const Bytes abc11{0x08, 0x11, 0x01, 0x02, 0x03, 0xEE, 0x45, 0x7E, 0x05, 0x11, 0x8F, 0x08, 0x7E};
const Bytes klipperConnect{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04};

Bytes content(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class Relay : public testing::Test {
protected:
    Pair bus; // a: the bridge's socket, b: the rest of the bus
    Pty pty;  // master: the bridge's fd, slave: the host
    bool running = false;

    void SetUp() override
    {
        bus = seqpacket_pair();
        pty = raw_pty();
        ASSERT_GE(bus.a, 0);
        ASSERT_GE(pty.master, 0);
        ASSERT_EQ(fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK), 0);
        sock = bus.a;
        fd = pty.master;
        stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        activeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(stopEvent, 0);
        ASSERT_GE(activeEvent, 0);
        threadexit = 0;
        threadexitTx = 0;
        active = 0;
        mcuAddress = 1;
        input_pos = 0;
        need_sync = 0;
        memset(&frameOut, 0xEE, sizeof frameOut); // stale bytes must not reach the bus
        framesOut = 0;
        memset(encodeBuffer, 0xEE, sizeof encodeBuffer);
        lastEmptySeq = -1;
        pendingCompanionSeq = -1;
        sendTold = 0;
    }

    void TearDown() override
    {
        stop();
        close_fd(bus.a);
        close_fd(bus.b);
        close_fd(pty.master);
        close_fd(pty.slave);
        close_fd(stopEvent);
        close_fd(activeEvent);
        sock = fd = -1;
    }

    void start()
    {
        ASSERT_EQ(pthread_create(&RxTh, nullptr, CanRxThread, nullptr), 0);
        ASSERT_EQ(pthread_create(&TxTh, nullptr, CanTxThread, nullptr), 0);
        running = true;
    }

    // Both threads must end on the stop request alone; the limit only keeps a hang from stalling the run.
    void stop()
    {
        if (!running)
            return;
        running = false;
        threadexit = 1;
        threadexitTx = 1;
        uint64_t one = 1;
        ASSERT_EQ(write(stopEvent, &one, sizeof one), 8);
        timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 10;
        EXPECT_EQ(pthread_timedjoin_np(RxTh, nullptr, &limit), 0) << "receive thread did not stop";
        EXPECT_EQ(pthread_timedjoin_np(TxTh, nullptr, &limit), 0) << "transmit thread did not stop";
    }

    // Reports an open of the port, as the watch thread does.
    void signalOpen()
    {
        uint64_t one = 1;
        ASSERT_EQ(write(activeEvent, &one, sizeof one), 8);
    }

    // Waits until active is want; the limit only keeps a fault from stalling the run.
    void awaitActive(int want)
    {
        for (int i = 0; i < 5000 && active != want; i++)
            usleep(1000);
        ASSERT_EQ(active, want);
    }

    // The host has the port open and its open is reported: the transmit thread begins a session.
    void clientOpens()
    {
        signalOpen();
        awaitActive(1);
    }

    // A new client opens the port the host had closed.
    void hostReopens()
    {
        pty.slave = open(ptsname(pty.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(pty.slave, 0);
    }

    void hostWrite(const Bytes &b)
    {
        ASSERT_EQ(write(pty.slave, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    // The next record on the bus, checked to be a whole CAN FD record; can_id 0 when none came.
    canfd_frame busFrame()
    {
        canfd_frame f{};
        ssize_t n = read_record(bus.b, &f, sizeof f, 5000);
        EXPECT_EQ(n, static_cast<ssize_t>(CANFD_MTU));
        return f;
    }

    void busSend(uint32_t can_id, const Bytes &data, size_t record = CANFD_MTU, int len = -1)
    {
        canfd_frame f{};
        f.can_id = can_id;
        f.len = static_cast<uint8_t>(len < 0 ? static_cast<int>(data.size()) : len);
        std::copy(data.begin(), data.end(), f.data);
        ASSERT_EQ(write(bus.b, &f, record), static_cast<ssize_t>(record));
    }
};

struct Sent {
    uint32_t can_id;
    Bytes data;
};

// A frame as the MCU must see it: identifier, length, no flags, content, then zeros.
void expectFrame(const canfd_frame &f, const Sent &want)
{
    EXPECT_EQ(f.can_id, want.can_id) << std::hex << f.can_id;
    ASSERT_EQ(f.len, want.data.size());
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.__res0, 0);
    EXPECT_EQ(f.__res1, 0);
    EXPECT_EQ(hex(f.data, f.len), hex(want.data));
    for (size_t i = f.len; i < sizeof f.data; i++)
        ASSERT_EQ(f.data[i], 0) << "data byte " << i << " after the content";
}

struct TxCase {
    const char *name;
    std::vector<Bytes> writes; // each a write of its own, with a pause between them
    std::vector<Sent> frames;
};

void PrintTo(const TxCase &c, std::ostream *os)
{
    *os << c.name;
}

class PtyToCan : public Relay, public testing::WithParamInterface<TxCase> {};

TEST_P(PtyToCan, BlocksBecomeFramesInOrder)
{
    start();
    clientOpens();
    const TxCase &c = GetParam();
    for (size_t i = 0; i < c.writes.size(); i++) {
        if (i)
            stays_quiet(bus.b, 100); // lets the thread read the earlier bytes on their own
        hostWrite(c.writes[i]);
    }
    for (const Sent &want : c.frames)
        expectFrame(busFrame(), want);
    EXPECT_TRUE(stays_quiet(bus.b, 200)) << "more frames than blocks";
}

const Bytes longBlock = reference::block(0x1F, content(59, 0x20));
const Bytes badCrc{0x08, 0x12, 0x61, 0x62, 0x63, 0x96, 0xC8, 0x7E};

INSTANTIATE_TEST_SUITE_P(
    Relay, PtyToCan,
    testing::Values(
        TxCase{"Abc", {abcBlock}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        TxCase{"EmptyBlock", {{0x05, 0x10, 0x9E, 0x81, 0x7E}}, {{0x80100001, {}}}},
        TxCase{"TwoBlocksInOneRead", {reference::join({abcBlock, empty13})}, {{0x80120301, {0x61, 0x62, 0x63}}, {0x80130001, {}}}},
        TxCase{"BlockSplitOverTwoReads", {{0x08, 0x12, 0x61}, {0x62, 0x63, 0xC8, 0x96, 0x7E}}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        TxCase{"BlockSplitInsideCrc", {{0x08, 0x12, 0x61, 0x62, 0x63, 0xC8}, {0x96, 0x7E}}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        TxCase{"GarbageEndingInSync", {{0x01, 0x02, 0x03, 0x7E}, abcBlock}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        TxCase{"GarbageRunsIntoBlock", {reference::join({{0x01, 0x02, 0x03}, abcBlock}), empty13}, {{0x80130001, {}}}},
        TxCase{"BadCrcThenGoodBlock", {reference::join({badCrc, empty13})}, {{0x80130001, {}}}},
        TxCase{"ConnectSequenceThenBlock", {klipperConnect, abcBlock}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        TxCase{"ConnectSequenceAndBlockInOneRead", {reference::join({klipperConnect, abcBlock})}, {{0x80120301, {0x61, 0x62, 0x63}}}},
        // Klipper retransmits as one write: a lone sync byte, then every unacknowledged block.
        TxCase{"Retransmission",
               {reference::join({{0x7E}, abcBlock, empty13, longBlock})},
               {{0x80120301, {0x61, 0x62, 0x63}}, {0x80130001, {}}, {0x801F3B01, content(59, 0x20)}}},
        // More than the 100-byte buffer in one write: it takes several reads.
        TxCase{"ThreeLongestBlocksInOneWrite",
               {reference::join({reference::block(0x10, content(59, 1)), reference::block(0x11, content(59, 2)),
                                 reference::block(0x12, content(59, 3))})},
               {{0x80103B01, content(59, 1)}, {0x80113B01, content(59, 2)}, {0x80123B01, content(59, 3)}}},
        TxCase{"ShortAfterLongLeavesNoStaleData", {longBlock, abcBlock}, {{0x801F3B01, content(59, 0x20)}, {0x80120301, {0x61, 0x62, 0x63}}}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Relay, Mcu17SendsToNodeOne)
{
    mcuAddress = 17;
    start();
    clientOpens();
    hostWrite(abcBlock);
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
}

// Until an open is reported nothing is read: the bytes wait in the pty and go out once the session begins.
TEST_F(Relay, NothingReadBeforeAnOpenIsReported)
{
    start();
    hostWrite(abcBlock);
    EXPECT_TRUE(stays_quiet(bus.b, 300));
    int waiting = 0;
    ASSERT_EQ(ioctl(pty.master, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 8) << "the master must not have been read";
    clientOpens();
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
}

// Another process that opens and closes the port (stty -F, a terminal program) while the host
// holds it ends nothing: both directions keep working.
TEST_F(Relay, SecondOpenerLeavesTheSessionRunning)
{
    start();
    clientOpens();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        int second = open(ptsname(pty.master), O_RDWR | O_NOCTTY);
        ASSERT_GE(second, 0);
        signalOpen();
        close(second);
        hostWrite(abcBlock);
        expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
        EXPECT_EQ(active, 1);
        // A new sequence byte each round, so every reply comes with its empty block.
        uint8_t seq = static_cast<uint8_t>(0x11 + round);
        busSend(0x80000310u | static_cast<uint32_t>(seq) << 16, {0x01, 0x02, 0x03});
        Bytes reply = reference::join({reference::block(seq, {0x01, 0x02, 0x03}), reference::block(seq, {})});
        EXPECT_EQ(hex(read_bytes(pty.slave, reply.size())), hex(reply));
    }
    // The opens reported meanwhile do not revive the session once the host has gone.
    close_fd(pty.slave);
    awaitActive(0);
    for (int i = 0; i < 5000 && !stays_quiet(activeEvent, 0); i++)
        usleep(1000);
    ASSERT_TRUE(stays_quiet(activeEvent, 0)) << "the reported opens were taken";
    usleep(100000);
    EXPECT_EQ(active, 0);
}

// What the host wrote right before its close goes out at once, not when the next client opens.
TEST_F(Relay, LastCloseRelaysWhatTheClientWroteAndEndsTheSession)
{
    start();
    clientOpens();
    hostWrite(reference::join({abcBlock, empty13}));
    close_fd(pty.slave);
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
    expectFrame(busFrame(), {0x80130001, {}});
    awaitActive(0);
    // The MCU's frames are no longer written for a client that is gone.
    busSend(0x80110310, {0x01, 0x02, 0x03});
    usleep(100000);
    hostReopens();
    EXPECT_TRUE(stays_quiet(pty.slave, 200));
}

// A client that opened, wrote and closed before the transmit thread looked: its block still
// goes out, and no session is left open behind it.
TEST_F(Relay, ClientGoneBeforeTheLookIsStillRelayed)
{
    start();
    hostWrite(abcBlock);
    close_fd(pty.slave);
    signalOpen();
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
    usleep(100000);
    EXPECT_EQ(active, 0);
}

// More than the master's own buffer holds, written before the close: the pty hands it over in
// parts, and every block still goes out, in order, before the session ends.
TEST_F(Relay, ALongWriteBeforeTheCloseGoesOutWhole)
{
    start();
    std::vector<Bytes> blocks;
    Bytes written;
    for (int i = 0; i < 96; i++) {
        blocks.push_back(reference::block(static_cast<uint8_t>(0x10 | (i & 0xF)), content(59, static_cast<uint8_t>(i))));
        written.insert(written.end(), blocks.back().begin(), blocks.back().end());
    }
    hostWrite(written);
    close_fd(pty.slave);
    signalOpen();
    for (size_t i = 0; i < blocks.size(); i++) {
        const Bytes &b = blocks[i];
        ASSERT_NO_FATAL_FAILURE(expectFrame(busFrame(), {0x80003B01u | b[1] << 16, Bytes(b.begin() + 2, b.end() - 3)})) << "block " << i;
    }
    EXPECT_TRUE(stays_quiet(bus.b, 100));
}

// A host that stopped reading closes the port while the receive thread waits for room in the
// full pty: the thread gets free again, and announces are answered.
TEST_F(Relay, CloseOfAHostThatStoppedReadingFreesTheReceivePath)
{
    Bytes filler(256, 0x00);
    while (write(pty.master, filler.data(), filler.size()) > 0)
        ;
    start();
    clientOpens();
    busSend(0x80173C10, content(60, 0x30)); // finds no room
    EXPECT_TRUE(stays_quiet(bus.b, 100));
    close_fd(pty.slave);
    awaitActive(0);
    busSend(0x82000010, {}, CAN_MTU);
    canfd_frame ack{};
    ASSERT_EQ(read_record(bus.b, &ack, CANFD_MTU, 5000), static_cast<ssize_t>(CAN_MTU)) << "no answer to the announce";
    EXPECT_EQ(ack.can_id, 0x83000001u);
}

// Blocks that find no room in the pty within the wait are counted as dropped, not as relayed;
// once the host reads again, the next reply and its empty block are counted as relayed.
TEST_F(Relay, BlocksThatFindNoRoomAreCountedDroppedNotRelayed)
{
    Bytes filler(256, 0x00);
    size_t filled = 0;
    // Full once writes stay refused: the line discipline moves bytes on to the slave's side
    // after a while, and the room that makes is taken too.
    for (int refused = 0; refused < 3;) {
        ssize_t w = write(pty.master, filler.data(), filler.size());
        if (w > 0) {
            filled += static_cast<size_t>(w);
            refused = 0;
        } else {
            refused++;
            usleep(20000);
        }
    }
    start();
    clientOpens();
    uint64_t toHost = counters.blocksToHost, added = counters.emptiesAdded, dropped = counters.ptyFullDropped;
    busSend(0x80173C10, content(60, 0x30)); // a block and its empty block, for a full pty
    for (int i = 0; i < 500 && counters.ptyFullDropped == dropped; i++)
        usleep(10000);
    EXPECT_EQ(counters.ptyFullDropped - dropped, 2u);
    EXPECT_EQ(counters.blocksToHost - toHost, 0u);
    EXPECT_EQ(counters.emptiesAdded - added, 0u);
    EXPECT_EQ(read_bytes(pty.slave, filled, 5000).size(), filled);
    busSend(0x80180310, {0x61, 0x62, 0x63});
    Bytes reply = reference::join({reference::block(0x18, {0x61, 0x62, 0x63}), reference::block(0x18, {})});
    EXPECT_EQ(hex(read_bytes(pty.slave, reply.size(), 5000)), hex(reply));
    for (int i = 0; i < 500 && counters.emptiesAdded == added; i++) // counted once the write has returned
        usleep(10000);
    EXPECT_EQ(counters.blocksToHost - toHost, 1u);
    EXPECT_EQ(counters.emptiesAdded - added, 1u);
    EXPECT_EQ(counters.ptyFullDropped - dropped, 2u);
}

// One client's acknowledgement state is not the next one's: the MCU's empty block that would have
// repeated the last client's companion is the new client's acknowledgement (or NAK) and reaches it.
TEST_F(Relay, NextClientGetsTheEmptyBlockTheLastOnesCompanionStoodFor)
{
    start();
    clientOpens();
    busSend(0x80110310, {0x61, 0x62, 0x63}); // a reply: the bridge adds its empty block at once
    Bytes reply = reference::join({reference::block(0x11, {0x61, 0x62, 0x63}), reference::block(0x11, {})});
    EXPECT_EQ(hex(read_bytes(pty.slave, reply.size(), 5000)), hex(reply));
    close_fd(pty.slave); // the client goes before the MCU's own empty block comes
    awaitActive(0);
    hostReopens();
    clientOpens();
    busSend(0x80110010, {});
    EXPECT_EQ(hex(read_bytes(pty.slave, 5, 5000)), hex(reference::block(0x11, {})));
}

// A new client has read no empty block: its first reply gets its empty block even when the last
// client had read one with the same sequence byte.
TEST_F(Relay, NextClientsFirstReplyGetsItsEmptyBlock)
{
    start();
    clientOpens();
    busSend(0x80110010, {});
    EXPECT_EQ(hex(read_bytes(pty.slave, 5, 5000)), hex(reference::block(0x11, {})));
    close_fd(pty.slave);
    awaitActive(0);
    hostReopens();
    clientOpens();
    busSend(0x80110310, {0x61, 0x62, 0x63});
    Bytes reply = reference::join({reference::block(0x11, {0x61, 0x62, 0x63}), reference::block(0x11, {})});
    EXPECT_EQ(hex(read_bytes(pty.slave, reply.size(), 5000)), hex(reply));
}

// A block cut short by the host's close is dropped: the next client's bytes are framed afresh.
TEST_F(Relay, BlockCutByCloseIsNotCompletedByTheNextClient)
{
    start();
    clientOpens();
    hostWrite({0x08, 0x12, 0x61});
    close_fd(pty.slave);
    awaitActive(0);
    hostReopens();
    clientOpens();
    hostWrite({0x62, 0x63, 0xC8, 0x96, 0x7E});
    hostWrite(empty13);
    expectFrame(busFrame(), {0x80130001, {}});
    EXPECT_TRUE(stays_quiet(bus.b, 200));
}

TEST_F(Relay, FailedFrameWriteReportedAndNextBlockSent)
{
    Capture err = capture(2);
    int broken = eventfd(0, EFD_CLOEXEC); // no socket: every send fails
    sock = broken;
    memcpy(input_buf, abcBlock.data(), abcBlock.size());
    handle_message();
    batch2can();
    EXPECT_EQ(release(err), "Error sending command via CAN FD!: Socket operation on non-socket\n");
    close(broken);
    sock = bus.a;
    memcpy(input_buf, empty13.data(), empty13.size());
    handle_message();
    batch2can();
    expectFrame(busFrame(), {0x80130001, {}});
}

// The blocks of one read go out together; the socket refuses the second of three frames, as an
// interface may refuse one: it is reported and dropped, and the third still goes, after the first.
TEST_F(Relay, FrameRefusedInTheMiddleOfABatchIsReportedAndTheRestSent)
{
    Capture err = capture(2);
    for (const Bytes &b : {abcBlock, empty13, longBlock}) {
        memcpy(input_buf, b.data(), b.size());
        handle_message();
    }
    refusal = {1, EPERM}; // as a firewall rule on the interface refuses one
    batch2can();
    EXPECT_EQ(refusal.framesBefore, -1) << "the refusal never came";
    EXPECT_EQ(release(err), "Error sending command via CAN FD!: Operation not permitted\n");
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
    expectFrame(busFrame(), {0x801F3B01, content(59, 0x20)});
    EXPECT_TRUE(stays_quiet(bus.b, 100));
}

// A full transmit queue (ENOBUFS) loses nothing: the refused frame waits, goes out, and the rest
// follow in order; the wait is counted, and nothing is reported.
TEST_F(Relay, FullTransmitQueueIsWaitedOut)
{
    Capture err = capture(2);
    for (const Bytes &b : {abcBlock, empty13, longBlock}) {
        memcpy(input_buf, b.data(), b.size());
        handle_message();
    }
    uint64_t retried = counters.sendRetried, givenUp = counters.sendGivenUp;
    refusal = {1, ENOBUFS};
    batch2can();
    EXPECT_EQ(refusal.framesBefore, -1) << "the refusal never came";
    EXPECT_EQ(release(err), "");
    expectFrame(busFrame(), {0x80120301, {0x61, 0x62, 0x63}});
    expectFrame(busFrame(), {0x80130001, {}});
    expectFrame(busFrame(), {0x801F3B01, content(59, 0x20)});
    EXPECT_TRUE(stays_quiet(bus.b, 100));
    EXPECT_EQ(counters.sendRetried - retried, 1u);
    EXPECT_EQ(counters.sendGivenUp - givenUp, 0u);
}

// One read can bring more blocks than one call sends (Klipper's host writes up to twelve blocks at
// once, and a busy master holds several writes): they all go, in order, none twice.
TEST_F(Relay, ReadOfMoreBlocksThanOneBatchSendsThemAllInOrder)
{
    Bytes stream;
    for (int i = 0; i < 150; i++) { // 150 blocks, 765 bytes, written before the relay starts
        Bytes b = reference::block(static_cast<uint8_t>(0x10 | (i & 0xF)), i % 10 ? Bytes{} : Bytes{uint8_t(i)});
        stream.insert(stream.end(), b.begin(), b.end());
    }
    ASSERT_EQ(write(pty.slave, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    start();
    clientOpens();
    for (int i = 0; i < 150; i++) {
        uint32_t withContent = i % 10 ? 0 : 1;
        ASSERT_NO_FATAL_FAILURE(expectFrame(busFrame(), {0x80000001u | (0x10u | (i & 0xF)) << 16 | withContent << 8,
                                                         withContent ? Bytes{uint8_t(i)} : Bytes{}}))
            << "block " << i;
    }
    EXPECT_TRUE(stays_quiet(bus.b, 100));
}

// Thousands of random blocks in random-sized writes: every one arrives once, whole, in order.
TEST_F(Relay, RandomBlocksInRandomWritesAllArriveInOrder)
{
    start();
    clientOpens();
    std::mt19937 rng(21);
    std::vector<Bytes> blocks;
    Bytes stream;
    for (int i = 0; i < 3000; i++) {
        Bytes c(rng() % 60);
        for (auto &x : c)
            x = static_cast<uint8_t>(rng());
        blocks.push_back(reference::block(static_cast<uint8_t>(0x10 | (i & 0xF)), c));
        stream.insert(stream.end(), blocks.back().begin(), blocks.back().end());
    }
    std::vector<canfd_frame> got;
    std::thread mcu([&] {
        canfd_frame f;
        while (got.size() < blocks.size() && read_record(bus.b, &f, sizeof f, 10000) == CANFD_MTU)
            got.push_back(f);
    });
    for (size_t at = 0; at < stream.size();) {
        size_t n = std::min(stream.size() - at, 1 + rng() % 300);
        ASSERT_EQ(write(pty.slave, stream.data() + at, n), static_cast<ssize_t>(n));
        at += n;
    }
    mcu.join();
    ASSERT_EQ(got.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) {
        const Bytes &b = blocks[i];
        ASSERT_NO_FATAL_FAILURE(expectFrame(got[i], {0x80000001u | b[1] << 16 | static_cast<uint32_t>(b.size() - 5) << 8, Bytes(b.begin() + 2, b.end() - 3)}))
            << "block " << i;
    }
}

struct RxCase {
    const char *name;
    uint32_t can_id;
    Bytes data;
    size_t record;
    int len;     // the record's length field, -1: the data's size
    Bytes toHost; // everything the host reads
};

void PrintTo(const RxCase &c, std::ostream *os)
{
    *os << c.name;
}

class CanToPty : public Relay, public testing::WithParamInterface<RxCase> {};

TEST_P(CanToPty, SerialDataBecomesBlockAndEmptyBlock)
{
    start();
    clientOpens();
    const RxCase &c = GetParam();
    busSend(c.can_id, c.data, c.record, c.len);
    if (!c.toHost.empty()) {
        EXPECT_EQ(hex(read_bytes(pty.slave, c.toHost.size())), hex(c.toHost));
    }
    EXPECT_TRUE(stays_quiet(pty.slave, 200)) << "more bytes reached the host";
    EXPECT_TRUE(stays_quiet(bus.b, 0)) << "nothing goes back on the bus";
}

const Bytes empty11{0x05, 0x11, 0x8F, 0x08, 0x7E};

Bytes relayed(uint8_t seq, const Bytes &c)
{
    return reference::join({reference::block(seq, c), reference::block(seq, {})});
}

INSTANTIATE_TEST_SUITE_P(
    Relay, CanToPty,
    testing::Values(
        RxCase{"Abc", 0x80110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, abc11},
        RxCase{"EmptyContentGivesOneEmptyBlock", 0x80110010, {}, CANFD_MTU, -1, empty11},
        RxCase{"AnyDestination", 0x8011031F, {0x01, 0x02, 0x03}, CANFD_MTU, -1, abc11},
        RxCase{"PartCounter", 0x98110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, abc11},
        // Not extended data frames: never the MCU's blocks, whatever bits 4-7 say.
        RxCase{"StandardFormat", 0x00110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"StandardFormatClassic", 0x00000010, {0x01, 0x02, 0x03}, CAN_MTU, -1, {}},
        RxCase{"Remote", 0xC0110310, {}, CAN_MTU, 3, {}},
        RxCase{"ClassicFrame", 0x80110310, {0x01, 0x02, 0x03}, CAN_MTU, -1, abc11},
        RxCase{"ClassicFrameFull", 0x80150810, content(8, 1), CAN_MTU, -1, relayed(0x15, content(8, 1))},
        RxCase{"PaddedFdLength", 0x80150A10, content(12, 1), CANFD_MTU, -1, relayed(0x15, content(10, 1))},
        RxCase{"AnySequenceByteIsRelayed", 0x80000010, {}, CANFD_MTU, -1, reference::block(0x00, {})},
        RxCase{"Content64", 0x801F4010, content(64, 0x40), CANFD_MTU, -1, relayed(0x1F, content(64, 0x40))},
        // msglen beyond the data the read returned: a fresh CRC would make unreceived bytes look valid.
        RxCase{"MsglenBeyondLength", 0x80110510, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"MsglenBeyondClassicRecord", 0x80110910, content(8, 1), CAN_MTU, 12, {}},
        RxCase{"Msglen65", 0x80114110, content(64, 1), CANFD_MTU, -1, {}},
        RxCase{"Msglen255", 0x8011FF10, content(64, 1), CANFD_MTU, 255, {}},
        RxCase{"OtherSource", 0x80110320, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"SourceSharingMcuBits", 0x80110330, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"Type1", 0x81110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"Type3", 0x83000010, {}, CAN_MTU, -1, {}},
        RxCase{"Type4", 0x84110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"Type5", 0x85110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"Type6", 0x86110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"Type7", 0x87110310, {0x01, 0x02, 0x03}, CANFD_MTU, -1, {}},
        RxCase{"AnnounceFromOtherSource", 0x82000030, {}, CAN_MTU, -1, {}}),
    [](const auto &p) { return std::string(p.param.name); });

// What the host reads for a run of the MCU's frames. Klipper's host reads an empty block whose
// sequence byte it already read in an empty block as a NAK and retransmits everything in flight.
struct RunCase {
    const char *name;
    std::vector<Bytes> frames; // each its sequence byte, then its content (never an empty vector: GCC 12's
                               // -O3 copy of a known-empty one warns of a null memmove)
    Bytes toHost;
};

// The MCU's frame with sequence byte seq and content c, as a RunCase holds it.
Bytes seqFrame(uint8_t seq, const Bytes &c = {})
{
    Bytes f{seq};
    f.insert(f.end(), c.begin(), c.end());
    return f;
}


void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class CanRunToPty : public Relay, public testing::WithParamInterface<RunCase> {
protected:
    // The MCU sends the case's frames.
    void mcuSendsRun()
    {
        for (const Bytes &f : GetParam().frames)
            busSend(0x80000010u | static_cast<uint32_t>(f[0]) << 16 | static_cast<uint32_t>(f.size() - 1) << 8,
                    Bytes(f.begin() + 1, f.end()));
    }
};

TEST_P(CanRunToPty, EmptyBlocksRepeatOnlyWhenTheMcuRepeatsThem)
{
    start();
    clientOpens();
    const RunCase &c = GetParam();
    mcuSendsRun();
    EXPECT_EQ(hex(read_bytes(pty.slave, c.toHost.size())), hex(c.toHost));
    EXPECT_TRUE(stays_quiet(pty.slave, 200)) << "more bytes reached the host";
}

// The same run already queued when the receive thread first looks: its frames are taken off the
// socket together and their blocks written at once, each decided as if written one by one.
TEST_P(CanRunToPty, SameWhenTheFramesAreQueuedTogether)
{
    const RunCase &c = GetParam();
    mcuSendsRun();
    active = 1; // a client has the port already
    start();
    EXPECT_EQ(hex(read_bytes(pty.slave, c.toHost.size())), hex(c.toHost));
    EXPECT_TRUE(stays_quiet(pty.slave, 200)) << "more bytes reached the host";
}

const Bytes abc{0x61, 0x62, 0x63};
const Bytes xy{0x78, 0x79};
Bytes block(uint8_t seq, const Bytes &c = {})
{
    return reference::block(seq, c);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, CanRunToPty,
    testing::Values(
        RunCase{"DataThenData", {seqFrame(0x11, abc), seqFrame(0x12, xy)}, reference::join({block(0x11, abc), block(0x11), block(0x12, xy), block(0x12)})},
        // Two replies to one block of the host's: the second's companion would be a NAK.
        RunCase{"DataWithRepeatedSequence", {seqFrame(0x11, abc), seqFrame(0x11, xy)}, reference::join({block(0x11, abc), block(0x11), block(0x11, xy)})},
        // The MCU acknowledges a stream of commands without replies with empty blocks alone.
        RunCase{"EmptyBlocksOfAStream", {seqFrame(0x11), seqFrame(0x12), seqFrame(0x13)}, reference::join({block(0x11), block(0x12), block(0x13)})},
        RunCase{"EmptyThenDataWithItsSequence", {seqFrame(0x11), seqFrame(0x11, abc)}, reference::join({block(0x11), block(0x11, abc)})},
        // The MCU's NAK: it repeats its last empty block, and the host must see the repeat.
        RunCase{"McuNakRelayed", {seqFrame(0x11), seqFrame(0x11)}, reference::join({block(0x11), block(0x11)})},
        RunCase{"SequenceComesBack", {seqFrame(0x11, abc), seqFrame(0x12), seqFrame(0x11, xy)}, reference::join({block(0x11, abc), block(0x11), block(0x12), block(0x11, xy), block(0x11)})},
        // Klipper's MCU follows a reply with its own empty block: the host has read the bridge's
        // companion for it already, and a second one would be a NAK.
        RunCase{"ReplyAndAck", {seqFrame(0x11, abc), seqFrame(0x11)}, reference::join({block(0x11, abc), block(0x11)})},
        RunCase{"ReplyAckThenNak", {seqFrame(0x11, abc), seqFrame(0x11), seqFrame(0x11)}, reference::join({block(0x11, abc), block(0x11), block(0x11)})},
        RunCase{"RepliesAndAcksInTurn", {seqFrame(0x11, abc), seqFrame(0x11), seqFrame(0x12, xy), seqFrame(0x12)},
                reference::join({block(0x11, abc), block(0x11), block(0x12, xy), block(0x12)})},
        // An unasked report carries the sequence the MCU expects next; the ack of the host's next
        // block has a new sequence byte and goes through.
        RunCase{"AsyncReportThenAckOfNextBlock", {seqFrame(0x11, abc), seqFrame(0x12), seqFrame(0x12)},
                reference::join({block(0x11, abc), block(0x11), block(0x12), block(0x12)})},
        RunCase{"AsyncReportThenReplyAndAck", {seqFrame(0x11, abc), seqFrame(0x12, xy), seqFrame(0x12)},
                reference::join({block(0x11, abc), block(0x11), block(0x12, xy), block(0x12)})},
        RunCase{"MultiBlockReplyAndAck", {seqFrame(0x11, abc), seqFrame(0x11, xy), seqFrame(0x11, abc), seqFrame(0x11)},
                reference::join({block(0x11, abc), block(0x11), block(0x11, xy), block(0x11, abc)})},
        // Only the first repeat stands for the companion; a companion is awaited only once.
        RunCase{"AckAfterOtherEmptyRelayed", {seqFrame(0x11, abc), seqFrame(0x12), seqFrame(0x11)},
                reference::join({block(0x11, abc), block(0x11), block(0x12), block(0x11)})}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Relay, AnnounceAnsweredBeforeAnyClient)
{
    start();
    busSend(0x82000010, {0xAA, 0xBB}, CAN_MTU);
    canfd_frame ack;
    memset(&ack, 0xEE, sizeof ack);
    ASSERT_EQ(read_record(bus.b, &ack, CANFD_MTU, 5000), static_cast<ssize_t>(CAN_MTU)) << "a 16-byte record";
    EXPECT_EQ(ack.can_id, 0x83000001u);
    EXPECT_EQ(ack.len, 0);
    EXPECT_TRUE(stays_quiet(pty.slave, 100));
}

TEST_F(Relay, RemoteAnnounceNotAnswered)
{
    start();
    busSend(0xC2000010, {}, CAN_MTU); // a remote request with the announce's identifier
    EXPECT_TRUE(stays_quiet(bus.b, 300));
    busSend(0x82000010, {}, CAN_MTU);
    canfd_frame ack{};
    ASSERT_EQ(read_record(bus.b, &ack, CANFD_MTU, 5000), static_cast<ssize_t>(CAN_MTU));
    EXPECT_EQ(ack.can_id, 0x83000001u);
}

TEST_F(Relay, AnnounceAnsweredForMcuZero)
{
    mcuAddress = 0;
    start();
    clientOpens();
    busSend(0x82000000, {}, CANFD_MTU);
    canfd_frame ack{};
    ASSERT_EQ(read_record(bus.b, &ack, CANFD_MTU, 5000), static_cast<ssize_t>(CAN_MTU));
    EXPECT_EQ(ack.can_id, 0x83000000u);
}

TEST_F(Relay, SerialDataWithoutClientIsDroppedNotQueued)
{
    start();
    busSend(0x80110310, {0x01, 0x02, 0x03});
    EXPECT_TRUE(stays_quiet(pty.slave, 300));
    clientOpens();
    busSend(0x80120010, {});
    EXPECT_EQ(hex(read_bytes(pty.slave, 5)), hex(reference::block(0x12, {})));
    EXPECT_TRUE(stays_quiet(pty.slave, 200));
}

// A host that reads slowly: the pty is full when a frame arrives, yet each block reaches it whole.
TEST_F(Relay, FullPtyDoesNotTearBlocks)
{
    Bytes filler(256, 0x00);
    size_t filled = 0;
    for (;;) {
        ssize_t w = write(pty.master, filler.data(), filler.size());
        if (w <= 0)
            break;
        filled += static_cast<size_t>(w);
    }
    ASSERT_GT(filled, 0u);
    start();
    clientOpens();
    Bytes block = content(60, 0x30);
    busSend(0x80173C10, block);
    Bytes want = relayed(0x17, block);
    Bytes got;
    while (got.size() < filled + want.size()) { // a few bytes at a time, so the bridge meets a full pty
        Bytes part = read_bytes(pty.slave, std::min<size_t>(64, filled + want.size() - got.size()), 5000);
        if (part.empty())
            break;
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), filled + want.size());
    EXPECT_EQ(hex(Bytes(got.begin() + static_cast<long>(filled), got.end())), hex(want));
}

// The MCU's frames back to back: every one reaches the host once, in order, a block with
// content followed by its empty block (the sequence bytes change from frame to frame).
TEST_F(Relay, ManyFramesReachHostInOrder)
{
    start();
    clientOpens();
    std::mt19937 rng(22);
    Bytes want;
    std::vector<std::pair<uint32_t, Bytes>> frames;
    for (int i = 0; i < 3000; i++) {
        Bytes c(rng() % 65);
        for (auto &x : c)
            x = static_cast<uint8_t>(rng());
        uint8_t seq = static_cast<uint8_t>(0x10 | (i & 0xF));
        frames.push_back({0x80000010u | static_cast<uint32_t>(seq) << 16 | static_cast<uint32_t>(c.size()) << 8, c});
        Bytes r = c.empty() ? reference::block(seq, {}) : relayed(seq, c);
        want.insert(want.end(), r.begin(), r.end());
    }
    Bytes got;
    std::thread host([&] { got = read_bytes(pty.slave, want.size(), 10000); });
    for (auto &[id, c] : frames)
        busSend(id, c);
    host.join();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// Records no socket read returns, as a fuzzer may offer them: nothing beyond the bytes given is used.
TEST_F(Relay, ShortRecordsAreSafe)
{
    active = 1;
    canfd_frame f{};
    f.can_id = 0x80110310;
    f.len = 3;
    f.data[0] = 0x01;
    f.data[1] = 0x02;
    f.data[2] = 0x03;
    for (int nbytes : {-1, 0, 4, 7, 8, 9, 10})
        can2pty(&f, nbytes);
    EXPECT_TRUE(stays_quiet(pty.slave, 100));
    can2pty(&f, 11);
    EXPECT_EQ(hex(read_bytes(pty.slave, 13)), hex(abc11));
}

// An empty block that never reached the host is not one it has read: the next block with that
// sequence byte still gets its empty block, or the host would wait for an acknowledgement.
TEST_F(Relay, EmptyBlockNotWrittenIsNotTakenAsRead)
{
    active = 1;
    canfd_frame f{};
    f.can_id = 0x80110310;
    f.len = 3;
    memcpy(f.data, abc.data(), abc.size());
    int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC); // every write to it fails
    ASSERT_GE(readOnly, 0);
    fd = readOnly;
    can2pty(&f, CANFD_MTU);
    fd = pty.master;
    close(readOnly);
    f.can_id = 0x80110210;
    f.len = 2;
    memcpy(f.data, xy.data(), xy.size());
    can2pty(&f, CANFD_MTU);
    EXPECT_EQ(hex(read_bytes(pty.slave, 12)), hex(relayed(0x11, xy)));
    EXPECT_TRUE(stays_quiet(pty.slave, 100));
}

// A bus that takes nothing for a while: the socket's send buffer stays full. Each frame waits for
// room instead of being lost or reported, and the stop request still ends the wait at once.
// The line of a bus that took no frame for 100 ms while blocks waited.
const std::string stallLine = "can0: the bus has taken no frame for 100 ms while blocks wait: is the tool board powered "
                              "and on this bus, and the bus up?\n";

// True when err holds the stall line, each followed by the line of its end, once or more (a stall
// that ends and comes back is told again), and nothing else.
bool onlyStallLines(const std::string &err)
{
    const std::string episode = stallLine + "can0: the bus takes frames again; relaying\n";
    if (err.empty() || err.size() % episode.size() != 0)
        return false;
    for (size_t at = 0; at < err.size(); at += episode.size())
        if (err.compare(at, episode.size(), episode) != 0)
            return false;
    return true;
}

class FullBus : public Relay {
protected:
    void SetUp() override
    {
        Relay::SetUp();
        snprintf(portName, sizeof portName, "can0");
        int smallest = 0;
        ASSERT_EQ(setsockopt(bus.a, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
        ASSERT_EQ(fcntl(bus.a, F_SETFL, fcntl(bus.a, F_GETFL) | O_NONBLOCK), 0); // as the CAN socket is
    }

    bool sendBufferFull()
    {
        pollfd p{bus.a, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }

    // Host blocks until the bridge's socket holds no more, then a few that must wait in the bridge.
    std::vector<Bytes> fill()
    {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 200 && !sendBufferFull(); i++) {
            blocks.push_back(reference::block(static_cast<uint8_t>(0x10 | (i & 0xF)), content(40, static_cast<uint8_t>(i))));
            hostWrite(blocks.back());
            stays_quiet(pty.slave, 20);
        }
        EXPECT_TRUE(sendBufferFull()) << "the test's socket never filled";
        // A socket that polls full may still take a few records; these are more than that.
        for (int i = 0; i < 30; i++) {
            blocks.push_back(reference::block(static_cast<uint8_t>(0x10 | (i & 0xF)), content(static_cast<size_t>(i), 0x50)));
            hostWrite(blocks.back());
        }
        stays_quiet(pty.slave, 200); // the transmit thread meets the full buffer
        return blocks;
    }
};

TEST_F(FullBus, FramesWaitForRoomAndAllGoOutInOrder)
{
    Capture err = capture(2);
    start();
    clientOpens();
    std::vector<Bytes> blocks = fill();
    for (size_t i = 0; i < blocks.size(); i++) {
        const Bytes &b = blocks[i];
        ASSERT_NO_FATAL_FAILURE(expectFrame(busFrame(), {0x80000001u | b[1] << 16 | static_cast<uint32_t>(b.size() - 5) << 8,
                                                         Bytes(b.begin() + 2, b.end() - 3)}))
            << "block " << i;
    }
    EXPECT_TRUE(stays_quiet(bus.b, 200));
    stop();
    std::string said = release(err);
    EXPECT_TRUE(onlyStallLines(said)) << "a full buffer is no failure, and its wait is told: " << said;
}

TEST_F(FullBus, StopEndsTheWaitForRoom)
{
    start();
    clientOpens();
    fill();
    ASSERT_TRUE(sendBufferFull());
    stop(); // fails when a thread stays in its write
}

// An announce while the buffer stays full is given up after a bounded wait, so the MCU's frames
// behind it still reach the host.
TEST_F(FullBus, AcknowledgementWaitIsBounded)
{
    canfd_frame filler{};
    filler.can_id = 0x80000001;
    while (write(bus.a, &filler, CAN_MTU) == CAN_MTU)
        ;
    ASSERT_TRUE(sendBufferFull());
    Capture err = capture(2);
    start();
    clientOpens();
    busSend(0x82000010, {}, CAN_MTU);
    busSend(0x80120010, {});
    EXPECT_EQ(hex(read_bytes(pty.slave, 5, 10000)), hex(reference::block(0x12, {})));
    stop();
    EXPECT_EQ(release(err), stallLine + "Error sending command via CAN FD!: Resource temporarily unavailable\n");
}

} // namespace
