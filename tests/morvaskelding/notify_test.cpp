// Telling the service manager that the bridge is ready, against a datagram socket bound here.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "capture.h"
#include "fixtures.h"
#include "notify.h"

using namespace fixture;

namespace {

// A datagram socket bound to name, a path or '@' and an abstract name, as the service manager makes it.
int bindNotify(const std::string &name)
{
    sockaddr_un addr;
    socklen_t len;
    if (!notifyAddress(name.c_str(), addr, len))
        return -1;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        close_fd(s);
    return s;
}

std::string received(int s)
{
    char buf[256];
    ssize_t n = read_record(s, buf, sizeof buf, 2000);
    return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
}

TEST(Notify, ReadySentToPathAndAbstractSockets)
{
    char dir[32] = "/tmp/mvk-notify.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string names[] = {std::string(dir) + "/notify", "@mvk-notify-" + std::to_string(getpid())};
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        int s = bindNotify(name);
        ASSERT_GE(s, 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(notifyReady(), 0);
        EXPECT_EQ(received(s), "READY=1");
        close(s);
    }
    unsetenv("NOTIFY_SOCKET");
    unlink(names[0].c_str());
    rmdir(dir);
}

// The abstract name is exactly the bytes after '@': a longer or shorter bound name gets nothing.
TEST(Notify, AbstractNameIsMatchedExactly)
{
    std::string name = "@mvk-notify-exact-" + std::to_string(getpid());
    int longer = bindNotify(name + "x");
    ASSERT_GE(longer, 0);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    Capture err = capture(2);
    EXPECT_EQ(notifyReady(), -1) << "no socket has that name";
    EXPECT_EQ(release(err), "sendto NOTIFY_SOCKET " + name + ": Connection refused\n");
    EXPECT_TRUE(stays_quiet(longer, 100));
    close(longer);
    unsetenv("NOTIFY_SOCKET");
}

TEST(Notify, NothingAskedNothingSent)
{
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notifyReady(), 0);
}

TEST(Notify, UnusableValuesAreReported)
{
    for (const std::string &value : std::vector<std::string>{"", "relative/notify", "@", "/" + std::string(120, 'x')}) {
        SCOPED_TRACE(value);
        setenv("NOTIFY_SOCKET", value.c_str(), 1);
        Capture err = capture(2);
        EXPECT_EQ(notifyReady(), -1);
        EXPECT_EQ(release(err), "NOTIFY_SOCKET " + value + ": not a socket path or abstract name\n");
    }
    unsetenv("NOTIFY_SOCKET");
}

} // namespace
