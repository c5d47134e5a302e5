// Serial-to-CAN path: message blocks the host writes to the pty go out as CAN FD frames.
#pragma once

#include <cstdint>

#include "state.h"

// Transmit thread: sleeps in poll until the host writes, the port opens, the last client
// closes it, or the stop request; keeps active.
void *CanTxThread(void *ptr);
// What one read from the master brought.
enum pty_read {
    pty_read_nothing, // the master is empty, or an error
    pty_read_part,    // bytes, but less than the room it had: the master was emptied
    pty_read_full,    // as many bytes as there was room for: more may be waiting
};
// One read from the pty master, then every complete block buffered goes out, in one call, and
// garbage is dropped.
pty_read input_event();
// Composes the CAN FD frame to the MCU for the valid block at block (the start of input_buf unless
// said otherwise), in the next slot of frameOut (sending those composed first when it is full).
void handle_message(const uint8_t *block = input_buf);
// Sends the frames composed in frameOut, in order, and empties it.
void batch2can();
