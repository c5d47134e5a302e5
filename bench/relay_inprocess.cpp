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
#include "report.h"
#include "state.h"
#include "traffic.h"

using namespace fixture;

namespace {

constexpr int window = 32; // blocks on their way at once, like a host's receive window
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

struct Figures {
    Latency up, down;
    Throughput upRate, downRate;
};

Figures measure(const Link &l, int samples, long blocks)
{
    Figures f;
    f.up = pty2canLatency(l, samples, samples / 10);
    f.down = can2ptyLatency(l, samples, samples / 10);
    f.upRate = pty2canThroughput(l, blocks, window);
    f.downRate = can2ptyThroughput(l, blocks, window);
    return f;
}

} // namespace

int main(int argc, char *argv[])
{
    int samples = argc > 1 ? atoi(argv[1]) : 20000;
    long blocks = argc > 2 ? atol(argv[2]) : 200000;

    Rig b = makeRig();
    bridgeStart(b);
    Figures bridge = measure({b.pty.slave, b.bus.b, relay_bridge}, samples, blocks);
    bridgeStop();
    closeRig(b);

    Rig r = makeRig();
    rawRelayStart(r.pty.master, r.bus.a);
    Figures floor = measure({r.pty.slave, r.bus.b, relay_raw}, samples, blocks);
    shutdown(r.bus.b, SHUT_RDWR); // ends both of the trivial relay's reads
    close_fd(r.pty.slave);
    rawRelayJoin();
    closeRig(r);

    std::string how = text("%s; host write to MCU read; 8-byte content, one block at a time", where);
    printLatencyRow("latency host write -> frame", how, bridge.up, floor.up, 20, 100);
    how = text("%s; MCU write to host read of the whole block; 8-byte content", where);
    printLatencyRow("latency frame -> bytes on pty", how, bridge.down, floor.down, 20, 100);
    how = text("%s; %ld blocks of 4-59 content bytes, window %d", where, blocks, window);
    printThroughputRow("sustained relay host -> MCU", how, bridge.upRate, floor.upRate, 100000);
    printThroughputRow("sustained relay MCU -> host", how, bridge.downRate, floor.downRate, 100000);
    return 0;
}
