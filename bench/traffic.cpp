// Latency and sustained-rate runs through a relay, driven from its two outer ends.
#include "traffic.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int waitMs = 2000; // longer than any relay takes on a loaded emulated machine
constexpr int latencyContent = 8;

void nonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int64_t cpuNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
}


// Everything waiting on the MCU's socket, block by block: seen(index) for each numbered block,
// bad() for what is none. The trivial relay's frames are stretches of the host's byte stream.
template <typename Seen, typename Bad>
void mcuReceive(const Link &l, BlockStream &raw, Seen seen, Bad bad)
{
    constexpr unsigned batch = 64;
    canfd_frame frames[batch];
    iovec iov[batch];
    mmsghdr msgs[batch]{};
    for (unsigned i = 0; i < batch; i++) {
        iov[i] = {&frames[i], sizeof frames[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Frames come off in batches, so that the cost of reading them falls on neither relay's figures.
    for (int got; (got = recvmmsg(l.mcu, msgs, batch, 0, nullptr)) > 0;) {
        for (const canfd_frame &f : std::span(frames, static_cast<size_t>(got))) {
            uint32_t index;
            if (l.kind == relay_bridge) {
                if (frameIndex(f, index))
                    seen(index);
                else
                    bad();
                continue;
            }
            if (!appendBytes(raw, f.data, f.len))
                bad();
            for (Parsed p; nextBlock(raw, p);)
                p.bad || p.contentLen < indexBytes ? bad() : seen(p.index);
        }
    }
}

// Everything waiting on the host's side of the pty, block by block; empty() for an empty block.
template <typename Seen, typename Bad, typename Empty>
void hostReceive(const Link &l, BlockStream &s, Seen seen, Bad bad, Empty empty)
{
    while (appendRead(l.host, s))
        for (Parsed p; nextBlock(s, p);) {
            if (p.bad)
                bad();
            else if (p.contentLen >= indexBytes)
                seen(p.index);
            else if (p.contentLen == 0)
                empty();
        }
}

// Sends one numbered block from the host's or the MCU's side.
bool sendBlock(const Link &l, bool fromHost, uint32_t index, int n)
{
    if (fromHost) {
        uint8_t block[64];
        int len = numberedBlock(block, index, n);
        return writeAll(l.host, block, static_cast<size_t>(len));
    }
    canfd_frame f = mcuFrame(l.kind, index, n);
    return writeAll(l.mcu, &f, sizeof f);
}

// The host's blocks first to first + count - 1 of a stream in one write, as Klipper's host
// writes the blocks it has queued.
bool sendHostRun(const Link &l, uint32_t first, int count)
{
    uint8_t run[64 * maxHostRun];
    size_t len = 0;
    for (uint32_t index = first; index < first + static_cast<uint32_t>(count); index++)
        len += static_cast<size_t>(numberedBlock(run + len, index, streamContentLength(index)));
    return writeAll(l.host, run, len);
}

bool latency(const Link &l, bool fromHost, int samples, int warmup, std::vector<int64_t> &ns)
{
    nonBlocking(l.host);
    nonBlocking(l.mcu);
    BlockStream stream;
    for (int i = 0; i < warmup + samples; i++) {
        uint32_t index = static_cast<uint32_t>(i);
        bool arrived = false;
        // The bridge follows each block to the host with an empty one: it is awaited, untimed,
        // before the next block goes out.
        bool emptyDue = !fromHost && l.kind == relay_bridge;
        int64_t t1 = 0, t0 = nowNs();
        if (!sendBlock(l, fromHost, index, latencyContent))
            return false;
        auto seen = [&](uint32_t got) {
            if (!arrived && got == index) {
                arrived = true;
                t1 = nowNs();
            }
        };
        while ((!arrived || emptyDue) && readable(fromHost ? l.mcu : l.host)) {
            if (fromHost)
                mcuReceive(l, stream, seen, [] {});
            else
                hostReceive(l, stream, seen, [] {}, [&] { emptyDue = emptyDue && !arrived; });
        }
        if (!arrived || emptyDue)
            return false;
        if (i >= warmup)
            ns.push_back(t1 - t0);
    }
    return true;
}

// hostRun: blocks the host writes at once, at most (the MCU sends one frame per write).
void throughput(const Link &l, bool fromHost, long blocks, int window, int hostRun, Throughput &total)
{
    nonBlocking(l.host);
    nonBlocking(l.mcu);
    Throughput t;
    BlockStream stream;
    uint32_t expect = 0;
    auto seen = [&](uint32_t index) {
        if (index < expect) {
            t.disordered++;
            return;
        }
        t.lost += index - expect;
        t.received++;
        expect = index + 1;
    };
    auto bad = [&] { t.bad++; };
    clockid_t cpu = fromHost ? l.upCpu : l.downCpu;
    int64_t cpuStart = l.cpuClocks ? cpuNs(cpu) : 0;
    int64_t start = nowNs(), last = start;
    int recvFd = fromHost ? l.mcu : l.host, sendFd = fromHost ? l.host : l.mcu;
    while (t.received + t.lost < blocks) {
        bool room = t.sent < blocks && t.sent - t.received - t.lost < window;
        pollfd p[2] = {{recvFd, POLLIN, 0}, {sendFd, static_cast<short>(room ? POLLOUT : 0), 0}};
        if (poll(p, 2, waitMs) <= 0)
            break; // nothing moves: what is still on its way is lost
        for (; room && (p[1].revents & POLLOUT); room = t.sent < blocks && t.sent - t.received - t.lost < window) {
            uint32_t index = static_cast<uint32_t>(t.sent);
            long count = fromHost ? std::min({static_cast<long>(hostRun), blocks - t.sent,
                                              window - (t.sent - t.received - t.lost)})
                                  : 1;
            if (!(fromHost ? sendHostRun(l, index, static_cast<int>(count))
                           : sendBlock(l, false, index, streamContentLength(index))))
                break;
            t.sent += count;
        }
        if (p[0].revents & POLLIN) {
            if (fromHost)
                mcuReceive(l, stream, seen, bad);
            else
                hostReceive(l, stream, seen, bad, [] {});
            last = nowNs();
        }
    }
    total.sent += t.sent;
    total.received += t.received;
    total.lost += t.sent - t.received;
    total.disordered += t.disordered;
    total.bad += t.bad;
    total.elapsedNs += last - start;
    if (l.cpuClocks)
        total.relayCpuNs += cpuNs(cpu) - cpuStart;
}

} // namespace

bool pty2canLatency(const Link &l, int samples, int warmup, std::vector<int64_t> &ns)
{
    return latency(l, true, samples, warmup, ns);
}

bool can2ptyLatency(const Link &l, int samples, int warmup, std::vector<int64_t> &ns)
{
    return latency(l, false, samples, warmup, ns);
}

double blocksPerSec(const Throughput &t)
{
    return t.elapsedNs > 0 ? static_cast<double>(t.received) * 1e9 / static_cast<double>(t.elapsedNs) : 0;
}

void pty2canThroughput(const Link &l, long blocks, int window, int hostRun, Throughput &t)
{
    throughput(l, true, blocks, window, hostRun, t);
}

void can2ptyThroughput(const Link &l, long blocks, int window, Throughput &t)
{
    throughput(l, false, blocks, window, 1, t);
}

void compareRelays(const Link &bridge, const Link &floor, int samples, long blocks, int window, int rounds,
                   RelayFigures &bridgeFigures, RelayFigures &floorFigures)
{
    int part = samples / rounds, warmup = std::max(1, part / 10);
    for (int r = 0; r < rounds; r++)
        for (auto [l, f] : {std::pair{&bridge, &bridgeFigures}, std::pair{&floor, &floorFigures}}) {
            f->upLost = f->upLost || !pty2canLatency(*l, part, warmup, f->upNs);
            f->downLost = f->downLost || !can2ptyLatency(*l, part, warmup, f->downNs);
        }
    for (int r = 0; r < rounds; r++)
        for (auto [l, f] : {std::pair{&bridge, &bridgeFigures}, std::pair{&floor, &floorFigures}}) {
            pty2canThroughput(*l, blocks / rounds, window, 1, f->upRate);
            pty2canThroughput(*l, blocks / rounds, window, maxHostRun, f->upRunRate);
            can2ptyThroughput(*l, blocks / rounds, window, f->downRate);
        }
}

bool writeAll(int fd, const void *bytes, size_t len)
{
    const auto *b = static_cast<const uint8_t *>(bytes);
    while (len) {
        ssize_t w = write(fd, b, len);
        if (w > 0) {
            b += w;
            len -= static_cast<size_t>(w);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || poll(&p, 1, waitMs) != 1)
            return false;
    }
    return true;
}
