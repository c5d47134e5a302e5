// The board's side of the update messages, byte by byte from the wire tables (shared with nobody).
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

namespace wire {

constexpr uint32_t boardNode = 121;
constexpr uint32_t hostNode = 0;

constexpr uint32_t typeAnnounce = 4512;
constexpr uint32_t typeAcknowledgeAnnounce = 6038;
constexpr uint32_t typeUpdateFirmware = 6025;
constexpr uint32_t typeBlockRequest = 5000;
constexpr uint32_t typeBlockResponse = 5001;

// 29-bit identifier: type in bits 16-28, source in 8-15, destination in 0-7.
constexpr uint32_t ident(uint32_t type, uint32_t src, uint32_t dst)
{
    return (type << 16) | (src << 8) | dst;
}
constexpr uint32_t ident_type(uint32_t id29) { return (id29 >> 16) & 0x1FFF; }
constexpr uint32_t ident_src(uint32_t id29) { return (id29 >> 8) & 0xFF; }
constexpr uint32_t ident_dst(uint32_t id29) { return id29 & 0xFF; }

// A block request as the bootloader sends it: 8 bytes of words, then the board type text when
// fd is set (a 64-byte CAN FD frame), otherwise an 8-byte classic frame.
canfd_frame block_request(uint32_t offset, uint32_t length, uint8_t bootloaderVersion, bool fd,
                          size_t *recordSize);

// The announce of the stock firmware: a classic frame without payload.
can_frame announce_frame();

struct Response {
    uint32_t fileOffset, dataLength, err, fileLength, spare2;
    const uint8_t *data;
};

// Fields of a block response payload (little-endian words at bytes 0-3 and 4-7).
Response response_fields(const canfd_frame &frame);

// The CAN FD payload length the bus carries for n bytes: n itself or the next valid length.
size_t fd_length_for(size_t n);

} // namespace wire
