// The published pseudo-terminal on a real pty: its link, its mode, and the watch of opens and closes.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include "capture.h"
#include "fixtures.h"
#include "state.h"
#include "vport.h"

using namespace fixture;

namespace {

// A fresh port under a private directory, with stdout captured for the whole test since the watch
// thread prints at any time; the watch thread is started by the tests that need it.
class Vport : public testing::Test {
protected:
    char dir[32] = "/tmp/mvk-vport.XXXXXX";
    bool watching = false;
    Capture out;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_LT(snprintf(ttyName, sizeof ttyName, "%s/ttyT", dir), static_cast<int>(sizeof ttyName));
        Inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        activeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(Inotify, 0);
        ASSERT_GE(stopEvent, 0);
        ASSERT_GE(activeEvent, 0);
        threadexitIx = 0;
        active = 0;
        watch = -1;
        out = capture(1);
    }

    void TearDown() override
    {
        stopWatching();
        // Test failures printed while stdout was captured come out here.
        fputs(release(out).c_str(), stderr);
        close_fd(fd);
        close_fd(sfd);
        close_fd(Inotify);
        close_fd(stopEvent);
        close_fd(activeEvent);
        unlink(ttyName);
        rmdir(dir);
    }

    void startWatching()
    {
        ASSERT_EQ(pthread_create(&IxTh, nullptr, CanIxThread, nullptr), 0);
        watching = true;
    }

    // The thread must end on its stop request alone; a generous limit keeps a hang from stalling the run.
    void stopWatching()
    {
        if (!watching)
            return;
        watching = false;
        threadexitIx = 1;
        uint64_t one = 1;
        ASSERT_EQ(write(stopEvent, &one, sizeof one), 8);
        timespec limit;
        clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 10;
        ASSERT_EQ(pthread_timedjoin_np(IxTh, nullptr, &limit), 0) << "watch thread did not stop";
    }

    std::string slavePath() { return ptsname(fd); }

    // What the watch thread printed, once it is want or 5 s have passed: its lines may still sit
    // in the stdio buffer, which each look flushes.
    std::string printed(const std::string &want)
    {
        std::string lines = captured(out, 0);
        for (int i = 0; i < 50 && lines != want; i++)
            lines += captured(out, 100);
        return lines;
    }

    // Waits for the watch thread's signal of an open, and consumes it.
    bool openSignalled(int timeout_ms = 5000)
    {
        pollfd p{activeEvent, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        uint64_t n;
        return read(activeEvent, &n, sizeof n) == 8;
    }
};

TEST_F(Vport, PublishesLinkToRawSlaveWithMode0660)
{
    ASSERT_EQ(CanVport(), 0);
    std::string slave = slavePath();
    EXPECT_EQ(captured(out), "New ptyname " + slave + " linked to " + ttyName + "\n");

    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(ttyName, target, sizeof target - 1), 0);
    EXPECT_EQ(target, slave);
    struct stat st;
    ASSERT_EQ(stat(slave.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(sfd, -1) << "the bridge keeps no descriptor of the slave";
    // The attributes the pty was made with outlive the bridge's own slave descriptor.
    int client = open(ttyName, O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    termios t;
    ASSERT_EQ(tcgetattr(client, &t), 0);
    close(client);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_GE(watch, 0);
}

// True while the inotify instance d holds a watch (shown in its fdinfo).
bool holdsWatch(int d)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(d));
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("inotify wd:", 0) == 0)
            return true;
    return false;
}

} // namespace

// The state of the port at the instant its link is made, seen by standing in for symlink in
// this test program; empty while no test asks.
bool lookAtSymlink;
std::string atSymlink;

extern "C" int symlink(const char *target, const char *path)
{
    if (lookAtSymlink) {
        struct stat st;
        atSymlink = stat(target, &st) != 0 ? "no device"
                                           : "mode " + std::to_string(st.st_mode & 07777) +
                                                 (holdsWatch(Inotify) ? ", watched" : ", unwatched");
    }
    return symlinkat(target, AT_FDCWD, path);
}

namespace {

// The link is the last step: a client can open the port the instant the link appears, so by
// then the pty must have its mode and be watched.
TEST_F(Vport, LinkAppearsOnlyOnceThePortIsReadyAndWatched)
{
    lookAtSymlink = true;
    int result = CanVport();
    lookAtSymlink = false;
    ASSERT_EQ(result, 0);
    EXPECT_EQ(atSymlink, "mode 432, watched"); // 0660
}

// What failed, where and why, in the step's own words; nothing is left at the link.
TEST_F(Vport, FailureToPublishSaysWhatFailedAndWhy)
{
    Capture err = capture(2);
    struct {
        const char *what;
        std::string link;
        void (*before)(const char *link);
        std::string expected; // after the slave's path is filled in for %s
    } cases[] = {
        {"no such directory", std::string(dir) + "/n/t", [](const char *) {},
         "Error: symlink -1\nsymlink %s DIR/n/t: No such file or directory\n"},
        {"directory in the way", std::string(dir) + "/ttyT", [](const char *l) { ASSERT_EQ(mkdir(l, 0755), 0); },
         "unlink DIR/ttyT: Is a directory\nError: symlink -1\nsymlink %s DIR/ttyT: File exists\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(ttyName, sizeof ttyName, "%s", c.link.c_str());
        c.before(ttyName);
        close_fd(fd);
        if (Inotify >= 0 && watch >= 0)
            inotify_rm_watch(Inotify, watch);
        EXPECT_EQ(CanVport(), -1);
        std::string want = c.expected;
        want.replace(want.find("%s"), 2, slavePath());
        for (size_t at; (at = want.find("DIR")) != std::string::npos;)
            want.replace(at, 3, dir);
        EXPECT_EQ(captured(err), want);
        rmdir(ttyName);
    }
    release(err);
    ASSERT_LT(snprintf(ttyName, sizeof ttyName, "%s/ttyT", dir), static_cast<int>(sizeof ttyName));
}

TEST_F(Vport, ReplacesWhatStandsAtTheLink)
{
    struct {
        const char *what;
        void (*make)(const char *path);
    } cases[] = {
        {"stale link", [](const char *p) { ASSERT_EQ(symlink("/dev/pts/nonexistent", p), 0); }},
        {"plain file", [](const char *p) { close(open(p, O_CREAT | O_WRONLY, 0644)); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(ttyName);
        c.make(ttyName);
        close_fd(fd);
        close_fd(sfd);
        ASSERT_EQ(CanVport(), 0);
        char target[PATH_MAX] = {};
        ASSERT_GT(readlink(ttyName, target, sizeof target - 1), 0);
        EXPECT_EQ(target, slavePath());
    }
}

// Any open of the slave counts: through the link or by the device's own path.
class PortOpenClose : public Vport, public testing::WithParamInterface<bool> {};

TEST_P(PortOpenClose, ReportedAndOpensSignalled)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    startWatching();
    std::string path = GetParam() ? std::string(ttyName) : slavePath();
    for (int round = 0; round < 2; round++) {
        int client = open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(client, 0) << path;
        ASSERT_TRUE(openSignalled());
        EXPECT_EQ(captured(out), "Port Open\n");
        close(client);
        EXPECT_EQ(printed("Port Close \n"), "Port Close \n");
        EXPECT_FALSE(openSignalled(0)) << "a close is no open";
    }
    EXPECT_EQ(active, 0) << "the transmit thread alone decides that a client holds the port";
}

INSTANTIATE_TEST_SUITE_P(Path, PortOpenClose, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Link" : "Device"; });

// An open and a close that arrive in one read are both reported, in order.
TEST_F(Vport, OpenAndCloseInOneReadAreBothReported)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    close(open(ttyName, O_RDWR | O_NOCTTY));
    startWatching();
    ASSERT_TRUE(openSignalled());
    EXPECT_EQ(printed("Port Open\nPort Close \n"), "Port Open\nPort Close \n");
}

// Removing the watch queues an event of its own, which is no close of the port.
TEST_F(Vport, CloseWithdrawsLinkWithoutReportingAClose)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    startWatching();
    int client = open(ttyName, O_RDWR | O_NOCTTY);
    ASSERT_TRUE(openSignalled());
    EXPECT_EQ(captured(out), "Port Open\n");
    CanVportClose();
    EXPECT_EQ(captured(out), "Unlink from " + std::string(ttyName) + "\n");
    struct stat st;
    EXPECT_NE(lstat(ttyName, &st), 0);
    EXPECT_FALSE(openSignalled(300));
    EXPECT_EQ(captured(out, 100), "");
    close(client);
}

TEST_F(Vport, CloseSaysNothingWhenTheLinkIsGone)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    ASSERT_EQ(unlink(ttyName), 0);
    CanVportClose();
    EXPECT_EQ(captured(out, 100), "");
}

// The pty's own count of openers, which the bridge relies on: the master reports a hang-up
// exactly while no process has the slave open, a second opener's close is none, and what a
// client wrote before its close can still be read, before reads fail.
TEST_F(Vport, MasterHangsUpExactlyWhileNoClientHasThePort)
{
    ASSERT_EQ(CanVport(), 0);
    auto hangUp = [&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    };
    EXPECT_TRUE(hangUp()) << "no client yet";
    int first = open(ttyName, O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    EXPECT_FALSE(hangUp()) << "one client";
    close(open(slavePath().c_str(), O_RDWR | O_NOCTTY)); // as stty -F does
    EXPECT_FALSE(hangUp()) << "after a second opener's close";
    ASSERT_EQ(write(first, "abc", 3), 3);
    close(first);
    EXPECT_TRUE(hangUp()) << "after the last close";
    EXPECT_EQ(hex(read_bytes(fd, 3)), "61 62 63");
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EIO);
    int next = open(ttyName, O_RDWR | O_NOCTTY);
    ASSERT_GE(next, 0);
    EXPECT_FALSE(hangUp()) << "the next client";
    close(next);
}

} // namespace
