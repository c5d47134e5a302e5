// The monotonic clock in milliseconds.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, for the waits on the bus (no wall-clock jumps).
int64_t monotonic_ms();
