// Identifier words: reading what the board sends, building what goes to the board.
#include <gtest/gtest.h>

#include "identifiers.h"

namespace {

struct ReadCase {
    uint32_t word;
    uint32_t type, source, destination;
};

class IdentifierRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IdentifierRead, TypeAndAddressesFromBits0To28Only)
{
    can_id id = id_from_received(GetParam().word);
    EXPECT_EQ(id.id.msgType, GetParam().type);
    EXPECT_EQ(id.id.source_address, GetParam().source);
    EXPECT_EQ(id.id.destination_address, GetParam().destination);
    EXPECT_EQ(id.value & 0xE0000000u, 0u) << "flags must be cleared";
}

INSTANTIATE_TEST_SUITE_P(
    Words, IdentifierRead,
    testing::Values(ReadCase{0x91A07900, announce, 121, 0},                   // extended data frame
                    ReadCase{0xD1A07900, announce, 121, 0},                   // remote flag too
                    ReadCase{0x93887900, firmwareBlockRequest, 121, 0},       // request from the board
                    ReadCase{0x13887900, firmwareBlockRequest, 121, 0},       // no flags at all
                    ReadCase{0xB1A07900, announce, 121, 0},                   // error flag position
                    ReadCase{0x123, emergencyStop, 0x01, 0x23},               // 11-bit identifier
                    ReadCase{0x9FFFFFFF, 0x1FFF, 0xFF, 0xFF}));               // every bus bit

struct SendCase {
    duet_message_types type;
    uint32_t word;
};

class IdentifierToBoard : public testing::TestWithParam<SendCase> {};

TEST_P(IdentifierToBoard, ExtendedFrameFromNode0ToNode121)
{
    EXPECT_EQ(id_to_board(GetParam().type), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Sent, IdentifierToBoard,
                         testing::Values(SendCase{acknowledgeAnnounce, 0x97960079},
                                         SendCase{updateFirmware, 0x97890079},
                                         SendCase{firmwareBlockResponse, 0x93890079}));

TEST(IdentifierToBoard, ReadsBackAsTheTypeItWasBuiltFor)
{
    for (duet_message_types t : {acknowledgeAnnounce, updateFirmware, firmwareBlockResponse}) {
        can_id id = id_from_received(id_to_board(t));
        EXPECT_EQ(id.id.msgType, t);
        EXPECT_EQ(id.id.source_address, 0u);
        EXPECT_EQ(id.id.destination_address, 121u);
    }
}

} // namespace
