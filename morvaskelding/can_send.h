// Frames to the shared CAN socket: each one whole write, waiting for room beside the stop request.
#pragma once

#include <cstddef>

// Writes the size-byte frame to sock. While the send buffer is full (a bus that takes nothing)
// it waits for room up to roomWaitMs (-1: for as long as it takes), and gives up at once on the
// stop request. Reports a failure, but not one that only says the interface is missing: the
// receive thread reports that once.
void frame2can(const void *frame, size_t size, int roomWaitMs);
