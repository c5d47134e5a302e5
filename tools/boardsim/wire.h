// The board's side of the update messages, byte by byte from the wire tables (shared with nobody).
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

namespace wire {

constexpr uint32_t hostNode = 0;
constexpr uint32_t broadcastNode = 127;
constexpr uint32_t responseBit = 1u << 15;

constexpr uint32_t typeStandardReply = 4510;
constexpr uint32_t typeAnnounce = 4512;    // old form, firmware 3.4.0beta4 and older
constexpr uint32_t typeAnnounceNew = 4525; // firmware 3.4.0beta5 and newer
constexpr uint32_t typeAcknowledgeAnnounce = 6038;
constexpr uint32_t typeUpdateFirmware = 6025;
constexpr uint32_t typeBlockRequest = 5000;
constexpr uint32_t typeBlockResponse = 5001;

// 29-bit identifier: type in bits 16-28, the response bit 15, source in 8-14, destination in 0-6.
constexpr uint32_t ident(uint32_t type, uint32_t src, uint32_t dst)
{
    return (type << 16) | (src << 8) | dst;
}
constexpr uint32_t ident_type(uint32_t id29) { return (id29 >> 16) & 0x1FFF; }
constexpr uint32_t ident_src(uint32_t id29) { return (id29 >> 8) & 0x7F; }
constexpr uint32_t ident_dst(uint32_t id29) { return id29 & 0x7F; }

// A block request as the bootloader of the board at node sends it: 8 bytes of words, then the
// board type text with its NUL, rounded up to an FD length, when fd is set; otherwise an 8-byte
// classic frame.
canfd_frame block_request(uint32_t node, uint32_t offset, uint32_t length, uint8_t bootloaderVersion, bool fd,
                          const char *boardType, size_t *recordSize);

// The stock firmware's announce from node, old or new form, with "BOARDTYPE|version".
canfd_frame announce_frame(uint32_t node, bool newForm, const char *text, uint32_t millis);

// The standardReply to updateFirmware: "Board N starting firmware update".
canfd_frame standard_reply(uint32_t node, uint32_t requestId);

struct Response {
    uint32_t fileOffset, dataLength, err, fileLength, spare2;
    const uint8_t *data;
};

// Fields of a block response payload (little-endian words at bytes 0-3 and 4-7).
Response response_fields(const canfd_frame &frame);

// The CAN FD payload length the bus carries for n bytes: n itself or the next valid length.
size_t fd_length_for(size_t n);

} // namespace wire
