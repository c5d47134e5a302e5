// Latency and sustained-rate runs through a relay, driven from its two outer ends.
#pragma once

#include "blocks.h"
#include "clock.h"

// The outer ends of a relay: the host's side of the pty and the MCU's socket (a CAN raw socket
// or the far end of a SEQPACKET pair). Both are made non-blocking by the runs.
struct Link {
    int host = -1;
    int mcu = -1;
    relay_kind kind = relay_bridge;
};

// One block at a time, each sent only after the previous arrived: host write (of an 8-byte-content
// block) until the MCU's read returns its frame, and MCU write until the host has read the whole
// block. The first warmup blocks are not counted. samples is 0 in the result when a block is lost.
Latency pty2canLatency(const Link &l, int samples, int warmup);
Latency can2ptyLatency(const Link &l, int samples, int warmup);

struct Throughput {
    double blocksPerSec = 0;
    long sent = 0, received = 0, lost = 0;
    long disordered = 0; // arrived after a later one
    long bad = 0;        // frames or bytes that were no valid numbered block
};

// blocks numbered blocks of 4 to 59 content bytes as fast as the relay takes them, with at most
// window blocks on their way at any time; a block not seen 2 s after the last arrival is lost.
Throughput pty2canThroughput(const Link &l, long blocks, int window);
Throughput can2ptyThroughput(const Link &l, long blocks, int window);
