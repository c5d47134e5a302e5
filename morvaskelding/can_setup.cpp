// The CAN raw socket's set-up: its options and filter, its binding, and what it asks of the interface named portName.
#include "can_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "output.h"
#include "state.h"

int openCanSocket()
{
    // Non-blocking: a full send buffer is waited out in poll, beside the stop request.
    sock = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (sock < 0) {
        // Without it nothing is relayed, yet the port is published: say why, once.
        int e = errno;
        bool noCan = e == EAFNOSUPPORT || e == EPROTONOSUPPORT;
        fprintf(stderr, "socket PF_CAN CAN_RAW: %s%s\n", strerror(e),
                noCan ? " (no CAN raw sockets in this kernel: modules can and can_raw)" : "");
        return 88;
    }
    if (!setCanFilter(sock))
        return 12;

    timeval timeout{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int sndbuf = 0;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) < 0)
        perror("setsockopt");
    // Room for a few thousand frames: the filter passes other nodes' frames too, and while a
    // busy host leaves this process unscheduled they would fill the default queue and the
    // MCU's next frames be dropped. The forced size needs CAP_NET_ADMIN; without it the
    // request is capped at net.core.rmem_max. Each read also reports the frames dropped so far.
    int rcvbuf = 1 << 20;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int dropCounts = 1;
    setsockopt(sock, SOL_SOCKET, SO_RXQ_OVFL, &dropCounts, sizeof dropCounts);
    int fdFrames = 1;
    setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &fdFrames, sizeof fdFrames);
    // The controller's reports of the bus's health, as error frames: they come only when
    // something is wrong, so they cost nothing per data frame. Bus errors (CAN_ERR_PROT,
    // CAN_ERR_BUSERROR) are left out: they may come with every frame on a poor bus.
    can_err_mask_t errors = CAN_ERR_CRTL | CAN_ERR_ACK | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
    if (setsockopt(sock, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors) < 0)
        perror("setsockopt CAN_RAW_ERR_FILTER");
    return 0;
}

bool setCanFilter(int s)
{
    // Only extended data frames whose source_address holds every bit of the MCU's address:
    // standard-format and remote frames are never the bridge's. The receive thread makes the
    // exact comparison.
    auto *filter = static_cast<can_filter *>(malloc(sizeof(can_filter)));
    if (!filter)
        return false;
    canid_t source = (mcuAddress * 16u) % 256u;
    filter->can_id = CAN_EFF_FLAG | source;
    filter->can_mask = CAN_EFF_FLAG | CAN_RTR_FLAG | source;
    setsockopt(s, SOL_CAN_RAW, CAN_RAW_FILTER, filter, sizeof(can_filter));
    free(filter);
    return true;
}

bool bindCanSocket(int s, int ifindex)
{
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    // Through say, as perror's text: a failed bind again on the receive thread must not wait on
    // a stopped terminal or a full pipe.
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        sayError("bind", errno);
        return false;
    }
    return true;
}

int portIfindex(int s)
{
    ifreq ifr{};
    memcpy(ifr.ifr_name, portName, strlen(portName) + 1); // at most 15 characters and the terminator
    if (ioctl(s, SIOCGIFINDEX, &ifr) < 0)
        return 0;
    return ifr.ifr_ifindex;
}

int portMtu(int s)
{
    ifreq ifr{};
    memcpy(ifr.ifr_name, portName, strlen(portName) + 1);
    if (ioctl(s, SIOCGIFMTU, &ifr) < 0)
        return 0;
    return ifr.ifr_mtu;
}
