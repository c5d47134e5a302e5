// The published pseudo-terminal on a real pty: its link, its mode, and the watch of opens and closes.
#include <gtest/gtest.h>

#include <climits>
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

    std::string slavePath() { return ttyname(sfd); }

    // Waits for the watch thread's signal of a change of active, and consumes it.
    bool activeSignalled(int timeout_ms = 5000)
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
    EXPECT_TRUE(fcntl(sfd, F_GETFD) & FD_CLOEXEC);
    termios t;
    ASSERT_EQ(tcgetattr(sfd, &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_GE(watch, 0);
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

TEST_P(PortOpenClose, ReportedAndFollowedByActive)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    startWatching();
    std::string path = GetParam() ? std::string(ttyName) : slavePath();
    for (int round = 0; round < 2; round++) {
        int client = open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(client, 0) << path;
        ASSERT_TRUE(activeSignalled());
        EXPECT_EQ(active, 1);
        EXPECT_EQ(captured(out), "Port Open\n");
        close(client);
        ASSERT_TRUE(activeSignalled());
        EXPECT_EQ(active, 0);
        EXPECT_EQ(captured(out), "Port Close \n");
    }
}

INSTANTIATE_TEST_SUITE_P(Path, PortOpenClose, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Link" : "Device"; });

// Records that arrive in one read past the first of the port's are dropped.
TEST_F(Vport, OpenAndCloseInOneReadCountOnlyTheOpen)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    close(open(ttyName, O_RDWR | O_NOCTTY));
    startWatching();
    ASSERT_TRUE(activeSignalled());
    EXPECT_EQ(active, 1);
    EXPECT_EQ(captured(out), "Port Open\n");
    EXPECT_FALSE(activeSignalled(300));
}

// Removing the watch queues an event of its own, which is no close of the port.
TEST_F(Vport, CloseWithdrawsLinkWithoutReportingAClose)
{
    ASSERT_EQ(CanVport(), 0);
    captured(out);
    startWatching();
    int client = open(ttyName, O_RDWR | O_NOCTTY);
    ASSERT_TRUE(activeSignalled());
    EXPECT_EQ(captured(out), "Port Open\n");
    CanVportClose();
    EXPECT_EQ(captured(out), "Unlink from " + std::string(ttyName) + "\n");
    struct stat st;
    EXPECT_NE(lstat(ttyName, &st), 0);
    EXPECT_FALSE(activeSignalled(300));
    EXPECT_EQ(active, 1);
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

// The bridge's own slave descriptor keeps the master from reporting a hang-up when clients go.
TEST_F(Vport, MasterStaysQuietWithNoClient)
{
    ASSERT_EQ(CanVport(), 0);
    close(open(ttyName, O_RDWR | O_NOCTTY));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "revents " << p.revents;
}

} // namespace
