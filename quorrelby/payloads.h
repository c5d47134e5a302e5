// Filling and reading the payload records of the update messages; pure, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

#include "DuetMessages.h"

constexpr size_t blockSizeLimit = sizeof(canMessageFirmwareUpdateResponse::data); // 56
constexpr size_t responseHeaderSize = 8; // the two words before a response's data

// The updateFirmware payload naming the board that is to clear its flash.
canMessageUpdateYourFirmware update_firmware_payload(uint8_t board);

// Payload bytes of a received record that actually arrived: the length field, but never more
// than the received byte count leaves after the 8-byte header.
size_t payload_held(const canfd_frame &frame, size_t received);

// The block request carried by a received frame; bytes that did not arrive read as 0.
canMessageFirmwareUpdateRequest request_from_frame(const canfd_frame &frame, size_t received);

// A whole firmwareBlockResponse frame to node for dataLength (1..56) image bytes at fileOffset.
canfd_frame block_response_frame(uint8_t node, uint32_t fileOffset, uint32_t fileLength, const uint8_t *data,
                                 uint32_t dataLength);

// Progress of an offset through the image in percent, in single precision as the board's
// tools print it.
float progress_percentage(uint32_t fileOffset, uint32_t fileLength);

// The "BOARDTYPE|firmware version" text of an announce (old or new form), or the board type of a
// block request: where it starts, its length up to its NUL or the end of what arrived, and the
// type's length before the bar. Lengths 0 for a frame of another type or without the text.
struct BoardText {
    const char *text;
    size_t length, typeLength;
};
BoardText board_text_from(const canfd_frame &frame, size_t received);
