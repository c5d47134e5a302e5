// Message blocks: the checksum, the builder and the reader with its resynchronisation.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "message_block.h"
#include "reference_block.h"

using fixture::hex;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the checksum, the block builder and the block reader against fixed byte strings and
// against the bitwise code in the reference namespace. The table-driven tests make one call per
// case, while the stream tests go through feed, which plays the caller. It appends bytes to a
// Stream, calls check_message until it answers 0, and removes from the front what each answer
// covers. The buffer, its fill count and the resynchronisation flag must live on from call to
// call, because a block or a run of garbage may be split across reads. The random generators have
// fixed seeds, so a failing round can be repeated.
const Bytes abcBlock{0x08, 0x12, 0x61, 0x62, 0x63, 0xC8, 0x96, 0x7E};
const Bytes klipperConnect{0x1B, 0x01, 0x00, 0x01, 0x0E, 0x11, 0x04};

Bytes prefix(const Bytes &b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

Bytes withByte(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

TEST(Crc16, CatalogueCheckValueAndEmptyInput)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16_ccitt(digits, 9), 0x6F91);
    // With no bytes to process, the result is the checksum's starting value, 0xFFFF.
    EXPECT_EQ(crc16_ccitt(digits, 0), 0xFFFF);
}

TEST(Crc16, AgreesWithBitwiseReferenceOnRandomInput)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; round++) {
        // Lengths run from 0 to 255, which is as far as the checksum's one-byte length argument
        // reaches, so the cast below loses nothing.
        Bytes b(rng() % 256);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc16_ccitt(b.data(), static_cast<uint8_t>(b.size())), reference::crc(b)) << hex(b);
    }
}

struct BuildCase {
    const char *name;
    // msglen counts the whole block: content plus two header and three trailer bytes, so three
    // bytes of content give 8.
    uint8_t msglen, seq;
    Bytes content;
    Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of BuildCase.
void PrintTo(const BuildCase &c, std::ostream *os)
{
    *os << c.name;
}

class Builder : public testing::TestWithParam<BuildCase> {};

// The builder writes the header and trailer around content already in place, and touches nothing else.
TEST_P(Builder, WritesHeaderAndTrailerOnly)
{
    const BuildCase &c = GetParam();
    uint8_t buf[100];
    // The filler makes a stray write visible: a byte past the block that no longer holds 0xA5
    // fails the loop below.
    memset(buf, 0xA5, sizeof buf);
    std::copy(c.content.begin(), c.content.end(), buf + 2);
    command_add_frame(buf, c.msglen, c.seq);
    EXPECT_EQ(hex(buf, c.msglen), hex(c.expected));
    // Content began at offset 2, so buffer byte i corresponds to content byte i - 2. For the abc
    // block the loop starts at i = 8, index 6, which is past the three content bytes, so filler is
    // expected there.
    for (size_t i = c.msglen; i < sizeof buf; i++)
        ASSERT_EQ(buf[i], i - 2 < c.content.size() ? c.content[i - 2] : 0xA5) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Builder,
    testing::Values(BuildCase{"Empty10", 5, 0x10, {}, {0x05, 0x10, 0x9E, 0x81, 0x7E}},
                    BuildCase{"Empty11", 5, 0x11, {}, {0x05, 0x11, 0x8F, 0x08, 0x7E}},
                    BuildCase{"Abc", 8, 0x12, {0x61, 0x62, 0x63}, abcBlock},
                    // Content standing after the empty block stays as it was.
                    BuildCase{"EmptyOverContent", 5, 0x11, {0x61, 0x62, 0x63}, {0x05, 0x11, 0x8F, 0x08, 0x7E}},
                    BuildCase{"SequenceWrittenUnchecked", 5, 0x00, {}, reference::block(0x00, {})},
                    BuildCase{"LongerThanReaderAccepts", 69, 0x1F, Bytes(64, 0x7E), reference::block(0x1F, Bytes(64, 0x7E))}),
    [](const auto &p) { return std::string(p.param.name); });

struct ReadCase {
    const char *name;
    Bytes buf;
    uint8_t syncIn;
    // A positive result is the length of an accepted block, a negative one is minus the number of
    // bytes to drop, and 0 means wait for more. syncOut is 1 when the bytes to drop ended at no
    // sync point, so that skipping has to go on in the next call.
    int result;
    uint8_t syncOut;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name << ": " << hex(c.buf);
}

class Reader : public testing::TestWithParam<ReadCase> {};

TEST_P(Reader, ResultAndResyncFlag)
{
    const ReadCase &c = GetParam();
    // The reader gets a copy, so that the original is still there to compare with afterwards.
    Bytes copy = c.buf;
    uint8_t sync = c.syncIn;
    EXPECT_EQ(check_message(&sync, copy.data(), static_cast<int>(copy.size())), c.result) << hex(c.buf);
    EXPECT_EQ(sync, c.syncOut);
    EXPECT_EQ(copy, c.buf) << "the reader must not change the buffer";
}

Bytes fullBlock(uint8_t len)
{
    // len must be at least 5, because the subtraction is unsigned and a smaller value would wrap
    // to a huge size. For 64 there are 59 content bytes, running from 0x20 to 0x5A.
    Bytes content(len - 5u);
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<uint8_t>(0x20 + i); // never 0x7E
    Bytes b = reference::block(0x13, content);
    b[0] = len;
    return b;
}

Bytes oversizeBlock() // length byte 65, CRC made for it, no 0x7E before the last byte
{
    Bytes b = fullBlock(65);
    // Cuts off the three trailer bytes, 65 - 3 = 62, so the checksum is taken over header and
    // content only. With a matching checksum and a sync byte in place, the length is what is left
    // for the reader to reject.
    b.resize(62);
    uint16_t c = reference::crc(b);
    b.push_back(static_cast<uint8_t>(c >> 8));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(0x7E);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Reader,
    testing::Values(
        ReadCase{"EmptyBlock", {0x05, 0x10, 0x9E, 0x81, 0x7E}, 0, 5, 0},
        ReadCase{"EmptyBlockWithMoreBehind", {0x05, 0x10, 0x9E, 0x81, 0x7E, 0x08, 0x12}, 0, 5, 0},
        ReadCase{"SyncValueInContent", {0x06, 0x10, 0x7E, 0xE0, 0x82, 0x7E}, 0, 6, 0},
        ReadCase{"Abc", abcBlock, 0, 8, 0},
        ReadCase{"Longest", fullBlock(64), 0, 64, 0},
        ReadCase{"ValidBlockKeepsSetFlagOut", abcBlock, 0, 8, 0},
        // Fewer than five bytes: wait, whatever they are, even when resynchronising.
        ReadCase{"FourGarbageBytes", {0x01, 0x02, 0x03, 0x04}, 0, 0, 0},
        ReadCase{"FourBytesWhileResync", {0x7E, 0x7E, 0x7E, 0x7E}, 1, 0, 1},
        ReadCase{"NothingBuffered", {}, 1, 0, 1},
        ReadCase{"FirstFourOfBlock", prefix(abcBlock, 4), 0, 0, 0},
        ReadCase{"FirstSixOfBlock", prefix(abcBlock, 6), 0, 0, 0},
        ReadCase{"SixtyThreeOfLongest", prefix(fullBlock(64), 63), 0, 0, 0},
        // Rejected starts cost everything through the first sync byte, the length byte included.
        ReadCase{"Length65", oversizeBlock(), 0, -65, 0},
        ReadCase{"Sequence02", withByte(abcBlock, 1, 0x02), 0, -8, 0},
        ReadCase{"Sequence22", withByte(abcBlock, 1, 0x22), 0, -8, 0},
        ReadCase{"CrcSwapped", {0x08, 0x12, 0x61, 0x62, 0x63, 0x96, 0xC8, 0x7E}, 0, -8, 0},
        ReadCase{"NoSyncAtEnd", withByte(abcBlock, 7, 0x00), 0, -8, 1},
        ReadCase{"GarbageUpToSync", {0x01, 0x02, 0x03, 0x7E, 0x05, 0x06, 0x07}, 0, -4, 0},
        ReadCase{"GarbageWithoutSync", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 0, -7, 1},
        ReadCase{"WellFormedBlockSkippedWhileResync", abcBlock, 1, -8, 0},
        ReadCase{"LengthByteIsSync", {0x7E, 0x02, 0x03, 0x04, 0x05}, 0, -1, 0},
        ReadCase{"GarbageRunsIntoBlocksOwnSync", reference::join({{0x01, 0x02, 0x03}, abcBlock}), 0, -11, 0},
        ReadCase{"LengthBelowFive", {0x04, 0x10, 0x00, 0x00, 0x7E}, 0, -5, 0},
        // Klipper's connect sequence is a sync point of its own, so the block behind it survives.
        ReadCase{"ConnectSequence", klipperConnect, 0, -7, 0},
        ReadCase{"ConnectSequenceWhileResync", klipperConnect, 1, -7, 0},
        ReadCase{"ConnectSequenceThenBlock", reference::join({klipperConnect, abcBlock}), 0, -7, 0},
        ReadCase{"GarbageThenConnectSequence", reference::join({{0x01, 0x02}, klipperConnect, abcBlock}), 0, -9, 0},
        ReadCase{"SyncBeforeConnectSequenceWins", reference::join({{0x01, 0x7E}, klipperConnect}), 0, -2, 0},
        ReadCase{"ConnectSequenceStartWaits", {0x1B, 0x01, 0x00, 0x01, 0x0E}, 0, 0, 0},
        ReadCase{"GarbageThenConnectSequenceStart", {0x01, 0x02, 0x03, 0x1B, 0x01}, 0, -3, 1},
        ReadCase{"ConnectSequenceBroken", {0x1B, 0x01, 0x00, 0x01, 0x0E, 0x99}, 0, -6, 1}),
    [](const auto &p) { return std::string(p.param.name); });

// A caller like the transmit path: a 100-byte buffer, reads of random sizes, the results applied.
struct Stream {
    uint8_t buf[100];
    // Number of unread bytes, which always start at buf[0].
    int pos = 0;
    uint8_t sync = 0;
    std::vector<Bytes> blocks;
};

// Feeds bytes in chunks of 1..maxChunk, checking the reader's contract on every call.
void feed(Stream &s, const Bytes &bytes, std::mt19937 &rng, size_t maxChunk)
{
    size_t at = 0;
    while (at < bytes.size()) {
        size_t room = sizeof s.buf - static_cast<size_t>(s.pos);
        // The inner loop stops only when the reader wants more, and then at most 63 bytes may be
        // left, one short of the longest block. That leaves 100 - 63 = 37 free. A failed assertion
        // leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_GE(room, 37u) << "a caller must always have room to read";
        size_t n = std::min({bytes.size() - at, room, 1 + rng() % maxChunk});
        memcpy(s.buf + s.pos, bytes.data() + at, n);
        s.pos += static_cast<int>(n);
        at += n;
        // One read can complete several blocks, so the reader is asked again until it answers 0.
        for (;;) {
            int r = check_message(&s.sync, s.buf, s.pos);
            if (r == 0) {
                ASSERT_LE(s.pos, 63);
                break;
            }
            // An answer larger than the fill count would make pos negative, and the memmove size
            // below would then become enormous.
            ASSERT_LE(r > 0 ? r : -r, s.pos);
            if (r > 0) {
                // The lower bound also protects the slice below: with fewer than five bytes, end()
                // - 3 would lie before begin() + 2.
                ASSERT_GE(r, 5);
                ASSERT_LE(r, 64);
                Bytes b(s.buf, s.buf + r);
                // Rebuilding the block from its own sequence byte and content gives the same bytes
                // only if length, checksum and sync byte were all right.
                ASSERT_EQ(b, reference::block(b[1], Bytes(b.begin() + 2, b.end() - 3))) << "accepted an invalid block";
                s.blocks.push_back(b);
            }
            int n2 = r > 0 ? r : -r;
            // pos is reduced first because memmove then needs the count of bytes that remain. The
            // two ranges may overlap, which memcpy does not allow.
            s.pos -= n2;
            memmove(s.buf, s.buf + n2, static_cast<size_t>(s.pos));
        }
    }
}

Bytes randomBlock(std::mt19937 &rng)
{
    // At most 59 bytes of content, so blocks are 5 to 64 bytes long, the range the reader accepts.
    // The sequence byte lies between 0x10 and 0x1F for the same reason.
    Bytes content(rng() % 60);
    for (auto &x : content)
        x = static_cast<uint8_t>(rng()); // 0x7E included
    return reference::block(static_cast<uint8_t>(0x10 | (rng() & 0xF)), content);
}

TEST(ReaderStream, EveryBlockOfACleanStreamArrivesInOrderWhateverTheChunks)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 50; round++) {
        std::vector<Bytes> sent;
        Bytes stream;
        for (int i = 0; i < 200; i++) {
            sent.push_back(randomBlock(rng));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
        Stream s;
        ASSERT_NO_FATAL_FAILURE(feed(s, stream, rng, 1 + rng() % 100));
        ASSERT_EQ(s.blocks, sent) << "round " << round;
        ASSERT_EQ(s.sync, 0);
    }
}

// Garbage ending in a sync byte (as Klipper's retransmission starts) costs no block behind it.
TEST(ReaderStream, BlocksAfterGarbageAndSyncByteAllArrive)
{
    std::mt19937 rng(12);
    for (int round = 0; round < 200; round++) {
        Bytes stream;
        std::vector<Bytes> sent;
        for (int burst = 0; burst < 5; burst++) {
            Bytes garbage(rng() % 150);
            for (auto &x : garbage)
                x = static_cast<uint8_t>(rng());
            // A rejected start costs only the bytes through the first sync byte. Even if the
            // garbage looks like the start of a block reaching into the next one, dropping stops
            // here at the latest.
            garbage.push_back(0x7E);
            stream.insert(stream.end(), garbage.begin(), garbage.end());
            for (int i = 0; i < 3; i++) {
                sent.push_back(randomBlock(rng));
                stream.insert(stream.end(), sent.back().begin(), sent.back().end());
            }
        }
        Stream s;
        ASSERT_NO_FATAL_FAILURE(feed(s, stream, rng, 1 + rng() % 100));
        // Garbage may by chance hold a valid block; every sent block must still be there, in order.
        size_t found = 0;
        // Looks for the sent blocks as an ordered subsequence: found moves on only when the next
        // expected block turns up, and extra blocks in between are passed over.
        for (auto &b : s.blocks)
            if (found < sent.size() && b == sent[found])
                found++;
        ASSERT_EQ(found, sent.size()) << "round " << round;
    }
}

TEST(ReaderStream, RandomBytesKeepTheContract)
{
    std::mt19937 rng(13);
    for (int round = 0; round < 300; round++) {
        Bytes stream(rng() % 3000);
        // Bytes that matter to the reader come often: sync, the connect sequence, plausible starts.
        const uint8_t hot[] = {0x7E, 0x1B, 0x01, 0x00, 0x0E, 0x11, 0x04, 0x05, 0x10, 0x40};
        // About half the bytes come from the table and the rest are fully random. No list of
        // blocks is expected here; the assertions inside feed are the test.
        for (auto &x : stream)
            x = rng() % 2 ? hot[rng() % sizeof hot] : static_cast<uint8_t>(rng());
        Stream s;
        ASSERT_NO_FATAL_FAILURE(feed(s, stream, rng, 1 + rng() % 100));
    }
}

// Klipper writes its connect sequence, then its first block, usually as separate reads.
// The connect sequence Klipper's host writes at every connect is skipped but is no garbage.
TEST(Reader, GarbageIsWhatIsDroppedButTheConnectSequence)
{
    // The seven connect bytes are left out of the count when they end the dropped run. With one
    // more byte behind them they count as well, giving 7 + 1 = 8.
    struct {
        const char *what;
        Bytes dropped;
        int garbage;
    } cases[] = {
        {"the connect sequence", klipperConnect, 0},
        {"garbage, then the connect sequence", reference::join({{0x01, 0x02}, klipperConnect}), 2},
        {"garbage up to a sync byte", {0x01, 0x02, 0x7E}, 3},
        {"the connect sequence cut short", {0x1B, 0x01, 0x00, 0x01, 0x0E, 0x99}, 6},
        {"the connect sequence then garbage", reference::join({klipperConnect, {0x7E}}), 8},
        {"nothing", {}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(garbage_bytes(c.dropped.data(), static_cast<int>(c.dropped.size())), c.garbage) << c.what;
    // As the reader drops them: the count check_message gives is what garbage_bytes is asked about.
    Bytes stream = reference::join({{0x01, 0x02}, klipperConnect, abcBlock});
    uint8_t needSync = 0;
    int r = check_message(&needSync, stream.data(), static_cast<int>(stream.size()));
    ASSERT_EQ(r, -9);
    // The reader leaves the buffer as it was, so the nine dropped bytes are still at its front:
    // two of garbage and seven of the connect sequence.
    EXPECT_EQ(garbage_bytes(stream.data(), -r), 2);
}

TEST(ReaderStream, FirstBlockAfterConnectSequenceArrives)
{
    std::mt19937 rng(14);
    // These are upper limits for a read: 1 forces single bytes, while 100 lets all 20 bytes of the
    // stream arrive at once.
    for (size_t chunk : {1u, 5u, 7u, 8u, 100u}) {
        Stream s;
        Bytes stream = reference::join({klipperConnect, abcBlock, reference::block(0x13, {})});
        ASSERT_NO_FATAL_FAILURE(feed(s, stream, rng, chunk));
        ASSERT_EQ(s.blocks.size(), 2u) << "chunks up to " << chunk;
        EXPECT_EQ(s.blocks[0], abcBlock);
    }
}

} // namespace
