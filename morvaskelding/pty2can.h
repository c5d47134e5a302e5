// Serial-to-CAN path: message blocks the host writes to the pty go out as CAN FD frames.
#pragma once

void *CanTxThread(void *ptr);
void input_event();
void handle_message();
