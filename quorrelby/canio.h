// Whole-record reads and writes on the CAN socket, each wait a poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>
#include <sys/types.h>

#include "clock.h"

// Waits up to timeout_ms (-1: for ever) for the next frame and reads it whole (16 bytes
// classic, 72 bytes CAN FD). 0 when the time passed without a frame, or when the run of
// several boards let the erase go (batchGo readable).
ssize_t can2record(int socket, canfd_frame *frame, int timeout_ms);

// The pause before a frame refused for a full transmit queue goes again: about one CAN FD
// frame's time on a 1 Mbit/s bus.
constexpr int queueFullBackoffMs = 1;

// How long a send may find no room before the bus counts as taking no frames: a 1 Mbit/s bus
// empties even a USB adapter's queue within milliseconds.
constexpr int sendStallMs = 3000;

enum send_result { sendOk, sendFailed, sendTimedOut, sendInterrupted };

// Waits until the socket takes a record, then writes it, again after each refusal for a full
// transmit queue (ENOBUFS). sendOk when all size bytes went; sendFailed on another failure
// (errno tells); sendTimedOut when timeout_ms (0: no limit) passed without room;
// sendInterrupted when a signal ended a wait. After sendStallMs without room it says once on
// standard error that the bus takes no frames.
send_result record2can(int socket, const void *record, size_t size, int timeout_ms);
