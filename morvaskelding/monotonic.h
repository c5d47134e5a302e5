// The monotonic clock in milliseconds, for the bridge's waits and its one-a-second lines.
#pragma once

// Milliseconds of the monotonic clock (no wall-clock jumps).
long long nowMs();
