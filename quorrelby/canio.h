// Whole-record reads and writes on the CAN socket, each wait a poll.
#pragma once

#include <cstddef>
#include <linux/can.h>
#include <sys/types.h>

// Waits up to timeout_ms (-1: for ever) for the next frame and reads it whole (16 bytes
// classic, 72 bytes CAN FD). 0 when the time passed without a frame.
ssize_t can2record(int socket, canfd_frame *frame, int timeout_ms);

// Waits until the socket takes a record, then writes it; true when all size bytes went.
bool record2can(int socket, const void *record, size_t size);
