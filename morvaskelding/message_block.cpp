// Klipper message blocks: checksum, reader with resynchronisation, builder.
#include "message_block.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr uint8_t blockSync = 0x7E;
constexpr int blockMin = 5;  // length, sequence, CRC (2), sync
constexpr int blockMax = 64;

// Klipper's host writes this serial-bootloader "leave" sequence at every connect, right
// before its first block. It holds no sync byte, so treating it as plain garbage would
// also throw away the block behind it; the reader resynchronises behind it instead.
constexpr uint8_t connectSequence[] = {0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04};
constexpr int connectLen = static_cast<int>(std::size(connectSequence));

// Bytes to drop to get behind the first sync point (a sync byte or the connect sequence), 0 if none.
int resyncLength(const uint8_t *buf, int buf_len)
{
    const uint8_t *end = buf + buf_len;
    const uint8_t *sync = std::find(buf, end, blockSync);
    const uint8_t *connect = std::search(buf, sync, std::begin(connectSequence), std::end(connectSequence));
    if (connect != sync)
        return static_cast<int>(connect - buf) + connectLen;
    if (sync != end)
        return static_cast<int>(sync - buf) + 1;
    return 0;
}

// Length of the longest tail of buf that could be the start of the connect sequence.
int connectStartAtEnd(const uint8_t *buf, int buf_len)
{
    for (int k = std::min(buf_len, connectLen - 1); k > 0; k--)
        if (std::equal(buf + buf_len - k, buf + buf_len, connectSequence))
            return k;
    return 0;
}

} // namespace

uint16_t crc16_ccitt(const uint8_t *buf, uint8_t len)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t i = 0; i < len; i++) {
        uint8_t d = static_cast<uint8_t>(buf[i] ^ (crc & 0xFF));
        d = static_cast<uint8_t>(d ^ (d << 4));
        crc = static_cast<uint16_t>(((d << 8) | (crc >> 8)) ^ (d >> 4) ^ (d << 3));
    }
    return crc;
}

int check_message(uint8_t *need_sync, const uint8_t *buf, int buf_len)
{
    if (buf_len < blockMin)
        return 0;
    if (!*need_sync) {
        int len = buf[0];
        if (len >= blockMin && len <= blockMax && (buf[1] & 0xF0) == 0x10) {
            if (buf_len < len)
                return 0; // plausible start: wait for the rest
            uint16_t crc = static_cast<uint16_t>(buf[len - 3] << 8 | buf[len - 2]);
            if (buf[len - 1] == blockSync && crc16_ccitt(buf, static_cast<uint8_t>(len - 3)) == crc)
                return len;
        }
    }
    int drop = resyncLength(buf, buf_len);
    if (drop) {
        *need_sync = 0;
        return -drop;
    }
    // No sync point: everything goes, except what may be the connect sequence still arriving.
    int keep = connectStartAtEnd(buf, buf_len);
    if (keep == buf_len)
        return 0;
    *need_sync = 1;
    return -(buf_len - keep);
}

int garbage_bytes(const uint8_t *dropped, int n)
{
    if (n >= connectLen && std::equal(dropped + n - connectLen, dropped + n, connectSequence))
        return n - connectLen;
    return n;
}

void command_add_frame(uint8_t *buf, uint8_t msglen, uint8_t next_sequence)
{
    buf[0] = msglen;
    buf[1] = next_sequence;
    uint16_t crc = crc16_ccitt(buf, static_cast<uint8_t>(msglen - 3));
    buf[msglen - 3] = static_cast<uint8_t>(crc >> 8);
    buf[msglen - 2] = static_cast<uint8_t>(crc & 0xFF);
    buf[msglen - 1] = blockSync;
}
