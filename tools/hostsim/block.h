// Klipper message blocks as the host builds and reads them: checksum, builder, reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace block {

constexpr uint8_t syncByte = 0x7E;
constexpr size_t minLen = 5;  // length, sequence, CRC (2), sync
constexpr size_t maxLen = 64;

// CRC-16/MCRF4XX, as Klipper's host and MCU compute it.
constexpr uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        uint8_t d = static_cast<uint8_t>(p[i] ^ (crc & 0xFF));
        d = static_cast<uint8_t>(d ^ (d << 4));
        crc = static_cast<uint16_t>(((d << 8) | (crc >> 8)) ^ (d >> 4) ^ (d << 3));
    }
    return crc;
}

// The whole block for a sequence byte and its content (at most maxLen - minLen bytes).
std::vector<uint8_t> build(uint8_t sequence, const std::vector<uint8_t> &content);

// Length of the valid block at the start of buf; 0 while it is incomplete; -1 when buf cannot begin one.
int whole(const uint8_t *buf, size_t len);

} // namespace block
