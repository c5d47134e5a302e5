// The real bridge while something it depends on stalls: a bus that takes no frame (the plug
// queueing discipline), a full transmit queue, a standard output nobody reads, a service
// manager that does not read its socket. Relaying and SIGINT must go on all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <sys/un.h>

#include "fixtures.h"
#include "reference_block.h"

using namespace fixture;
using Bytes = std::vector<uint8_t>;

namespace {

const char *const link = "/tmp/ttyVCAN9MCU1";
// A bus that took no frame for 100 ms while blocks waited is told of, once a stall.
const std::string stallLine = "vcan9: the bus has taken no frame for 100 ms while blocks wait: is the tool board powered "
                              "and on this bus, and the bus up?\n";
// and the stall's end, once the bus takes a frame again
const std::string takesAgainLine = "vcan9: the bus takes frames again; relaying\n";

// The bridge's output until it holds text, or timeout_ms pass.
std::string awaitOutput(int d, const std::string &text, std::string &out, int timeout_ms = 10000)
{
    for (int i = 0; i < timeout_ms / 100 && out.find(text) == std::string::npos; i++)
        out += take(d, 100);
    return out;
}

// Opens the port until the bridge reports the open (an open right after the link appeared may go unseen).
int openReported(Child &bridge, std::string &out)
{
    int host = -1;
    size_t seen = out.size();
    for (int attempt = 0; attempt < 5 && out.find("Port Open", seen) == std::string::npos; attempt++) {
        close_fd(host);
        host = open(link, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        for (int i = 0; i < 30 && out.find("Port Open", seen) == std::string::npos; i++)
            out += take(bridge.out, 100);
    }
    return host;
}

// Milliseconds from SIGINT to the end of the process, and its exit status.
std::pair<double, int> interrupt(Child &c)
{
    auto t0 = std::chrono::steady_clock::now();
    kill(c.pid, SIGINT);
    int status = wait_exit(c, 10000);
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), status};
}

// Every frame the MCU's socket gets within timeout_ms of the last one.
std::vector<canfd_frame> framesSeen(int mcu, int timeout_ms)
{
    std::vector<canfd_frame> frames;
    canfd_frame f;
    while (read_record(mcu, &f, sizeof f, timeout_ms) > 0)
        frames.push_back(f);
    return frames;
}

bool carries(const canfd_frame &f, const Bytes &content)
{
    return f.len == content.size() && std::equal(content.begin(), content.end(), f.data);
}

// vcan9 with the plug queueing discipline: frames are held (limit bytes at most) until released.
class Plugged : public testing::Test {
protected:
    Child bridge;
    int host = -1, mcu = -1;
    std::string out;

    void plug(int limit)
    {
        system("ip link del dev vcan9 2>/dev/null");
        ASSERT_EQ(system(("ip link add dev vcan9 type vcan && ip link set vcan9 mtu 72 up && "
                          "tc qdisc add dev vcan9 root plug limit " + std::to_string(limit)).c_str()),
                  0);
    }

    void release() { ASSERT_EQ(system("tc qdisc change dev vcan9 root plug release_indefinite"), 0); }

    void startBridge()
    {
        unlink(link);
        bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "vcan9mcu1fd"});
        ASSERT_GT(bridge.pid, 0);
        awaitOutput(bridge.out, " linked to ", out);
        ASSERT_TRUE(await_path(link)) << out;
        // Local listeners get a copy of each frame the queue took, as it takes it.
        mcu = open_can("vcan9");
        ASSERT_GE(mcu, 0);
        host = openReported(bridge, out);
        ASSERT_NE(out.find("Port Open"), std::string::npos) << out;
    }

    void hostWrite(const Bytes &b) { ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

    void TearDown() override
    {
        close_fd(host);
        close_fd(mcu);
        kill_child(bridge);
        system("ip link del dev vcan9 2>/dev/null");
    }
};

// The client that wrote during a stall closes and the next one opens before the bus frees: the
// next one's block must not be framed together with what the first left unfinished.
TEST_F(Plugged, CloseDuringASendStallEndsTheSession)
{
    ASSERT_NO_FATAL_FAILURE(plug(1000000));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    // Far more than the smallest send buffer holds, then the first bytes of a block.
    for (int k = 0; k < 60; k++)
        hostWrite(reference::block(static_cast<uint8_t>(0x10 | (k & 0xF)), Bytes(59, static_cast<uint8_t>(k))));
    Bytes cut = reference::block(0x10, Bytes(40, 0xAA));
    cut.resize(20);
    hostWrite(cut);
    usleep(300000); // the bridge meets the full send buffer
    close_fd(host);
    usleep(300000);
    host = open(link, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(host, 0);
    const Bytes next{0xB0, 0xB1, 0xB2};
    hostWrite(reference::block(0x11, next));
    usleep(300000);
    release();
    std::vector<canfd_frame> frames = framesSeen(mcu, 2000);
    bool delivered = false;
    for (const canfd_frame &f : frames)
        delivered = delivered || (carries(f, next) && f.can_id == 0x80110301u);
    printf("frames on the bus: %zu\n", frames.size());
    EXPECT_TRUE(delivered) << "the next client's block was lost";
    auto [ms, status] = interrupt(bridge);
    EXPECT_EQ(status, 0);
    std::string err = withoutCounters(drain(bridge.err, 200));
    EXPECT_EQ(err, stallLine + takesAgainLine);
}

// A full transmit queue (ENOBUFS: here the queue holds two frames) is no lost frame: each one
// waits and goes out once the queue drains.
TEST_F(Plugged, FullTransmitQueueLosesNoBlock)
{
    ASSERT_NO_FATAL_FAILURE(plug(2 * CANFD_MTU));
    ASSERT_NO_FATAL_FAILURE(startBridge());
    Bytes all;
    for (uint8_t k = 0; k < 8; k++) {
        Bytes b = reference::block(static_cast<uint8_t>(0x10 + k), Bytes(8, k));
        all.insert(all.end(), b.begin(), b.end());
    }
    hostWrite(all); // in one write, as Klipper's host writes
    std::vector<canfd_frame> frames = framesSeen(mcu, 500);
    EXPECT_EQ(frames.size(), 2u) << "the queue takes two";
    kill(bridge.pid, SIGUSR1);
    std::string during = readUntil(bridge.err, " sessions=1\n", 3000);
    EXPECT_NE(during.find(" bus_state=stalled "), std::string::npos) << during;
    release();
    std::vector<canfd_frame> rest = framesSeen(mcu, 1000);
    frames.insert(frames.end(), rest.begin(), rest.end());
    ASSERT_EQ(frames.size(), 8u) << "blocks lost on the full queue";
    for (uint8_t k = 0; k < 8; k++) {
        EXPECT_EQ(frames[k].can_id, 0x80000801u | static_cast<uint32_t>(0x10 + k) << 16) << "frame " << int(k);
        EXPECT_TRUE(carries(frames[k], Bytes(8, k))) << "frame " << int(k);
    }
    auto [ms, status] = interrupt(bridge);
    EXPECT_EQ(status, 0);
    std::string err = drain(bridge.err, 200);
    EXPECT_EQ(withoutCounters(err), takesAgainLine) << "waiting for the queue is no failure, and told once, with its end";
    EXPECT_NE(err.find(" send_retried=1 send_given_up=0 bus_state=unknown "), std::string::npos) << err;
}

// The bridge with its standard output on a terminal whose output is stopped (Ctrl-S): a client
// is still relayed, and SIGINT still ends the bridge.
TEST(StoppedOutput, RelayingAndSigintGoOn)
{
    Pty term = raw_pty();
    ASSERT_GE(term.master, 0);
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, term.slave, 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::string path = env_or("MORVASKELDING", "morvaskelding");
    char arg[] = "can0mcu1fd";
    char *argv[] = {path.data(), arg, nullptr};
    unlink("/tmp/ttyCAN0MCU1");
    Child bridge;
    ASSERT_EQ(posix_spawn(&bridge.pid, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(errPipe[1]);
    bridge.out = term.master;
    bridge.err = errPipe[0];
    std::string out;
    awaitOutput(term.master, " linked to ", out);
    ASSERT_NE(out.find(" linked to /tmp/ttyCAN0MCU1"), std::string::npos) << out;
    ASSERT_TRUE(await_path("/tmp/ttyCAN0MCU1"));
    ASSERT_EQ(tcflow(term.slave, TCOOFF), 0); // nothing written to the terminal gets through now
    int mcu = open_can("can0");
    ASSERT_GE(mcu, 0);

    int host = open("/tmp/ttyCAN0MCU1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    usleep(300000); // the open is seen
    Bytes block = reference::block(0x12, {0x61, 0x62, 0x63});
    ASSERT_EQ(write(host, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    canfd_frame f{};
    EXPECT_EQ(read_record(mcu, &f, sizeof f, 3000), static_cast<ssize_t>(CANFD_MTU)) << "the client was not relayed";
    EXPECT_EQ(f.can_id, 0x80120301u);
    close(host);
    close(mcu);

    auto [ms, status] = interrupt(bridge);
    printf("SIGINT to exit with the output stopped: %.1f ms\n", ms);
    EXPECT_EQ(status, 0) << "SIGINT did not end the bridge";
    tcflow(term.slave, TCOON);
    kill_child(bridge);
    close(term.slave);
}

// A service manager that does not read its notification socket: the bridge relays and SIGINT ends
// it all the same, and READY=1 arrives once the manager reads again.
class FullNotify : public testing::Test {
protected:
    char dir[32] = "/tmp/mvk-notify.XXXXXX";
    std::string path;
    int manager = -1;
    Child bridge;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/notify";
        manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Other senders have filled its queue.
        int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int sent = 0;
        while (sendto(other, "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 1)
            sent++;
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        ASSERT_GT(sent, 0);
        close(other);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
        unlink("/tmp/ttyCAN0MCU1");
        bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"});
        unsetenv("NOTIFY_SOCKET");
        ASSERT_GT(bridge.pid, 0);
        std::string out;
        awaitOutput(bridge.out, " linked to ", out);
        ASSERT_NE(out.find(" linked to "), std::string::npos) << out;
        usleep(200000); // the bridge tries to notify
    }

    void TearDown() override
    {
        kill_child(bridge);
        close_fd(manager);
        unlink(path.c_str());
        rmdir(dir);
    }
};

TEST_F(FullNotify, SigintEndsTheBridge)
{
    auto [ms, status] = interrupt(bridge);
    printf("SIGINT to exit with READY=1 undelivered: %.1f ms\n", ms);
    EXPECT_EQ(status, 0) << "SIGINT did not end the bridge";
    EXPECT_LT(ms, 5000);
}

TEST_F(FullNotify, ReadyArrivesOnceTheManagerReads)
{
    std::string got;
    char buf[64];
    for (int i = 0; i < 1000 && got != "READY=1"; i++) {
        ssize_t n = read_record(manager, buf, sizeof buf, 3000);
        if (n <= 0)
            break;
        got.assign(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "READY=1");
    auto [ms, status] = interrupt(bridge);
    EXPECT_EQ(status, 0);
}

} // namespace
