// The real bridge while its interface comes and goes, as a USB adapter that is unplugged or reset
// does: it waits for an interface of its name, binds to it again and relays on by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

#include "fixtures.h"
#include "reference_block.h"

using namespace fixture;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// The bridge's own interface and another one; both made by the tests, never can0 or can1.
const char *const ifname = "vcan5";
const char *const link = "/tmp/ttyVCAN5MCU1";
// A block written while the interface is down (as it is on its way out) starts a down episode,
// the next frame that goes out ends it.
const std::string downLine = std::string(ifname) + " is down: blocks are dropped (send_given_up) until it is up again: ip link set " + ifname + " up\n";
const std::string upAgainLine = std::string(ifname) + ": up again; relaying\n";

void shell(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

void addInterface(const char *name)
{
    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link add dev ") + name + " type vcan && ip link set " + name + " mtu 72 up"));
}

void removeInterface(const char *name)
{
    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link del dev ") + name));
}

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

canfd_frame serialFrame(uint8_t seq, const Bytes &content)
{
    canfd_frame f{};
    f.can_id = CAN_EFF_FLAG | static_cast<canid_t>(seq) << 16 | static_cast<canid_t>(content.size()) << 8 | 1u << 4;
    f.len = static_cast<uint8_t>(content.size());
    std::copy(content.begin(), content.end(), f.data);
    return f;
}

Bytes randomContent(std::mt19937 &rng)
{
    Bytes c(rng() % 60);
    for (auto &x : c)
        x = static_cast<uint8_t>(rng());
    return c;
}

class Link : public testing::Test {
protected:
    Child bridge;
    int host = -1;
    int mcu = -1; // the MCU's socket on the current interface
    std::string out, err; // what the bridge printed so far
    std::mt19937 rng{51};

    void SetUp() override
    {
        for (const char *name : {ifname, "vcan7", "vcan55"})
            system((std::string("ip link del dev ") + name + " 2>/dev/null").c_str());
    }

    void TearDown() override
    {
        close_fd(host);
        close_fd(mcu);
        if (bridge.pid > 0) {
            kill(bridge.pid, SIGINT);
            EXPECT_EQ(wait_exit(bridge, 10000), 0);
        }
        kill_child(bridge);
        for (const char *name : {ifname, "vcan7", "vcan55"})
            system((std::string("ip link del dev ") + name + " 2>/dev/null").c_str());
    }

    void startBridge()
    {
        unlink(link);
        // On one CPU, as are the MCU's writes here: vcan passes frames on through the sending
        // CPU's backlog, so a sender moving between CPUs could see its frames overtake each other.
        bridge = spawn({"/usr/bin/taskset", "-c", "0", env_or("MORVASKELDING", "morvaskelding"), std::string(ifname) + "mcu1fd"});
        ASSERT_GT(bridge.pid, 0);
        struct stat st;
        for (int i = 0; i < 1000 && lstat(link, &st) != 0; i++)
            usleep(10000);
        ASSERT_EQ(lstat(link, &st), 0) << "no link";
    }

    // The bridge's next line on standard error, within timeout_ms. Removing an interface takes it
    // down first: a block written in that moment is reported as with any interface down.
    std::string errLine(int timeout_ms = 10000)
    {
        auto t0 = Clock::now();
        for (;;) {
            while (err.find('\n') == std::string::npos && msSince(t0) < timeout_ms)
                err += take(bridge.err, 100);
            size_t end = err.find('\n');
            if (end == std::string::npos)
                return err;
            std::string line = err.substr(0, end + 1);
            err.erase(0, end + 1);
            if (line != downLine && line != upAgainLine)
                return line;
            downLines++;
        }
    }
    int downLines = 0;

    // Opens the port as Klipper does and waits until the bridge has reported it; opens again
    // when the bridge did not see the open.
    void openHost()
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            size_t before = out.find("Port Open");
            host = open(link, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
            ASSERT_GE(host, 0) << strerror(errno);
            termios t{};
            ASSERT_EQ(tcgetattr(host, &t), 0);
            cfmakeraw(&t);
            ASSERT_EQ(tcsetattr(host, TCSANOW, &t), 0);
            for (int i = 0; i < 30 && out.find("Port Open", before == std::string::npos ? 0 : before + 1) == std::string::npos; i++)
                out += take(bridge.out, 100);
            if (out.find("Port Open", before == std::string::npos ? 0 : before + 1) != std::string::npos)
                return;
            close_fd(host);
        }
        FAIL() << "the bridge never reported the open: " << out;
    }

    void openMcu()
    {
        close_fd(mcu);
        mcu = open_can(ifname);
        ASSERT_GE(mcu, 0) << strerror(errno);
    }

    // Everything the host or the MCU has not read yet goes.
    void drainBoth()
    {
        take(host, 200);
        while (mcuFrame(200).can_id != 0)
            ;
    }

    // The next frame the MCU sees; can_id 0 when none came. The error a read reports once after
    // the interface went down is passed over.
    canfd_frame mcuFrame(int timeout_ms = 5000)
    {
        canfd_frame f{};
        for (auto t0 = Clock::now(); msSince(t0) < timeout_ms;) {
            pollfd p{mcu, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) > 0 && read(mcu, &f, sizeof f) > 0)
                return f;
        }
        f.can_id = 0;
        return f;
    }

    // count blocks each way, one after the other: every one complete and in order.
    void relayBothWays(int count)
    {
        std::vector<Bytes> sent;
        for (int k = 0; k < count; k++) {
            sent.push_back(randomContent(rng));
            Bytes b = reference::block(static_cast<uint8_t>(0x10 | (k & 0xF)), sent.back());
            ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        }
        for (int k = 0; k < count; k++) {
            canfd_frame f = mcuFrame();
            ASSERT_EQ(f.can_id, CAN_EFF_FLAG | static_cast<canid_t>(0x10 | (k & 0xF)) << 16 |
                                    static_cast<canid_t>(sent[k].size()) << 8 | 1u)
                << "block " << k << " of " << count << " host to MCU";
            ASSERT_EQ(hex(f.data, sent[k].size()), hex(sent[k])) << "block " << k;
        }
        // The MCU's own empty block first: the bridge's last empty block to the host is then 0x1F
        // whatever came before, so every block with content below gets its empty block behind it.
        // It reaches the host unless it repeats an empty block the bridge added after a reply
        // with that sequence byte: then the host has it already.
        Bytes syncBlock = reference::block(0x1F, {});
        Bytes want;
        cpu_set_t before, here;
        ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
        CPU_ZERO(&here);
        CPU_SET(sched_getcpu(), &here);
        ASSERT_EQ(sched_setaffinity(0, sizeof here, &here), 0);
        canfd_frame sync = serialFrame(0x1F, {});
        ASSERT_EQ(write(mcu, &sync, CANFD_MTU), CANFD_MTU) << strerror(errno);
        for (int k = 0; k < count; k++) {
            uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
            Bytes c = randomContent(rng);
            canfd_frame f = serialFrame(seq, c);
            ASSERT_EQ(write(mcu, &f, CANFD_MTU), CANFD_MTU) << strerror(errno);
            // The sequence byte differs from the one before: content gets its empty block behind it.
            Bytes r = c.empty() ? reference::block(seq, {}) : reference::join({reference::block(seq, c), reference::block(seq, {})});
            want.insert(want.end(), r.begin(), r.end());
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
        Bytes got = read_bytes(host, want.size(), 5000);
        if (got.size() >= syncBlock.size() && std::equal(syncBlock.begin(), syncBlock.end(), got.begin())) {
            Bytes more = read_bytes(host, syncBlock.size(), 5000);
            got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(syncBlock.size()));
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(hex(got), hex(want)) << count << " blocks MCU to host";
    }

    void expectAnnounceAnswered()
    {
        canfd_frame announce{};
        announce.can_id = CAN_EFF_FLAG | 0x02000010;
        ASSERT_EQ(write(mcu, &announce, CAN_MTU), CAN_MTU);
        canfd_frame ack = mcuFrame();
        EXPECT_EQ(ack.can_id, CAN_EFF_FLAG | 0x03000001u) << std::hex << ack.can_id;
    }

    // Milliseconds from t0 until a block from the host reaches the MCU, sending one every 10 ms.
    double msUntilRelaying(Clock::time_point t0)
    {
        Bytes probe = reference::block(0x1F, {0xAB});
        while (msSince(t0) < 20000) {
            EXPECT_EQ(write(host, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
            canfd_frame f = mcuFrame(10);
            if (f.can_id == (CAN_EFF_FLAG | 0x1F0101u))
                break;
        }
        double ms = msSince(t0);
        drainBoth();
        return ms;
    }

    void expectSigintEndsIt()
    {
        auto t0 = Clock::now();
        kill(bridge.pid, SIGINT);
        EXPECT_EQ(wait_exit(bridge, 10000), 0);
        double ms = msSince(t0);
        printf("SIGINT to exit: %.1f ms\n", ms);
        EXPECT_LT(ms, 5000);
        struct stat st;
        EXPECT_NE(lstat(link, &st), 0) << "link left behind";
        out += drain(bridge.out, 1000);
        size_t said = out.find("Received SIGINT\n");
        EXPECT_NE(said, std::string::npos) << out;
        EXPECT_NE(out.find("Unlink from /tmp/ttyVCAN5MCU1\n", said), std::string::npos) << out;
    }
};

const std::string goneLine = std::string(ifname) + ": interface gone; waiting for it to return\n";
const std::string presentLine = std::string(ifname) + ": interface present; relaying\n";

// Traffic each way while the interface is removed; after each return everything relayed is
// complete and in order, announces are answered, and each loss and return is said once.
TEST_F(Link, RemovedAndAddedAgainUnderTrafficResumesEveryTime)
{
    ASSERT_NO_FATAL_FAILURE(addInterface(ifname));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_NO_FATAL_FAILURE(openHost());
    ASSERT_NO_FATAL_FAILURE(openMcu());
    ASSERT_NO_FATAL_FAILURE(expectAnnounceAnswered());
    ASSERT_NO_FATAL_FAILURE(relayBothWays(20));
    for (int cycle = 0; cycle < 4; cycle++) {
        std::atomic<bool> stop{false};
        std::thread hostWriter([&] {
            for (uint8_t seq = 0; !stop; seq++) {
                Bytes b = reference::block(static_cast<uint8_t>(0x10 | (seq & 0xF)), Bytes(seq % 60, seq));
                [[maybe_unused]] ssize_t w = write(host, b.data(), b.size());
                usleep(2000);
            }
        });
        int mcuNow = mcu;
        std::thread mcuWriter([&] {
            for (uint8_t seq = 0; !stop; seq++) {
                canfd_frame f = serialFrame(static_cast<uint8_t>(0x10 | (seq & 0xF)), Bytes(seq % 60, seq));
                [[maybe_unused]] ssize_t w = write(mcuNow, &f, CANFD_MTU); // fails once the interface is gone
                usleep(2000);
            }
        });
        usleep(200000);
        ASSERT_NO_FATAL_FAILURE(removeInterface(ifname));
        EXPECT_EQ(errLine(), goneLine) << "cycle " << cycle;
        usleep(300000);
        stop = true;
        hostWriter.join();
        mcuWriter.join();
        take(host, 300); // what was relayed before the removal

        auto back = Clock::now();
        ASSERT_NO_FATAL_FAILURE(addInterface(ifname));
        double addMs = msSince(back);
        EXPECT_EQ(errLine(), presentLine) << "cycle " << cycle;
        ASSERT_NO_FATAL_FAILURE(openMcu());
        double relayMs = msUntilRelaying(back);
        printf("cycle %d: interface added and up after %.1f ms (ip's own time), first block relayed %.1f ms after "
               "that; 'is down' and 'up again' lines so far %d\n",
               cycle, addMs, relayMs - addMs, downLines);
        EXPECT_LT(relayMs, 10000) << "relaying should resume within about 1 s";
        ASSERT_NO_FATAL_FAILURE(expectAnnounceAnswered());
        ASSERT_NO_FATAL_FAILURE(relayBothWays(50));
    }
    // A block written as a removal took the interface down left its 'is down' line and, at the
    // first frame after the return, its 'up again' line: errLine passes over both.
    EXPECT_EQ(errLine(300), "") << "one line for each loss and each return, nothing per block";

    // SIGINT ends it at once while it waits for the interface too.
    ASSERT_NO_FATAL_FAILURE(removeInterface(ifname));
    EXPECT_EQ(errLine(), goneLine);
    expectSigintEndsIt();
}

// Started before its interface exists (an adapter slow to appear at boot): it says it waits, and
// relays once the interface is there.
TEST_F(Link, StartedBeforeItsInterfaceExists)
{
    ASSERT_NO_FATAL_FAILURE(startBridge());
    EXPECT_EQ(errLine(), std::string(ifname) + ": no such interface; waiting for it to appear\n");
    ASSERT_NO_FATAL_FAILURE(openHost());
    Bytes early = reference::block(0x10, {0x01});
    ASSERT_EQ(write(host, early.data(), early.size()), static_cast<ssize_t>(early.size()));
    EXPECT_TRUE(stays_quiet(bridge.err, 500)) << "a block with nowhere to go is not reported";

    auto back = Clock::now();
    ASSERT_NO_FATAL_FAILURE(addInterface(ifname));
    double addMs = msSince(back);
    EXPECT_EQ(errLine(), presentLine);
    ASSERT_NO_FATAL_FAILURE(openMcu());
    double relayMs = msUntilRelaying(back);
    printf("interface added and up after %.1f ms (ip's own time), first block relayed %.1f ms after that\n", addMs,
           relayMs - addMs);
    EXPECT_LT(relayMs, 10000);
    ASSERT_NO_FATAL_FAILURE(expectAnnounceAnswered());
    ASSERT_NO_FATAL_FAILURE(relayBothWays(50));
    EXPECT_EQ(take(bridge.err, 300), "");
    expectSigintEndsIt();
}

// An interface in classic CAN mode (MTU 16) takes none of the bridge's frames: that is said once
// at start-up in plain words, and again when the mode changes, and relaying follows the change.
TEST_F(Link, ClassicModeIsToldAtStartAndWhenItChanges)
{
    const std::string notFd = std::string(ifname) +
                              " is not in CAN FD mode: MTU 16, not 72; no block can be sent until it is set up with \"fd on\"\n";
    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link add dev ") + ifname + " type vcan && ip link set " + ifname + " mtu 16 up"));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    EXPECT_EQ(errLine(), notFd);
    ASSERT_NO_FATAL_FAILURE(openHost());
    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " down && ip link set " + ifname + " up"));
    EXPECT_TRUE(stays_quiet(bridge.err, 500)) << "told again without a change";

    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " down && ip link set " + ifname + " mtu 72 up"));
    EXPECT_EQ(errLine(), std::string(ifname) + ": in CAN FD mode now (MTU 72); relaying\n");
    ASSERT_NO_FATAL_FAILURE(openMcu());
    ASSERT_NO_FATAL_FAILURE(relayBothWays(20));
    ASSERT_NO_FATAL_FAILURE(expectAnnounceAnswered());

    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " down && ip link set " + ifname + " mtu 16 up"));
    EXPECT_EQ(errLine(), notFd);
    EXPECT_TRUE(stays_quiet(bridge.err, 500));
    expectSigintEndsIt();
}

// Other interfaces, one whose name begins like the bridge's among them, come and go unnoticed;
// the bridge's own going down and up changes nothing either.
TEST_F(Link, OtherInterfacesAndDownUpChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(addInterface(ifname));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_NO_FATAL_FAILURE(openHost());
    ASSERT_NO_FATAL_FAILURE(openMcu());
    for (int i = 0; i < 3; i++)
        for (const char *other : {"vcan7", "vcan55"}) {
            ASSERT_NO_FATAL_FAILURE(addInterface(other));
            ASSERT_NO_FATAL_FAILURE(relayBothWays(5));
            ASSERT_NO_FATAL_FAILURE(removeInterface(other));
        }
    ASSERT_NO_FATAL_FAILURE(relayBothWays(20));
    ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " down && ip link set " + ifname + " up"));
    ASSERT_NO_FATAL_FAILURE(relayBothWays(20));
    ASSERT_NO_FATAL_FAILURE(expectAnnounceAnswered());
    EXPECT_EQ(take(bridge.err, 300), "");
    expectSigintEndsIt();
}

// An interface down while the host writes: one line when that starts and one when it ends, not one
// a block; the blocks are counted as given up.
TEST_F(Link, DownIsToldOnceAndItsEndOnce)
{
    ASSERT_NO_FATAL_FAILURE(addInterface(ifname));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    ASSERT_NO_FATAL_FAILURE(openHost());
    ASSERT_NO_FATAL_FAILURE(openMcu());
    ASSERT_NO_FATAL_FAILURE(relayBothWays(5));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " down"));
        for (uint8_t k = 0; k < 30; k++) { // one write each, 20 ms apart, as Klipper's retransmissions come
            Bytes b = reference::block(static_cast<uint8_t>(0x10 | (k & 0xF)), {k});
            ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size()));
            usleep(20000);
        }
        std::string lines = take(bridge.err, 500);
        EXPECT_EQ(lines, downLine) << "once, not a line a block";
        kill(bridge.pid, SIGUSR1);
        std::string counts = readUntil(bridge.err, "\n", 3000);
        EXPECT_NE(counts.find(" send_given_up=" + std::to_string(30 * (round + 1)) + " bus_state=interface-down "),
                  std::string::npos)
            << counts;
        usleep(1100000); // the next line a second after the last at the soonest
        ASSERT_NO_FATAL_FAILURE(shell(std::string("ip link set ") + ifname + " up"));
        ASSERT_NO_FATAL_FAILURE(relayBothWays(5));
        EXPECT_EQ(take(bridge.err, 500), upAgainLine);
    }
    expectSigintEndsIt();
}

} // namespace
