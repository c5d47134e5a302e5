// Following the CAN interface by name: it goes away when its adapter is unplugged or reset, and
// an interface of the same name that appears later (with a new index) gets the socket bound again.
#include "can_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/can.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bus_watch.h"
#include "can_setup.h"
#include "counters.h"
#include "output.h"
#include "state.h"

namespace {

// The interface sock is bound to as the kernel has it: 0 once the kernel has unbound sock, which
// it does to every raw socket on an interface being removed.
int boundIfindex()
{
    sockaddr_can addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
        return 0;
    return addr.can_ifindex;
}

// The same socket is bound again, so the transmit thread's writes and waits on sock stay valid
// throughout; its options stay, but the kernel dropped its filter with the old interface.
void rebind(int ifindex)
{
    setCanFilter(sock);
    if (!bindCanSocket(sock, ifindex))
        return;
    sockIfindex = ifindex;
    askLinkState();
    bump(counters.interfaceBack);
    say(STDERR_FILENO, "%s: interface present; relaying\n", portName);
}

} // namespace

const char *mtuLine(const char *name, int before, int now, char *line, size_t size)
{
    constexpr int fdMtu = CANFD_MTU;
    if (now == before || now == 0)
        return nullptr;
    if (now != fdMtu)
        snprintf(line, size, "%s is not in CAN FD mode: MTU %d, not %d; no block can be sent until it is set up with \"fd on\"",
                 name, now, fdMtu);
    else if (before != 0)
        snprintf(line, size, "%s: in CAN FD mode now (MTU %d); relaying", name, now);
    else
        return nullptr;
    return line;
}

void checkMtu()
{
    int now = portMtu(sock);
    char line[160];
    if (mtuLine(portName, sockMtu, now, line, sizeof line) != nullptr)
        say(STDERR_FILENO, "%s\n", line);
    sockMtu = now;
}

int openLinkEvents()
{
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        perror("socket NETLINK_ROUTE");
        return -1;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror("bind NETLINK_ROUTE");
        close(s);
        return -1;
    }
    return s;
}

void askLinkState()
{
    struct {
        nlmsghdr h;
        ifinfomsg link;
    } request{};
    request.h.nlmsg_len = sizeof request;
    request.h.nlmsg_type = RTM_GETLINK;
    request.h.nlmsg_flags = NLM_F_REQUEST;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = sockIfindex;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Without the answer the state is learnt from the bus's next error frame or link event.
    if (sendto(linkEvents, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        say(STDERR_FILENO, "%s: cannot ask for the bus state (%s); it is told once it changes\n", portName,
            strerror(errno));
}

void drainLinkEvents()
{
    // ENOBUFS says events were lost: the interface is looked at afresh all the same, and a CAN
    // state lost with them is told again by the next error frame or link message.
    alignas(nlmsghdr) char events[8192];
    ssize_t n;
    while ((n = recv(linkEvents, events, sizeof events, MSG_DONTWAIT)) >= 0 || errno == ENOBUFS)
        if (n > 0)
            linkMessages2health(events, static_cast<size_t>(n));
}

void followInterface()
{
    if (sockIfindex != 0 && boundIfindex() == 0) {
        sockIfindex = 0;
        sockMtu = 0; // an interface that returns is told of afresh
        bump(counters.interfaceLost);
        say(STDERR_FILENO, "%s: interface gone; waiting for it to return\n", portName);
    }
    int now = portIfindex(sock);
    if (now != 0 && now != sockIfindex)
        rebind(now);
    if (sockIfindex != 0)
        checkMtu();
}
