// Message blocks built the slow, textbook way (bitwise reflected CRC), to check the bridge against.
#pragma once

#include <cstdint>
#include <vector>

namespace reference {

// CRC-16/MCRF4XX bit by bit: reflected polynomial 0x8408, initial 0xFFFF, no final inversion.
inline uint16_t crc(const std::vector<uint8_t> &bytes)
{
    uint16_t c = 0xFFFF;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int i = 0; i < 8; i++)
            c = static_cast<uint16_t>(c & 1 ? (c >> 1) ^ 0x8408 : c >> 1);
    }
    return c;
}

// Length byte, sequence byte, content, CRC high byte first, sync byte.
inline std::vector<uint8_t> block(uint8_t seq, const std::vector<uint8_t> &content)
{
    // Byte by byte: GCC 12 warns wrongly about a bulk copy here at -O2 and above.
    std::vector<uint8_t> b{static_cast<uint8_t>(content.size() + 5), seq};
    for (uint8_t x : content)
        b.push_back(x);
    uint16_t c = crc(b);
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(0x7E);
    return b;
}

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace reference
