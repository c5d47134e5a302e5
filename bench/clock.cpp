// Time stamps, latency summaries and the memory figures of a process, for the benchmarks.
#include "clock.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

int64_t nowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Latency summarize(std::vector<int64_t> &samplesNs)
{
    Latency l;
    l.samples = static_cast<int>(samplesNs.size());
    // An empty vector must leave here with all figures 0: in at(), size() - 1 would wrap around to
    // a huge index.
    if (samplesNs.empty())
        return l;
    // The index is q times the count, rounded down and capped at the last sample: of 50 samples,
    // 0.5 picks index 25 and 0.99 picks 49, the largest.
    auto at = [&](double q) {
        size_t k = std::min(samplesNs.size() - 1, static_cast<size_t>(q * static_cast<double>(samplesNs.size())));
        std::nth_element(samplesNs.begin(), samplesNs.begin() + static_cast<long>(k), samplesNs.end());
        return static_cast<double>(samplesNs[k]) / 1000.0;
    };
    l.medianUs = at(0.5);
    l.p99Us = at(0.99);
    return l;
}

long peakRssKiB(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        perror(path.c_str());
        return -1;
    }
    char line[256];
    // Stays -1 when no line matches, so a status without VmHWM reads like a failed open.
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}
