// Klipper message blocks as the host builds and reads them.
#include "block.h"

#include <algorithm>

namespace block {

namespace {
// Frames content as a message block and recognises such blocks at the start of a byte stream; both
// directions rest on the same crc16, which is checked here at compile time against the algorithm's
// known result for "123456789".
constexpr uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc16(check, sizeof check) == 0x6F91);
} // namespace

std::vector<uint8_t> build(uint8_t sequence, const std::vector<uint8_t> &content)
{
    std::vector<uint8_t> b(content.size() + minLen);
    size_t n = b.size();
    b[0] = static_cast<uint8_t>(n);
    b[1] = sequence;
    std::copy(content.begin(), content.end(), b.begin() + 2);
    // The CRC covers length, sequence and content, so both header bytes must be set first.
    uint16_t crc = crc16(b.data(), n - 3);
    b[n - 3] = static_cast<uint8_t>(crc >> 8);
    b[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    b[n - 1] = syncByte;
    return b;
}

int whole(const uint8_t *buf, size_t len)
{
    if (len == 0)
        return 0;
    size_t n = buf[0];
    // The sequence byte is judged as soon as it is there, so a bad start fails without waiting for
    // the rest.
    if (n < minLen || n > maxLen || (len >= 2 && (buf[1] & 0xF0) != 0x10))
        return -1;
    if (len < n)
        return 0;
    uint16_t crc = crc16(buf, n - 3);
    if (buf[n - 1] != syncByte || buf[n - 3] != (crc >> 8) || buf[n - 2] != (crc & 0xFF))
        return -1;
    return static_cast<int>(n);
}

} // namespace block
