// The real bridge on a bus that acknowledges nothing (an MCU powered off): the plug queueing
// discipline holds every frame, the bridge's send buffer fills, and SIGINT still ends it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>

#include "fixtures.h"
#include "reference_block.h"

using namespace fixture;
using Bytes = std::vector<uint8_t>;

namespace {

const char *const link = "/tmp/ttyVCAN8MCU1";

class FullBus : public testing::Test {
protected:
    Child bridge;
    int host = -1;

    void SetUp() override
    {
        system("ip link del dev vcan8 2>/dev/null");
        ASSERT_EQ(system("ip link add dev vcan8 type vcan && ip link set vcan8 mtu 72 up && "
                         "tc qdisc add dev vcan8 root plug limit 1000000"),
                  0);
    }

    void TearDown() override
    {
        close_fd(host);
        kill_child(bridge);
        system("ip link del dev vcan8 2>/dev/null");
    }
};

TEST_F(FullBus, SigintEndsTheBridgeWhileNoFrameCanLeave)
{
    unlink(link);
    bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "vcan8mcu1fd"});
    ASSERT_GT(bridge.pid, 0);
    std::string out;
    for (int i = 0; i < 100 && out.find(" linked to ") == std::string::npos; i++)
        out += take(bridge.out, 100);
    struct stat st;
    ASSERT_TRUE(await_path(link)) << out;
    int mcu = open_can("vcan8");
    ASSERT_GE(mcu, 0);

    // Opened until the bridge reports it (an open right after the link appeared may go unseen).
    for (int attempt = 0; attempt < 5 && out.find("Port Open") == std::string::npos; attempt++) {
        close_fd(host);
        host = open(link, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(host, 0);
        for (int i = 0; i < 30 && out.find("Port Open") == std::string::npos; i++)
            out += take(bridge.out, 100);
    }
    ASSERT_NE(out.find("Port Open"), std::string::npos) << out;

    // Far more blocks than the smallest send buffer holds; the bridge takes them from the pty
    // until its write has to wait.
    for (int k = 0; k < 60; k++) {
        Bytes b = reference::block(static_cast<uint8_t>(0x10 | (k & 0xF)), Bytes(59, static_cast<uint8_t>(k)));
        ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // The MCU announces itself: the acknowledgement meets the same full buffer.
    canfd_frame announce{};
    announce.can_id = CAN_EFF_FLAG | 0x02000010;
    ASSERT_EQ(write(mcu, &announce, CAN_MTU), CAN_MTU);
    // Local listeners get a copy of each frame as it is queued, so the MCU's socket counts what
    // the bridge has got into its send buffer: a few, not all.
    int seen = 0;
    canfd_frame f;
    while (read_record(mcu, &f, sizeof f, 1000) > 0)
        seen++;
    close(mcu);
    printf("frames queued before the bridge had to wait: %d of 60 blocks and one acknowledgement\n", seen);
    EXPECT_LT(seen, 60);
    ASSERT_EQ(wait_exit(bridge, 0), -1) << "the bridge ended by itself";

    auto t0 = std::chrono::steady_clock::now();
    kill(bridge.pid, SIGINT);
    int status = wait_exit(bridge, 15000);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    printf("SIGINT to exit with every frame held: %.1f ms\n", ms);
    EXPECT_EQ(status, 0) << "still running 15 s after SIGINT";
    EXPECT_LT(ms, 5000);
    EXPECT_NE(lstat(link, &st), 0) << "link left behind";
    out += drain(bridge.out, 1000);
    EXPECT_NE(out.find("Received SIGINT\nUnlink from /tmp/ttyVCAN8MCU1\n"), std::string::npos) << out;
    // Waiting for room is no failure, but told once; only the acknowledgement may have given up on it.
    std::string err = withoutCounters(drain(bridge.err, 200));
    const std::string stall = "vcan8: the bus has taken no frame for 100 ms while blocks wait: is the tool board "
                              "powered and on this bus, and the bus up?\n";
    EXPECT_TRUE(err == stall || err == stall + "Error sending command via CAN FD!: Resource temporarily unavailable\n") << err;
}

} // namespace
