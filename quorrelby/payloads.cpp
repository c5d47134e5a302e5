// Filling and reading the payload records of the update messages.
#include "payloads.h"

#include <algorithm>
#include <cstring>

#include "identifiers.h"

// Converts between raw CAN FD frames and the records of the update exchange, keeping nothing
// between calls. Both readers, request_from_frame and board_text_from, take their limit from
// payload_held, so bytes that did not arrive are not used. A BoardText points into the frame it
// was read from, which must outlive it.
canMessageUpdateYourFirmware update_firmware_payload(uint8_t board)
{
    canMessageUpdateYourFirmware payload{};
    payload.requestId = 1;
    payload.spare = 0;
    payload.boardId = board;
    // The complement is computed as int; the cast keeps its low byte, so board 121 (0x79) gives
    // 0x86.
    payload.invertedBoardId = static_cast<uint8_t>(~board);
    return payload;
}

size_t payload_held(const canfd_frame &frame, size_t received)
{
    constexpr size_t header = offsetof(canfd_frame, data);
    // Testing against the header first keeps the unsigned subtraction from wrapping on a short
    // read, which counts as 0 bytes.
    size_t arrived = received > header ? std::min<size_t>(received - header, CANFD_MAX_DLEN) : 0;
    return std::min<size_t>(frame.len, arrived);
}

canMessageFirmwareUpdateRequest request_from_frame(const canfd_frame &frame, size_t received)
{
    canMessageFirmwareUpdateRequest request{};
    memcpy(&request, frame.data, payload_held(frame, received));
    return request;
}

canfd_frame block_response_frame(uint8_t node, uint32_t fileOffset, uint32_t fileLength, const uint8_t *data,
                                 uint32_t dataLength)
{
    canMessageFirmwareUpdateResponse response{};
    memcpy(response.data, data, dataLength);
    response.dataLength = dataLength & 0x3Fu;
    response.err = canMessageFirmwareUpdateResponse_error_ErrNone;
    response.fileLength = fileLength & 0xFFFFFFu;
    response.spare2 = 0;
    response.fileOffset = fileOffset & 0xFFFFFFu;

    canfd_frame frame{};
    frame.can_id = id_to_node(firmwareBlockResponse, node);
    // A full block of 56 bytes makes 64, the most a CAN FD frame holds; a last block of 20 makes
    // 28.
    frame.len = static_cast<uint8_t>(responseHeaderSize + dataLength);
    memcpy(frame.data, &response, frame.len);
    return frame;
}

BoardText board_text_from(const canfd_frame &frame, size_t received)
{
    constexpr size_t oldAnnounceText = 8;  // u32 time, u8 drivers, 3 zero bytes
    constexpr size_t newAnnounceText = 21; // u32 time, 16-byte unique id, u8 drivers and flags
    constexpr size_t requestText = 8;      // two words, then the board type
    uint32_t type = id_from_received(frame.can_id).id.msgType;
    size_t at = type == announce ? oldAnnounceText : type == announceNew ? newAnnounceText
                : type == firmwareBlockRequest ? requestText : 0;
    size_t held = payload_held(frame, received);
    const char *text = reinterpret_cast<const char *>(frame.data) + at;
    // The text may fill the frame without a NUL, so the search stops at the bytes held: with 30
    // held, an old announce is searched for 22 from offset 8.
    size_t length = at != 0 && held > at ? strnlen(text, held - at) : 0;
    const char *bar = static_cast<const char *>(memchr(text, '|', length));
    return BoardText{text, length, bar ? static_cast<size_t>(bar - text) : length};
}

float progress_percentage(uint32_t fileOffset, uint32_t fileLength)
{
    // fileLength must not be 0, as it ends up in the divisor; offset 12500 of 50000 gives 12500 /
    // 500 = 25.
    float onepercentage = static_cast<float>(fileLength) / 100.0f;
    return static_cast<float>(fileOffset) / onepercentage;
}
