// Identifiers of the frames the bridge sends, and which received frames it acts on.
#include <gtest/gtest.h>

#include "frame_id.h"

namespace {

// One send case: the three inputs of serial_data_id and the identifier they must give. mcu is a
// full byte although the destination field holds four bits, so 17 (0x11) is expected to go out as
// 1 and 255 as 15.
struct SerialCase {
    uint8_t mcu, msglen, seq;
    uint32_t word; // written out by hand from the field table
};

class SerialDataId : public testing::TestWithParam<SerialCase> {};

// Checks the result twice: the returned word as a whole, then single fields read back from the
// record, since the function must fill in rec as well as return the value.
TEST_P(SerialDataId, PacksFieldsAndExtendedFlag)
{
    const SerialCase &c = GetParam();
    can_fd_frame rec;
    memset(&rec, 0xFF, sizeof rec); // nothing of an earlier identifier may survive
    EXPECT_EQ(serial_data_id(rec, c.mcu, c.msglen, c.seq), c.word);
    // The bridge sends as node 0. With the record preset to all ones, a field the function failed
    // to write would read back non-zero here.
    EXPECT_EQ(rec.can_id.id.source_address, 0u);
    EXPECT_EQ(rec.can_id.id.msg_type, static_cast<uint32_t>(can_fd_msg_type_serial_data));
    EXPECT_EQ(rec.can_id.id.msg_part_counter, 0u);
}

// Worked example for the first row: extended flag 0x80000000, type 0, sequence 0x12 << 16, length
// 3 << 8, source 0 and destination 1 add up to 0x80120301. The last row fills each input to show
// that none spills into its neighbours or into the type.
INSTANTIATE_TEST_SUITE_P(Frames, SerialDataId,
                         testing::Values(SerialCase{1, 3, 0x12, 0x80120301},   // abc block to MCU 1
                                         SerialCase{1, 3, 0x10, 0x80100301},
                                         SerialCase{1, 0, 0x10, 0x80100001},   // empty block
                                         SerialCase{17, 3, 0x10, 0x80100301},  // low four bits of 17
                                         SerialCase{15, 59, 0x1F, 0x801F3B0F}, // longest content
                                         SerialCase{0, 0, 0x00, 0x80000000},
                                         SerialCase{255, 0xFF, 0xFF, 0x80FFFF0F}));

TEST(AcknowledgeAnnounceId, TypeThreeToTheMcuFromNodeZero)
{
    can_fd_frame rec;
    memset(&rec, 0xFF, sizeof rec);
    // 0x83000001 is the extended flag, type 3 << 24 and destination 1; sequence, length and source
    // stay 0. MCU 17 again keeps only its low four bits.
    const std::pair<uint8_t, uint32_t> cases[] = {{1, 0x83000001}, {0, 0x83000000}, {15, 0x8300000F}, {17, 0x83000001}};
    for (auto [mcu, word] : cases)
        EXPECT_EQ(acknowledge_announce_id(rec, mcu), word) << "MCU " << int(mcu);
}

// Word layout for the received cases: type << 24 | sequence << 16 | msglen << 8 | source << 4 | destination.
struct ReceiveCase {
    const char *name;
    // Compared in full with the four-bit source field, not cut as on sending, so MCU 17 matches no
    // frame, not even one from source 1.
    uint8_t mcu;
    uint32_t word;
    received_kind kind;
};

class Acceptance : public testing::TestWithParam<ReceiveCase> {};

TEST_P(Acceptance, OnlyExtendedDataFramesCountByTypeAndSource)
{
    const ReceiveCase &c = GetParam();
    // Left unset on purpose to be filled by classify_received, which must store the whole word,
    // flags included, even for a frame it ignores.
    can_fd_frame rec;
    EXPECT_EQ(classify_received(rec, c.word, c.mcu), c.kind);
    EXPECT_EQ(rec.can_id.value, c.word) << "the identifier is decoded into the record";
}

// The top bits decide first: 0x80000000 marks extended, 0x40000000 remote and 0x20000000 error, so
// 0xC0110310 is an extended remote frame and is ignored. Source 3 (0x30) gets through MCU 1's
// socket filter because that tests only bit 4, which 3 shares with 1; the exact comparison here
// has to reject it.
INSTANTIATE_TEST_SUITE_P(
    Frames, Acceptance,
    testing::Values(ReceiveCase{"SerialData", 1, 0x80110310, received_serial_data},
                    ReceiveCase{"SerialDataAnyDestination", 1, 0x8011031F, received_serial_data},
                    ReceiveCase{"SerialDataPartCounter", 1, 0x98110310, received_serial_data},
                    // Only extended data frames are the bridge's: standard-format, remote and
                    // error frames are ignored whatever their bits 4-7 say.
                    ReceiveCase{"SerialDataWithoutExtendedFlag", 1, 0x00110310, received_ignored},
                    ReceiveCase{"StandardFrameWithMcuBits", 1, 0x00000010, received_ignored},
                    ReceiveCase{"StandardFrameHighBits", 1, 0x00000719, received_ignored},
                    ReceiveCase{"RemoteSerialData", 1, 0xC0110310, received_ignored},
                    ReceiveCase{"RemoteAnnounce", 1, 0xC2000010, received_ignored},
                    ReceiveCase{"StandardRemote", 1, 0x40000010, received_ignored},
                    ReceiveCase{"ErrorFlag", 1, 0xA0110310, received_ignored},
                    ReceiveCase{"SerialDataAllFlags", 1, 0xE0110310, received_ignored},
                    ReceiveCase{"Announce", 1, 0x82000010, received_announce},
                    ReceiveCase{"AnnounceWithData", 1, 0x82AB0810, received_announce},
                    ReceiveCase{"SerialDataFromOtherSource", 1, 0x80110320, received_ignored},
                    ReceiveCase{"SerialDataFromSourceThree", 1, 0x80110330, received_ignored}, // passes the socket filter
                    ReceiveCase{"AnnounceFromOtherSource", 1, 0x82000030, received_ignored},
                    ReceiveCase{"Type1", 1, 0x81110310, received_ignored},
                    ReceiveCase{"Type3", 1, 0x83000010, received_ignored},
                    ReceiveCase{"Type4", 1, 0x84000010, received_ignored},
                    ReceiveCase{"Type5", 1, 0x85000010, received_ignored},
                    ReceiveCase{"Type6", 1, 0x86110310, received_ignored},
                    ReceiveCase{"Type7", 1, 0x87110310, received_ignored},
                    ReceiveCase{"OwnEchoFromNodeZero", 1, 0x80120301, received_ignored},
                    ReceiveCase{"McuZeroSerialData", 0, 0x80110301, received_serial_data},
                    ReceiveCase{"Mcu17NeverMatches", 17, 0x80110310, received_ignored},
                    ReceiveCase{"Mcu17AnnounceNeverMatches", 17, 0x82000010, received_ignored},
                    ReceiveCase{"Mcu15", 15, 0x821000F0, received_announce}),
    [](const auto &p) { return std::string(p.param.name); });

// len is what the frame claims, nbytes what read returned, and carried how many data bytes may be
// used.
struct DataCase {
    uint8_t len;
    int nbytes, carried;
};

TEST(ReceivedDataBytes, LengthFieldCutToWhatTheReadReturned)
{
    // Data starts 8 bytes into the record, so a read of 72 leaves 64 bytes, 16 leaves 8 and 9
    // leaves 1; the smaller of that and len counts. Reads of 8 or less, including -1, must give 0
    // and not a negative or wrapped count.
    const DataCase cases[] = {
        {3, 72, 3},  {64, 72, 64}, {0, 72, 0},  {65, 72, 64}, {255, 72, 64}, // CAN FD record
        {3, 16, 3},  {8, 16, 8},   {12, 16, 8}, {64, 16, 8},                 // classic record
        {3, 9, 1},   {3, 8, 0},    {3, 4, 0},   {3, 0, 0},    {3, -1, 0},    // short or failed reads
    };
    for (const DataCase &c : cases) {
        canfd_frame f{};
        f.len = c.len;
        EXPECT_EQ(received_data_bytes(f, c.nbytes), c.carried) << "len " << int(c.len) << ", read " << c.nbytes;
    }
}

} // namespace
