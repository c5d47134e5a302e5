// The bridge's own cost, anywhere: its two relay threads on a SEQPACKET pair and a raw pty,
// beside the trivial relay on the same kind of pair and pty.
//   bench_relay_inprocess [SAMPLES [BLOCKS]]
#include <cstdlib>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "can2pty.h"
#include "fixtures.h"
#include "pty2can.h"
#include "raw_relay.h"
#include "relay_report.h"
#include "state.h"
#include "traffic.h"

using namespace fixture;

namespace {

constexpr int window = 32; // blocks on their way at once, like a host's receive window
constexpr int rounds = 5;
const char where[] = "in-process, socketpair + pty";

struct Rig {
    Pair bus; // a: the relay's socket, b: the MCU's
    Pty pty;  // master: the relay's, slave: the host's
};

Rig makeRig()
{
    Rig r{seqpacket_pair(), raw_pty()};
    if (r.bus.a < 0 || r.pty.master < 0) {
        perror("socketpair or openpty");
        exit(1);
    }
    return r;
}

void closeRig(Rig &r)
{
    close_fd(r.bus.a);
    close_fd(r.bus.b);
    close_fd(r.pty.master);
    close_fd(r.pty.slave);
}

// The state as CanSockInit and the watch thread leave it with a client on the port.
void bridgeStart(Rig &r)
{
    sock = r.bus.a;
    fd = r.pty.master;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    activeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mcuAddress = mcuNode;
    active = 1;
    if (pthread_create(&RxTh, nullptr, CanRxThread, nullptr) != 0 ||
        pthread_create(&TxTh, nullptr, CanTxThread, nullptr) != 0) {
        perror("pthread_create");
        exit(1);
    }
}

void bridgeStop()
{
    threadexit = 1;
    threadexitTx = 1;
    uint64_t one = 1;
    (void)write(stopEvent, &one, sizeof one);
    pthread_join(RxTh, nullptr);
    pthread_join(TxTh, nullptr);
    close(stopEvent);
    close(activeEvent);
}

} // namespace

int main(int argc, char *argv[])
{
    int samples = argc > 1 ? atoi(argv[1]) : 20000;
    long blocks = argc > 2 ? atol(argv[2]) : 200000;

    Rig b = makeRig(), r = makeRig();
    bridgeStart(b);
    rawRelayStart(r.pty.master, r.bus.a);
    Link bridgeLink{b.pty.slave, b.bus.b, relay_bridge, true}, floorLink{r.pty.slave, r.bus.b, relay_raw, true};
    pthread_getcpuclockid(TxTh, &bridgeLink.upCpu);
    pthread_getcpuclockid(RxTh, &bridgeLink.downCpu);
    rawRelayClocks(floorLink.upCpu, floorLink.downCpu);
    RelayFigures bridge, floor;
    compareRelays(bridgeLink, floorLink, samples, blocks, window, rounds, bridge, floor);
    bridgeStop();
    shutdown(r.bus.b, SHUT_RDWR); // ends both of the trivial relay's reads
    close_fd(r.pty.slave);
    rawRelayJoin();
    closeRig(b);
    closeRig(r);
    printRelayRows(where, bridge, floor, blocks, window, true);
    return 0;
}
