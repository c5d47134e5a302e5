// Telling the service manager that the bridge is ready: one datagram to $NOTIFY_SOCKET.
#include "notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "output.h"
#include "state.h"

bool notifyAddress(const char *value, sockaddr_un &addr, socklen_t &len)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    size_t n = strlen(value);
    if ((value[0] != '/' && value[0] != '@') || n < 2 || n >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, value, n);
    if (value[0] == '@')
        addr.sun_path[0] = '\0'; // abstract: the name is exactly the bytes given, no terminator
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (value[0] == '/'));
    return true;
}

int notifyReady()
{
    const char *value = getenv("NOTIFY_SOCKET");
    if (!value)
        return 0;
    sockaddr_un addr;
    socklen_t len;
    if (!notifyAddress(value, addr, len)) {
        say(STDERR_FILENO, "NOTIFY_SOCKET %s: not a socket path or abstract name\n", value);
        return -1;
    }
    if (notifySock < 0) {
        notifySock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (notifySock < 0) {
            sayError("socket AF_UNIX", errno);
            return -1;
        }
    }
    static const char ready[] = "READY=1";
    int result = 0;
    // Never waits: a service manager that does not read its socket must not keep the main
    // thread from SIGINT. A full queue is tried again from the main thread's wait.
    if (sendto(notifySock, ready, sizeof ready - 1, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 1;
        say(STDERR_FILENO, "sendto NOTIFY_SOCKET %s: %s\n", value, strerror(errno));
        result = -1;
    }
    close(notifySock);
    notifySock = -1;
    return result;
}
