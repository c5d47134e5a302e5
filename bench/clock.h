// Time stamps, latency summaries and the memory figures of a process, for the benchmarks.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

// CLOCK_MONOTONIC in nanoseconds.
int64_t nowNs();

struct Latency {
    double medianUs = 0, p99Us = 0;
    int samples = 0;
};
// Median and 99th percentile of samples in nanoseconds; reorders them.
Latency summarize(std::vector<int64_t> &samplesNs);

// Peak resident set (VmHWM) of pid in KiB, -1 when it cannot be read.
long peakRssKiB(pid_t pid);
