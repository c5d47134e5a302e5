// Byte layout of the update messages' payloads, and the progress value.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "payloads.h"
#include "uploader_fixtures.h"

namespace {

using fixture::hex;

TEST(UpdateFirmwarePayload, NamesBoard121AndItsComplement)
{
    canMessageUpdateYourFirmware p = update_firmware_payload(121);
    uint8_t bytes[sizeof p];
    memcpy(bytes, &p, sizeof p);
    // 0x79 is 121 and 0x86 is its complement, every bit inverted; the two add up to 0xFF.
    EXPECT_EQ(hex(bytes, sizeof bytes), "01 00 79 86");
}

struct ResponseCase {
    uint32_t offset, fileLength, dataLength;
    // Low byte first: three bytes of offset, one of data length, then the file length. Offset 256
    // with 56 bytes of a 40000-byte file gives 00 01 00, 38 and 40 9C 00 00.
    const char *header; // bytes 0-7 of the payload
};

class BlockResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(BlockResponse, HeaderDataAndZerosAfterThePayload)
{
    const ResponseCase &c = GetParam();
    std::vector<uint8_t> image = uploader::image_bytes(c.dataLength);
    canfd_frame f = block_response_frame(121, c.offset, c.fileLength, image.data(), c.dataLength);
    EXPECT_EQ(f.can_id, 0x93890079u);
    // The length is the exact count, not rounded up to a size CAN FD can carry: 13 data bytes give
    // 21.
    EXPECT_EQ(f.len, 8 + c.dataLength);
    EXPECT_EQ(f.flags, 0);
    EXPECT_EQ(f.__res0, 0);
    EXPECT_EQ(f.__res1, 0);
    EXPECT_EQ(hex(f.data, 8), c.header);
    EXPECT_EQ(hex(f.data + 8, c.dataLength), hex(image));
    // With 13 data bytes these are bytes 21 to 63; after a full block of 56 nothing remains and
    // the comparison is between empty vectors.
    std::vector<uint8_t> rest(f.data + 8 + c.dataLength, f.data + CANFD_MAX_DLEN);
    EXPECT_EQ(rest, std::vector<uint8_t>(rest.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockResponse,
    testing::Values(ResponseCase{256, 40000, 56, "00 01 00 38 40 9C 00 00"},  // a full block
                    ResponseCase{39987, 40000, 13, "33 9C 00 0D 40 9C 00 00"}, // the image's last
                    ResponseCase{0, 1, 1, "00 00 00 01 01 00 00 00"},          // one-byte image
                    ResponseCase{0xFFFFC8, 0xFFFFFF, 55, "C8 FF FF 37 FF FF FF 00"})); // largest offsets

// The expected count is the smallest of the length byte, the 64 bytes a frame can hold and what
// arrived after the 8-byte header. A record shorter than that header (4 or 0 bytes) must give 0,
// not a difference wrapped below zero.
struct HeldCase {
    uint8_t len;
    size_t received;
    size_t held;
};

class PayloadHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(PayloadHeld, NeverMoreThanArrived)
{
    canfd_frame f{};
    f.len = GetParam().len;
    EXPECT_EQ(payload_held(f, GetParam().received), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(Records, PayloadHeld,
                         testing::Values(HeldCase{0, CAN_MTU, 0}, HeldCase{8, CAN_MTU, 8},
                                         HeldCase{64, CAN_MTU, 8},   // FD length, classic record
                                         HeldCase{64, CANFD_MTU, 64}, HeldCase{12, CANFD_MTU, 12},
                                         HeldCase{255, CANFD_MTU, 64}, // length byte out of range
                                         HeldCase{8, 4, 0}, HeldCase{8, 0, 0}));

TEST(BlockRequest, FieldsFromTheFirstEightBytes)
{
    // The offset is in the first three bytes, low byte first: 40 9C 01 is 0x019C40. Byte 3 is the
    // bootloader version, byte 4 starts the requested length (0x38 is 56) and byte 7 gives the
    // board version.
    uploader::Received r = uploader::received(0x93887900, 8, {0x40, 0x9C, 0x01, 0x00, 0x38, 0x00, 0x00, 0x07}, CAN_MTU);
    canMessageFirmwareUpdateRequest req = request_from_frame(r.frame, r.size);
    EXPECT_EQ(req.fileOffset, 0x19C40u);
    EXPECT_EQ(req.bootloaderVersion, 0u);
    EXPECT_EQ(req.lengthRequested, 56u);
    EXPECT_EQ(req.boardVersion, 7u);
}

TEST(BlockRequest, BytesThatDidNotArriveReadAsZero)
{
    // A classic record that claims a CAN FD length: its stale tail must not become board type.
    uploader::Received r = uploader::received(0x93887900, 64, {0, 0, 0, 1, 0x38, 0, 0, 0}, CAN_MTU);
    memset(r.frame.data + 8, 'X', 56);
    canMessageFirmwareUpdateRequest req = request_from_frame(r.frame, r.size);
    EXPECT_EQ(req.bootloaderVersion, 1u);
    // Built with an explicit length so that all 56 characters are compared; a plain C string would
    // end at the first null.
    EXPECT_EQ(std::string(req.boardType, sizeof req.boardType), std::string(56, '\0'));

    // Only the record size changes. The same bytes now count as arrived, so the X's must appear in
    // the board type.
    r.size = CANFD_MTU;
    req = request_from_frame(r.frame, r.size);
    EXPECT_EQ(std::string(req.boardType, sizeof req.boardType), std::string(56, 'X'));
}

// The printed text pins single precision: a third of 100 comes out as 33.333332, where a double
// would print 33.333333.
struct ProgressCase {
    uint32_t offset, length;
    const char *printed;
};

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, SinglePrecisionAsPrinted)
{
    char text[32];
    snprintf(text, sizeof text, "%f", static_cast<double>(progress_percentage(GetParam().offset, GetParam().length)));
    EXPECT_STREQ(text, GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Offsets, Progress,
                         testing::Values(ProgressCase{10000, 30000, "33.333332"},
                                         ProgressCase{8192, 32768, "25.000000"},
                                         ProgressCase{960, 1000, "96.000000"},
                                         ProgressCase{56, 1000, "5.600000"}));

} // namespace
