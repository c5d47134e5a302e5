// Latency and sustained-rate runs through a relay, driven from its two outer ends.
#pragma once

#include <ctime>
#include <vector>

#include "blocks.h"
#include "clock.h"

// The outer ends of a relay: the host's side of the pty and the MCU's socket (a CAN raw socket
// or the far end of a SEQPACKET pair). Both are made non-blocking by the runs.
struct Link {
    int host = -1;
    int mcu = -1;
    relay_kind kind = relay_bridge;
    // CPU clocks of what relays each way (a thread, or the relay's whole process), when known.
    bool cpuClocks = false;
    clockid_t upCpu = 0, downCpu = 0;
};

// One block at a time, each sent only after the previous arrived: host write (of an 8-byte-content
// block) until the MCU's read returns its frame, and MCU write until the host has read the whole
// block. Appends a sample in nanoseconds for each block after the first warmup ones; false when
// a block does not arrive.
bool pty2canLatency(const Link &l, int samples, int warmup, std::vector<int64_t> &ns);
bool can2ptyLatency(const Link &l, int samples, int warmup, std::vector<int64_t> &ns);

// Writes all len bytes to the non-blocking fd as a host or the MCU would, waiting for room while
// the relay lags; false on an error or after 2 s without room.
bool writeAll(int fd, const void *bytes, size_t len);

// Counts of sustained runs, added up over several runs.
struct Throughput {
    long sent = 0, received = 0, lost = 0;
    long disordered = 0; // arrived after a later one
    long bad = 0;        // frames or bytes that were no valid numbered block
    int64_t elapsedNs = 0; // from the first block sent to the last one received
    int64_t relayCpuNs = 0; // CPU time the relay spent meanwhile, when its clock is known
};
double blocksPerSec(const Throughput &t);

// Klipper's host keeps at most 12 blocks unacknowledged and writes those it has queued at once.
constexpr int maxHostRun = 12;

// blocks numbered blocks of 4 to 59 content bytes as fast as the relay takes them, with at most
// window blocks on their way at any time, added to t; a block not seen 2 s after the last
// arrival is lost. The host writes up to hostRun blocks at once.
void pty2canThroughput(const Link &l, long blocks, int window, int hostRun, Throughput &t);
void can2ptyThroughput(const Link &l, long blocks, int window, Throughput &t);

// Every figure of one relay.
struct RelayFigures {
    std::vector<int64_t> upNs, downNs; // latency samples, host -> MCU and MCU -> host
    bool upLost = false, downLost = false;
    Throughput upRate, downRate;
    Throughput upRunRate; // host -> MCU, the host writing runs of up to maxHostRun blocks
};

// The bridge and the trivial relay measured in turns, rounds times each, so that a change in the
// machine's load falls on both alike; samples and blocks are split over the rounds.
void compareRelays(const Link &bridge, const Link &floor, int samples, long blocks, int window, int rounds,
                   RelayFigures &bridgeFigures, RelayFigures &floorFigures);
