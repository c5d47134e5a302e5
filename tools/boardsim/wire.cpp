// The board's side of the update messages, byte by byte from the wire tables.
#include "wire.h"

#include <cstdio>
#include <cstring>

namespace wire {

namespace {
// Builds the frames a board sends and splits up the block responses it receives. The three
// builders start from a zeroed frame, so bytes they do not set, such as text terminators and
// padding, go out as 0; they address it with ident and round its length with fd_length_for. put24
// writes the low byte first and leaves the fourth byte alone, which lets block_request keep
// another field there: 0x010203 becomes 03 02 01.
void put24(uint8_t *at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
}
// Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t get32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
} // namespace

canfd_frame block_request(uint32_t node, uint32_t offset, uint32_t length, uint8_t bootloaderVersion, bool fd,
                          const char *boardType, size_t *recordSize)
{
    canfd_frame f{};
    // For node 121 the identifier is 5000 << 16 | 121 << 8 | 0 = 0x13887900, to which the
    // extended-frame flag is added.
    f.can_id = ident(typeBlockRequest, node, hostNode) | CAN_EFF_FLAG;
    put24(f.data, offset);
    f.data[3] = bootloaderVersion;
    put24(f.data + 4, length);
    f.data[7] = 1; // board version
    if (fd) {
        // 55 characters at most leave room for the NUL: 8 + 55 + 1 = 64. An 8-character type needs
        // 17 bytes and goes out as 20.
        size_t n = strnlen(boardType, 55);
        memcpy(f.data + 8, boardType, n);
        f.len = static_cast<uint8_t>(fd_length_for(8 + n + 1));
        *recordSize = CANFD_MTU;
    } else {
        f.len = 8;
        *recordSize = CAN_MTU;
    }
    return f;
}

canfd_frame announce_frame(uint32_t node, bool newForm, const char *text, uint32_t millis)
{
    canfd_frame f{};
    memcpy(f.data, &millis, 4);
    size_t at;
    if (newForm) {
        f.can_id = ident(typeAnnounceNew, node, hostNode) | CAN_EFF_FLAG;
        // The id depends on the node, so simulated boards at different addresses differ. The sum
        // is cut to a byte: node 121 starts at 0x119, stored as 0x19.
        for (int i = 0; i < 16; i++)
            f.data[4 + i] = static_cast<uint8_t>(0xA0 + node + static_cast<uint32_t>(i)); // unique id
        f.data[20] = 1; // one driver, no .uf2 binary
        at = 21;
    } else {
        f.can_id = ident(typeAnnounce, node, broadcastNode) | CAN_EFF_FLAG;
        f.data[4] = 1; // one driver
        at = 8;
    }
    size_t n = strnlen(text, 64 - at);
    memcpy(f.data + at, text, n);
    f.len = static_cast<uint8_t>(fd_length_for(at + n));
    return f;
}

canfd_frame standard_reply(uint32_t node, uint32_t requestId)
{
    canfd_frame f{};
    f.can_id = ident(typeStandardReply, node, hostNode) | responseBit | CAN_EFF_FLAG;
    // The request id has 12 bits: 0xABC is stored as BC, 0A.
    f.data[0] = static_cast<uint8_t>(requestId);
    f.data[1] = static_cast<uint8_t>(requestId >> 8 & 0x0F);
    int n = snprintf(reinterpret_cast<char *>(f.data + 4), 60, "Board %u starting firmware update", node);
    f.len = static_cast<uint8_t>(fd_length_for(4 + static_cast<size_t>(n)));
    return f;
}

Response response_fields(const canfd_frame &frame)
{
    // The first word packs three fields: 0x38000100 is offset 0x100, 0x38 = 56 data bytes and err
    // 0. The data pointer in the result points into frame, which must outlive it.
    uint32_t w0 = get32(frame.data), w1 = get32(frame.data + 4);
    return Response{w0 & 0xFFFFFF, (w0 >> 24) & 0x3F, w0 >> 30, w1 & 0xFFFFFF, w1 >> 24, frame.data + 8};
}

size_t fd_length_for(size_t n)
{
    // Ascending order matters, since the first length that fits is taken: 9 gives 12, 33 gives 48.
    // Above 64 the result is 64, so callers limit their text beforehand.
    const size_t valid[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (size_t v : valid)
        if (v >= n)
            return v;
    return 64;
}

} // namespace wire
