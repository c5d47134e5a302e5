// The one-line dump of a received frame.
#include "dump.h"

#include <cstdio>

#include "payloads.h"

size_t dump_line(char (&line)[dumpLineSize], const canfd_frame &frame, size_t received)
{
    unsigned val = frame.can_id & CAN_EFF_MASK;
    int n = snprintf(line, sizeof line, "0x%03X [%d] ", val, frame.len);
    size_t at = static_cast<size_t>(n);
    // The loop below stops at this count and not at frame.len, so a frame whose length field says
    // 255 still prints at most the payload bytes counted here.
    size_t held = payload_held(frame, received);
    for (size_t i = 0; i < held; i++)
        at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "%02X ", frame.data[i]));
    at += static_cast<size_t>(snprintf(line + at, sizeof line - at, "\r\n"));
    return at;
}
