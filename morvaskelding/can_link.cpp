// Following the CAN interface by name: it goes away when its adapter is unplugged or reset, and
// an interface of the same name that appears later (with a new index) gets the socket bound afresh.
#include "can_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_socket.h"
#include "state.h"

namespace {

bool ifindexExists(int ifindex)
{
    ifreq ifr{};
    ifr.ifr_ifindex = ifindex;
    return ioctl(sock, SIOCGIFNAME, &ifr) == 0;
}

// On unregistering an interface the kernel unbinds every raw socket on it and drops its filter.
// A fresh socket, set up as at start-up, goes behind sock's number, so the transmit thread's
// next write uses it; a write or wait under way on the old one ends with the old interface.
bool rebind(int ifindex)
{
    int fresh = openCanSocket();
    if (fresh < 0) {
        perror("socket");
        return false;
    }
    if (!bindCanSocket(fresh, ifindex)) {
        close(fresh);
        return false;
    }
    if (dup2(fresh, sock) < 0) {
        perror("dup2");
        close(fresh);
        return false;
    }
    close(fresh);
    sockIfindex = ifindex;
    fprintf(stderr, "%s: interface present; relaying\n", portName);
    return true;
}

} // namespace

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

bool linkRemoved(const uint8_t *buf, size_t len, int ifindex)
{
    size_t pos = 0;
    while (len - pos >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        nlmsghdr h;
        memcpy(&h, buf + pos, sizeof h); // records need not be aligned in the buffer
        if (h.nlmsg_len < sizeof h)
            return false; // malformed: nothing after it can be trusted
        if (h.nlmsg_type == RTM_DELLINK) {
            ifinfomsg link;
            memcpy(&link, buf + pos + NLMSG_HDRLEN, sizeof link);
            if (link.ifi_index == ifindex)
                return true;
        }
        if (NLMSG_ALIGN(h.nlmsg_len) > len - pos)
            return false;
        pos += NLMSG_ALIGN(h.nlmsg_len);
    }
    return false;
}

void canInterfaceGone()
{
    if (sockIfindex == 0)
        return;
    sockIfindex = 0;
    fprintf(stderr, "%s: interface gone; waiting for it to return\n", portName);
}

bool link2can()
{
    uint8_t events[32768]; // a link message carries every attribute of its interface: a few KiB
    bool removed = false;
    for (;;) {
        ssize_t n = recv(linkEvents, events, sizeof events, MSG_DONTWAIT);
        if (n >= 0)
            removed = removed || linkRemoved(events, static_cast<size_t>(n), sockIfindex);
        else if (errno != ENOBUFS) // ENOBUFS: events were lost, which the look-ups below make up for
            break;
    }
    // The index may come back at once (ip link add ... index N): only the removal tells then.
    if (sockIfindex != 0 && (removed || !ifindexExists(sockIfindex)))
        canInterfaceGone();
    int now = portIfindex(sock);
    return now != 0 && now != sockIfindex && rebind(now);
}
