// Decompressing a zlib stream, as Klipper stores its data dictionary in an image.
#include "inflate.h"

namespace {

// Where the decoder stands in its input and output; a read past the input fails the stream.
struct Stream {
    const uint8_t *in;
    size_t inSize, inAt;
    uint32_t bits;  // bits taken from the input, not used yet, lowest first
    // Below 8 between reads, because bits_from takes a new byte only when it runs short. The block
    // and checksum code relies on this to find the next whole byte at inAt.
    int bitCount;
    uint8_t *out;
    // outAt is also the length of the history that copies may reach back into, as the output
    // buffer serves as the window.
    size_t outSize, outAt;
    // Stays set once a read fails, so callers may do several reads and test it once afterwards.
    bool failed;
};

// A canonical Huffman code: how many codes of each length, and the symbols in code order.
struct Huffman {
    // count[0] counts the symbols that have no code; decoding starts at length 1 and never uses
    // it.
    uint16_t count[16];
    uint16_t symbol[288];
};

constexpr int maxBits = 15;

// Takes need bits, lowest first. With need 0 it returns 0 and touches no input, which the symbols
// without extra bits depend on. The largest need here is 13, so the 32-bit buffer cannot overflow.
uint32_t bits_from(Stream &s, int need)
{
    while (s.bitCount < need) {
        if (s.inAt >= s.inSize) {
            s.failed = true;
            return 0;
        }
        s.bits |= static_cast<uint32_t>(s.in[s.inAt++]) << s.bitCount;
        s.bitCount += 8;
    }
    uint32_t value = s.bits & ((1u << need) - 1u);
    s.bits >>= need;
    s.bitCount -= need;
    return value;
}

// Builds h from the code lengths of n symbols; false when the lengths over-subscribe the code.
bool huffman_from_lengths(Huffman &h, const uint8_t *length, int n)
{
    for (uint16_t &c : h.count)
        c = 0;
    for (int i = 0; i < n; i++)
        h.count[length[i]]++;
    // left is the number of codes still free at each length. Lengths 1, 2, 2 give 1, then 0: a
    // full code. Three codes of length 1 give 2 - 3 = -1 and are refused. A code with some left
    // over is accepted, and its unused patterns fail in symbol_from.
    int left = 1;
    for (int len = 1; len <= maxBits; len++) {
        left = (left << 1) - h.count[len];
        if (left < 0)
            return false;
    }
    // offset holds where each length's symbols start in the sorted table. For lengths 2, 1, 2 of
    // symbols 0, 1, 2, length 1 starts at 0 and length 2 at 1, so the table becomes 1, 0, 2.
    uint16_t offset[16];
    offset[1] = 0;
    for (int len = 1; len < maxBits; len++)
        offset[len + 1] = static_cast<uint16_t>(offset[len] + h.count[len]);
    for (int i = 0; i < n; i++)
        if (length[i] != 0)
            h.symbol[offset[length[i]]++] = static_cast<uint16_t>(i);
    return true;
}

// The next symbol of code h, bit by bit (deflate sends Huffman codes most significant bit first).
int symbol_from(Stream &s, const Huffman &h)
{
    // first is the lowest code of the current length and index the table position of its symbol.
    // With the table 1, 0, 2 (one code of length 1, two of length 2), the bits 1, 1 miss at length
    // 1; then first is 2, index is 1 and code is 3, which gives symbol[1 + 3 - 2] = 2.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= maxBits; len++) {
        code |= static_cast<int>(bits_from(s, 1));
        if (s.failed)
            return -1;
        int count = h.count[len];
        if (code - count < first)
            return h.symbol[index + (code - first)];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    s.failed = true; // a code that the table does not hold
    return -1;
}

// Indexed by the symbol less 257, together with lengthExtra: symbol 265 has index 8, base 11 and
// one extra bit, so it means length 11 or 12.
constexpr uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last entry with its 13 extra bits reaches 24577 + 8191 = 32768, deflate's full window.
constexpr uint16_t distanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A full buffer returns false without setting failed, so callers have to pass the result on.
bool byte_to_out(Stream &s, uint8_t b)
{
    if (s.outAt >= s.outSize)
        return false;
    s.out[s.outAt++] = b;
    return true;
}

// One block's literals and copies until its end code.
bool codes_to_out(Stream &s, const Huffman &lengths, const Huffman &distances)
{
    for (;;) {
        int sym = symbol_from(s, lengths);
        if (sym < 0)
            return false;
        if (sym < 256) {
            if (!byte_to_out(s, static_cast<uint8_t>(sym)))
                return false;
            continue;
        }
        if (sym == 256)
            return true;
        sym -= 257;
        // The fixed code also has patterns for symbols 286 and 287, which stand for no length and
        // would index past the tables.
        if (sym >= 29)
            return false;
        size_t length = lengthBase[sym] + bits_from(s, lengthExtra[sym]);
        int dsym = symbol_from(s, distances);
        if (dsym < 0 || dsym >= 30)
            return false;
        size_t distance = distanceBase[dsym] + bits_from(s, distanceExtra[dsym]);
        // A distance beyond outAt would read before the start of the output. Testing failed here
        // covers the extra bits of both the length and the distance.
        if (s.failed || distance > s.outAt)
            return false;
        // Copying byte by byte matters when source and target overlap: distance 1 with length 5
        // repeats the last byte five times, each read finding the byte just written.
        for (; length > 0; length--)
            if (!byte_to_out(s, s.out[s.outAt - distance]))
                return false;
    }
}

bool stored_to_out(Stream &s)
{
    s.bits = 0, s.bitCount = 0; // a stored block starts at the next byte
    if (s.inAt + 4 > s.inSize)
        return false;
    unsigned len = s.in[s.inAt] | static_cast<unsigned>(s.in[s.inAt + 1]) << 8;
    unsigned nlen = s.in[s.inAt + 2] | static_cast<unsigned>(s.in[s.inAt + 3]) << 8;
    s.inAt += 4;
    // The length is sent twice, the second time inverted: 5 comes as 05 00 FA FF. A length of 0 is
    // valid and writes nothing.
    if (len != (~nlen & 0xFFFFu) || s.inAt + len > s.inSize)
        return false;
    for (unsigned i = 0; i < len; i++)
        if (!byte_to_out(s, s.in[s.inAt++]))
            return false;
    return true;
}

bool fixed_to_out(Stream &s)
{
    uint8_t length[288 + 30];
    for (int i = 0; i < 288; i++)
        length[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 0; i < 30; i++)
        length[288 + i] = 5;
    Huffman lengths, distances;
    // The results can be ignored because these lengths are constants that fit: the 288 symbols
    // fill their code exactly, and the 30 distances use 30 of 32 five-bit codes.
    huffman_from_lengths(lengths, length, 288);
    huffman_from_lengths(distances, length + 288, 30);
    return codes_to_out(s, lengths, distances);
}

bool dynamic_to_out(Stream &s)
{
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int nlen = static_cast<int>(bits_from(s, 5)) + 257;
    int ndist = static_cast<int>(bits_from(s, 5)) + 1;
    int ncode = static_cast<int>(bits_from(s, 4)) + 4;
    // Five bits can give up to 288 and 32, more than the length array below has room for.
    if (s.failed || nlen > 286 || ndist > 30)
        return false;
    uint8_t length[286 + 30] = {};
    for (int i = 0; i < ncode; i++)
        length[order[i]] = static_cast<uint8_t>(bits_from(s, 3));
    Huffman codeLengths;
    if (s.failed || !huffman_from_lengths(codeLengths, length, 19))
        return false;
    for (int i = 0; i < 19; i++)
        length[i] = 0;
    // Literal and distance lengths form one sequence, so a repeat may begin in the first part and
    // run on into the second; they are split at nlen only afterwards.
    for (int at = 0; at < nlen + ndist;) {
        int sym = symbol_from(s, codeLengths);
        if (sym < 0)
            return false;
        if (sym < 16) {
            length[at++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t repeated = 0;
        int times;
        if (sym == 16) {
            // Symbol 16 repeats the previous length, and at the start there is none.
            if (at == 0)
                return false;
            repeated = length[at - 1];
            times = 3 + static_cast<int>(bits_from(s, 2));
        } else if (sym == 17) {
            times = 3 + static_cast<int>(bits_from(s, 3));
        } else {
            times = 11 + static_cast<int>(bits_from(s, 7));
        }
        // A repeat of up to 138 must end within the announced lengths, or it would write past the
        // array.
        if (s.failed || at + times > nlen + ndist)
            return false;
        while (times-- > 0)
            length[at++] = repeated;
    }
    if (length[256] == 0)
        return false; // no end-of-block code
    Huffman lengths, distances;
    return huffman_from_lengths(lengths, length, nlen) && huffman_from_lengths(distances, length + nlen, ndist) &&
           codes_to_out(s, lengths, distances);
}

uint32_t adler32_of(const uint8_t *bytes, size_t n)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        // Reducing at every step keeps both sums below 65521, so neither can overflow. The single
        // byte 97 gives a = 98 and b = 98, hence 0x00620062.
        a = (a + bytes[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return b << 16 | a;
}

} // namespace

long zlib_to_bytes(const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize)
{
    // The header: deflate with a window of at most 32 KiB, no preset dictionary, check bits right.
    if (inSize < 6 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20) != 0 ||
        (in[0] << 8 | in[1]) % 31 != 0)
        return -1;
    // Reading starts at offset 2, just past the two header bytes.
    Stream s{in, inSize, 2, 0, 0, out, outSize, 0, false};
    for (bool last = false; !last;) {
        last = bits_from(s, 1) != 0;
        uint32_t type = bits_from(s, 2);
        bool ok = !s.failed && (type == 0 ? stored_to_out(s) : type == 1 ? fixed_to_out(s)
                                                           : type == 2 ? dynamic_to_out(s) : false);
        if (!ok || s.failed)
            return -1;
    }
    // Bits left over from the last block belong to a byte already taken, so inAt is at the
    // checksum without further alignment.
    if (s.inAt + 4 > s.inSize)
        return -1;
    const uint8_t *a = in + s.inAt; // the Adler-32 starts at the next whole byte, big-endian
    uint32_t stored = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
                      static_cast<uint32_t>(a[2]) << 8 | a[3];
    // By now out has been written, so after a -1 its contents must not be used.
    if (stored != adler32_of(out, s.outAt))
        return -1;
    return static_cast<long>(s.outAt);
}
