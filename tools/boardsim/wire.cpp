// The board's side of the update messages, byte by byte from the wire tables.
#include "wire.h"

#include <cstring>

namespace wire {

namespace {
void put24(uint8_t *at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
}
uint32_t get32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
} // namespace

canfd_frame block_request(uint32_t offset, uint32_t length, uint8_t bootloaderVersion, bool fd,
                          size_t *recordSize)
{
    canfd_frame f{};
    f.can_id = ident(typeBlockRequest, boardNode, hostNode) | CAN_EFF_FLAG;
    put24(f.data, offset);
    f.data[3] = bootloaderVersion;
    put24(f.data + 4, length);
    f.data[7] = 1; // board version
    if (fd) {
        const char type[] = "TOOL1LC";
        memcpy(f.data + 8, type, sizeof type);
        f.len = 64;
        *recordSize = CANFD_MTU;
    } else {
        f.len = 8;
        *recordSize = CAN_MTU;
    }
    return f;
}

can_frame announce_frame()
{
    can_frame f{};
    f.can_id = ident(typeAnnounce, boardNode, hostNode) | CAN_EFF_FLAG;
    f.len = 0;
    return f;
}

Response response_fields(const canfd_frame &frame)
{
    uint32_t w0 = get32(frame.data), w1 = get32(frame.data + 4);
    return Response{w0 & 0xFFFFFF, (w0 >> 24) & 0x3F, w0 >> 30, w1 & 0xFFFFFF, w1 >> 24, frame.data + 8};
}

size_t fd_length_for(size_t n)
{
    const size_t valid[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (size_t v : valid)
        if (v >= n)
            return v;
    return 64;
}

} // namespace wire
