// Frames to the shared CAN socket: each one whole write, waiting for room beside the stop request.
#pragma once

#include <cstddef>
#include <sys/socket.h>

// Writes the count frames of msgs to sock with one call, in order, each one whole write. While the
// send buffer is full (a bus that takes nothing) or the interface's transmit queue is (ENOBUFS:
// other senders on the interface), it waits and sends the same frame again, for up to
// roomWaitMs (-1: for as long as it takes), and goes on from the first frame not sent; it gives
// up at once on the stop request. A frame the socket refuses is reported and dropped, and the
// frames after it still go; no failure is reported that only says the interface is missing or in
// classic mode (the receive thread reports that once), and an interface down is said once. While
// it waits it also watches hangUp (-1: nothing) and calls onHangUp once when that descriptor
// reports a hang-up. Returns the frames the socket took.
unsigned frames2can(mmsghdr *msgs, unsigned count, int roomWaitMs, int hangUp = -1, void (*onHangUp)() = nullptr);
// frames2can for the one size-byte frame.
void frame2can(const void *frame, size_t size, int roomWaitMs);
