// Rows of the benchmark table: figure, how it was measured, result, baseline, target, verdict.
#include "report.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include "board.h"
#include "traffic.h"

std::string text(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void printRow(const std::string &figure, const std::string &how, const std::string &result,
              const std::string &baseline, const std::string &target, const std::string &met)
{
    printf("| %s | %s | %s | %s | %s | %s |\n", figure.c_str(), how.c_str(), result.c_str(), baseline.c_str(),
           target.c_str(), met.c_str());
    fflush(stdout);
}

std::string verdict(double value, double target, bool lowerIsBetter)
{
    bool ok = lowerIsBetter ? value <= target : value >= target;
    if (ok)
        return "yes";
    return text("NO (%.1fx %s)", lowerIsBetter ? value / target : target / value, lowerIsBetter ? "over" : "under");
}

void printLatencyRow(const std::string &figure, const std::string &how, const Latency &bridge,
                     const Latency &floor, double medianTargetUs, double p99TargetUs)
{
    if (bridge.samples == 0) {
        printRow(figure, how, "FAILED: a block was lost", "", text("<= %.0f / %.0f us", medianTargetUs, p99TargetUs), "NO");
        return;
    }
    std::string met = verdict(bridge.medianUs, medianTargetUs, true);
    std::string p99 = verdict(bridge.p99Us, p99TargetUs, true);
    if (met == "yes")
        met = p99;
    else if (p99 != "yes")
        met += " / " + p99;
    std::string base = floor.samples ? text("%.1f / %.1f us (bridge %.2fx / %.2fx)", floor.medianUs, floor.p99Us,
                                            bridge.medianUs / floor.medianUs, bridge.p99Us / floor.p99Us)
                                     : std::string("FAILED");
    printRow(figure, how, text("median %.1f us, p99 %.1f us (%d samples)", bridge.medianUs, bridge.p99Us, bridge.samples),
             base, text("<= %.0f / %.0f us", medianTargetUs, p99TargetUs), met);
}

void printThroughputRow(const std::string &figure, const std::string &how, const Throughput &bridge,
                        const Throughput &floor, double targetPerSec)
{
    auto result = [](const Throughput &t) {
        std::string s = text("%.0f blocks/s, %ld of %ld lost", t.blocksPerSec, t.lost, t.sent);
        if (t.disordered || t.bad)
            s += text(", %ld out of order, %ld bad", t.disordered, t.bad);
        return s;
    };
    std::string met = verdict(bridge.blocksPerSec, targetPerSec, false);
    if (bridge.lost || bridge.disordered || bridge.bad || bridge.sent == 0)
        met = met == "yes" ? "NO (loss)" : met + ", loss";
    printRow(figure, how, result(bridge),
             result(floor) + text(" (bridge %.2fx)", floor.blocksPerSec > 0 ? bridge.blocksPerSec / floor.blocksPerSec : 0),
             text(">= %.0f blocks/s, 0 lost", targetPerSec), met);
}

void printUploadRow(const std::string &how, const UploadRun &oneBlock, const UploadRun &longRequests,
                    unsigned longLength, double targetPerSec)
{
    auto result = [](const UploadRun &r) {
        if (!r.complete)
            return text("FAILED after %ld blocks (%s)", r.blocks, !r.acknowledged ? "no acknowledgement" : r.bad ? "a wrong block" : "a block missing");
        return text("%.0f blocks/s", r.blocksPerSec);
    };
    bool ok = oneBlock.complete && longRequests.complete;
    double worse = std::min(oneBlock.blocksPerSec, longRequests.blocksPerSec);
    printRow("uploader serving rate", how,
             text("%s with 56-byte requests, %s with %u-byte requests; first block %.0f ms after the first request",
                  result(oneBlock).c_str(), result(longRequests).c_str(), longLength, longRequests.firstBlockMs),
             "-", text(">= %.0f blocks/s", targetPerSec), ok ? verdict(worse, targetPerSec, false) : "NO");
}
