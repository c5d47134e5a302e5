// The update exchange in-process: received frames in, stdout and the records written out,
// over a SEQPACKET pair that keeps record boundaries like a CAN socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

#include "image_check.h"
#include "state.h"
#include "update.h"
#include "uploader_fixtures.h"

namespace {

using uploader::Outcome;
using uploader::Received;
using uploader::request;
using uploader::announce_frame;
using uploader::closing;
using uploader::announced;
using uploader::requestLine;
using uploader::reports;
using uploader::sending;


// Base for the tests below: it makes a 1000-byte image on disk, feeds frames to the handler in a
// child process and compares the records that come out. The handler keeps its state in globals, so
// frames that depend on each other must go into the same child, while separate calls of handle
// don't influence one another.
class Exchange : public testing::Test {
protected:
    uploader::TempDir dir;
    std::vector<uint8_t> image = uploader::image_bytes(1000);
    // Members are initialised in the order they are declared, so dir and image must stay above
    // path, which is made from both.
    std::string path = uploader::write_file(dir.file("klipper.bin"), image);

    // Hands the frames to the handler one after another in a fresh uploader process; length
    // is the image size taken at start-up.
    Outcome handle(const std::vector<Received> &frames, uint32_t length = 1000, int socketOverride = -1)
    {
        return uploader::in_child([&](int socket) {
            file = open(path.c_str(), O_RDONLY);
            // The length is set apart from the file, so a test can claim a size the file doesn't
            // have. A handler that exits gives its own status; one that comes back from every
            // frame gives uploader::returned.
            fileLength = length;
            for (const Received &r : frames)
                ProcessReceivedMessage(&r.frame, r.size, socketOverride >= 0 ? socketOverride : socket);
        });
    }

    // Each record is one firmwareBlockResponse of `size` bytes at `offset`, laid out byte by byte.
    void expect_blocks(const Outcome &o, const std::vector<std::pair<uint32_t, uint32_t>> &blocks)
    {
        // The count is checked first because the loop indexes o.records by the position in blocks.
        ASSERT_EQ(o.records.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            // The pairs are offset first, then size, the reverse of the arguments of sending and
            // processSingleUploadBlock.
            auto [offset, size] = blocks[i];
            const std::vector<uint8_t> &r = o.records[i];
            SCOPED_TRACE("block " + std::to_string(i) + " at " + std::to_string(offset));
            ASSERT_EQ(r.size(), CANFD_MTU);
            // The first four bytes are the identifier 0x93890079, low byte first, with node 121 as
            // 0x79, so this helper suits runs for the default node only. The fifth is the data
            // length: 0x40 for a block of 56, 0x28 for one of 32.
            uint8_t head[8] = {0x79, 0x00, 0x89, 0x93, static_cast<uint8_t>(8 + size), 0, 0, 0};
            EXPECT_EQ(uploader::hex(r, 0, 8), fixture::hex(head, 8));
            // Offset and image size take three bytes each, low byte first, with the block size
            // between them. The 32 bytes at offset 168 of this image give A8 00 00 20 E8 03 00 00.
            // The image size is that of the file, not the length passed to handle.
            uint8_t words[8] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(size),
                                static_cast<uint8_t>(image.size()), static_cast<uint8_t>(image.size() >> 8),
                                static_cast<uint8_t>(image.size() >> 16), 0};
            EXPECT_EQ(uploader::hex(r, 8, 16), fixture::hex(words, 8));
            EXPECT_EQ(uploader::hex(r, 16, 16 + size), fixture::hex(image.data() + offset, size));
            // What a short block leaves unused of the 64 data bytes must be zero, 24 bytes after a
            // block of 32, so nothing of an earlier block goes out again.
            EXPECT_EQ(std::vector<uint8_t>(r.begin() + 16 + size, r.end()),
                      std::vector<uint8_t>(CANFD_MAX_DLEN - 8 - size, 0));
        }
    }
};

TEST_F(Exchange, AnnounceIsAcknowledgedAndCommandedOnce)
{
    // The second word differs from 0x91A07900 only in bit 30, the remote-request flag. It still
    // counts as an announce, but prints just the closing line and sends nothing, because the
    // update was already commanded.
    Outcome o = handle({announce_frame(), announce_frame(0xD1A07900)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    EXPECT_EQ(o.out, announced + closing + closing);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(o.records.size(), 2u);
    EXPECT_EQ(fixture::hex(o.records[0]), "79 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
    // The data ends in the node and its bitwise complement: 0x79 and 0x86 here, 0x7B and 0x84 for
    // node 123 further down.
    EXPECT_EQ(fixture::hex(o.records[1]), "79 00 89 97 04 00 00 00 01 00 79 86 00 00 00 00");
}

TEST_F(Exchange, FailedCommandWriteLeavesTheNextAnnounceToTryAgain)
{
    // A descriptor open for reading only: every write to it fails.
    int readOnly = open(path.c_str(), O_RDONLY);
    Received a = announce_frame();
    // handle uses one socket for all its frames, so this test runs its own child. Both calls must
    // share it, or the second would not show what the failed first one left behind.
    Outcome o = uploader::in_child([&](int socket) {
        ProcessReceivedMessage(&a.frame, a.size, readOnly);
        ProcessReceivedMessage(&a.frame, a.size, socket);
    });
    close(readOnly);
    EXPECT_EQ(o.status, uploader::returned);
    EXPECT_EQ(o.out, "Detected original firmware!\r\nI'm sending ACK..\r\n" + closing + announced + closing);
    // The error appears once: after the failed acknowledgement updateFirmware isn't tried. Both
    // records therefore come from the second call, which starts again with the acknowledgement.
    EXPECT_EQ(o.err, "Error sending command via CAN FD!: Bad file descriptor\n");
    EXPECT_EQ(o.records.size(), 2u);
}

TEST_F(Exchange, RequestAtOffset0PausesAndIsServedInBlocksOf56)
{
    Outcome o = handle({request(0, 200)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    EXPECT_GE(o.seconds, 0.5);
    // 200 bytes are three blocks of 56, which make 168, and a last one of 32.
    EXPECT_EQ(o.out, requestLine + reports(200, 56, 0) + sending(56, 0) + sending(56, 56) + sending(56, 112) +
                         sending(32, 168) + closing);
    expect_blocks(o, {{0, 56}, {56, 56}, {112, 56}, {168, 32}});
}

TEST_F(Exchange, BlockReachingTheEndCompletesTheImageAndStaysForTheVerdict)
{
    Outcome o = handle({request(960, 100)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    // The report still names a block of 56, while the one sent is cut to the 40 bytes left from
    // 960 to 1000. The handler returns instead of exiting, since a later frame may still be the
    // board's rejection.
    EXPECT_EQ(o.out, requestLine + reports(100, 56, 960) + "Done: 96.000000%\r\n" + sending(40, 960) +
                         uploader::imageSentLine + closing);
    expect_blocks(o, {{960, 40}});
}

TEST_F(Exchange, RequestPastTheEndIsServedUpToTheLastByteOnly)
{
    Outcome o = handle({request(56, 5000)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    // 17 blocks, the last with 48 bytes at 952. No empty block follows, although the request runs
    // on to 5056.
    for (uint32_t at = 56; at < 1000; at += 56)
        blocks.push_back({at, std::min(56u, 1000 - at)});
    EXPECT_EQ(blocks.back(), std::make_pair(952u, 48u));
    expect_blocks(o, blocks);
    EXPECT_TRUE(o.out.ends_with(sending(48, 952) + uploader::imageSentLine + closing)) << o.out;
}

TEST_F(Exchange, WholeImageInOneRequest)
{
    Outcome o = handle({announce_frame(), request(0, 1000)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    ASSERT_EQ(o.records.size(), 2u + 18u);
    // The acknowledgement and updateFirmware come before the blocks and have another layout, so
    // they are removed before the comparison. The 18 left are 17 of 56 bytes, 952 in all, and one
    // of 48.
    o.records.erase(o.records.begin(), o.records.begin() + 2);
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (uint32_t at = 0; at < 1000; at += 56)
        blocks.push_back({at, std::min(56u, 1000 - at)});
    expect_blocks(o, blocks);
}

// Requests that get no response at all, and what each prints.
struct Unanswered {
    const char *name;
    Received frame;
    std::string out;
    std::string err = ""; // another board's frame names the option that would update it
};

// Exchange is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class UnansweredRequest : public Exchange, public testing::WithParamInterface<Unanswered> {};

TEST_P(UnansweredRequest, NothingSent)
{
    Outcome o = handle({GetParam().frame});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, GetParam().err);
    EXPECT_EQ(o.records.size(), 0u);
}

// An offset at or past the end stops right after the request line, without the closing one, while
// a zero length passes the offset check and gets its reports. 56 of 1000 bytes is the 5.6 %. The
// printed addresses come from the identifier's two low bytes: 0x91992A05 gives source 0x2A = 42
// and destination 5, and the 11-bit 0x123 gives 1 and 0x23 = 35. Frames from nodes 42, 122 and 123
// are turned away by their source, whatever they ask.
INSTANTIATE_TEST_SUITE_P(
    Frames, UnansweredRequest,
    testing::Values(
        Unanswered{"OffsetAtTheEnd", request(1000, 56), requestLine},
        Unanswered{"OffsetPastTheEnd", request(5000, 56), requestLine},
        Unanswered{"LengthZero", request(56, 0), requestLine + reports(0, 0, 56) + "Done: 5.600000%\r\n" + closing},
        Unanswered{"BootloaderVersion1", request(0, 56, 1), requestLine + closing},
        Unanswered{"StatusReport", uploader::received(0x919F7900, 8, {1, 2, 3, 4, 5, 6, 7, 8}, CAN_MTU),
                   "CanMessageType::unknown\r\n" + closing},
        Unanswered{"ElevenBitIdentifier", uploader::received(0x123, 2, {1, 2}, CAN_MTU),
                   "CanMessageType::unknown\r\nSrc: 1 Dest: 35\r\n"},
        Unanswered{"AnyAddressesArePrinted", uploader::received(0x91992A05, 8, {0, 0, 0, 1, 8, 0, 0, 0}, CAN_MTU),
                   "CanMessageType::unknown\r\nSrc: 42 Dest: 5\r\n"},
        Unanswered{"RequestFromAnotherNode", uploader::received(0x93882A00, 8, {0, 0, 0, 0, 8, 0, 0, 0}, CAN_MTU),
                   "Ignoring the board at node 42: this run updates node 121 only\r\nSrc: 42 Dest: 0\r\n",
                   "A board at node 42 waits in its bootloader; this run updates node 121: use --node 42\n"},
        Unanswered{"AnnounceFromAnotherNode", announce_frame(0x91A07B00),
                   "Ignoring the board at node 123: this run updates node 121 only\r\nSrc: 123 Dest: 0\r\n",
                   "A board at node 123 announces; this run updates node 121: use --node 123\n"},
        Unanswered{"NewAnnounceFromAnotherNode", announce_frame(0x91AD7A00),
                   "Ignoring the board at node 122: this run updates node 121 only\r\nSrc: 122 Dest: 0\r\n",
                   "A board at node 122 announces; this run updates node 121: use --node 122\n"}),
    [](const testing::TestParamInfo<Unanswered> &i) { return i.param.name; });

TEST_F(Exchange, BothAnnounceFormsStartTheUpdate)
{
    for (uint32_t word : {0x91A07900u, 0x91AD7900u}) {
        // Each form gets its own child; in a shared one the second would go unanswered as a
        // repeated announce.
        Outcome o = handle({announce_frame(word)});
        EXPECT_EQ(o.out, announced + closing);
        ASSERT_EQ(o.records.size(), 2u);
        EXPECT_EQ(fixture::hex(o.records[1]), "79 00 89 97 04 00 00 00 01 00 79 86 00 00 00 00");
    }
}

// A chosen node other than 121: every frame goes to it, with its address in updateFirmware;
// the board at 121 beside it is reported once and never answered.
TEST_F(Exchange, ChosenNodeIsTheOnlyOneAddressed)
{
    Received other = announce_frame(0x91AD7900), request123 = request(0, 56);
    // 0x7B in the identifier is the source, 123; the rest equals a request from node 121.
    request123.frame.can_id = 0x93887B00;
    Outcome o = uploader::in_child([&](int socket) {
        file = open(path.c_str(), O_RDONLY);
        fileLength = 1000;
        // Set in the child only, so the other tests keep node 121.
        boardNode = 123;
        for (const Received &r : {other, announce_frame(0x91AD7B00), other, request(0, 56), request123})
            ProcessReceivedMessage(&r.frame, r.size, socket);
    });
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    std::string ignored = "Ignoring the board at node 121: this run updates node 123 only\r\n";
    // Node 121 sends three of the five frames, two announces and a request, but the ignored line
    // stands only before the first closing. The later two print the closing line alone.
    EXPECT_EQ(o.out, ignored + closing + announced + "Src: 123 Dest: 0\r\n" + closing + closing + requestLine +
                         reports(56, 56, 0) + sending(56, 0) + "Src: 123 Dest: 0\r\n");
    ASSERT_EQ(o.records.size(), 3u);
    EXPECT_EQ(fixture::hex(o.records[0]), "7B 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(fixture::hex(o.records[1]), "7B 00 89 97 04 00 00 00 01 00 7B 84 00 00 00 00");
    EXPECT_EQ(uploader::hex(o.records[2], 0, 4), "7B 00 89 93");
}

// Every board type Duet's bootloader knows has its chip; another type is refused before any
// frame goes to it, as is a type of the other chip, unless the image went unchecked.
TEST_F(Exchange, BoardTypeDecidesBeforeTheErase)
{
    // A null image stands for one that went unchecked, and sent counts the records: 2 for the
    // acknowledgement and updateFirmware, 0 for a refusal.
    struct Typed {
        const char *type;
        const BoardFamily *image;
        size_t sent;
        std::string said;
    };
    const std::string unknown = " (it knows " + std::string(samc21.name) + " and " + same5x.name + "): nothing sent";
    // The cases cover a type that fits its image, a known type of the other chip and an unknown
    // type. With a null family even the unknown TOOL2LC is accepted, as there is no chip to
    // compare with.
    for (const Typed &t : {Typed{"EXP1HCE", &samc21, 2, ""}, Typed{"ATEIO", &samc21, 2, ""},
                           Typed{"F3PTB", &same5x, 2, ""}, Typed{"EXP1HCE", nullptr, 2, ""},
                           Typed{"EXP3HC", &samc21, 0, "Board 121 is a EXP3HC, a SAME5x"},
                           Typed{"ATECM", &same5x, 0, "Board 121 is a ATECM, a SAMC21"},
                           Typed{"MB6HC", &samc21, 0, "Board 121 is a MB6HC, a type this uploader does not know" + unknown},
                           Typed{"TOOL2LC", &same5x, 0, "Board 121 is a TOOL2LC, a type this uploader does not know" + unknown},
                           Typed{"TOOL2LC", nullptr, 2, ""}}) {
        SCOPED_TRACE(std::string(t.type) + (t.image ? " for " + std::string(t.image->name) : " unchecked"));
        Received a = uploader::received(0x91AD7900, 40, {}, CANFD_MTU);
        // The type stands at byte 21 of the data, ended by a bar before the version. 43 is what
        // remains of the 64 bytes from there, so the text can't run past the frame.
        snprintf(reinterpret_cast<char *>(a.frame.data) + 21, 43, "%s|3.5.4", t.type);
        Outcome o = uploader::in_child([&](int socket) {
            imageTarget.family = t.image;
            ProcessReceivedMessage(&a.frame, a.size, socket);
        });
        // A refusal ends the process with status 1 instead of returning to the loop.
        EXPECT_EQ(o.status, t.sent ? uploader::returned : 1);
        EXPECT_EQ(o.records.size(), t.sent);
        EXPECT_TRUE(o.err.starts_with(t.said)) << o.err;
    }
}

TEST_F(Exchange, ReRequestAfterTheWholeImageIsServed)
{
    // The first request alone completes the image: reaching the last byte counts, not whether the
    // earlier blocks were asked for. The second starts above 0, so it is a repeat and is served,
    // and the line for the completed image isn't printed again.
    Outcome o = handle({request(952, 56), request(980, 20)});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    expect_blocks(o, {{952, 48}, {980, 20}});
    EXPECT_TRUE(o.out.ends_with(sending(20, 980) + closing)) << o.out;
}

TEST_F(Exchange, RequestFromOffset0AfterTheWholeImageIsARejection)
{
    // Offset 0 after the last byte was sent means the board is starting over, unlike the repeat at
    // 980 above. Serving it would flash the same image in a loop, so the run ends with status 3.
    Outcome o = handle({request(952, 56), request(0, 16384), request(0, 16384)});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "Board 121 rejected the image: about 1 s after receiving all 1000 bytes it asks for them again "
                     "from the start. Likely cause: the image lacks the CRC-32 its bootloader checks or is built for "
                     "another board; the board is erased and waits in its bootloader for a good image\n");
    EXPECT_TRUE(o.out.ends_with(closing + requestLine)) << o.out;
    EXPECT_EQ(o.records.size(), 1u) << "nothing flashed again";
}

TEST_F(Exchange, EmptyImageAnswersNoRequest)
{
    // The file still holds 1000 bytes; only the start-up length is 0. Offset 0 is then already at
    // the end, and the request stops where OffsetAtTheEnd does.
    Outcome o = handle({request(0, 56)}, 0);
    EXPECT_EQ(o.status, uploader::returned);
    EXPECT_EQ(o.out, requestLine);
    EXPECT_EQ(o.records.size(), 0u);
}

TEST_F(Exchange, RequestFromACanFdFrameUsesItsFirstEightBytes)
{
    Received r = request(56, 56);
    r.frame.len = 64;
    // The record size must change along with the frame's length, since the handler is given both.
    r.size = CANFD_MTU;
    memcpy(r.frame.data + 8, "TOOL1LC", 8);
    Outcome o = handle({r});
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    expect_blocks(o, {{56, 56}});
}

TEST_F(Exchange, ImageShorterThanAtStartUpEndsTheServingWithStatus1)
{
    // The size taken at start-up says 2000, the file holds 1000: the first block comes out
    // short, the next read yields nothing.
    Outcome o = handle({request(952, 200)}, 2000);
    EXPECT_EQ(o.status, 1);
    // Offset 1000 is 952 plus the 48 bytes really read. Advancing by the full 56 would have named
    // 1008 and hidden where the file ends.
    EXPECT_EQ(o.err, "Firmware read at offset 1000 failed: the image is now shorter than its 2000 bytes at start-up\n");
    EXPECT_TRUE(o.out.ends_with(sending(48, 952))) << o.out;
    ASSERT_EQ(o.records.size(), 1u);
    EXPECT_EQ(o.records[0][4], 8 + 48);
}

TEST_F(Exchange, UnreadableImageEndsTheServingWithStatus1)
{
    path = dir.path; // a directory: every read fails
    Outcome o = handle({request(56, 56)});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Firmware read at offset 56 failed: Is a directory\n");
    // No sending line follows, because the read comes before it. A read error gives the system's
    // reason, unlike the end of a file that became shorter.
    EXPECT_EQ(o.out, requestLine + reports(56, 56, 56) + "Done: 5.600000%\r\n");
    EXPECT_EQ(o.records.size(), 0u);
}

TEST_F(Exchange, FailedBlockWriteExits2)
{
    int readOnly = open(path.c_str(), O_RDONLY);
    Outcome o = handle({request(56, 112)}, 1000, readOnly);
    close(readOnly);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error sending command via CAN FD!: Bad file descriptor\n");
    // The request covers two blocks, but the first failed write ends the run, so the one at 112 is
    // never mentioned. A failed acknowledgement, by contrast, lets the run go on, as the board
    // will announce again.
    EXPECT_TRUE(o.out.ends_with(sending(56, 56))) << o.out;
}

TEST_F(Exchange, SingleBlockReadsAtTheOffsetWithoutMovingTheFilePosition)
{
    Outcome o = uploader::in_child([&](int socket) {
        file = open(path.c_str(), O_RDONLY);
        fileLength = 1000;
        // The arguments are size, then offset, and the result is the number of bytes sent. Going
        // from 500 back to 0 shows that a block doesn't depend on the one before it, and the final
        // 0 in the output is the untouched file position.
        uint32_t first = processSingleUploadBlock(socket, 56, 500);
        uint32_t second = processSingleUploadBlock(socket, 10, 0);
        printf("%u %u %ld", first, second, static_cast<long>(lseek(file, 0, SEEK_CUR)));
    });
    EXPECT_EQ(o.status, uploader::returned) << o.err;
    EXPECT_EQ(o.out, sending(56, 500) + sending(10, 0) + "56 10 0");
    expect_blocks(o, {{500, 56}, {0, 10}});
}

} // namespace
