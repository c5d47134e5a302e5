// How a flash ends: the new firmware's announce, silence, an interruption, a bus that takes
// nothing; each over a SEQPACKET pair standing in for the CAN socket.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>

#include "batch_member.h"
#include "canio.h"
#include "interrupt.h"
#include "startup.h"
#include "state.h"
#include "update.h"
#include "uploader_fixtures.h"

namespace {

using uploader::Outcome;
using uploader::Received;

// The bridge's protocol: MCU 1 announcing, and a serial-data frame of 3 bytes from it.
const Received mcuAnnounce = uploader::received(0x82000010, 0, {}, CAN_MTU);
const Received mcuSerialData = uploader::received(0x80100310, 3, {1, 2, 3}, CANFD_MTU);

// A 60-byte image, its frames written to the loop's socket first, the loop run in a child
// (alarm: a loop that never ends fails the test). checked: the image passed the check. The new
// firmware announces from bridge node mcu; fed frames go to the loop every feedMs while it runs.
struct Loop {
    uploader::TempDir dir;
    std::string path = uploader::write_file(dir.file("klipper.bin"), uploader::image_bytes(60));
    fixture::Pair bus = fixture::seqpacket_pair();
    int mcu = 1;
    std::vector<Received> fed;
    int feedMs = 100;
    ~Loop() { close(bus.a), close(bus.b); }

    // The records the loop wrote, as hex.
    std::vector<std::string> sent()
    {
        std::vector<std::string> records;
        uint8_t record[CANFD_MTU];
        for (ssize_t n; (n = recv(bus.b, record, sizeof record, MSG_DONTWAIT)) > 0;)
            records.push_back(fixture::hex(record, static_cast<size_t>(n)));
        return records;
    }

    Outcome run(const std::vector<Received> &frames, bool checked, int timeout_ms, int quiet_ms, int signalAfterMs = 0,
                bool progress = false)
    {
        for (const Received &r : frames)
            EXPECT_EQ(write(bus.b, &r.frame, r.size), static_cast<ssize_t>(r.size));
        return uploader::in_child([&](int) {
            alarm(8);
            file = open(path.c_str(), O_RDONLY);
            fileLength = 60;
            imageTarget.family = checked ? &samc21 : nullptr;
            progressMode = progress; // standard output is a pipe here: plain lines
            mcuNode = mcu;
            interrupt_arm();
            if (!fed.empty() && fork() == 0) {
                close(1), close(2); // the test reads the loop's output until it ends
                for (const Received &r : fed) {
                    usleep(static_cast<useconds_t>(feedMs) * 1000);
                    (void)!write(bus.b, &r.frame, r.size);
                }
                _exit(0);
            }
            if (signalAfterMs > 0 && fork() == 0) {
                usleep(static_cast<useconds_t>(signalAfterMs) * 1000);
                kill(getppid(), SIGINT);
                _exit(0);
            }
            exit(can2update(bus.a, timeout_ms, quiet_ms));
        });
    }
};

TEST(Verdict, NewFirmwaresAnnounceEndsTheWaitAtOnce)
{
    Loop loop;
    // A verdict wait of 60 s: only the announce can end the run before the alarm.
    Outcome o = loop.run({uploader::request(0, 100), mcuAnnounce}, true, 0, 60000);
    EXPECT_EQ(o.status, 0) << o.err;
    // The dispatch's lines for a frame of another protocol, as for every frame, then the verdict.
    EXPECT_TRUE(o.out.ends_with("Hotovo\r\n0x2000010 [0] \r\nCanMessageType::unknown\r\nSrc: 0 Dest: 16\r\nThe new "
                                "firmware announces itself: Klipper's MCU at node 1 of the bridge's protocol\r\n"
                                "Firmware uploaded..."))
        << o.out;
    EXPECT_EQ(o.err, "");
}

// Only the new firmware's node, not heard before the image, is its announce: another MCU (a tool
// changer's other board) or one that announced all along never ends the run, nor the serving.
TEST(Verdict, AnotherMcusAnnounceIsNotTheVerdict)
{
    const Received mcu2Announce = uploader::received(0x82000020, 0, {}, CAN_MTU);
    Loop loop;
    // The board lost the image's last frame and asks for it again after the other MCU's announce.
    Outcome o = loop.run({uploader::request(0, 100), mcu2Announce, uploader::request(56, 4)}, true, 0, 300);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.find("announces itself"), std::string::npos) << o.out;
    EXPECT_EQ(loop.sent().size(), 3u) << "the end of the image served again: " << o.out;
    EXPECT_EQ(o.err, "Klipper's MCU at node 2 of the bridge's protocol announces: not board 121's new firmware, "
                     "which announces from node 1\n");

    Loop before;
    o = before.run({mcuAnnounce, uploader::request(0, 100), mcuAnnounce, uploader::request(0, 100)}, true, 0, 3000);
    EXPECT_EQ(o.status, statusRejected) << "the MCU heard before the image is not the new firmware: " << o.out;
    EXPECT_NE(o.err.find("Klipper's MCU at node 1 of the bridge's protocol announces, as before the flash: not board "
                         "121's new firmware, which announces from node 1\n"),
              std::string::npos)
        << o.err;
}

// Back to Duet's firmware: after the image the board announces in Duet's protocol. It is
// acknowledged (so it stops announcing) and the run ends, whatever the verdict wait.
TEST(Verdict, DuetFirmwaresAnnounceAfterTheImageEndsTheRun)
{
    Received announce = uploader::received(0x91AD7900, 40, {}, CANFD_MTU);
    memcpy(announce.frame.data + 21, "TOOL1LC|3.5.4", 13);
    Loop loop;
    Outcome o = loop.run({uploader::request(0, 100), announce, announce}, true, 1000, 60000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.ends_with("Board 121 announces Duet's firmware (TOOL1LC|3.5.4): it started the image; "
                                "acknowledged\r\n" + uploader::closing + "Firmware uploaded..."))
        << o.out;
    std::vector<std::string> sent = loop.sent();
    ASSERT_EQ(sent.size(), 3u) << "two blocks and the acknowledgement";
    EXPECT_EQ(sent[2], "79 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
}

// Mid-flash the bootloader goes quiet: after 3 s a line on where the board stands, then the
// time-out's, both with the bytes it has.
TEST(Verdict, StallMidFlashIsSaidWithTheBoardsBytes)
{
    Loop loop;
    Outcome o = loop.run({uploader::request(0, 56)}, true, 4000, 300);
    EXPECT_EQ(o.status, statusTimedOut);
    EXPECT_EQ(o.err, "Board 121 has asked for nothing for 3 s at 56 of 60 bytes: it is erased and in its bootloader, "
                     "which restarts and asks from the start about 6.5 s after a lost block (served again). If nothing "
                     "comes, check its power and the bus, then run quorrelby again (same options)\n"
                     "Gave up after --timeout 4 s without a request: board 121 is erased and waits in its bootloader "
                     "at 56 of 60 bytes; power-cycle it and run quorrelby again (same options) to finish the flash\n");
}

// A board that keeps asking for the end of the image gives no verdict: --timeout ends that wait too.
TEST(Verdict, TimeOutBoundsTheVerdictWait)
{
    Loop loop;
    loop.fed.assign(40, uploader::request(56, 4));
    Outcome o = loop.run({uploader::request(0, 100)}, true, 1000, 300);
    EXPECT_EQ(o.status, statusTimedOut) << o.out;
    EXPECT_EQ(o.err, "Gave up after --timeout 1 s: board 121 took all 60 bytes but gave no verdict (it neither "
                     "started them nor asked for them again): it is erased and in its bootloader, or started; "
                     "quorrelby --list shows which\n");
    EXPECT_LT(o.seconds, 3.0);
}

TEST(Verdict, SilenceAfterAnUncheckedImageIsNotSuccess)
{
    Loop loop;
    Outcome o = loop.run({uploader::request(0, 100)}, false, 0, 300);
    EXPECT_EQ(o.status, statusUnconfirmed);
    EXPECT_EQ(o.out.find("Firmware uploaded..."), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "Board 121 stayed quiet for 0 s after the whole unchecked image (--no-check): its bootloader "
                     "did not ask for it again, but nothing shows that the firmware started (a SAMC21 bootloader "
                     "goes silent on an image without its CRC, too)\n");
}

TEST(Verdict, BridgeFramesBeforeTheFlashAreReportedOnce)
{
    Loop loop;
    Outcome o = loop.run({mcuSerialData, mcuAnnounce, mcuSerialData}, true, 500, 300);
    EXPECT_EQ(o.status, statusTimedOut);
    EXPECT_TRUE(o.err.starts_with("Frames of the bridge's protocol on the bus: the bridge (morvaskelding) and Klipper "
                                  "are still running; stop them first (their frames are not the board's)\nNo word"))
        << o.err;
}

// For people, through a pipe: the stages, the image sent, the verdict and the next step as
// plain lines; no carriage return, no control code, the last line ended.
TEST(Progress, PlainLinesWhenNotATerminal)
{
    Loop loop;
    Received announce = uploader::received(0x91AD7900, 40, {}, CANFD_MTU);
    memcpy(announce.frame.data + 21, "TOOL1LC|3.5.4", 13);
    Received reply = uploader::received(0x919E7980, 40, {1, 0, 0, 0}, CANFD_MTU);
    memcpy(reply.frame.data + 4, "Board 121 starting firmware update", 34);
    Received request = uploader::request(0, 100);
    request.frame.len = 16;
    request.size = CANFD_MTU;
    memcpy(request.frame.data + 8, "TOOL1LC", 8);
    Outcome o = loop.run({announce, reply, request, mcuAnnounce}, true, 0, 60000, 0, true);
    EXPECT_EQ(o.status, 0) << o.err;
    // Elapsed time and rate as T: they are the machine's.
    std::string out = std::regex_replace(o.out, std::regex("[0-9.]+ s  [0-9.]+ kB/s"), "T");
    EXPECT_EQ(out, "Board 121: TOOL1LC, firmware 3.5.4; acknowledged\n"
                     "Erase commanded; waiting for its bootloader\n"
                     "Board 121 replies: Board 121 starting firmware update\n"
                     "Its bootloader asks (board TOOL1LC); sending 60 bytes\n"
                     "Sent  93%  56/60 bytes  T\n"
                     "Sent 100%  60/60 bytes  T\n"
                     "Waiting up to 60 s for the board's verdict\n"
                     "Done: the new firmware runs; Klipper's MCU 1 announced itself\n"
                     "Next: start the bridge and Klipper again (e.g. systemctl start morvaskelding@can0mcu1fd klipper)\n");
    EXPECT_EQ(o.err, "");
}

// Interrupted: one line on where the board stands, and a status of its own.
struct Interruption {
    const char *name;
    std::vector<Received> frames;
    std::string said;
};

class Interrupted : public testing::TestWithParam<Interruption> {};

TEST_P(Interrupted, SaysWhereTheBoardStands)
{
    Loop loop;
    Outcome o = loop.run(GetParam().frames, true, 0, 60000, 800); // after the 0.5 s before offset 0
    EXPECT_EQ(o.status, statusInterrupted);
    EXPECT_EQ(o.err, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Interrupted,
    testing::Values(
        Interruption{"BeforeTheErase", {},
                     "Interrupted before board 121 was told to erase: it is not erased, its firmware is as it was\n"},
        Interruption{"AfterTheEraseCommand", {uploader::announce_frame()},
                     "Interrupted: board 121 is erased and waits in its bootloader at 0 of 60 bytes; run quorrelby "
                     "again (same options) to finish the flash\n"},
        Interruption{"InTheMiddle", {uploader::request(0, 56)},
                     "Interrupted: board 121 is erased and waits in its bootloader at 56 of 60 bytes; run quorrelby "
                     "again (same options) to finish the flash\n"},
        Interruption{"WaitingForTheVerdict", {uploader::request(0, 100)},
                     "Interrupted while waiting for the verdict: board 121 took all 60 bytes and checks them by "
                     "itself; it starts them if they pass. Only if quorrelby --list then shows it waiting in its "
                     "bootloader, run quorrelby again\n"}),
    [](const testing::TestParamInfo<Interruption> &i) { return i.param.name; });

// A socket with no room, as on a bus that acknowledges no frame: filled until it refuses.
void fill(int socket)
{
    fcntl(socket, F_SETFL, O_NONBLOCK);
    can_frame f{};
    while (write(socket, &f, sizeof f) > 0) {
    }
    fcntl(socket, F_SETFL, 0);
}

TEST(Send, NoRoomEndsAtTheTimeOut)
{
    fixture::Pair bus = fixture::seqpacket_pair();
    fill(bus.a);
    can_frame f{};
    EXPECT_EQ(record2can(bus.a, &f, sizeof f, 300), sendTimedOut);
    close(bus.a), close(bus.b);
}

// Through the exchange: the announce's acknowledgement finds no room; --timeout ends the run.
TEST(Send, TimeOutWhileAnsweringEndsTheRunWithStatus4)
{
    fixture::Pair bus = fixture::seqpacket_pair();
    fill(bus.a);
    Outcome o = uploader::in_child([&](int) {
        alarm(8);
        timeoutMs = 1000;
        Received a = uploader::announce_frame();
        ProcessReceivedMessage(&a.frame, a.size, bus.a);
    });
    close(bus.a), close(bus.b);
    EXPECT_EQ(o.status, statusTimedOut);
    EXPECT_EQ(o.err, "Gave up after --timeout 1 s: the CAN bus took no frame for board 121 in that time\n");
}

// One board of several: its announce comes while the run holds every erase until all boards
// are checked. The run's go answers that announce at once (acknowledge, erase), without
// waiting for the board to announce again a quarter of a second later; here it never does.
TEST(Batch, HeldAnnounceIsAnsweredWhenTheRunLetsTheEraseGo)
{
    Received announce = uploader::received(0x91AD7900, 40, {}, CANFD_MTU);
    memcpy(announce.frame.data + 21, "TOOL1LC|3.5.4", 13);
    Loop loop;
    int report[2], go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(loop.bus.b, &announce.frame, announce.size), static_cast<ssize_t>(announce.size));
    Outcome o = uploader::in_child([&](int) {
        alarm(8);
        file = open(loop.path.c_str(), O_RDONLY);
        fileLength = 60;
        imageTarget.family = &samc21;
        mcuNode = 1;
        batchReport = report[1];
        batchGo = go[0];
        interrupt_arm();
        if (fork() == 0) {
            close(1), close(2);
            usleep(300000); // the run hears every board checked
            (void)!write(go[1], "G", 1);
            _exit(0);
        }
        exit(can2update(loop.bus.a, 1500, 300));
    });
    EXPECT_EQ(o.status, statusTimedOut) << "erased, and no bootloader asked: " << o.err;
    BatchNote note{};
    EXPECT_EQ(read(report[0], &note, sizeof note), static_cast<ssize_t>(sizeof note));
    EXPECT_EQ(note.kind, 'C');
    std::vector<std::string> sent = loop.sent();
    ASSERT_EQ(sent.size(), 2u) << o.out << o.err;
    EXPECT_EQ(sent[0], "79 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(sent[1], "79 00 89 97 04 00 00 00 01 00 79 86 00 00 00 00");
    for (int fd : {report[0], report[1], go[0], go[1]})
        close(fd);
}

} // namespace
