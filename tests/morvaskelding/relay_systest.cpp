// The real bridge on a real CAN bus: wire bytes checked with can-utils, end to end against the simulated MCU.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "fixtures.h"
#include "reference_block.h"

using namespace fixture;
using Bytes = std::vector<uint8_t>;

namespace {

const char *const link = "/tmp/ttyCAN0MCU1";

Child start_candump(const std::vector<std::string> &args)
{
    int before = receivers("can0");
    std::vector<std::string> argv{"/usr/bin/candump", "-L"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("can0");
    Child c = spawn(argv);
    for (int i = 0; i < 1000 && receivers("can0") <= before; i++)
        usleep(10000);
    return c;
}

void cansend(const std::string &frame)
{
    Finished r = run({"/usr/bin/cansend", "can0", frame});
    ASSERT_EQ(r.status, 0) << frame << ": " << r.err;
}

// candump -L lines without their time stamps.
std::vector<std::string> dumpLines(const std::string &out)
{
    std::vector<std::string> lines;
    std::regex line("\\([0-9.]+\\) (.*)");
    std::smatch m;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
        if (std::regex_match(l, m, line))
            lines.push_back(m[1]);
    return lines;
}

// The flags digit of an FD frame is 0 from the bridge, or 4 (CANFD_FDF) on kernels that mark FD frames.
std::string fdLine(const std::string &id, const std::string &data)
{
    return "can0 " + id + "##[04]" + data;
}

bool matches(const std::string &line, const std::string &pattern)
{
    return std::regex_match(line, std::regex(pattern));
}

Bytes randomContent(std::mt19937 &rng, size_t maxLen)
{
    Bytes c(rng() % (maxLen + 1));
    for (auto &x : c)
        x = static_cast<uint8_t>(rng());
    return c;
}

// What the host reads for a frame whose sequence byte differs from the one before: the block,
// and after content the empty block with the same sequence byte.
Bytes toHost(uint8_t seq, const Bytes &content)
{
    return content.empty() ? reference::block(seq, {}) : reference::join({reference::block(seq, content), reference::block(seq, {})});
}

// One line of the simulator's log: direction, sequence byte, content.
struct Logged {
    std::string dir;
    uint8_t seq;
    Bytes content;
};

std::vector<Logged> readLog(const std::string &path, const char *dir)
{
    std::vector<Logged> out;
    std::ifstream f(path);
    std::string what, seq, data;
    std::string l;
    while (std::getline(f, l)) {
        std::istringstream in(l);
        in >> what;
        if (what != dir)
            continue;
        data.clear(); // empty content leaves the field out
        in >> seq >> data;
        Logged e{what, static_cast<uint8_t>(std::stoul(seq, nullptr, 16)), {}};
        for (size_t i = 0; i + 1 < data.size(); i += 2)
            e.content.push_back(static_cast<uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
        out.push_back(e);
    }
    return out;
}

class Bridge : public testing::Test {
protected:
    Child bridge;
    Child mcu; // the simulated MCU, when a test runs one
    int host = -1;
    std::string bridgeOut;
    char dir[32] = "/tmp/mvk-relay.XXXXXX";

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        unlink(link); // left by an earlier bridge that did not end on SIGINT
        bridge = spawn({env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"});
        ASSERT_GT(bridge.pid, 0);
        // The link is made last, after the socket is bound, the threads run and the port is watched.
        struct stat st;
        for (int i = 0; i < 1000 && lstat(link, &st) != 0; i++)
            usleep(10000);
        ASSERT_EQ(lstat(link, &st), 0) << "no link; bridge said: " << take(bridge.out) << take(bridge.err);
        ASSERT_TRUE(watching()) << "the link appeared before the watch";
    }

    // True once the bridge's inotify instance holds a watch (shown in its descriptors' fdinfo).
    bool watching()
    {
        std::string fdinfo = "/proc/" + std::to_string(bridge.pid) + "/fdinfo";
        for (int d = 0; d < 64; d++) {
            std::ifstream f(fdinfo + "/" + std::to_string(d));
            std::string line;
            while (std::getline(f, line))
                if (line.rfind("inotify wd:", 0) == 0)
                    return true;
        }
        return false;
    }

    void TearDown() override
    {
        kill_child(mcu);
        close_fd(host);
        if (bridge.pid > 0) {
            kill(bridge.pid, SIGINT);
            EXPECT_EQ(wait_exit(bridge, 10000), 0);
            std::string err = withoutCounters(take(bridge.err, 100));
            EXPECT_EQ(err, "") << "the bridge reported errors";
        }
        kill_child(bridge);
        std::string cmd = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Opens the port as Klipper does: raw, locked, then waits until the bridge has seen the open.
    void openHost()
    {
        host = open(link, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0) << strerror(errno);
        ASSERT_EQ(flock(host, LOCK_EX | LOCK_NB), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(host, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(host, TCSANOW, &t), 0);
        for (int i = 0; i < 100 && bridgeOut.find("Port Open") == std::string::npos; i++)
            bridgeOut += take(bridge.out, 100);
        ASSERT_NE(bridgeOut.find("Port Open"), std::string::npos) << bridgeOut;
    }

    void hostWrite(const Bytes &b)
    {
        ASSERT_EQ(write(host, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    // Sends each frame (cansend's notation) and expects nothing on the port and nothing from the
    // bridge on the bus; then an empty frame from the MCU still reaches the host.
    void expectIgnored(const std::vector<const char *> &frames)
    {
        Child dump = start_candump({"-T", "1500"});
        for (const char *f : frames)
            cansend(f);
        EXPECT_TRUE(stays_quiet(host, 500)) << "nothing may reach the host";
        std::string out = drain(dump.out, 10000);
        EXPECT_EQ(wait_exit(dump, 10000), 0);
        kill_child(dump);
        EXPECT_EQ(dumpLines(out).size(), frames.size()) << "the bridge sent something:\n" << out;
        cansend("00150010##0");
        EXPECT_EQ(hex(read_bytes(host, 5, 5000)), hex(reference::block(0x15, {})));
        EXPECT_TRUE(stays_quiet(host, 300)) << "an empty frame is one empty block";
    }

    std::string path(const char *name) { return std::string(dir) + "/" + name; }

};

TEST_F(Bridge, BlocksFromHostAppearOnBusByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    Child dump = start_candump({"-n", "3"});
    std::mt19937 rng(31);
    Bytes longContent(59);
    for (auto &x : longContent)
        x = static_cast<uint8_t>(rng());
    hostWrite({0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E});
    hostWrite({0x05, 0x10, 0x9E, 0x81, 0x7E});
    hostWrite(reference::block(0x1F, longContent));
    std::string out = drain(dump.out, 10000);
    EXPECT_EQ(wait_exit(dump), 0);
    kill_child(dump);
    auto lines = dumpLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_TRUE(matches(lines[0], fdLine("00120301", "616263"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], fdLine("00100001", ""))) << lines[1];
    std::string data;
    for (uint8_t b : longContent) {
        char t[3];
        snprintf(t, sizeof t, "%02X", b);
        data += t;
    }
    EXPECT_TRUE(matches(lines[2], fdLine("001F3B01", data))) << lines[2];
}

// An empty block the host has already read with that sequence byte is a NAK to Klipper's host:
// the bridge adds none, but passes on every one the MCU sends.
TEST_F(Bridge, FramesFromMcuReachHostAsBlocksWithEmptyBlock)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    cansend("00110310##1010203"); // CAN FD
    EXPECT_EQ(hex(read_bytes(host, 13, 5000)), "08 11 01 02 03 EE 45 7E 05 11 8F 08 7E");
    cansend("00110310#010203"); // the same as a classic frame: its sequence byte repeats
    EXPECT_EQ(hex(read_bytes(host, 8, 5000)), "08 11 01 02 03 EE 45 7E");
    EXPECT_TRUE(stays_quiet(host, 300)) << "no second empty block 11";
    cansend("00110010##0"); // the MCU's acknowledgement of its reply: the host has it already
    EXPECT_TRUE(stays_quiet(host, 300)) << "the MCU's acknowledgement repeated the added one: a NAK";
    cansend("00110010##0"); // the MCU's own repeat: its NAK
    EXPECT_EQ(hex(read_bytes(host, 5, 5000)), "05 11 8F 08 7E");
    EXPECT_TRUE(stays_quiet(host, 300));
}

TEST_F(Bridge, AnnounceAnsweredBeforeAnyClient)
{
    Child dump = start_candump({"-n", "2"});
    cansend("02000010#");
    std::string out = drain(dump.out, 10000);
    EXPECT_EQ(wait_exit(dump), 0);
    kill_child(dump);
    auto lines = dumpLines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_EQ(lines[0], "can0 02000010#");
    EXPECT_EQ(lines[1], "can0 03000001#") << "acknowledgeAnnounce: classic frame, no data";
}

TEST_F(Bridge, OtherSourcesAndTypesChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    expectIgnored({
        "00110320##1010203", // serial data from node 2
        "00110330##1010203", // from node 3, which the socket filter lets through
        "01110310##1010203", "03000010#", "04110310##1010203", "05110310##1010203",
        "06110310##1010203", "07110310##1010203", // types 1, 3 to 7 from the MCU
        "02000020#",                              // announce from node 2
        "120#01",                                 // a standard-format frame whose bits say node 2
    });
}

// Only extended data frames are the bridge's: standard-format frames (Klipper's own CAN boards
// use them on the same bus) and remote requests whose bits 4-7 hold the MCU's address are neither
// relayed nor answered.
TEST_F(Bridge, StandardAndRemoteFramesAreNotTheMcus)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    expectIgnored({
        "010#010203",   // standard format: node 1, type 0 by the bits
        "710#0102",     // the same with higher identifier bits
        "00110310#R",   // remote request shaped as serial data from node 1
        "02000010#R",   // remote request shaped as node 1's announce
        "00110310#R3",  // the same with a length
    });
}

// Klipper's connect: the serial-bootloader leave sequence, then its first block 50 ms later.
TEST_F(Bridge, KlipperConnectSequenceCostsNoBlock)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    Child dump = start_candump({"-n", "1"});
    hostWrite({0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04});
    usleep(50000);
    hostWrite({0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E});
    std::string out = drain(dump.out, 10000);
    EXPECT_EQ(wait_exit(dump), 0);
    kill_child(dump);
    auto lines = dumpLines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(matches(lines[0], fdLine("00120301", "616263"))) << lines[0];
    // What every session sends is no garbage; bytes before it are.
    kill(bridge.pid, SIGUSR1);
    std::string counts = readUntil(bridge.err, "\n", 3000);
    EXPECT_NE(counts.find(" resync_bytes=0 "), std::string::npos) << counts;
    hostWrite(reference::join({{0x01, 0x02}, {0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04}, reference::block(0x13, {0x61})}));
    usleep(200000);
    kill(bridge.pid, SIGUSR1);
    counts = readUntil(bridge.err, "\n", 3000);
    EXPECT_NE(counts.find(" to_mcu=2 "), std::string::npos) << counts;
    EXPECT_NE(counts.find(" resync_bytes=2 "), std::string::npos) << counts;
}

std::string fileText(const std::string &path)
{
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

void report(const char *what, std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
    printf("%s: %zu samples, median %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n", what, us.size(), at(0.5), at(0.9),
           at(0.99), us.back());
    testing::Test::RecordProperty(std::string(what) + " median us", static_cast<int>(at(0.5)));
}

// Strictly sequential round trips, as Klipper connects: each block goes out, comes back, and is acknowledged.
TEST_F(Bridge, TenThousandRoundTripsThroughSimulatedMcu)
{
    std::string log = path("echo.log");
    mcu = spawn({env_or("TOOLS_DIR", ".") + "/mcusim", "--if", "can0", "--node", "1", "--echo", "--log", log,
                       "--exit-after", "10000", "--timeout", "600"});
    // The announce is answered before the port is opened.
    for (int i = 0; i < 500; i++) {
        if (fileText(log).find("acknowledged") != std::string::npos)
            break;
        usleep(10000);
    }
    ASSERT_NO_FATAL_FAILURE(openHost());
    std::mt19937 rng(32);
    std::vector<Bytes> sent;
    std::vector<double> rtt;
    for (int k = 0; k < 10000; k++) {
        uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
        sent.push_back(randomContent(rng, 59));
        Bytes block = reference::block(seq, sent.back());
        Bytes want = toHost(seq, sent.back());
        auto t0 = std::chrono::steady_clock::now();
        hostWrite(block);
        Bytes got = read_bytes(host, want.size(), 5000);
        rtt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(hex(got), hex(want)) << "round trip " << k << "; simulator said: " << take(mcu.err) << take(mcu.out)
                                       << "\nlog: " << fileText(log) << "\nbridge: " << bridgeOut << take(bridge.out);
    }
    EXPECT_TRUE(stays_quiet(host, 300));
    EXPECT_EQ(wait_exit(mcu, 30000), 0) << take(mcu.err);
    report("round trip host-bridge-mcu-bridge-host", rtt);
    auto rx = readLog(log, "rx");
    ASSERT_EQ(rx.size(), sent.size()) << "the MCU got every block exactly once";
    for (size_t k = 0; k < rx.size(); k++) {
        ASSERT_EQ(rx[k].seq, 0x10 | (k & 0xF)) << k;
        ASSERT_EQ(rx[k].content, sent[k]) << k;
    }
}

TEST_F(Bridge, TenThousandRandomBlocksFromSimulatedMcu)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    std::string log = path("random.log");
    auto t0 = std::chrono::steady_clock::now();
    mcu = spawn({env_or("TOOLS_DIR", ".") + "/mcusim", "--if", "can0", "--node", "1", "--random", "10000",
                       "--gap-us", "1000", "--seed", "33", "--log", log, "--timeout", "600"});
    Bytes got;
    for (;;) { // everything until the simulator is done and the port stays quiet
        Bytes part = read_bytes(host, 1 << 20, 3000);
        if (part.empty())
            break;
        got.insert(got.end(), part.begin(), part.end());
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(wait_exit(mcu, 30000), 0) << take(mcu.err);
    auto tx = readLog(log, "tx");
    ASSERT_EQ(tx.size(), 10000u);
    Bytes want;
    for (auto &e : tx) {
        Bytes r = toHost(e.seq, e.content);
        want.insert(want.end(), r.begin(), r.end());
    }
    ASSERT_EQ(got.size(), want.size()) << "every block once, each with content with its empty block";
    EXPECT_TRUE(got == want) << "in order and unchanged";
    printf("10000 frames MCU to host (1 ms apart) in %.1f s\n", seconds);
}

// Writes frames to the bus, waiting out a full transmit path rather than losing one. The
// writer stays on one CPU meanwhile: vcan passes frames on through the backlog of the
// sender's CPU, so a sender moving between CPUs under load can see its frames overtake each
// other, which a real controller never does.
void sendAll(int s, const std::vector<canfd_frame> &frames)
{
    cpu_set_t before, here;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    ASSERT_EQ(sched_setaffinity(0, sizeof here, &here), 0);
    for (const canfd_frame &f : frames) {
        size_t size = f.len > CAN_MAX_DLEN ? CANFD_MTU : CAN_MTU;
        while (write(s, &f, size) != static_cast<ssize_t>(size))
            if (errno != ENOBUFS && errno != EAGAIN) {
                ADD_FAILURE() << "write: " << strerror(errno);
                break;
            }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

canfd_frame serialFrame(unsigned source, uint8_t seq, const Bytes &content)
{
    canfd_frame f{};
    f.can_id = CAN_EFF_FLAG | static_cast<canid_t>(seq) << 16 | static_cast<canid_t>(content.size()) << 8 | source << 4;
    f.len = 64; // sent as a CAN FD frame, longer than its content
    std::copy(content.begin(), content.end(), f.data);
    return f;
}

// A host that leaves the bridge unscheduled for a while (here: stopped outright) while other
// nodes keep the bus busy loses none of the MCU's frames queued meanwhile.
TEST_F(Bridge, BurstWhileStoppedIsRelayedWhole)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    std::mt19937 rng(34);
    std::vector<canfd_frame> burst;
    Bytes want;
    for (int k = 0; k < 1500; k++) {
        uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
        if (k % 3 == 0) { // from the MCU
            Bytes content = randomContent(rng, 59);
            burst.push_back(serialFrame(1, seq, content));
            Bytes r = toHost(seq, content);
            want.insert(want.end(), r.begin(), r.end());
        } else { // from nodes 3 and 5, which the socket filter lets through
            burst.push_back(serialFrame(k % 2 ? 3 : 5, seq, randomContent(rng, 59)));
        }
    }
    ASSERT_EQ(kill(bridge.pid, SIGSTOP), 0);
    sendAll(bus, burst);
    ASSERT_EQ(kill(bridge.pid, SIGCONT), 0);
    Bytes got = read_bytes(host, want.size(), 10000);
    close(bus);
    ASSERT_EQ(got.size(), want.size()) << "every block of the MCU once, each with content with its empty block";
    EXPECT_TRUE(got == want) << "in order and unchanged";
}

// A host that stops reading while the MCU goes on: the pty fills up mid-block (it takes part of a
// write). The bridge finishes the block it began before it gives any up, so what the host reads
// when it reads on is whole blocks only, the one after the pause included; and every block the
// bridge made is either read whole or counted in pty_full_dropped.
TEST_F(Bridge, HostThatStopsReadingGetsNoTornBlock)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    std::mt19937 rng(44);
    std::vector<canfd_frame> frames;
    const int count = 500; // about 30 KB for the host: more than a pty holds
    for (int k = 0; k < count; k++)
        frames.push_back(serialFrame(1, static_cast<uint8_t>(0x10 | (k & 0xF)), randomContent(rng, 59)));
    sendAll(bus, frames);
    sleep(6); // the batches that find the pty full wait 1 s each
    canfd_frame after = serialFrame(1, 0x10 | (count & 0xF), {0xAF});
    ASSERT_EQ(write(bus, &after, CANFD_MTU), CANFD_MTU);
    Bytes got;
    for (Bytes more; !(more = read_bytes(host, 65536, 1500)).empty();)
        got.insert(got.end(), more.begin(), more.end());
    close(bus);
    size_t blocks = 0, at = 0;
    bool lastIsAfter = false;
    while (at < got.size()) {
        uint8_t len = got[at];
        ASSERT_TRUE(len >= 5 && len <= 64 && at + len <= got.size()) << "no whole block at byte " << at << " of " << got.size();
        Bytes b(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + len));
        ASSERT_EQ(hex(b), hex(reference::block(b[1], Bytes(b.begin() + 2, b.end() - 3)))) << "torn block at byte " << at;
        lastIsAfter = b == reference::block(after.can_id >> 16 & 0xFF, {0xAF}) || (lastIsAfter && len == 5);
        at += len;
        blocks++;
    }
    EXPECT_TRUE(lastIsAfter) << "the MCU's block after the pause reached the host whole";
    kill(bridge.pid, SIGUSR1);
    std::string counts = readUntil(bridge.err, "\n", 3000);
    auto counter = [&](const std::string &name) {
        size_t p = counts.find(" " + name + "=");
        return p == std::string::npos ? -1L : std::stol(counts.substr(p + name.size() + 2));
    };
    EXPECT_EQ(counter("to_host") + counter("empty_added") + counter("empty_relayed"), static_cast<long>(blocks)) << counts;
    long made = 2; // the block after the pause and its empty block
    for (const canfd_frame &f : frames)
        made += (f.can_id >> 8 & 0xFF) > 0 ? 2 : 1; // content gets its empty block
    EXPECT_EQ(static_cast<long>(blocks) + counter("pty_full_dropped"), made) << counts;
    printf("host read %zu blocks (%zu bytes) after its pause; %s", blocks, got.size(), counts.c_str());
}

// Frames the kernel had to drop are reported, with their number, once the bridge reads again.
TEST_F(Bridge, DroppedFramesAreReported)
{
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    std::vector<canfd_frame> flood(20000, serialFrame(3, 0x10, Bytes(8, 0x55)));
    ASSERT_EQ(kill(bridge.pid, SIGSTOP), 0);
    sendAll(bus, flood);
    ASSERT_EQ(kill(bridge.pid, SIGCONT), 0);
    // The count comes with the first frame queued after the drops.
    usleep(500000);
    sendAll(bus, {serialFrame(3, 0x10, {})});
    close(bus);
    std::string err = take(bridge.err, 5000);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, std::regex("can0: receive queue full, ([0-9]+) frames dropped\n"))) << err;
    long dropped = std::stol(m[1]);
    EXPECT_GT(dropped, 0);
    EXPECT_LT(dropped, 20000) << "the queue holds some";
}

// The next frame the bridge sends, as "seq: content" in hex, or "(none)" after timeout_ms.
std::string nextFromBridge(int bus, int timeout_ms = 5000)
{
    canfd_frame f{};
    for (;;) {
        ssize_t n = read_record(bus, &f, sizeof f, timeout_ms);
        if (n < static_cast<ssize_t>(CAN_MTU))
            return "(none)";
        if ((f.can_id & 0xF0) == 0) // source node 0: the bridge
            return hex({static_cast<uint8_t>(f.can_id >> 16 & 0xFF)}) + ": " + hex(f.data, f.len);
    }
}

std::string asSent(uint8_t seq, const Bytes &content)
{
    return hex({seq}) + ": " + hex(content);
}

// Content that tells the rounds apart.
Bytes roundContent(int k)
{
    return {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k), 0xA5};
}

// The host's port opened as Klipper opens it (raw), without waiting for the bridge.
int openRaw(const char *path)
{
    int d = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (d >= 0 && tcgetattr(d, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(d, TCSANOW, &t);
    }
    return d;
}

// A client's whole session: open the port, write round k's block, close; the frame the MCU is to see.
std::string sessionOfOneBlock(const char *path, int k)
{
    int d = openRaw(path);
    EXPECT_GE(d, 0) << strerror(errno);
    uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
    Bytes block = reference::block(seq, roundContent(k));
    EXPECT_EQ(write(d, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    close(d);
    return asSent(seq, roundContent(k));
}

// While the host holds the port, another process opens and closes it (stty -F, or a plain
// open as a terminal program makes): both directions keep working for the host.
TEST_F(Bridge, SecondOpenerLeavesTheHostRelaying)
{
    ASSERT_NO_FATAL_FAILURE(openHost());
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    int passed = 0;
    for (int k = 0; k < 100; k++) {
        SCOPED_TRACE("round " + std::to_string(k));
        if (k % 2 == 0) {
            Finished r = run({"/usr/bin/stty", "-F", link});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            close(open(link, O_RDWR | O_NOCTTY));
        }
        uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
        hostWrite(reference::block(seq, roundContent(k)));
        ASSERT_EQ(nextFromBridge(bus), asSent(seq, roundContent(k)));
        canfd_frame f = serialFrame(1, seq, roundContent(k));
        ASSERT_EQ(write(bus, &f, sizeof f), static_cast<ssize_t>(sizeof f));
        Bytes want = toHost(seq, roundContent(k));
        ASSERT_EQ(hex(read_bytes(host, want.size(), 5000)), hex(want));
        passed++;
    }
    close(bus);
    printf("second opener: %d of 100 rounds relayed both ways\n", passed);
}

// Open, write a block, close: the block goes out while the port is closed, never held back
// for the next client's session; the last one too.
TEST_F(Bridge, BlockWrittenBeforeACloseGoesOutBeforeTheNextOpen)
{
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    int passed = 0;
    for (int k = 0; k < 200; k++) {
        SCOPED_TRACE("round " + std::to_string(k));
        std::string sent = sessionOfOneBlock(link, k);
        // The next open waits for it: a block still held when it comes would be the fault.
        ASSERT_EQ(nextFromBridge(bus), sent);
        passed++;
    }
    EXPECT_EQ(nextFromBridge(bus, 300), "(none)");
    close(bus);
    printf("open, write, close: %d of 200 blocks went out before the next open\n", passed);
}

// The same with the next open at once: every block goes out once, in order, none lost.
TEST_F(Bridge, BlocksOfQuickSessionsEachGoOutOnce)
{
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    std::vector<std::string> want;
    for (int k = 0; k < 200; k++) {
        want.push_back(sessionOfOneBlock(link, k));
    }
    for (size_t k = 0; k < want.size(); k++)
        ASSERT_EQ(nextFromBridge(bus), want[k]) << "block " << k;
    EXPECT_EQ(nextFromBridge(bus, 300), "(none)");
    close(bus);
}

} // namespace
