// A relay process's own cost per frame at a fixed frame rate: paced traffic through it, its counters read around.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The relays compared on the bus. Each carries the same frames, in its own form on its pty:
// the bridge as message blocks, slcanpty as SLCAN text lines, the trivial relay as raw bytes.
enum paced_peer { peer_bridge, peer_slcan, peer_raw };

struct PacedLink {
    int host = -1;  // the host's side of the relay's pty, set raw
    int mcu = -1;   // the MCU's CAN socket
    pid_t pid = -1; // the relay process whose counters are read
    paced_peer peer = peer_bridge;
};

// What a run cost the relay process, summed over all its threads.
struct ProcCounters {
    double cpuS = 0;  // time on a CPU (schedstat, nanosecond resolution)
    long sleeps = 0;  // voluntary context switches: each is a wait that ended in a wake-up
};
ProcCounters procCounters(pid_t pid);

struct PacedRun {
    long sent = 0, received = 0; // frames (or blocks, or lines) in and out of the relay
    double seconds = 0;          // first send to last arrival
    ProcCounters used;           // what the relay process spent meanwhile
};

// Sends rate units a second for seconds, from the host's side (fromHost) or the MCU's, each one
// classic frame's worth (8 data bytes, the bridge's serial-data identifiers), and counts what
// arrives at the other end, waiting up to 2 s for stragglers; adds the figures to total.
void pacedRun(const PacedLink &l, bool fromHost, int rate, double seconds, PacedRun &total);

// One unit written into the relay from the host's side (fromHost) or the MCU's, waited for at
// the other end: the nanoseconds from just before the write to just after the read that
// completed it, or -1 when it did not arrive within 2 s. The links' descriptors stay
// non-blocking.
int64_t loneUnit(const PacedLink &l, bool fromHost, uint32_t index);
