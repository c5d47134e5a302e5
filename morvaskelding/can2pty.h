// CAN-to-serial path: the MCU's frames reach the host as message blocks; announces are acknowledged.
#pragma once

#include <linux/can.h>

// Receive thread: sleeps in poll until a frame arrives or the stop request.
void *CanRxThread(void *ptr);
// Handles one frame as a read of nbytes returned it: relays the MCU's serial data, answers its announce.
void can2pty(const canfd_frame *frame, int nbytes);
