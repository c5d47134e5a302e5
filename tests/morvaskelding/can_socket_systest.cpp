// CAN socket set-up on the test bus, in-process: the filter and options it installs, the workers it starts.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <set>
#include <sys/inotify.h>

#include "can_socket.h"
#include "capture.h"
#include "fixtures.h"
#include "lifecycle.h"
#include "state.h"

using namespace fixture;

namespace {

std::set<int> threadIds()
{
    std::set<int> ids;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            ids.insert(atoi(e->d_name));
    if (d)
        closedir(d);
    return ids;
}

std::set<int> newThreads(const std::set<int> &before)
{
    std::set<int> now;
    for (int tid : threadIds())
        if (!before.count(tid))
            now.insert(tid);
    return now;
}

bool blocksSigint(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1));
    return false;
}

struct SockCase {
    const char *portName;
    uint8_t address;
    int code;
    canid_t filter; // id and mask alike
};

std::ostream &operator<<(std::ostream &os, const SockCase &c)
{
    return os << c.portName << " mcu " << unsigned(c.address);
}

// What f prints on standard output and error; captured only while it runs, so that test
// failures and sanitizer reports stay visible.
template <typename F> std::string printedBy(F f)
{
    Capture out = capture(1), err = capture(2);
    f();
    return release(out) + release(err);
}

class CanSocket : public testing::TestWithParam<SockCase> {
protected:
    char dir[32] = "/tmp/mvk-sock.XXXXXX";

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_LT(snprintf(ttyName, sizeof ttyName, "%s/ttyT", dir), 30); // nothing is published here
        snprintf(portName, sizeof portName, "%s", GetParam().portName);
        mcuAddress = GetParam().address;
        threadexit = threadexitTx = threadexitIx = 0;
        RxStarted = TxStarted = IxStarted = false;
    }

    void TearDown() override
    {
        for (int *d : {&Inotify, &stopEvent, &activeEvent})
            close_fd(*d);
        sock = -1;
        rmdir(dir);
    }
};

TEST_P(CanSocket, SetsUpSocketAndStartsWorkersThatStopOnClose)
{
    const SockCase &c = GetParam();
    std::set<int> before = threadIds();
    int code = -2;
    EXPECT_EQ(printedBy([&] { code = CanSockInit(); }), "");
    ASSERT_EQ(code, c.code);

    if (c.code == 0) {
        can_filter filters[4];
        socklen_t len = sizeof filters;
        ASSERT_EQ(getsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, filters, &len), 0);
        ASSERT_EQ(len, sizeof(can_filter));
        EXPECT_EQ(filters[0].can_id, c.filter);
        EXPECT_EQ(filters[0].can_mask, c.filter);

        timeval tv{};
        len = sizeof tv;
        ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 1);
        EXPECT_EQ(tv.tv_usec, 0);
        int on = 0;
        len = sizeof on;
        ASSERT_EQ(getsockopt(sock, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, &len), 0);
        EXPECT_EQ(on, 1);
        sockaddr_can addr{};
        len = sizeof addr;
        ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        EXPECT_EQ(addr.can_ifindex, static_cast<int>(if_nametoindex(c.portName)));

        EXPECT_TRUE(fcntl(Inotify, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(Inotify, F_GETFD) & FD_CLOEXEC);
        for (int e : {stopEvent, activeEvent}) {
            EXPECT_TRUE(fcntl(e, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(e, F_GETFD) & FD_CLOEXEC);
        }

        // Three workers, none of which takes SIGINT; the main thread still does.
        EXPECT_TRUE(RxStarted && IxStarted && TxStarted);
        for (int tid : newThreads(before))
            EXPECT_TRUE(blocksSigint(tid)) << "thread " << tid;
        EXPECT_FALSE(blocksSigint(gettid()));
    } else {
        EXPECT_FALSE(RxStarted || IxStarted || TxStarted);
    }
    std::set<int> started = newThreads(before);

    // Returns only once every started worker has ended; no link stands at ttyName to report.
    EXPECT_EQ(printedBy(CanSockClose), "");
    // What outlives it can only be a sanitizer's own thread, started along with the first worker.
    std::set<int> left = newThreads(before);
    EXPECT_LE(left.size(), 1u);
    EXPECT_EQ(started.size() - left.size(), c.code == 0 ? 3u : 0u);
    EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "socket left open";
}

INSTANTIATE_TEST_SUITE_P(Table, CanSocket,
                         testing::Values(SockCase{"can0", 1, 0, 0x10}, SockCase{"can0", 0, 0, 0x00},
                                         SockCase{"can1", 3, 0, 0x30}, SockCase{"vcan0", 17, 0, 0x10},
                                         SockCase{"nope0", 1, 35123, 0}));

} // namespace
