// Serial-to-CAN path: message blocks the host writes to the pty go out as CAN FD frames.
#include "pty2can.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "can_send.h"
#include "frame_id.h"
#include "message_block.h"
#include "state.h"

void *CanTxThread(void *)
{
    while (threadexitTx == 0) {
        bool reading = active == 1;
        // poll ignores a negative descriptor: while no client has the port, only the events wake us.
        pollfd waits[3] = {{stopEvent, POLLIN, 0}, {activeEvent, POLLIN, 0}, {reading ? fd : -1, POLLIN, 0}};
        if (poll(waits, 3, -1) < 0)
            continue; // EINTR; the flags are read again
        if (waits[1].revents & POLLIN) {
            uint64_t changes;
            [[maybe_unused]] ssize_t drained = read(activeEvent, &changes, sizeof changes); // only the wake-up matters
        }
        // Reads until the master is empty, so a busy host costs one poll per burst, not per read.
        if (waits[2].revents)
            while (threadexitTx == 0 && active == 1 && input_event())
                ;
    }
    return nullptr;
}

bool input_event()
{
    ssize_t got = read(fd, input_buf + input_pos, sizeof input_buf - static_cast<size_t>(input_pos));
    if (got <= 0)
        return false;
    input_pos += static_cast<int>(got);
    for (;;) {
        int r = check_message(&need_sync, input_buf, input_pos);
        if (r == 0)
            return true;
        if (r > 0)
            handle_message();
        int n = r > 0 ? r : -r;
        input_pos -= n;
        memmove(input_buf, input_buf + n, static_cast<size_t>(input_pos));
    }
}

void handle_message()
{
    uint8_t msglen = static_cast<uint8_t>(input_buf[0] - 5);
    frameOut.can_id = serial_data_id(mcuCanFrame, mcuAddress, msglen, input_buf[1]);
    frameOut.len = msglen;
    frameOut.flags = 0; // no bit-rate switch
    frameOut.__res0 = 0;
    frameOut.__res1 = 0;
    memcpy(frameOut.data, input_buf + 2, msglen);
    memset(frameOut.data + msglen, 0, sizeof frameOut.data - msglen); // nothing stale goes on the bus
    // A bus that takes nothing holds the host's blocks in the pty meanwhile, not in this process.
    frame2can(&frameOut, sizeof frameOut, -1);
}
