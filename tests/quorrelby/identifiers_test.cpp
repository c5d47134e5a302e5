// Identifier words: reading what the board sends, building what goes to the board.
#include <gtest/gtest.h>

#include "identifiers.h"

namespace {

// A received word and the fields expected from it. The low 29 bits hold 13 of type, 8 of source
// and 8 of destination: 0x91A07900 without its top flag is 0x11A07900, so type 0x11A0, source 0x79
// (121) and destination 0.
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
    // The mask covers bits 29 to 31, where Linux keeps the error, remote and extended flags.
    // 0xD1A07900 has two of them set and must still leave 0x11A07900.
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

TEST(SourceNode, WithoutTheResponseBit)
{
    // The source byte here is 0xF9, which is 0x79 with the top bit 0x80 set; dropping that bit
    // gives 121. The two words below have it clear and keep their source byte as it is.
    EXPECT_EQ(source_node(id_from_received(0x919EF900)), 121u); // standardReply from node 121
    EXPECT_EQ(source_node(id_from_received(0x93887B00)), 123u);
    EXPECT_EQ(source_node(id_from_received(0x91AD7E00)), 126u);
}

// The word is the extended flag, the type from bit 16, source 0 and the node in the low byte:
// 0x97960079 is 0x80000000 + 0x17960000 + 0x79.
struct SendCase {
    duet_message_types type;
    uint8_t node;
    uint32_t word;
};

class IdentifierToNode : public testing::TestWithParam<SendCase> {};

TEST_P(IdentifierToNode, ExtendedFrameFromNode0ToTheChosenNode)
{
    EXPECT_EQ(id_to_node(GetParam().type, GetParam().node), GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Sent, IdentifierToNode,
                         testing::Values(SendCase{acknowledgeAnnounce, 121, 0x97960079},
                                         SendCase{updateFirmware, 121, 0x97890079},
                                         SendCase{firmwareBlockResponse, 121, 0x93890079},
                                         SendCase{updateFirmware, 123, 0x9789007B},
                                         SendCase{firmwareBlockResponse, 1, 0x93890001},
                                         SendCase{acknowledgeAnnounce, 126, 0x9796007E}));

TEST(IdentifierToNode, ReadsBackAsTheTypeAndNodeItWasBuiltFor)
{
    for (uint8_t node : std::initializer_list<uint8_t>{1, 120, 121, 122, 123, 126})
        for (duet_message_types t : {acknowledgeAnnounce, updateFirmware, firmwareBlockResponse}) {
            // The flag that id_to_node sets must be gone again here, or it would stay in the
            // identifier's value above the type.
            can_id id = id_from_received(id_to_node(t, node));
            EXPECT_EQ(id.id.msgType, t);
            EXPECT_EQ(id.id.source_address, 0u);
            EXPECT_EQ(id.id.destination_address, node);
        }
}

} // namespace
