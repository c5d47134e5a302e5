// Serial-to-CAN path: message blocks the host writes to the pty go out as CAN FD frames.
#pragma once

// Transmit thread: sleeps in poll until the host writes, the port opens, the last client
// closes it, or the stop request; keeps active.
void *CanTxThread(void *ptr);
// One read from the pty master, then every complete block buffered goes out and garbage is
// dropped; false when the read brought nothing (the master is empty, or an error).
bool input_event();
// Sends the valid block at the start of input_buf as one CAN FD frame to the MCU.
void handle_message();
