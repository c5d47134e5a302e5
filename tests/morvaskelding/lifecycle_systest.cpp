// The bridge as a process on the test bus: start-up output, the published port, its opens and
// closes, and the orderly end on SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sys/stat.h>

#include "fixtures.h"

using namespace fixture;

namespace {

const std::string rule = "****************************************************************\n\r";
const std::string head =
    rule + std::string(24, '*') + " morvaskelding " + std::string(25, '*') + "\n\r" + rule + rule;

std::string banner(const std::string &port, const std::string &tty, unsigned address)
{
    return head + "     CAN port: " + port + "\n\r" + "  Virtual tty: " + tty + "\n\r" +
           "  MCU address: " + std::to_string(address) + "\n\r" + rule;
}

// Output of d until it ends with tail, or timeout_ms pass.
std::string readUntil(int d, const std::string &tail, int timeout_ms = 10000)
{
    std::string s;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            break;
        pollfd p{d, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            break;
        char c;
        if (read(d, &c, 1) != 1)
            break;
        s += c;
    }
    return s;
}

bool linkExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

struct Bridge {
    Child child;
    std::string startOutput;
};

// Starts the bridge and waits until it has published its port.
Bridge startBridge(const char *arg, const char *link)
{
    unlink(link);
    Bridge b;
    b.child = spawn({env_or("MORVASKELDING", "morvaskelding"), arg});
    b.startOutput = readUntil(b.child.out, std::string(" linked to ") + link + "\n");
    for (int i = 0; i < 500 && !linkExists(link); i++)
        usleep(10000);
    return b;
}

// Milliseconds from SIGINT to the end of the process, and its exit status.
std::pair<long, int> interrupt(Child &c)
{
    auto t0 = std::chrono::steady_clock::now();
    kill(c.pid, SIGINT);
    int status = wait_exit(c, 15000);
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return {ms, status};
}

class Lifecycle : public testing::Test {
protected:
    Bridge b;
    void TearDown() override { kill_child(b.child); }
};

TEST_F(Lifecycle, OnCan0PublishesReportsClientsAndEndsOnSigint)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    std::string expectedBanner = banner("can0", link, 1);
    EXPECT_EQ(b.startOutput.substr(0, expectedBanner.size()), expectedBanner);
    EXPECT_TRUE(std::regex_match(b.startOutput.substr(expectedBanner.size()),
                                 std::regex("New ptyname /dev/pts/[0-9]+ linked to /tmp/ttyCAN0MCU1\n")))
        << b.startOutput;
    ASSERT_TRUE(linkExists(link));

    for (int round = 0; round < 2; round++) {
        int client = open(link, O_RDWR | O_NOCTTY);
        ASSERT_GE(client, 0);
        EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n");
        close(client);
        EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Close \n");
    }

    auto [ms, status] = interrupt(b.child);
    EXPECT_EQ(status, 0);
    printf("SIGINT to exit: %ld ms\n", ms);
    EXPECT_LT(ms, 5000) << "the receive time-out is 1 s";
    EXPECT_EQ(drain(b.child.out), "Received SIGINT\nUnlink from /tmp/ttyCAN0MCU1\n");
    EXPECT_EQ(drain(b.child.err, 200), "");
    EXPECT_FALSE(linkExists(link));
}

TEST_F(Lifecycle, FurtherSigintsDoNotRepeatTheShutdown)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    ASSERT_TRUE(linkExists(link));
    kill(b.child.pid, SIGINT);
    kill(b.child.pid, SIGINT);
    usleep(300000); // within the shutdown: the receive thread waits out its time-out
    kill(b.child.pid, SIGINT);
    EXPECT_EQ(wait_exit(b.child, 15000), 0);
    std::string rest = drain(b.child.out);
    EXPECT_TRUE(std::regex_match(
        rest, std::regex("(Received SIGINT\n)+Unlink from /tmp/ttyCAN0MCU1\n(Received SIGINT\n)*")))
        << rest;
    EXPECT_EQ(drain(b.child.err, 200), "");
    EXPECT_FALSE(linkExists(link));
}

// Without its interface the bridge says once that it waits for it, publishes the port all the
// same, and ends on SIGINT while it waits.
TEST_F(Lifecycle, MissingInterfaceIsAwaitedAndEndsOnSigint)
{
    const char *link = "/tmp/ttyNOPE0MCU1";
    b = startBridge("nope0mcu1fd", link);
    EXPECT_EQ(b.startOutput.substr(0, b.startOutput.find("New ptyname")), banner("nope0", link, 1));
    EXPECT_EQ(readUntil(b.child.err, "\n", 5000), "nope0: no such interface; waiting for it to appear\n");
    ASSERT_TRUE(linkExists(link));
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    uint8_t block[] = {0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E};
    EXPECT_EQ(write(client, block, sizeof block), static_cast<ssize_t>(sizeof block));
    EXPECT_TRUE(stays_quiet(b.child.err, 500)) << "a block with no interface to go to is no new failure";
    close(client);

    auto [ms, status] = interrupt(b.child);
    EXPECT_EQ(status, 0);
    EXPECT_LT(ms, 5000);
    // The client's open and close are reported too, the close maybe only after the SIGINT.
    std::string out = drain(b.child.out);
    size_t said = out.find("Received SIGINT\n");
    EXPECT_NE(said, std::string::npos) << out;
    EXPECT_NE(out.find("Unlink from /tmp/ttyNOPE0MCU1\n", said), std::string::npos) << out;
    EXPECT_EQ(drain(b.child.err, 200), "");
    EXPECT_FALSE(linkExists(link));
}

TEST_F(Lifecycle, WideAddressIsWarnedOnStandardError)
{
    const char *link = "/tmp/ttyCAN0MCU17";
    b = startBridge("can0mcu17fd", link);
    ASSERT_TRUE(linkExists(link));
    EXPECT_EQ(take(b.child.err, 1000), "Warning: MCU address 17 does not fit 4 bits: frames go to node 1 and "
                                         "none can be received from 17\n");
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_FALSE(linkExists(link));
}

// A bridge ended by another signal leaves its link; the next one replaces it.
TEST_F(Lifecycle, NextStartReplacesALinkLeftBySigterm)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    Bridge first = startBridge("can0mcu1fd", link);
    ASSERT_TRUE(linkExists(link));
    kill(first.child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(first.child, 15000), 128 + SIGTERM);
    kill_child(first.child);
    ASSERT_TRUE(linkExists(link));

    char old[64] = {};
    ASSERT_GT(readlink(link, old, sizeof old - 1), 0);
    std::smatch m;
    std::regex ptyLine("New ptyname (/dev/pts/[0-9]+) linked to /tmp/ttyCAN0MCU1\n$");
    ASSERT_TRUE(std::regex_search(first.startOutput, m, ptyLine));
    EXPECT_EQ(m[1].str(), old);

    b = startBridge("can0mcu1fd", link);
    ASSERT_TRUE(std::regex_search(b.startOutput, m, ptyLine)) << b.startOutput;
    char now[64] = {};
    ASSERT_GT(readlink(link, now, sizeof now - 1), 0);
    EXPECT_EQ(m[1].str(), now);
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n");
    close(client);
    EXPECT_EQ(interrupt(b.child).second, 0);
}

} // namespace
