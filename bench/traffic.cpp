// Latency and sustained-rate runs through a relay, driven from its two outer ends.
#include "traffic.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int waitMs = 2000; // longer than any relay takes on a loaded emulated machine
constexpr int latencyContent = 8;

void nonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
    canfd_frame f;
    while (read(l.mcu, &f, sizeof f) > 0) {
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

void throughput(const Link &l, bool fromHost, long blocks, int window, Throughput &total)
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
    int64_t start = nowNs(), last = start;
    int recvFd = fromHost ? l.mcu : l.host, sendFd = fromHost ? l.host : l.mcu;
    while (t.received + t.lost < blocks) {
        bool room = t.sent < blocks && t.sent - t.received - t.lost < window;
        pollfd p[2] = {{recvFd, POLLIN, 0}, {sendFd, static_cast<short>(room ? POLLOUT : 0), 0}};
        if (poll(p, 2, waitMs) <= 0)
            break; // nothing moves: what is still on its way is lost
        for (; room && (p[1].revents & POLLOUT); room = t.sent < blocks && t.sent - t.received - t.lost < window) {
            uint32_t index = static_cast<uint32_t>(t.sent);
            if (!sendBlock(l, fromHost, index, streamContentLength(index)))
                break;
            t.sent++;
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

void pty2canThroughput(const Link &l, long blocks, int window, Throughput &t)
{
    throughput(l, true, blocks, window, t);
}

void can2ptyThroughput(const Link &l, long blocks, int window, Throughput &t)
{
    throughput(l, false, blocks, window, t);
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
            pty2canThroughput(*l, blocks / rounds, window, f->upRate);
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
