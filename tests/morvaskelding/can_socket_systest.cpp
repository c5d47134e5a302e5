// CAN socket set-up on the test bus, in-process: the filter and options it installs, the workers it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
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

// A joined thread may linger in /proc for a moment while the kernel finishes its exit.
bool threadsGone(const std::set<int> &tids)
{
    for (int i = 0; i < 500; i++) {
        std::set<int> now = threadIds();
        if (std::none_of(tids.begin(), tids.end(), [&](int t) { return now.count(t); }))
            return true;
        usleep(10000);
    }
    return false;
}

// Starts and ends one thread, so that a sanitizer's own thread, which comes with the first
// thread a program starts, already runs before a test counts threads.
void settleThreads()
{
    static int tid;
    pthread_t t;
    pthread_create(
        &t, nullptr, [](void *) -> void * {
            tid = gettid();
            return nullptr;
        },
        nullptr);
    pthread_join(t, nullptr);
    threadsGone({tid});
}

struct SockCase {
    const char *portName;
    uint8_t address;
    bool present;     // the interface exists
    canid_t source;   // the filter's source-address bits, in id and mask alike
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
        for (int *d : {&Inotify, &stopEvent, &activeEvent, &linkEvents})
            close_fd(*d);
        sock = -1;
        rmdir(dir);
    }
};

TEST_P(CanSocket, SetsUpSocketAndStartsWorkersThatStopOnClose)
{
    const SockCase &c = GetParam();
    settleThreads();
    std::set<int> before = threadIds();
    int code = -2;
    // A missing interface is awaited, and said so once.
    EXPECT_EQ(printedBy([&] { code = CanSockInit(); }),
              c.present ? "" : std::string(c.portName) + ": no such interface; waiting for it to appear\n");
    ASSERT_EQ(code, 0);

    {
        // Extended data frames only, from sources holding the MCU's address bits.
        can_filter filters[4];
        socklen_t len = sizeof filters;
        ASSERT_EQ(getsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, filters, &len), 0);
        ASSERT_EQ(len, sizeof(can_filter));
        EXPECT_EQ(filters[0].can_id, CAN_EFF_FLAG | c.source);
        EXPECT_EQ(filters[0].can_mask, CAN_EFF_FLAG | CAN_RTR_FLAG | c.source);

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
        EXPECT_EQ(addr.can_ifindex, static_cast<int>(if_nametoindex(c.portName))) << "0: not bound";
        EXPECT_EQ(sockIfindex, addr.can_ifindex);
        EXPECT_TRUE(fcntl(sock, F_GETFL) & O_NONBLOCK);
        EXPECT_GE(linkEvents, 0);

        EXPECT_TRUE(fcntl(Inotify, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(Inotify, F_GETFD) & FD_CLOEXEC);
        for (int e : {stopEvent, activeEvent}) {
            EXPECT_TRUE(fcntl(e, F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(fcntl(e, F_GETFD) & FD_CLOEXEC);
        }

        EXPECT_TRUE(RxStarted && IxStarted && TxStarted);
    }
    std::set<int> started = newThreads(before);
    EXPECT_EQ(started.size(), 3u);

    // Returns only once every started worker has ended; no link stands at ttyName to report.
    EXPECT_EQ(printedBy(CanSockClose), "");
    EXPECT_TRUE(threadsGone(started));
    EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "socket left open";
}

INSTANTIATE_TEST_SUITE_P(Table, CanSocket,
                         testing::Values(SockCase{"can0", 1, true, 0x10}, SockCase{"can0", 0, true, 0x00},
                                         SockCase{"can1", 3, true, 0x30}, SockCase{"vcan0", 17, true, 0x10},
                                         SockCase{"nope0", 1, false, 0x10}));

} // namespace
