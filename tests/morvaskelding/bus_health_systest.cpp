// The real bridge told of the bus's health by error frames, as a CAN controller's driver sends
// them: written here to vcan, where they reach every socket that asked for them. One line per
// change, at most one a second, and the counters line's bus figures.
#include <gtest/gtest.h>

#include <linux/can/error.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "reference_block.h"

using namespace fixture;

namespace {

const char *const link = "/tmp/ttyCAN1MCU1";

void sendErrorFrame(int s, canid_t id, uint8_t crtl = 0, int tx = -1, int rx = -1)
{
    can_frame f{};
    f.can_id = CAN_ERR_FLAG | id;
    f.len = CAN_ERR_DLC;
    f.data[1] = crtl;
    if (tx >= 0) {
        f.can_id |= CAN_ERR_CNT;
        f.data[6] = static_cast<uint8_t>(tx);
        f.data[7] = static_cast<uint8_t>(rx);
    }
    ASSERT_EQ(write(s, &f, CAN_MTU), static_cast<ssize_t>(CAN_MTU)) << strerror(errno);
}

TEST(BusHealth, InjectedErrorFramesAreToldAndCounted)
{
    unlink(link);
    Child bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "can1mcu1fd"});
    ASSERT_TRUE(await_path(link, 10000));
    int bus = open_can("can1");
    ASSERT_GE(bus, 0) << strerror(errno);
    const std::string busOff = "can1: bus-off: the controller stopped sending; check wiring, termination and bit "
                               "rate; it restarts after restart-ms if set (ip -details link show can1), or by "
                               "hand: ip link set can1 type can restart\n";
    struct {
        const char *what;
        canid_t id;
        uint8_t crtl;
        int tx, rx;
        std::string line;
    } steps[] = {
        {"warning", CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, 96, 0,
         "can1: error warning (tx errors 96, rx errors 0): frames fail on the bus now and then; check wiring and termination\n"},
        {"passive", CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, 128, 0,
         "can1: error-passive (tx errors 128, rx errors 0): frames keep failing on the bus; check wiring, termination, "
         "bit rate, and that the tool board is powered\n"},
        {"bus-off", CAN_ERR_BUSOFF, 0, -1, -1, busOff},
        {"restarted", CAN_ERR_RESTARTED, 0, -1, -1, "can1: the controller restarted after bus-off; relaying\n"},
        {"no ACK", CAN_ERR_ACK, 0, -1, -1, "can1: no node acknowledges frames: is the tool board powered and on this bus?\n"},
        {"back to active", CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, 0, 0, "can1: bus error-active again (tx errors 0, rx errors 0); relaying\n"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        sendErrorFrame(bus, s.id, s.crtl, s.tx, s.rx);
        EXPECT_EQ(readUntil(bridge.err, "\n", 3000), s.line); // a second after the line before at the latest
    }
    // Changes within a second: the first told at once, the state at the second's end a second
    // later, none between; an unacknowledged frame on a bus that is off leaves it off.
    EXPECT_TRUE(stays_quiet(bridge.err, 1100));
    sendErrorFrame(bus, CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, 100, 0);
    EXPECT_EQ(readUntil(bridge.err, "\n", 3000),
              "can1: error warning (tx errors 100, rx errors 0): frames fail on the bus now and then; check wiring and termination\n");
    sendErrorFrame(bus, CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, 130, 0);
    sendErrorFrame(bus, CAN_ERR_BUSOFF);
    sendErrorFrame(bus, CAN_ERR_ACK);
    EXPECT_TRUE(stays_quiet(bridge.err, 700)) << "a second between lines";
    EXPECT_EQ(readUntil(bridge.err, "\n", 3000), busOff);
    EXPECT_TRUE(stays_quiet(bridge.err, 1200)) << "the passive state between is not told";

    // Relaying goes on beside them: the host's block reaches the bus.
    int host = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    std::vector<uint8_t> blk = reference::block(0x10, {0x61});
    ASSERT_EQ(write(host, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
    canfd_frame f;
    EXPECT_EQ(read_record(bus, &f, sizeof f, 3000), static_cast<ssize_t>(CANFD_MTU));
    close(host);

    kill(bridge.pid, SIGUSR1);
    std::string counts = readUntil(bridge.err, "\n", 3000);
    EXPECT_NE(counts.find(" bus_state=bus-off tx_errors=130 rx_errors=0 bus_offs=2 error_passive=2 no_ack=2 "),
              std::string::npos)
        << counts;
    close(bus);
    kill(bridge.pid, SIGTERM);
    EXPECT_EQ(wait_exit(bridge, 15000), 0);
    kill_child(bridge);
}

// A short no-ACK episode (the MCU away for a moment) moves no controller's state, so nothing but
// the bus working again can end it: a frame from the MCU, which a node acknowledged, does, with a
// line, and the counters show the bus as it is then.
TEST(BusHealth, NoAckEpisodeEndsWhenTheMcuAnswers)
{
    unlink(link);
    Child bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "can1mcu1fd"});
    ASSERT_TRUE(await_path(link, 10000));
    int bus = open_can("can1");
    ASSERT_GE(bus, 0) << strerror(errno);
    int host = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(host, 0);
    sendErrorFrame(bus, CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, 0, 0);
    sendErrorFrame(bus, CAN_ERR_ACK);
    EXPECT_EQ(readUntil(bridge.err, "\n", 3000),
              "can1: no node acknowledges frames: is the tool board powered and on this bus?\n");
    for (uint8_t k = 0; k < 3; k++) { // round trips: the host's block out, the MCU's answer back
        std::vector<uint8_t> blk = reference::block(static_cast<uint8_t>(0x10 + k), {k});
        ASSERT_EQ(write(host, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
        canfd_frame f;
        ASSERT_EQ(read_record(bus, &f, sizeof f, 3000), static_cast<ssize_t>(CANFD_MTU));
        canfd_frame answer{};
        answer.can_id = CAN_EFF_FLAG | static_cast<canid_t>(0x10 + k) << 16 | 1u << 8 | 0x10;
        answer.len = 1;
        answer.data[0] = k;
        ASSERT_EQ(write(bus, &answer, CANFD_MTU), static_cast<ssize_t>(CANFD_MTU));
    }
    EXPECT_EQ(readUntil(bridge.err, "\n", 3000), "can1: frames acknowledged and answered again; relaying\n");
    EXPECT_TRUE(stays_quiet(bridge.err, 1200)) << "said once";
    kill(bridge.pid, SIGUSR1);
    std::string counts = readUntil(bridge.err, "\n", 3000);
    EXPECT_NE(counts.find(" bus_state=error-active tx_errors=0 rx_errors=0 bus_offs=0 error_passive=0 no_ack=1 "),
              std::string::npos)
        << counts;
    close(host);
    close(bus);
    kill(bridge.pid, SIGTERM);
    EXPECT_EQ(wait_exit(bridge, 15000), 0);
    kill_child(bridge);
}

} // namespace
