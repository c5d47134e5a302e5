// The bridge as a process on the test bus: start-up output, the published port, its opens and
// closes, and the orderly end on SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <cstddef>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "fixtures.h"
#include "reference_block.h"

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
    EXPECT_EQ(withoutCounters(drain(b.child.err, 200)), "");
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
    EXPECT_EQ(withoutCounters(drain(b.child.err, 200)), "");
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
    EXPECT_EQ(withoutCounters(drain(b.child.err, 200)), "");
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

std::string linkTarget(const char *link)
{
    char target[64] = {};
    return readlink(link, target, sizeof target - 1) > 0 ? target : "";
}

// A second bridge of a live link (started by hand beside the service, or under the other instance
// name of the same link, can0mcu01fd beside can0mcu1fd) refuses to start and names the first; the
// first's link survives, and the first still withdraws it at its end.
TEST_F(Lifecycle, SecondBridgeOfALiveLinkIsRefused)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    std::string firstPty = linkTarget(link);
    ASSERT_NE(firstPty, "");
    for (const char *arg : {"can0mcu1fd", "can0mcu01fd"}) {
        SCOPED_TRACE(arg);
        Finished second = run({env_or("MORVASKELDING", "morvaskelding"), arg}, 10000);
        EXPECT_EQ(second.status, 3);
        EXPECT_EQ(second.err, std::string(link) + ": served by another bridge, PID " + std::to_string(b.child.pid) +
                                  "; this bridge leaves it alone and ends with status 3. To run this one instead, "
                                  "stop that first: kill " + std::to_string(b.child.pid) + "\n");
        EXPECT_EQ(second.out.find("New ptyname"), std::string::npos) << "no pty of its own: " << second.out;
        EXPECT_EQ(linkTarget(link), firstPty) << "the first bridge's link";
    }
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n") << "the first bridge serves its port";
    close(client);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Close \n");
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_EQ(drain(b.child.out), "Received SIGINT\nUnlink from /tmp/ttyCAN0MCU1\n");
    EXPECT_EQ(withoutCounters(drain(b.child.err, 200)), "");
    EXPECT_FALSE(linkExists(link));
}

// A link removed or re-pointed by another process while the bridge runs is put back, and said
// once each time; the bridge's own removal at its end is not undone.
TEST_F(Lifecycle, LinkRemovedOrRepointedIsPutBack)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    std::string pty = linkTarget(link);
    ASSERT_NE(pty, "");
    auto awaitTarget = [&](const std::string &want) {
        for (int i = 0; i < 500 && linkTarget(link) != want; i++)
            usleep(10000);
        return linkTarget(link);
    };
    ASSERT_EQ(unlink(link), 0);
    EXPECT_EQ(readUntil(b.child.err, "\n", 5000), std::string(link) + ": removed by another process; put back to " + pty + "\n");
    EXPECT_EQ(awaitTarget(pty), pty);
    // as ln -sf does it: a new link renamed over the old one
    ASSERT_EQ(symlink("/dev/null", "/tmp/ttyCAN0MCU1.new"), 0);
    ASSERT_EQ(rename("/tmp/ttyCAN0MCU1.new", link), 0);
    EXPECT_EQ(readUntil(b.child.err, "\n", 5000),
              std::string(link) + ": re-pointed to /dev/null by another process; put back to " + pty + "\n");
    EXPECT_EQ(awaitTarget(pty), pty);
    EXPECT_TRUE(stays_quiet(b.child.err, 500)) << "said once";
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n");
    close(client);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Close \n");
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_EQ(drain(b.child.out), "Received SIGINT\nUnlink from /tmp/ttyCAN0MCU1\n");
    EXPECT_EQ(withoutCounters(drain(b.child.err, 200)), "");
    EXPECT_FALSE(linkExists(link)) << "the bridge's own removal is not put back";
}

// The counters of a known exchange: on SIGUSR1 while it runs, and again at exit.
TEST_F(Lifecycle, CountersOfAnExchange)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    int mcu = open_can("can0");
    ASSERT_GE(mcu, 0);
    auto mcuSends = [&](uint8_t seq, const std::vector<uint8_t> &content) {
        canfd_frame f{};
        f.can_id = CAN_EFF_FLAG | static_cast<canid_t>(seq) << 16 | static_cast<canid_t>(content.size()) << 8 | 0x10;
        f.len = static_cast<uint8_t>(content.size());
        std::copy(content.begin(), content.end(), f.data);
        ASSERT_EQ(write(mcu, &f, CANFD_MTU), CANFD_MTU);
    };
    mcuSends(0x10, {0x01}); // no client yet: dropped
    usleep(200000);
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n");
    std::vector<uint8_t> writes{0x01, 0x02, 0x03, 0x7E}; // no block: 4 bytes dropped
    for (uint8_t k = 0; k < 3; k++) {
        std::vector<uint8_t> blk = reference::block(static_cast<uint8_t>(0x11 + k), {k});
        writes.insert(writes.end(), blk.begin(), blk.end());
    }
    ASSERT_EQ(write(client, writes.data(), writes.size()), static_cast<ssize_t>(writes.size()));
    canfd_frame f;
    for (int k = 0; k < 3; k++)
        ASSERT_EQ(read_record(mcu, &f, sizeof f, 3000), static_cast<ssize_t>(CANFD_MTU)) << "block " << k;
    // Two replies, each followed by the MCU's empty block, then the MCU's NAK.
    mcuSends(0x11, {0x61, 0x62});
    mcuSends(0x11, {});
    mcuSends(0x12, {0x63});
    mcuSends(0x12, {});
    mcuSends(0x12, {});
    std::vector<uint8_t> want = reference::join({reference::block(0x11, {0x61, 0x62}), reference::block(0x11, {}),
                                                 reference::block(0x12, {0x63}), reference::block(0x12, {}),
                                                 reference::block(0x12, {})});
    EXPECT_EQ(hex(read_bytes(client, want.size(), 3000)), hex(want));
    EXPECT_TRUE(stays_quiet(client, 300));
    const std::string counts = "/tmp/ttyCAN0MCU1: to_mcu=3 to_host=2 empty_relayed=1 empty_added=2 empty_consumed=2 "
                               "pty_full_dropped=0 resync_bytes=4 no_client_frames=1 kernel_dropped=0 send_retried=0 send_given_up=0 "
                               "bus_state=unknown tx_errors=? rx_errors=? bus_offs=0 error_passive=0 no_ack=0 "
                               "interface_lost=0 interface_back=0 sessions=1\n";
    kill(b.child.pid, SIGUSR1);
    EXPECT_EQ(readUntil(b.child.err, "\n", 5000), counts);
    close(client);
    close(mcu);
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_EQ(drain(b.child.err, 1000), counts);
}

// Opens beside a client's (an stty -F while Klipper runs) are no sessions of their own.
TEST_F(Lifecycle, SessionsCountClientsNotOpens)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_EQ(readUntil(b.child.out, "\n", 5000), "Port Open\n");
    std::vector<uint8_t> blk = reference::block(0x10, {}); // a client is one that writes, as Klipper does
    ASSERT_EQ(write(client, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
    for (int k = 0; k < 3; k++) {
        int beside = open(link, O_RDWR | O_NOCTTY);
        ASSERT_GE(beside, 0);
        close(beside);
    }
    close(client);
    // inotify merges the client's close with the last one beside it
    std::string events = "Port Open\nPort Close \nPort Open\nPort Close \nPort Open\nPort Close \n";
    ASSERT_EQ(readUntil(b.child.out, events, 5000), events);
    usleep(200000); // the transmit thread takes the opens' signal after the session's end
    kill(b.child.pid, SIGUSR1);
    std::string counts = readUntil(b.child.err, "\n", 5000);
    EXPECT_NE(counts.find(" sessions=1\n"), std::string::npos) << counts;
    EXPECT_EQ(interrupt(b.child).second, 0);
}

// Started with every standard stream closed (<&- >&- 2>&-, as some daemonisers leave it): the
// bridge's own descriptors must not take their numbers, or its lines would go into its eventfd,
// its sockets or the pty. They are /dev/null.
TEST_F(Lifecycle, ClosedStandardStreamsAreHeldByDevNull)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    unlink(link);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int stream = 0; stream <= 2; stream++)
        posix_spawn_file_actions_addclose(&fa, stream);
    std::string path = env_or("MORVASKELDING", "morvaskelding");
    char arg[] = "can0mcu1fd";
    char *argv[] = {path.data(), arg, nullptr};
    ASSERT_EQ(posix_spawn(&b.child.pid, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_TRUE(await_path(link, 10000));
    for (int stream = 0; stream <= 2; stream++) {
        char target[64] = {};
        std::string fdPath = "/proc/" + std::to_string(b.child.pid) + "/fd/" + std::to_string(stream);
        EXPECT_GT(readlink(fdPath.c_str(), target, sizeof target - 1), 0) << fdPath;
        EXPECT_STREQ(target, "/dev/null") << fdPath;
    }
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(stays_quiet(client, 300)) << "no line reaches the port";
    close(client);
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_FALSE(linkExists(link));
}

// A bridge killed outright leaves its link; the next one replaces it.
TEST_F(Lifecycle, NextStartReplacesALinkLeftBySigkill)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    Bridge first = startBridge("can0mcu1fd", link);
    ASSERT_TRUE(linkExists(link));
    kill(first.child.pid, SIGKILL);
    EXPECT_EQ(wait_exit(first.child, 15000), 128 + SIGKILL);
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

// SIGTERM (kill, timeout, a container stopped) and SIGHUP (the terminal closed) end the bridge
// as SIGINT does: named, link withdrawn, counters printed, status 0.
TEST_F(Lifecycle, EveryEndingSignalWithdrawsTheLinkAndPrintsTheCounters)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    for (auto [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}, std::pair{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(name);
        b = startBridge("can0mcu1fd", link);
        ASSERT_TRUE(linkExists(link));
        kill(b.child.pid, signo);
        EXPECT_EQ(wait_exit(b.child, 15000), 0);
        EXPECT_EQ(drain(b.child.out), std::string("Received ") + name + "\nUnlink from /tmp/ttyCAN0MCU1\n");
        EXPECT_NE(drain(b.child.err, 200).find("/tmp/ttyCAN0MCU1: to_mcu=0 "), std::string::npos);
        EXPECT_FALSE(linkExists(link));
        kill_child(b.child);
    }
}

// The signals the bridge handles, as /proc shows a thread's blocked ones: the main thread of a
// bridge at rest lets them through in its wait, every other thread blocks them all, so none can
// land anywhere but in that wait.
TEST_F(Lifecycle, HandledSignalsAreTakenOnlyInTheMainThreadsWait)
{
    const uint64_t handled = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1) | 1ull << (SIGUSR1 - 1);
    auto blocked = [](const std::string &status) {
        std::ifstream f(status);
        for (std::string line; std::getline(f, line);)
            if (line.starts_with("SigBlk:"))
                return std::stoull(line.substr(7), nullptr, 16);
        return ~0ull;
    };
    b = startBridge("can0mcu1fd", "/tmp/ttyCAN0MCU1");
    std::string task = "/proc/" + std::to_string(b.child.pid) + "/task/";
    uint64_t main = ~0ull;
    for (int i = 0; i < 200 && (main & handled) != 0; i++, usleep(10000))
        main = blocked(task + std::to_string(b.child.pid) + "/status");
    EXPECT_EQ(main & handled, 0u) << "the main thread's wait";
    int others = 0;
    DIR *d = opendir(task.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == b.child.pid)
            continue;
        others++;
        EXPECT_EQ(blocked(task + e->d_name + "/status") & handled, handled) << "thread " << e->d_name;
    }
    if (d)
        closedir(d);
    EXPECT_GE(others, 3) << "the three workers";
    EXPECT_EQ(interrupt(b.child).second, 0);
}

// A parent that blocked the ending signals (a supervisor's worker, a shell script's trap) hands
// that mask on: the bridge still ends on each of them, its link withdrawn.
TEST_F(Lifecycle, EndingSignalsBlockedByTheParentStillEndTheBridge)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&ending, signo);
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signo));
        pthread_sigmask(SIG_BLOCK, &ending, &before); // posix_spawn hands the caller's mask on
        b = startBridge("can0mcu1fd", link);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_TRUE(linkExists(link));
        kill(b.child.pid, SIGUSR1);
        EXPECT_NE(readUntil(b.child.err, "\n", 5000).find(": to_mcu=0 "), std::string::npos) << "SIGUSR1 taken";
        kill(b.child.pid, signo);
        EXPECT_EQ(wait_exit(b.child, 5000), 0) << "still running";
        EXPECT_FALSE(linkExists(link));
        kill_child(b.child);
    }
}

// Under nohup SIGHUP stays ignored: the bridge outlives the terminal it was started from.
TEST_F(Lifecycle, SighupIgnoredFromTheStartStaysIgnored)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    unlink(link);
    b.child = spawn({"/usr/bin/nohup", env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"});
    ASSERT_TRUE(await_path(link, 10000));
    kill(b.child.pid, SIGHUP);
    EXPECT_EQ(wait_exit(b.child, 500), -1) << "ended on SIGHUP";
    EXPECT_TRUE(linkExists(link));
    kill(b.child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(b.child, 15000), 0);
    EXPECT_NE(drain(b.child.out).find("Received SIGTERM\nUnlink from /tmp/ttyCAN0MCU1\n"), std::string::npos);
    EXPECT_FALSE(linkExists(link));
}

// A reader of standard output that has gone (a pipe into head -n 3) costs the lines, not the
// bridge: it relays on, and its end still withdraws the link and prints the counters.
TEST_F(Lifecycle, OutputPipeClosedByItsReaderDropsLinesOnly)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    b = startBridge("can0mcu1fd", link);
    ASSERT_TRUE(linkExists(link));
    close_fd(b.child.out);
    for (int round = 0; round < 2; round++) { // each open and close is a line into the closed pipe
        int client = open(link, O_RDWR | O_NOCTTY);
        ASSERT_GE(client, 0);
        close(client);
    }
    int mcu = open_can("can0");
    ASSERT_GE(mcu, 0);
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    std::vector<uint8_t> blk = reference::block(0x10, {0x61});
    ASSERT_EQ(write(client, blk.data(), blk.size()), static_cast<ssize_t>(blk.size()));
    canfd_frame f;
    EXPECT_EQ(read_record(mcu, &f, sizeof f, 3000), static_cast<ssize_t>(CANFD_MTU)) << "the bridge relays on";
    close(client);
    close(mcu);
    kill(b.child.pid, SIGTERM);
    EXPECT_EQ(wait_exit(b.child, 15000), 0);
    EXPECT_NE(drain(b.child.err, 200).find("/tmp/ttyCAN0MCU1: to_mcu=1 "), std::string::npos);
    EXPECT_FALSE(linkExists(link));
}

// A datagram socket under an abstract name, standing in for the service manager's.
struct NotifySocket {
    int fd = -1;
    std::string name;
};
NotifySocket bindNotify()
{
    static int serial;
    NotifySocket n;
    n.name = "@mvk-lifecycle-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, n.name.c_str() + 1, n.name.size() - 1);
    n.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (n.fd >= 0 &&
        bind(n.fd, reinterpret_cast<sockaddr *>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n.name.size())) != 0)
        close_fd(n.fd);
    return n;
}

// The bridge started under the service manager's notify socket.
Child spawnNotifying(const std::vector<std::string> &argv, const NotifySocket &n)
{
    setenv("NOTIFY_SOCKET", n.name.c_str(), 1);
    Child c = spawn(argv);
    unsetenv("NOTIFY_SOCKET");
    return c;
}

std::string notified(const NotifySocket &n, int timeout_ms)
{
    char buf[256];
    ssize_t got = read_record(n.fd, buf, sizeof buf, timeout_ms);
    return got < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(got));
}

// Readiness is reported once the port is published and watched: an open right then is seen.
TEST_F(Lifecycle, ReadyOnceThePortIsPublishedAndWatched)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    unlink(link);
    NotifySocket n = bindNotify();
    ASSERT_GE(n.fd, 0) << strerror(errno);
    b.child = spawnNotifying({env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"}, n);
    ASSERT_EQ(notified(n, 15000), "READY=1");
    ASSERT_TRUE(linkExists(link));
    int client = open(link, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    std::string out = readUntil(b.child.out, "Port Open\n", 5000);
    EXPECT_NE(out.find("linked to /tmp/ttyCAN0MCU1\nPort Open\n"), std::string::npos) << out;
    close(client);
    EXPECT_EQ(interrupt(b.child).second, 0);
    EXPECT_EQ(notified(n, 100), "(nothing)") << "readiness once";
    close(n.fd);
}

// A client that opens the port the instant its link appears, as Klipper started right after the
// bridge does: its open is always seen, and the port relays both ways. A suite of its own, as
// its 200 starts take long for the repeated runs of the other lifecycle tests.
using OpenAtOnce = Lifecycle;
TEST_F(OpenAtOnce, OpenTheInstantTheLinkAppears)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    int bus = open_can("can0");
    ASSERT_GE(bus, 0) << strerror(errno);
    int tmp = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(tmp, "/tmp", IN_CREATE), 0);
    int passed = 0;
    for (int k = 0; k < 200; k++) {
        SCOPED_TRACE("round " + std::to_string(k));
        unlink(link);
        b.child = spawn({env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"});
        int host = -1;
        while (host < 0) {
            pollfd p{tmp, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 15000), 1) << "no link appeared";
            alignas(inotify_event) char buf[4096];
            ssize_t n = read(tmp, buf, sizeof buf);
            for (ssize_t at = 0; at < n && host < 0;) {
                auto *ev = reinterpret_cast<inotify_event *>(buf + at);
                if (ev->len && strcmp(ev->name, "ttyCAN0MCU1") == 0)
                    host = open(link, O_RDWR | O_NOCTTY);
                at += static_cast<ssize_t>(sizeof *ev + ev->len);
            }
        }
        ASSERT_NE(readUntil(b.child.out, "Port Open\n", 10000).find("Port Open\n"), std::string::npos)
            << "the open went unseen";
        termios t{};
        tcgetattr(host, &t);
        cfmakeraw(&t);
        tcsetattr(host, TCSANOW, &t);
        uint8_t seq = static_cast<uint8_t>(0x10 | (k & 0xF));
        std::vector<uint8_t> empty = reference::block(seq, {});
        ASSERT_EQ(write(host, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
        canfd_frame f{};
        ssize_t got = 0;
        do
            got = read_record(bus, &f, sizeof f, 5000);
        while (got > 0 && (f.can_id & 0xF0) != 0);
        ASSERT_GT(got, 0) << "the host's block did not reach the bus";
        EXPECT_EQ(f.can_id, CAN_EFF_FLAG | static_cast<canid_t>(seq) << 16 | 1u);
        canfd_frame answer{};
        answer.can_id = CAN_EFF_FLAG | static_cast<canid_t>(seq) << 16 | 0x10;
        ASSERT_EQ(write(bus, &answer, CAN_MTU), static_cast<ssize_t>(CAN_MTU));
        EXPECT_EQ(hex(read_bytes(host, empty.size(), 5000)), hex(empty)) << "the MCU's answer did not reach the host";
        close(host);
        ASSERT_EQ(interrupt(b.child).second, 0);
        kill_child(b.child);
        passed++;
    }
    close(tmp);
    close(bus);
    printf("open at the instant the link appears: %d of 200 rounds seen and relayed\n", passed);
}

// A stale link that another user left in the sticky /tmp cannot be replaced: the bridge says
// why and ends with a status the service restarts, before reporting readiness.
TEST_F(Lifecycle, PortThatCannotBePublishedEndsTheBridgeWithStatus2)
{
    const char *link = "/tmp/ttyCAN0MCU1";
    unlink(link);
    Finished made = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln", "-s",
                         "/dev/pts/9999", link});
    ASSERT_EQ(made.status, 0) << made.err;
    NotifySocket n = bindNotify();
    ASSERT_GE(n.fd, 0) << strerror(errno);
    b.child = spawnNotifying({"/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups",
                              env_or("MORVASKELDING", "morvaskelding"), "can0mcu1fd"},
                             n);
    EXPECT_EQ(wait_exit(b.child, 15000), 2);
    std::string out = drain(b.child.out, 1000), err = drain(b.child.err, 1000);
    EXPECT_TRUE(std::regex_search(out, std::regex("New ptyname /dev/pts/[0-9]+ linked to /tmp/ttyCAN0MCU1\n$"))) << out;
    EXPECT_TRUE(std::regex_match(
        err, std::regex("unlink /tmp/ttyCAN0MCU1: Operation not permitted; it belongs to nobody \\(uid 65534\\), "
                        "the bridge runs as daemon \\(uid 1\\)\n"
                        "Error: symlink -1\n"
                        "symlink /dev/pts/[0-9]+ /tmp/ttyCAN0MCU1: File exists\n"
                        "/tmp/ttyCAN0MCU1: the port cannot be published; the bridge ends with status 2\n")))
        << err;
    EXPECT_EQ(notified(n, 100), "(nothing)") << "no readiness without a port";
    char target[64] = {};
    EXPECT_GT(readlink(link, target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/pts/9999") << "the other user's link is left alone";
    unlink(link);
    close(n.fd);
}

} // namespace
