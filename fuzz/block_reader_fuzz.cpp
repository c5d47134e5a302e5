// Fuzzes the message-block reader the way the serial-to-CAN path drives it: a byte stream
// arriving in reads of any size into a 1024-byte buffer, framed after every read.
//
// Input: a mode byte, then the stream description.
//   even mode: raw stream; each read is a size byte followed by that many stream bytes.
//   odd mode:  a stream of valid blocks and droppable garbage (each run of garbage opens with
//              a byte no block starts with, holds no sync byte and ends in one); every block
//              must come out, in order, whatever the read sizes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "message_block.h"

namespace {

constexpr int bufferSize = 1024; // the transmit path's input_buf
constexpr uint8_t syncByte = 0x7E;

using Bytes = std::vector<uint8_t>;

// Every result must obey the reader's contract; the accepted block is appended to accepted.
int checked_read(uint8_t &need_sync, const uint8_t *buf, int len, std::vector<Bytes> &accepted)
{
    // An exact-size copy: any look past len is an out-of-bounds read for the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(len)]);
    memcpy(exact.get(), buf, static_cast<size_t>(len));
    uint8_t before = need_sync;
    int r = check_message(&need_sync, exact.get(), len);
    require(memcmp(exact.get(), buf, static_cast<size_t>(len)) == 0, "the reader changed the buffer");
    require(need_sync <= 1, "need_sync is 0 or 1");
    if (r == 0) {
        require(len <= 63, "'more bytes needed' only while at most 63 bytes are buffered");
        require(need_sync == before, "a wait leaves need_sync alone");
    } else if (r > 0) {
        require(before == 0, "no block accepted while resynchronising");
        require(need_sync == before, "an accepted block leaves need_sync alone");
        require(r >= 5 && r <= 64 && r <= len, "an accepted block is 5 to 64 buffered bytes");
        require(buf[0] == r, "an accepted block's length byte is its length");
        require((buf[1] & 0xF0) == 0x10, "an accepted block's sequence byte is 0x1N");
        require(buf[r - 1] == syncByte, "an accepted block ends in the sync byte");
        uint16_t crc = static_cast<uint16_t>(buf[r - 3] << 8 | buf[r - 2]);
        require(reference_crc(buf, static_cast<size_t>(r - 3)) == crc, "an accepted block's CRC is right");
        accepted.emplace_back(buf, buf + r);
    } else {
        require(-r >= 1 && -r <= len, "a discard takes 1 to all buffered bytes");
    }
    return r;
}

// Appends one read of up to want bytes from stream[at...] and frames everything buffered.
void read_and_frame(uint8_t (&buf)[bufferSize], int &pos, uint8_t &need_sync, const uint8_t *bytes, int count,
                    std::vector<Bytes> &accepted)
{
    require(pos + count <= bufferSize, "a read fits the buffer");
    memcpy(buf + pos, bytes, static_cast<size_t>(count));
    pos += count;
    for (;;) {
        int r = checked_read(need_sync, buf, pos, accepted);
        if (r == 0)
            return;
        int n = r > 0 ? r : -r;
        pos -= n;
        memmove(buf, buf + n, static_cast<size_t>(pos));
    }
}

void raw_stream(FuzzInput &in)
{
    uint8_t buf[bufferSize];
    int pos = 0;
    uint8_t need_sync = 0;
    std::vector<Bytes> accepted;
    while (!input_empty(in)) {
        int room = bufferSize - pos;
        require(room >= 37, "the reader never leaves the buffer too full to read");
        int want = 1 + take_byte(in) % room;
        uint8_t chunk[bufferSize];
        int got = static_cast<int>(take_bytes(in, chunk, static_cast<size_t>(want)));
        if (got > 0)
            read_and_frame(buf, pos, need_sync, chunk, got, accepted);
    }
}

Bytes valid_block(FuzzInput &in)
{
    uint8_t head = take_byte(in);
    size_t n = head % 60; // 0 to 59 content bytes
    Bytes block(n + 5);
    block[0] = static_cast<uint8_t>(n + 5);
    block[1] = static_cast<uint8_t>(0x10 | (take_byte(in) & 0x0F));
    take_bytes(in, block.data() + 2, n);
    uint16_t crc = reference_crc(block.data(), n + 2);
    block[n + 2] = static_cast<uint8_t>(crc >> 8);
    block[n + 3] = static_cast<uint8_t>(crc);
    block[n + 4] = syncByte;
    return block;
}

// Garbage the reader must drop whole: its first byte cannot be a length byte, no byte inside
// is a sync byte (or the ESC that opens Klipper's connect sequence), and it ends in a sync byte.
Bytes droppable_garbage(FuzzInput &in)
{
    size_t n = take_byte(in) % 24;
    Bytes g;
    uint8_t first = take_byte(in);
    g.push_back(first >= 5 && first <= 64 ? static_cast<uint8_t>(first + 60) : first);
    for (size_t i = 0; i < n; i++) {
        uint8_t b = take_byte(in);
        g.push_back(b == syncByte || b == 0x1B ? 0 : b);
    }
    if (g[0] == syncByte || g[0] == 0x1B)
        g[0] = 0;
    g.push_back(syncByte);
    return g;
}

void block_stream(FuzzInput &in)
{
    Bytes stream;
    std::vector<Bytes> sent;
    uint32_t seed = take_byte(in) | 1u;
    while (!input_empty(in)) {
        if (take_byte(in) & 1) {
            Bytes g = droppable_garbage(in);
            stream.insert(stream.end(), g.begin(), g.end());
        } else {
            sent.push_back(valid_block(in));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
    }
    uint8_t buf[bufferSize];
    int pos = 0;
    uint8_t need_sync = 0;
    std::vector<Bytes> accepted;
    size_t at = 0;
    while (at < stream.size()) {
        seed ^= seed << 13; // read sizes from a small xorshift, so they need no input bytes
        seed ^= seed >> 17;
        seed ^= seed << 5;
        size_t want = 1 + seed % static_cast<uint32_t>(bufferSize - pos);
        int count = static_cast<int>(std::min(want, stream.size() - at));
        read_and_frame(buf, pos, need_sync, stream.data() + at, count, accepted);
        at += static_cast<size_t>(count);
    }
    require(accepted == sent, "every valid block comes out once, in order, and nothing else");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in{data, size};
    if (take_byte(in) & 1)
        block_stream(in);
    else
        raw_stream(in);
    return 0;
}
