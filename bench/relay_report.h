// Rows of a relay comparison: the bridge beside the trivial relay, each direction.
#pragma once

#include "report.h"

struct RelayFigures;

// The four rows of a relay comparison (latency and sustained rate, each direction), the bridge
// beside the trivial relay. judged: the figures are this machine's own, not an emulation's.
void printRelayRows(const std::string &where, RelayFigures &bridge, RelayFigures &floor, long blocks, int window,
                    bool judged);
