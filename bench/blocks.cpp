// Benchmark traffic: numbered message blocks, the frames that carry them, and reading them back.
#include "blocks.h"

#include <cstring>
#include <unistd.h>

#include "message_block.h"

int streamContentLength(uint32_t index)
{
    // The remainder runs from 0 to 55: index 55 gives 59 bytes, a full 64-byte block, and index 56
    // starts again at 4.
    return indexBytes + static_cast<int>(index % 56);
}

int numberedBlock(uint8_t *out, uint32_t index, int n)
{
    memcpy(out + 2, &index, indexBytes);
    for (int i = indexBytes; i < n; i++)
        out[2 + i] = static_cast<uint8_t>(index + static_cast<uint32_t>(i));
    command_add_frame(out, static_cast<uint8_t>(n + 5), static_cast<uint8_t>(0x10 | (index & 0xF)));
    return n + 5;
}

canfd_frame mcuFrame(relay_kind kind, uint32_t index, int n)
{
    canfd_frame f{};
    uint8_t block[64];
    // Both kinds start from the whole block, because the bridge's identifier takes its sequence
    // from block[1].
    int len = numberedBlock(block, index, n);
    if (kind == relay_raw) {
        memcpy(f.data, block, static_cast<size_t>(len));
        f.len = static_cast<uint8_t>(len);
        return f;
    }
    // Serial data from the MCU to the bridge (node 0): type 0, sequence, content length, source.
    f.can_id = CAN_EFF_FLAG | static_cast<uint32_t>(block[1]) << 16 | static_cast<uint32_t>(n) << 8 |
               static_cast<uint32_t>(mcuNode) << 4;
    memcpy(f.data, block + 2, static_cast<size_t>(n));
    f.len = static_cast<uint8_t>(n);
    return f;
}

bool nextBlock(BlockStream &s, Parsed &p)
{
    if (s.len < 5)
        return false;
    int len = s.buf[0];
    p = Parsed{};
    // Only a plausible length is worth waiting for; any other falls through and is dropped at
    // once.
    if (len >= 5 && len <= 64 && s.len < len)
        return false;
    // The CRC leaves out the last three bytes. The range test comes first because a length of 0
    // would wrap to 253 here.
    uint16_t crc = len >= 5 && len <= 64 ? crc16_ccitt(s.buf, static_cast<uint8_t>(len - 3)) : 0;
    if (len < 5 || len > 64 || s.buf[len - 1] != 0x7E || s.buf[len - 3] != crc >> 8 || s.buf[len - 2] != (crc & 0xFF)) {
        p.bad = true;
        // Dropping a single byte lets the next call look for a block at the following one.
        len = 1;
    } else {
        p.contentLen = len - 5;
        if (p.contentLen >= indexBytes)
            memcpy(&p.index, s.buf + 2, indexBytes);
    }
    s.len -= len;
    memmove(s.buf, s.buf + len, static_cast<size_t>(s.len));
    return true;
}

bool appendRead(int fd, BlockStream &s)
{
    // A full buffer asks for 0 bytes and so ends in false, just as end of file does.
    ssize_t got = read(fd, s.buf + s.len, sizeof s.buf - static_cast<size_t>(s.len));
    if (got <= 0)
        return false;
    s.len += static_cast<int>(got);
    return true;
}

bool appendBytes(BlockStream &s, const uint8_t *bytes, int len)
{
    if (len > static_cast<int>(sizeof s.buf) - s.len)
        return false;
    memcpy(s.buf + s.len, bytes, static_cast<size_t>(len));
    s.len += len;
    return true;
}

bool frameIndex(const canfd_frame &f, uint32_t &index)
{
    uint32_t n = f.can_id >> 8 & 0xFF;
    // Apart from the sequence, content length and node fix the whole identifier: 6 bytes with
    // sequence 0x12 must give 0x80120601.
    uint32_t want = CAN_EFF_FLAG | (f.can_id & 0x00FF0000) | n << 8 | mcuNode;
    if (f.can_id != want || n != f.len || n < indexBytes)
        return false;
    memcpy(&index, f.data, indexBytes);
    return true;
}
