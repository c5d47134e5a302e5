// The zlib inflater against streams that Python's zlib.compress made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inflate.h"

namespace {

struct Stream {
    const char *name;
    // A whole zlib stream: two header bytes, the deflate blocks, then a four-byte Adler-32, high
    // byte first. In "Stored", 01 marks a final uncompressed block and 0C 00 F3 FF gives its
    // length, 12, and the complement of it.
    std::vector<uint8_t> compressed;
    std::string plain;
};

// The 600 letters that zlib.compress(..., 9) packs with a dynamic Huffman code: skewed and
// repeating, so the code has lengths of every kind and copies reach back.
std::string skewed_letters()
{
    std::string s;
    // The index stays within the 15 letters: i = 3 gives (9 + 1) % 15 = 10, a 'b'. The text must
    // stay exactly this, since the bytes of "DynamicCode" were compressed from it.
    for (int i = 0; i < 600; i++)
        s += "aaaaaaaabbbbccd"[(i * i + i / 3) % 15];
    return s;
}

class Inflate : public testing::TestWithParam<Stream> {};

TEST_P(Inflate, GivesWhatPythonCompressed)
{
    const Stream &c = GetParam();
    std::vector<uint8_t> out(4096);
    long n = zlib_to_bytes(c.compressed.data(), c.compressed.size(), out.data(), out.size());
    ASSERT_EQ(n, static_cast<long>(c.plain.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.plain);
    // For an empty text, size() - 1 would wrap to the largest size_t and be no small output at
    // all.
    if (n > 0) {
        EXPECT_EQ(zlib_to_bytes(c.compressed.data(), c.compressed.size(), out.data(), c.plain.size() - 1), -1)
            << "an output one byte too small";
    }
    // The missing byte is the last of the checksum, so the text itself is complete and the stream
    // must be refused all the same.
    EXPECT_EQ(zlib_to_bytes(c.compressed.data(), c.compressed.size() - 1, out.data(), out.size()), -1)
        << "a stream cut short";
    std::vector<uint8_t> corrupt = c.compressed;
    corrupt.back() ^= 1;
    EXPECT_EQ(zlib_to_bytes(corrupt.data(), corrupt.size(), out.data(), out.size()), -1) << "a wrong Adler-32";
}

INSTANTIATE_TEST_SUITE_P(
    Python, Inflate,
    testing::Values(
        Stream{"Stored", {0x78, 0x01, 0x01, 0x0C, 0x00, 0xF3, 0xFF, 0x73, 0x74, 0x6F, 0x72, 0x65, 0x64, 0x20, 0x62, 0x79,
                          0x74, 0x65, 0x73, 0x1F, 0xCF, 0x04, 0xD9},
               "stored bytes"},
        Stream{"FixedCode", {0x78, 0x01, 0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x57, 0xC8, 0x40, 0x90, 0x00, 0x3A, 0x2E, 0x06, 0x7D},
               "hello hello hello"},
        Stream{"DynamicCode",
               {0x78, 0xDA, 0xED, 0x8A, 0x41, 0x0D, 0x00, 0x30, 0x10, 0xC2, 0xB4, 0xB6, 0x9C, 0x7F, 0x0D, 0x63,
                0x99, 0x81, 0x09, 0x38, 0x12, 0x28, 0x8F, 0x02, 0xA2, 0xDD, 0x90, 0x82, 0xDB, 0xE8, 0xF4, 0x14,
                0x65, 0xB8, 0x71, 0x7C, 0x5C, 0x79, 0xE5, 0x0F, 0xF9, 0x00, 0xEF, 0x98, 0xE5, 0x0F},
               skewed_letters()},
        Stream{"Empty", {0x78, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, ""}),
    [](const testing::TestParamInfo<Stream> &i) { return i.param.name; });

TEST(Inflate, RefusesWhatIsNoZlibStream)
{
    uint8_t out[64];
    // The two header bytes, read as one big-endian number, must divide by 31: 0x78DA is 31 * 998,
    // and 0x78DB is one more.
    const uint8_t badCheck[] = {0x78, 0xDB, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // header check bits wrong
    const uint8_t notDeflate[] = {0x77, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}; // method 7
    // Bits are read from the lowest up: 0x07 is a 1 for the final block, then 11 for the reserved
    // type 3.
    const uint8_t badType[] = {0x78, 0xDA, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01};    // block type 3
    // The arrays decay to pointers in this list, so their size is given by hand: each must be 8
    // bytes long.
    for (const uint8_t *s : {badCheck, notDeflate, badType})
        EXPECT_EQ(zlib_to_bytes(s, 8, out, sizeof out), -1);
}

} // namespace
