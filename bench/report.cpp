// Rows of the benchmark table: figure, how it was measured, result, baseline, target, verdict.
#include "report.h"

#include <cstdarg>
#include <algorithm>
#include <cstdio>

#include "board.h"

std::string text(const char *format, ...)
{
    // Longer results are cut to 511 characters; vsnprintf still ends them with a zero byte.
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
    // Standard output may be a file or pipe, where rows would otherwise sit in the buffer until it
    // fills or the program ends.
    fflush(stdout);
}

const char notJudgedVerdict[] = "- (emulated: compare with the baseline)";

// A value equal to the target passes. The quotient is turned so that a miss reads above 1: 30
// against at most 20 is "1.5x over", 50 against at least 100 is "2.0x under".
std::string verdict(double value, double target, bool lowerIsBetter)
{
    bool ok = lowerIsBetter ? value <= target : value >= target;
    if (ok)
        return "yes";
    return text("NO (%.1fx %s)", lowerIsBetter ? value / target : target / value, lowerIsBetter ? "over" : "under");
}

void printUploadRow(const std::string &how, const UploadRun &oneBlock, const UploadRun &longRequests,
                    unsigned longLength, double targetPerSec, bool judged)
{
    // An incomplete run gets one reason, checked in order: no acknowledgement first, then a wrong
    // block, and a missing one when neither applies.
    auto result = [](const UploadRun &r) {
        if (!r.complete)
            return text("FAILED after %ld blocks (%s)", r.blocks, !r.acknowledged ? "no acknowledgement" : r.bad ? "a wrong block" : "a block missing");
        return text("%.0f blocks/s", r.blocksPerSec);
    };
    bool ok = oneBlock.complete && longRequests.complete;
    // The slower of the two runs decides the verdict, but an incomplete run makes it "NO" whatever
    // the rates, judged or not.
    double worse = std::min(oneBlock.blocksPerSec, longRequests.blocksPerSec);
    printRow("uploader serving rate", how,
             text("%s with 56-byte requests, %s with %u-byte requests; first block %.0f ms after the first request",
                  result(oneBlock).c_str(), result(longRequests).c_str(), longLength, longRequests.firstBlockMs),
             "-", text(">= %.0f blocks/s", targetPerSec),
             !ok ? "NO" : judged ? verdict(worse, targetPerSec, false) : notJudgedVerdict);
}
