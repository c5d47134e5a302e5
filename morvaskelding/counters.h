// The bridge's counters: kept always, read as one line on standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "state.h"

// Adds n to a counter only this thread writes: a plain load and store, no locked instruction.
inline void bump(std::atomic<uint64_t> &c, uint64_t n = 1)
{
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Adds n to a counter both relay threads write.
inline void bumpShared(std::atomic<uint64_t> &c, uint64_t n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}

// The counter line for c, with its newline, as snprintf into out[size] would give it; told holds
// the send path's send_told bits.
int countersLine(const Counters &c, unsigned told, const char *who, char *out, size_t size);
// The bus's state as the counters line names it: the controller's condition, or what the send path told.
const char *busStateName(bus_condition c, unsigned told);
