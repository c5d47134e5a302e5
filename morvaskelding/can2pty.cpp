// CAN-to-serial path (placeholder until the relay lands): reads and drops frames until stopped.
#include "can2pty.h"

#include <linux/can.h>
#include <unistd.h>

#include "state.h"

void *CanRxThread(void *)
{
    while (threadexit == 0) {
        canfd_frame frame;
        (void)read(sock, &frame, sizeof frame);
    }
    return nullptr;
}
