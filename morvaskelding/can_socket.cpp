// The CAN side of start-up: the socket on portName bound, its link followed, the inotify instance and the worker threads.
#include "can_socket.h"

#include <cerrno>
#include <cstdio>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "can2pty.h"
#include "can_link.h"
#include "can_setup.h"
#include "pty2can.h"
#include "state.h"
#include "vport.h"

namespace {

// The workers inherit the main thread's signal mask, with the handled signals blocked.
void startWorkers()
{
    RxStarted = pthread_create(&RxTh, nullptr, CanRxThread, nullptr) == 0;
    IxStarted = pthread_create(&IxTh, nullptr, CanIxThread, nullptr) == 0;
    TxStarted = pthread_create(&TxTh, nullptr, CanTxThread, nullptr) == 0;
}

} // namespace

int CanSockInit()
{
    // Subscribed before the look-up, so an interface that appears right after it is not missed.
    linkEvents = openLinkEvents();
    if (linkEvents < 0)
        return -1;

    int opened = openCanSocket();
    if (opened != 0)
        return opened;

    sockIfindex = portIfindex(sock);
    if (sockIfindex == 0 && errno != ENODEV)
        return SIOCGIFINDEX;
    if (sockIfindex == 0) // the receive thread binds sock once the interface appears
        fprintf(stderr, "%s: no such interface; waiting for it to appear\n", portName);
    else if (!bindCanSocket(sock, sockIfindex))
        return 5;
    else {
        checkMtu();
        askLinkState();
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
