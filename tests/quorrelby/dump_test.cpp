// The dump line of a received frame.
#include <gtest/gtest.h>

#include "dump.h"
#include "uploader_fixtures.h"

namespace {

// One frame and the exact text expected for it. The frame's length byte and r.size, the bytes the
// record arrived with, are set separately, so a case can claim more data than it brought: 64
// claimed in a record of CAN_MTU (16) bytes leaves 8 after the 8-byte header.
struct DumpCase {
    const char *name;
    uploader::Received r;
    std::string line;
};

// Each byte ends in a space, the last one too, as in the dump: hex_run(0, 3) gives "00 01 02 ".
std::string hex_run(int from, int count)
{
    std::string s;
    // Two digits, the space and the terminating null: room for values up to 0xFF.
    char t[4];
    for (int i = from; i < from + count; i++) {
        snprintf(t, sizeof t, "%02X ", i);
        s += t;
    }
    return s;
}

uploader::Received counting(uint32_t word, uint8_t len, size_t size)
{
    uploader::Received r = uploader::received(word, len, {}, size);
    // All 64 bytes are filled whatever len and size say, so a byte dumped beyond the expected ones
    // shows.
    for (int i = 0; i < 64; i++)
        r.frame.data[i] = static_cast<uint8_t>(i);
    return r;
}

class Dump : public testing::TestWithParam<DumpCase> {};

TEST_P(Dump, Line)
{
    char line[dumpLineSize];
    size_t n = dump_line(line, GetParam().r.frame, GetParam().r.size);
    EXPECT_EQ(std::string(line, n), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Dump,
    testing::Values(
        DumpCase{"FlagsCleared", uploader::received(0x91A07900, 0, {}, CAN_MTU), "0x11A07900 [0] \r\n"},
        DumpCase{"ElevenBitIdAtLeastThreeDigits", uploader::received(0x005, 0, {}, CAN_MTU), "0x005 [0] \r\n"},
        DumpCase{"Request", uploader::received(0x93887900, 8, {0, 0, 0, 0, 0x40, 0x9C, 0, 0}, CAN_MTU),
                 "0x13887900 [8] 00 00 00 00 40 9C 00 00 \r\n"},
        DumpCase{"WholeCanFdPayload", counting(0x93887900, 64, CANFD_MTU), "0x13887900 [64] " + hex_run(0, 64) + "\r\n"},
        DumpCase{"CanFdLengthTwelve", counting(0x93887900, 12, CANFD_MTU), "0x13887900 [12] " + hex_run(0, 12) + "\r\n"},
        DumpCase{"ClassicRecordShowsOnlyWhatArrived", counting(0x93887900, 64, CAN_MTU),
                 "0x13887900 [64] " + hex_run(0, 8) + "\r\n"},
        DumpCase{"OutOfRangeLengthStopsAtTheRecord", counting(0x1FFFFFFF, 255, CANFD_MTU),
                 "0x1FFFFFFF [255] " + hex_run(0, 64) + "\r\n"}),
    [](const testing::TestParamInfo<DumpCase> &i) { return i.param.name; });

} // namespace
