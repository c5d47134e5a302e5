// The CAN FD transport's pure parts as Klipper's tree compiles them: identifiers, blocks from and
// to frames, the update command's guard, the node from a Duet address record, data length codes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
// C++ has no _Static_assert keyword, so the name is mapped for this include alone and undefined
// again right after it.
#define _Static_assert static_assert // the C11 spelling in a C header
#include "can_fd_support.h"
#undef _Static_assert
}

// CRC-16/MCRF4XX, as Klipper's crc16_ccitt computes it (the catalogue's definition).
extern "C" uint16_t crc16_ccitt(uint8_t *buf, uint_fast8_t len)
{
    uint16_t crc = 0xFFFF;
    for (uint_fast8_t i = 0; i < len; i++) {
        crc = static_cast<uint16_t>(crc ^ buf[i]);
        for (int b = 0; b < 8; b++)
            crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return crc;
}

namespace {

using Bytes = std::vector<uint8_t>;

// The frame's own length comes from data, independently of the msglen packed into id, so tests can
// make the two disagree. data must fit the message's data field; the longest used here is 64
// bytes.
canfd_msg frame(uint32_t id, const Bytes &data)
{
    canfd_msg m{};
    m.id = id;
    m.len = static_cast<uint8_t>(data.size());
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!data.empty())
        std::memcpy(m.data, data.data(), data.size());
    return m;
}

// The words show the layout: type from bit 24, sequence from 16, msglen from 8, source from 4,
// destination from 0. So 0x001F3BF0 is type 0, sequence 0x1F, 0x3B = 59 content bytes, source 15,
// destination 0.
TEST(Identifier, FieldsPackedAsTheBridgeReadsThem)
{
    struct Case {
        uint8_t type, src, dest, msglen, seq;
        uint32_t word; // written out by hand from the bridge's field table
    } cases[] = {
        {can_fd_msg_type_serial_data, 1, 0, 3, 0x10, 0x00100310},   // abc block from node 1
        {can_fd_msg_type_serial_data, 15, 0, 59, 0x1F, 0x001F3BF0}, // longest content
        {can_fd_msg_type_announce, 1, 0, 0, 0, 0x02000010},
        {can_fd_msg_type_update_firmware, 2, 0, 2, 0, 0x05000220},  // the update answer of node 2
        {can_fd_msg_type_acknowledgeAnnounce, 0, 1, 0, 0, 0x03000001},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canfd_id(c.type, c.src, c.dest, c.msglen, c.seq), c.word) << "word " << std::hex << c.word;
}

struct BlockCase {
    const char *name;
    uint8_t seq;
    Bytes content, block; // the blocks of the bridge's protocol examples
};

// The parameterized tests run as Examples/Block, so the plain TEST(Block, ...) further down is a
// suite of its own.
class Block : public testing::TestWithParam<BlockCase> {};

TEST_P(Block, RebuiltFromContentAndSequenceWithKlippersCrc)
{
    const BlockCase &c = GetParam();
    canfd_msg m = frame(canfd_id(0, 0, 1, static_cast<uint8_t>(c.content.size()), c.seq), c.content);
    uint8_t block[64];
    // The fill makes any block byte that canfd_frame2block leaves unwritten show up in the
    // comparison.
    std::memset(block, 0xAA, sizeof block);
    ASSERT_EQ(canfd_frame2block(block, &m), c.block.size());
    EXPECT_EQ(Bytes(block, block + c.block.size()), c.block);
}

TEST_P(Block, SentAsOneFrameOfItsContent)
{
    const BlockCase &c = GetParam();
    canfd_msg m;
    // Starting from garbage shows that canfd_block2frame sets the identifier, length and content
    // itself and does not count on a zeroed message.
    std::memset(&m, 0xAA, sizeof m);
    canfd_block2frame(&m, c.block.data(), 3);
    EXPECT_EQ(m.id, canfd_id(0, 3, 0, static_cast<uint8_t>(c.content.size()), c.seq));
    EXPECT_EQ(Bytes(m.data, m.data + m.len), c.content);
}

// A block is content plus 5 bytes: for Abc, 3 + 5 gives the length byte 0x08, then come sequence,
// content, the CRC 0xC896 high byte first, and 0x7E. A 0x7E inside the content is not escaped.
INSTANTIATE_TEST_SUITE_P(
    Examples, Block,
    testing::Values(BlockCase{"Empty10", 0x10, {}, {0x05, 0x10, 0x9E, 0x81, 0x7E}},
                    BlockCase{"Empty11", 0x11, {}, {0x05, 0x11, 0x8F, 0x08, 0x7E}},
                    BlockCase{"Abc", 0x12, {0x61, 0x62, 0x63}, {0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E}},
                    BlockCase{"SyncByteInContent", 0x10, {0x7E}, {0x06, 0x10, 0x7E, 0xE0, 0x82, 0x7E}}),
    [](const testing::TestParamInfo<BlockCase> &i) { return i.param.name; });

TEST(Block, FrameThatCannotHoldABlockGivesNone)
{
    uint8_t block[64];
    // 59 content bytes and 5 of framing fill the 64-byte buffer exactly. The frame carries 64
    // bytes because CAN FD has no length between 48 and 64, and msglen tells content from padding.
    canfd_msg longest = frame(canfd_id(0, 0, 1, 59, 0x10), Bytes(64, 0x55));
    EXPECT_EQ(canfd_frame2block(block, &longest), 64u);
    canfd_msg tooLong = frame(canfd_id(0, 0, 1, 60, 0x10), Bytes(64, 0x55));
    EXPECT_EQ(canfd_frame2block(block, &tooLong), 0u) << "60 content bytes make a block of 65";
    canfd_msg shortData = frame(canfd_id(0, 0, 1, 5, 0x10), Bytes(4, 0x55));
    EXPECT_EQ(canfd_frame2block(block, &shortData), 0u) << "msglen beyond the frame's data";
}

TEST(UpdateCommand, ActsOnlyOnTheGuardedCommandFromTheHostForItsNode)
{
    // The accepted payload is the node and its complement, 0x02 and 0xFD for node 2. Most refused
    // rows change one thing in this command, so each points at one condition; 0x03, 0xFC is a
    // consistent pair, but for node 3.
    const uint32_t ok = canfd_id(can_fd_msg_type_update_firmware, 0, 2, 2, 0);
    struct Case {
        const char *what;
        canfd_msg m;
        int acts;
    } cases[] = {
        {"node and inverse", frame(ok, {0x02, 0xFD}), 1},
        {"longer payload", frame(canfd_id(5, 0, 2, 4, 0), {0x02, 0xFD, 0, 0}), 1},
        {"from another node", frame(canfd_id(5, 1, 2, 2, 0), {0x02, 0xFD}), 0},
        {"for another node", frame(canfd_id(5, 0, 3, 2, 0), {0x02, 0xFD}), 0},
        {"another node's guard", frame(ok, {0x03, 0xFC}), 0},
        {"inverse wrong", frame(ok, {0x02, 0xFC}), 0},
        {"msglen 1", frame(canfd_id(5, 0, 2, 1, 0), {0x02, 0xFD}), 0},
        {"data shorter than msglen", frame(ok, {0x02}), 0},
        {"serial data", frame(canfd_id(0, 0, 2, 2, 0), {0x02, 0xFD}), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canfd_is_update_command(&c.m, 2), c.acts) << c.what;
}

// Duet's 16-byte address record: flags, address, its inverse, timing, spare, checksum word
// making the XOR of all eight 16-bit words 0x4321.
Bytes record(uint8_t address, uint16_t flags = 0xFFFC, uint8_t inverse = 0, uint16_t check = 0x4321)
{
    Bytes r(16, 0);
    r[0] = static_cast<uint8_t>(flags);
    r[1] = static_cast<uint8_t>(flags >> 8);
    r[2] = address;
    // An inverse of 0 asks for the correct one, so a test passes a nonzero value to get a wrong
    // one.
    r[3] = inverse ? inverse : static_cast<uint8_t>(~address);
    r[4] = 0x30; // some timing bytes: the checksum covers them too
    r[7] = 0x12;
    // Folding the first seven words into check leaves the eighth word that makes the XOR of all
    // eight equal check. For address 121: 0x4321 ^ 0xFFFC ^ 0x8679 ^ 0x0030 ^ 0x1200 = 0x2894,
    // stored low byte first.
    uint16_t x = check;
    for (int i = 0; i < 14; i += 2)
        x = static_cast<uint16_t>(x ^ (r[i] | r[i + 1] << 8));
    r[14] = static_cast<uint8_t>(x);
    r[15] = static_cast<uint8_t>(x >> 8);
    return r;
}

// The 7 passed in is the fallback node, and no valid row expects it, so a result of 7 means the
// record was refused. The rows with wrong flags or inverse still get a matching checksum, so that
// check cannot be what refuses them. The right inverse of 122 is 0x85; 0x84 is one bit off.
TEST(NodeFromAddress, AddressLess120WhenTheRecordIsValid)
{
    struct Case {
        const char *what;
        Bytes rec;
        uint8_t node;
    } cases[] = {
        {"TOOL1LC default 121", record(121), 1},
        {"moved to 122", record(122), 2},
        {"moved to 123", record(123), 3},
        {"highest 135", record(135), 15},
        {"120 is no node", record(120), 7},
        {"136 is out of range", record(136), 7},
        {"main board 0", record(0), 7},
        {"no address stored", record(122, 0xFFFD), 7},
        {"inverse wrong", record(122, 0xFFFC, 0x84), 7},
        {"checksum wrong", record(122, 0xFFFC, 0, 0x4320), 7},
        {"erased user row", Bytes(16, 0xFF), 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(canfd_node_from_user_row(c.rec.data(), 7), c.node) << c.what;
}

TEST(DataLengthCode, ShortestFdLengthThatHoldsTheData)
{
    // Up to 8 the code is the length; codes 9 to 15 stand for 12, 16, 20, 24, 32, 48 and 64 bytes.
    // The pairs sit around those steps: 12 still fits code 9, while 13 needs code 10.
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {8, 8}, {9, 9}, {12, 9}, {13, 10}, {20, 11},
                                                 {21, 12}, {24, 12}, {25, 13}, {33, 14}, {48, 14}, {59, 15}, {64, 15}};
    for (auto [len, dlc] : cases) {
        EXPECT_EQ(canfd_len2dlc(len), dlc) << "length " << int(len);
        // Rounding must go up, or the end of the data would be cut off: 33 bytes take code 14,
        // which carries 48.
        EXPECT_GE(canfd_dlc2len(dlc), len);
    }
}

} // namespace
