// Serial-to-CAN path (placeholder until the relay lands): waits for the stop request.
#include "pty2can.h"

#include <poll.h>

#include "state.h"

void *CanTxThread(void *)
{
    while (threadexitTx == 0) {
        pollfd p{stopEvent, POLLIN, 0};
        poll(&p, 1, -1);
    }
    return nullptr;
}

void input_event() {}
void handle_message() {}
