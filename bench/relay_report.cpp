// Rows of a relay comparison: the bridge beside the trivial relay, each direction.
#include "relay_report.h"

#include "traffic.h"

namespace {

// The first two are microseconds, the last blocks a second. Only the bridge is held to them; the
// trivial relay's figures serve as the baseline.
constexpr double medianTargetUs = 20, p99TargetUs = 100, rateTarget = 100000;

void printLatencyRow(const std::string &figure, const std::string &how, std::vector<int64_t> &bridgeNs, bool lost,
                     std::vector<int64_t> &floorNs, bool floorLost, bool judged)
{
    std::string target = text("<= %.0f / %.0f us", medianTargetUs, p99TargetUs);
    // A lost block fails the row even when it is not judged, and the samples gathered before the
    // loss are not summarized.
    if (lost) {
        printRow(figure, how, "FAILED: a block was lost", "", target, "NO");
        return;
    }
    Latency bridge = summarize(bridgeNs), floor = summarize(floorNs);
    std::string met = verdict(bridge.medianUs, medianTargetUs, true);
    std::string p99 = verdict(bridge.p99Us, p99TargetUs, true);
    // The cell names only what missed: a 15 us median with a 150 us p99 gives "NO (1.5x over)",
    // and a 30 us median with that p99 gives the same text twice, joined by " / ".
    if (met == "yes")
        met = p99;
    else if (p99 != "yes")
        met += " / " + p99;
    // Ratios are bridge over floor, so above 1 the bridge is slower. If only the floor lost a
    // block, the bridge keeps its verdict.
    std::string base = !floorLost ? text("%.1f / %.1f us (bridge %.2fx / %.2fx)", floor.medianUs, floor.p99Us,
                                         bridge.medianUs / floor.medianUs, bridge.p99Us / floor.p99Us)
                                  : std::string("FAILED: a block was lost");
    printRow(figure, how, text("median %.1f us, p99 %.1f us (%d samples)", bridge.medianUs, bridge.p99Us, bridge.samples),
             base, target, judged ? met : notJudgedVerdict);
}

void printThroughputRow(const std::string &figure, const std::string &how, const Throughput &bridge,
                        const Throughput &floor, bool judged)
{
    auto result = [](const Throughput &t) {
        std::string s = text("%.0f blocks/s, %ld of %ld lost", blocksPerSec(t), t.lost, t.sent);
        // CPU time is spread over the blocks received: 3,000,000 ns for 1000 blocks prints 3.00
        // us. Without CPU clocks the sum stays 0 and the part is left out.
        if (t.relayCpuNs > 0 && t.received > 0)
            s += text(", %.2f us CPU a block", static_cast<double>(t.relayCpuNs) / 1e3 / static_cast<double>(t.received));
        if (t.disordered || t.bad)
            s += text(", %ld out of order, %ld bad", t.disordered, t.bad);
        return s;
    };
    std::string met = verdict(blocksPerSec(bridge), rateTarget, false);
    // A run that sent nothing counts as loss, or its 0 lost would look like a pass.
    bool loss = bridge.lost || bridge.disordered || bridge.bad || bridge.sent == 0;
    // Loss does not depend on the machine's speed, so it fails an unjudged row too. In a judged
    // one it joins the rate's verdict: 50000 blocks/s with loss gives "NO (2.0x under), loss".
    if (!judged)
        met = loss ? "NO (loss)" : notJudgedVerdict;
    else if (loss)
        met = met == "yes" ? "NO (loss)" : met + ", loss";
    // Here above 1 means the bridge is faster, the reverse of the latency rows. A floor that
    // received nothing gives 0 instead of a division by zero.
    double ratio = blocksPerSec(floor) > 0 ? blocksPerSec(bridge) / blocksPerSec(floor) : 0;
    printRow(figure, how, result(bridge), result(floor) + text(" (bridge %.2fx)", ratio),
             text(">= %.0f blocks/s, 0 lost", rateTarget), met);
}

} // namespace

// The figures are not const because summarizing reorders their samples; blocks and window only go
// into the row's text.
void printRelayRows(const std::string &where, RelayFigures &bridge, RelayFigures &floor, long blocks, int window,
                    bool judged)
{
    printLatencyRow("latency host write -> frame", where + "; host write to MCU read; 8-byte content, one block at a time",
                    bridge.upNs, bridge.upLost, floor.upNs, floor.upLost, judged);
    printLatencyRow("latency frame -> bytes on pty", where + "; MCU write to host read of the whole block; 8-byte content",
                    bridge.downNs, bridge.downLost, floor.downNs, floor.downLost, judged);
    std::string how = where + text("; %ld blocks of 4-59 content bytes, window %d", blocks, window);
    printThroughputRow("sustained relay host -> MCU", how + "; each block its own write", bridge.upRate,
                       floor.upRate, judged);
    // Differs from the row above only in how many blocks share a write, so the two together show
    // what batching by the host changes.
    printThroughputRow("sustained relay host -> MCU", how + text("; up to %d blocks a write, as Klipper's host", maxHostRun),
                       bridge.upRunRate, floor.upRunRate, judged);
    printThroughputRow("sustained relay MCU -> host", how, bridge.downRate, floor.downRate, judged);
}

