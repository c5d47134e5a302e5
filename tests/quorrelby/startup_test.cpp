// Start-up checks of the image, and the receive loop over a SEQPACKET pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "startup.h"
#include "state.h"
#include "uploader_fixtures.h"

namespace {

using uploader::Outcome;

// findSize reports failure in its return value: all ones stands for a file it can't measure and
// also for one whose size doesn't fit in 32 bits, so no real size may come out as 0xFFFFFFFF. Cut
// to 32 bits, the last file here would come out as 100 bytes and pass for a small image.
TEST(FindSize, SizeOfTheFileOrAllOnes)
{
    uploader::TempDir dir;
    EXPECT_EQ(findSize(uploader::sized_file(dir.file("a"), 0).c_str()), 0u);
    EXPECT_EQ(findSize(uploader::sized_file(dir.file("b"), 1000).c_str()), 1000u);
    EXPECT_EQ(findSize(uploader::sized_file(dir.file("c"), 16777216).c_str()), 16777216u);
    EXPECT_EQ(findSize(dir.file("missing").c_str()), 0xFFFFFFFFu);
    // Beyond 32 bits the size must not wrap into a small one.
    EXPECT_EQ(findSize(uploader::sized_file(dir.file("d"), (off_t{1} << 32) + 100).c_str()), 0xFFFFFFFFu);
}

// Images the uploader refuses before it opens any socket: what it prints and its status.
struct Refused {
    const char *name;
    off_t size; // -1: no file, -2: a directory
    // The err text carries the word PATH where the message names the image, since the temporary
    // directory is known only at run time.
    std::string out, err;
};

class RefusedImage : public testing::TestWithParam<Refused> {};

TEST_P(RefusedImage, Status1BeforeTheBus)
{
    uploader::TempDir dir;
    std::string path = dir.file("klipper.bin");
    // Size -1 falls through both conditions, so the path stays without a file.
    if (GetParam().size >= 0)
        uploader::sized_file(path, GetParam().size);
    if (GetParam().size == -2)
        mkdir(path.c_str(), 0755);
    UploaderOptions options;
    options.image = path.c_str();
    // The exit turns uploader_main's return value into the child's status, which the parent then
    // compares.
    Outcome o = uploader::in_child([&](int) { exit(uploader_main(options)); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, GetParam().out);
    std::string err = GetParam().err;
    // Each search starts again from the front, so both mentions in the Missing message are
    // replaced. The loop ends only because the path itself doesn't contain the word PATH.
    for (size_t at; (at = err.find("PATH")) != std::string::npos;)
        err.replace(at, 4, path);
    EXPECT_EQ(o.err, err);
}

// The expected stdout shows how far each start-up gets. Missing and Directory end before the size
// line, the others after it. FourGiBAndMore prints 4294967295, the all-ones result of findSize,
// and so gets its own message instead of the one for 16 MiB.
INSTANTIATE_TEST_SUITE_P(
    Images, RefusedImage,
    testing::Values(Refused{"Missing", -1, "",
                            "Firmware file not found! PATH: No such file or directory: give the image's path with "
                            "--image, or make it with quorrelby --prepare out/klipper.bin --image PATH\n"},
                    Refused{"Empty", 0, "Firmware size 0\n\r", "Firmware image PATH is empty: nothing to flash\n"},
                    Refused{"SixteenMiB", 16777216, "Firmware size 16777216\n\r",
                            "Firmware image PATH is too large to flash: 16777216 bytes, the board takes below 16777216\n"},
                    Refused{"Directory", -2, "", "Firmware image PATH is not a regular file: give the path of the image itself\n"},
                    Refused{"FourGiBAndMore", (off_t{1} << 32) + 100, "Firmware size 4294967295\n\r",
                            "Firmware image PATH: size unreadable or beyond 4 GiB, cannot flash\n"}),
    [](const testing::TestParamInfo<Refused> &i) { return i.param.name; });

// 16777215 is 0xFFFFFF, the largest number three bytes can hold; one byte more is the SixteenMiB
// refusal above.
TEST(ImageOpen, LargestFlashableImageIsAccepted)
{
    uploader::TempDir dir;
    std::string path = uploader::sized_file(dir.file("klipper.bin"), 16777215);
    Outcome o = uploader::in_child([&](int) {
        int status = image_open(path.c_str(), false);
        // image_open leaves its results in globals of the child process, so the child prints them
        // for the parent to compare: status 0, an open descriptor, the length.
        printf("%d %d %u", status, file >= 0, fileLength);
    });
    EXPECT_EQ(o.out, "Firmware size 16777215\n\r0 1 16777215");
    EXPECT_EQ(o.err, "");
}

// The loop prints "Hotovo", a dump line, and the handling of each frame; once the image is
// complete and the board stays quiet, it reports the upload and returns 0.
TEST(ReceiveLoop, DumpsEveryFrameAndEndsAfterTheLastBlock)
{
    uploader::TempDir dir;
    std::vector<uint8_t> image = uploader::image_bytes(60);
    std::string path = uploader::write_file(dir.file("klipper.bin"), image);
    fixture::Pair bus = fixture::seqpacket_pair();
    uploader::Received announce = uploader::announce_frame();
    uploader::Received status = uploader::received(0x919F7900, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, CANFD_MTU);
    // The request asks for 100 bytes of a 60-byte image, so serving must stop at the image's end:
    // 56 bytes at offset 0, then 4 at offset 56.
    uploader::Received request = uploader::request(0, 100);
    request.frame.len = 64;
    request.size = CANFD_MTU;
    // Eight bytes take in the terminating zero, which the expected dump shows as the 00 after 43.
    memcpy(request.frame.data + 8, "TOOL1LC", 8);
    // The frames are queued before the child starts, so the loop finds all three waiting in this
    // order.
    for (const uploader::Received *r : {&announce, &status, &request})
        ASSERT_EQ(write(bus.b, &r->frame, r->size), static_cast<ssize_t>(r->size));

    Outcome o = uploader::in_child([&](int) {
        alarm(20); // a loop that never ends fails the test instead of hanging it
        close(bus.b);
        file = open(path.c_str(), O_RDONLY);
        fileLength = 60;
        imageTarget.family = &samc21; // as after the check: silence then counts as taken
        exit(can2update(bus.a, 0, 300));
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_GE(o.seconds, 0.8) << "the 0.5 s before offset 0, then 0.3 s of quiet";
    std::string requestDump = "0x13887900 [64] 00 00 00 00 64 00 00 00 54 4F 4F 4C 31 4C 43 00 ";
    for (int i = 16; i < 64; i++)
        requestDump += "00 ";
    EXPECT_EQ(o.out, "Hotovo\r\n0x11A07900 [0] \r\n" + uploader::announced + uploader::closing +
                         "Hotovo\r\n0x119F7900 [12] 00 01 02 03 04 05 06 07 08 09 0A 0B \r\n"
                         "CanMessageType::unknown\r\n" + uploader::closing +
                         "Hotovo\r\n" + requestDump + "\r\n" + uploader::requestLine + uploader::reports(100, 56, 0) +
                         uploader::sending(56, 0) + uploader::sending(4, 56) + uploader::imageSentLine +
                         uploader::closing + "Firmware uploaded...");
    EXPECT_EQ(o.err, "");

    std::vector<std::vector<uint8_t>> sent;
    for (;;) {
        uint8_t record[128];
        // The child has ended by now, so whatever it wrote is already queued and a read without
        // waiting is enough. Each recv takes one whole record.
        ssize_t n = recv(bus.b, record, sizeof record, MSG_DONTWAIT);
        if (n <= 0)
            break;
        sent.emplace_back(record, record + n);
    }
    close(bus.a), close(bus.b);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].size(), CAN_MTU);
    EXPECT_EQ(sent[1].size(), CAN_MTU);
    // The identifier 0x93890079 lies in memory low byte first. Length 0x40 is 8 + 56; the data
    // begins with offset 0 in three bytes, the block size 0x38 = 56 and the image size 0x3C = 60.
    EXPECT_EQ(uploader::hex(sent[2], 0, 16), "79 00 89 93 40 00 00 00 00 00 00 38 3C 00 00 00");
    EXPECT_EQ(uploader::hex(sent[2], 16, 72), fixture::hex(image.data(), 56));
    EXPECT_EQ(uploader::hex(sent[3], 0, 20), "79 00 89 93 0C 00 00 00 38 00 00 04 3C 00 00 00 " +
                                                 fixture::hex(image.data() + 56, 4));
}

// The board never answers: with a time-out the loop gives up with status 4; without one it waits.
TEST(ReceiveLoop, SilentBoardTimesOutWithStatus4)
{
    fixture::Pair bus = fixture::seqpacket_pair();
    uploader::Received other = uploader::announce_frame(0x91AD7B00); // another board: not a word from ours
    ASSERT_EQ(write(bus.b, &other.frame, other.size), static_cast<ssize_t>(other.size));
    Outcome o = uploader::in_child([&](int) {
        alarm(20);
        // The quiet period of 10 s is far longer than the 500 ms time-out, so an end after half a
        // second can only come from the time-out.
        exit(can2update(bus.a, 500, 10000));
    });
    close(bus.a), close(bus.b);
    EXPECT_EQ(o.status, 4);
    EXPECT_GE(o.seconds, 0.5);
    // The other board's frame doesn't count as a word from node 121 (0x7B in its identifier is
    // 123). The half second shows as 0 because the message gives whole seconds.
    EXPECT_EQ(o.err, "A board at node 123 announces; this run updates node 121: use --node 123\n"
                     "No word from the board at node 121 on the bus for 0 s: it is not erased; is it powered, on this bus, at this "
                     "address? (quorrelby --list shows the boards that announce)\n"
                     "A board at node 123 spoke; this run updates node 121: use --node 123\n");
}

TEST(ReceiveLoop, FailedReadEndsWithStatus1)
{
    uploader::TempDir dir;
    Outcome o = uploader::in_child([&](int) {
        // A directory opens for reading without complaint but fails at the first read, which gives
        // the loop a valid descriptor with a certain error.
        int notASocket = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
        exit(can2update(notASocket, 0, 300));
    });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Hotovo\r\n");
    EXPECT_EQ(o.err, "Read: Is a directory\n");
}

} // namespace
