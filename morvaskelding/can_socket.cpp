// The CAN side of start-up: the raw socket on portName, the inotify instance and the worker threads.
#include "can_socket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "can2pty.h"
#include "pty2can.h"
#include "state.h"
#include "vport.h"

namespace {

// The workers inherit a blocked SIGINT, so only the main thread ever takes it.
void startWorkers()
{
    sigset_t intOnly, before;
    sigemptyset(&intOnly);
    sigaddset(&intOnly, SIGINT);
    pthread_sigmask(SIG_BLOCK, &intOnly, &before);
    RxStarted = pthread_create(&RxTh, nullptr, CanRxThread, nullptr) == 0;
    IxStarted = pthread_create(&IxTh, nullptr, CanIxThread, nullptr) == 0;
    TxStarted = pthread_create(&TxTh, nullptr, CanTxThread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace

int CanSockInit()
{
    sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (sock < 0)
        return 88;

    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    ifreq ifr{};
    memcpy(ifr.ifr_name, portName, strlen(portName) + 1); // at most 15 characters and the terminator
    if (ioctl(sock, SIOCGIFINDEX, &ifr) < 0)
        return SIOCGIFINDEX;
    addr.can_ifindex = ifr.ifr_ifindex;

    // The source_address field must hold every bit of the MCU's address; the receive
    // thread makes the exact comparison.
    auto *filter = static_cast<can_filter *>(malloc(sizeof(can_filter)));
    if (!filter)
        return 12;
    filter->can_id = filter->can_mask = (mcuAddress * 16u) % 256u;
    setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, filter, sizeof(can_filter));
    free(filter);

    // Lets the receive thread see its stop request at least once a second.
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

    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror("bind");
        return 5;
    }

    Inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (Inotify == -1) {
        fputs("unable to create inotify fd\n", stderr);
        return 22;
    }

    // What the workers wait on besides their own descriptors.
    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    activeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0 || activeEvent < 0) {
        perror("eventfd");
        return -1;
    }

    startWorkers();
    return 0;
}
