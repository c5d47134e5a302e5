// The real uploader where a flash could harm a board: real Klipper builds, a board of another
// chip, a bus that takes no frame, an interruption. candump shows what reached the bus.
#include <gtest/gtest.h>

#include <csignal>

#include "bus_run.h"
#include "fixtures.h"
#include "image_check.h"
#include "uploader_fixtures.h"

namespace {

const char imagePath[] = "/opt/klipper.bin";

// A plain build made into an image the bootloader's CRC check takes, without --prepare's other
// checks: what a user might have from elsewhere.
std::vector<uint8_t> crc_prepared(std::vector<uint8_t> v, uint32_t flashStart)
{
    v.resize((v.size() + 3) & ~size_t{3}, 0);
    uint32_t v7 = flashStart + static_cast<uint32_t>(v.size());
    memcpy(v.data() + 28, &v7, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size())));
    v.insert(v.end(), reinterpret_cast<uint8_t *>(&crc), reinterpret_cast<uint8_t *>(&crc) + 4);
    return v;
}

// Real Klipper builds (scripts/klipper-arm-images): prepared by --prepare or refused by it; then
// flashed into boardsim posing as the board the build is for, or refused with nothing sent (no
// updateFirmware). Stock Klipper's CAN has no node of the bridge's protocol: boardsim announces
// as MCU 1 for it, and --bridge-node 1 makes that the verdict. A build with this project's CAN FD
// transport carries its node and bit rates in its dictionary, which the uploader names and
// boardsim announces from (the board's Duet address - 120): the verdict comes from the node the
// build chose.
struct RealBuild {
    const char *name;
    const char *file;
    std::string prepareSays; // "" when --prepare takes it
    uint32_t flashStart;     // for the hand-made CRC of a refused build
    std::vector<std::string> args;  // the uploader's, besides --timeout
    std::vector<std::string> board; // boardsim's
    int status;
    std::vector<std::string> says;
    std::string addressed;
    int boardStatus;
    std::string boardSays;
};

class RealImage : public testing::TestWithParam<RealBuild> {};

TEST_P(RealImage, PreparedAndFlashedOrRefusedBeforeTheBus)
{
    const RealBuild &c = GetParam();
    std::string dir = fixture::env_or("KLIPPER_IMAGES", "");
    std::string build = dir + "/" + c.file;
    if (dir.empty() || access(build.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no real Klipper image " << build << ": scripts/klipper-arm-images makes them "
                     << "(needs Klipper's source and gcc-arm-none-eabi)";
    unlink(imagePath);
    fixture::Finished p = fixture::run({busrun::quorrelby(), "--prepare", build, "--image", imagePath});
    if (c.prepareSays.empty()) {
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_NE(p.out.find("Next: stop Klipper and the bridge"), std::string::npos) << p.out;
    } else {
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(p.err.find(c.prepareSays), std::string::npos) << p.err;
        EXPECT_NE(access(imagePath, F_OK), 0) << "nothing written";
        uploader::write_file(imagePath, crc_prepared(uploader::read_file(build), c.flashStart));
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--timeout", "20"});
    busrun::BusRun r = busrun::run_on_bus(args, {c.board}, imagePath);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string &line : c.says)
        EXPECT_NE((r.out + r.err).find(line), std::string::npos)
            << line << " in " << r.out.substr(r.out.size() > 1000 ? r.out.size() - 1000 : 0) << r.err;
    EXPECT_EQ(busrun::nodes_addressed(r.frames), c.addressed);
    ASSERT_EQ(r.boardStatuses.size(), 1u);
    EXPECT_EQ(r.boardStatuses[0], c.boardStatus) << r.boardOuts[0];
    EXPECT_NE(r.boardOuts[0].find(c.boardSays), std::string::npos) << r.boardOuts[0];
}

const std::vector<std::string> stockKlipperBoard = {"--mcu-announce", "1", "--timeout-ms", "3000"};

INSTANTIATE_TEST_SUITE_P(
    Klipper, RealImage,
    testing::Values(
        RealBuild{"Samc21Behind16KiB", "samc21-16k.bin", "", 0x4000, {"--bridge-node", "1"}, stockKlipperBoard, 0,
                  {"The new firmware announces itself: Klipper's MCU at node 1"}, "79", 0,
                  "boardsim: the new firmware announced itself as MCU 1\n"},
        RealBuild{"Samc21NoBootloader", "samc21-nobl.bin", "CONFIG_SAMD_FLASH_START_4000=y", 0x4000, {},
                  stockKlipperBoard, 1, {"it is a Klipper build for samc21g18a linked to run at 0x0"}, "", 3, ""},
        RealBuild{"Same51", "same51-16k.bin", "linked to run at 0x4000, but a SAME5x", 0x10000, {}, stockKlipperBoard, 1,
                  {"it is a Klipper build for same51j19a linked to run at 0x4000"}, "", 3, ""},
        RealBuild{"Samc21CanfdIntoTool1lc", "samc21-canfd-16k.bin", "", 0x4000, {"--progress"}, {}, 0,
                  {"The new firmware announces from node 1 (its board's Duet address - 120, so 1 at address 121 (1 "
                   "without one)), at 1000000 bit/s, data 4000000 bit/s, bit-rate switching off\n",
                   "Board 121: TOOL1LC, firmware 3.5.4; acknowledged\n",
                   "Done: the new firmware runs; Klipper's MCU 1 announced itself\n"},
                  "79", 0, "boardsim: the new firmware announced itself as MCU 1\n"},
        RealBuild{"Same51Canfd64KiBIntoExp1hclAt123", "same51-canfd-64k.bin", "", 0x10000, {"--progress", "--node", "123"},
                  {"--node", "123", "--flash-start", "65536"}, 0,
                  {"The new firmware announces from node 3 (its board's Duet address - 120, so 3 at address 123 (1 "
                   "without one)), at 1000000 bit/s, data 4000000 bit/s, bit-rate switching off\n",
                   "Board 123: EXP1HCL, firmware 3.5.4; acknowledged\n",
                   "Done: the new firmware runs; Klipper's MCU 3 announced itself\n"},
                  "7B", 0, "boardsim: the new firmware announced itself as MCU 3\n"}),
    [](const testing::TestParamInfo<RealBuild> &i) { return i.param.name; });

// --progress with the real 44 KB image on a terminal, as a user sees it: the screen of a tmux
// pane of 100 x 30 once the flash has ended holds the stages, one bar at 100 %, the verdict and
// the next step. Through a pipe: the same in plain lines, without a control code. The stock build
// names no node of the bridge's protocol: --bridge-node gives the one boardsim announces from.
TEST(Progress, RealImageOnATerminalAndThroughAPipe)
{
    std::string build = fixture::env_or("KLIPPER_IMAGES", "") + "/samc21-16k.bin";
    if (access(build.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no real Klipper image " << build << ": scripts/klipper-arm-images makes them "
                     << "(needs Klipper's source and gcc-arm-none-eabi)";
    fixture::Finished p = fixture::run({busrun::quorrelby(), "--prepare", build, "--image", imagePath});
    ASSERT_EQ(p.status, 0) << p.err;

    // The pane's command signals its end and stays, so the screen is still there to capture.
    const std::string tmux = "tmux -L quorrelby-progress -f /dev/null";
    const std::string screen = tmux + " new-session -d -x 100 -y 30 '" + busrun::quorrelby() +
                               " --progress --bridge-node 1 --timeout 20; echo status $?; " + tmux + " wait-for -S flashed; sleep 60' && " +
                               tmux + " wait-for flashed && " + tmux + " capture-pane -p; " + tmux + " kill-server";
    busrun::BusRun t = busrun::run_on_bus({"/bin/sh", "-c", screen}, {{"--mcu-announce", "1"}}, imagePath, false);
    system((tmux + " kill-server 2>/dev/null").c_str());
    printf("[ figures  ] --progress on a 100 x 30 terminal, the screen at the end:\n%s\n",
           t.out.substr(0, t.out.find_last_not_of('\n') + 1).c_str());
    EXPECT_EQ(t.status, 0) << t.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = t.out.find('\n', at)) != std::string::npos; at = nl + 1)
        if (nl > at)
            lines.push_back(t.out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 4u) << t.out;
    EXPECT_EQ(lines.back(), "status 0");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("Next: ")) << t.out;
    size_t bars = 0;
    for (const std::string &line : lines)
        bars += line.starts_with("[") && line.find("%") != std::string::npos;
    EXPECT_EQ(bars, 1u) << "one bar on the screen: " << t.out;
    for (std::string line : {"Its bootloader asks (board TOOL1LC); sending 44316 bytes\n",
                             "[##############################] 100%  44316/44316 bytes",
                             "Done: the new firmware runs; Klipper's MCU 1 announced itself"})
        EXPECT_NE(t.out.find(line), std::string::npos) << line << " in " << t.out;
    EXPECT_EQ(t.out.find('\033'), std::string::npos) << t.out;

    busrun::BusRun r = busrun::run_on_bus({"--progress", "--bridge-node", "1", "--timeout", "20"}, {{"--mcu-announce", "1"}},
                                          imagePath);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (std::string line : {"Its bootloader asks (board TOOL1LC); sending 44316 bytes\n", "Sent 100%  44316/44316 bytes",
                             "Done: the new firmware runs; Klipper's MCU 1 announced itself\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
    EXPECT_TRUE(r.out.ends_with("klipper)\n")) << r.out;
    EXPECT_EQ(r.out.find_first_of("\r\033"), std::string::npos) << r.out;
    printf("[ figures  ] --progress through a pipe:\n%s", r.out.c_str());
}

// An image for SAME5x boards that passes every check of its own, met by a TOOL1LC: refused with
// both named, before anything is sent, whether the board announces or already waits in its
// bootloader.
struct Mismatch {
    const char *name;
    std::vector<std::string> board;
    std::string says;
};

class ChipMismatch : public testing::TestWithParam<Mismatch> {};

TEST_P(ChipMismatch, NothingSent)
{
    uploader::write_file(imagePath, uploader::prepared_image(40000, 0x10000));
    std::vector<std::string> board = GetParam().board;
    board.insert(board.end(), {"--timeout-ms", "3000"});
    busrun::BusRun r = busrun::run_on_bus({"--timeout", "5"}, {board}, imagePath);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Board 121 is a TOOL1LC, a SAMC21 (TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, ATEIO) board, but the image is for a "
                         "SAME5x (EXP1HCL, TOOL1RR, M23CL, EXP3HC, F3PTB) board: nothing sent; the board " + GetParam().says),
              std::string::npos)
        << r.err;
    EXPECT_EQ(busrun::nodes_addressed(r.frames), "") << r.frames;
}

INSTANTIATE_TEST_SUITE_P(Boards, ChipMismatch,
                         testing::Values(Mismatch{"Announcing", {}, "keeps its firmware"},
                                         Mismatch{"InItsBootloader", {"--bootloader"},
                                                  "waits in its bootloader for an image it can run"}),
                         [](const testing::TestParamInfo<Mismatch> &i) { return i.param.name; });

// The uploader's output until its line after the bind (a sanitizer's build in an emulated VM
// takes seconds to get there).
std::string listening(fixture::Child &u)
{
    std::string out;
    for (int i = 0; i < 300 && out.find("Citam") == std::string::npos; i++)
        out += fixture::take(u.out, 100);
    return out;
}

// The board's own frames, played by the test on its own socket.
struct HandPlayedBoard : testing::Test {
    int s = -1;
    void SetUp() override { ASSERT_GE(s = fixture::open_can(iface), 0) << strerror(errno); }
    void TearDown() override { fixture::close_fd(s); }
    const char *iface = "can0";
    void send(const uploader::Received &r) { ASSERT_EQ(write(s, &r.frame, r.size), static_cast<ssize_t>(r.size)); }
    // Reads frames until count arrived or timeout_ms passed; the number read.
    int frames(int count, int timeout_ms = 5000)
    {
        int n = 0;
        uint8_t record[CANFD_MTU];
        while (n < count && fixture::read_record(s, record, sizeof record, timeout_ms) > 0)
            n++;
        return n;
    }
};

// Ctrl-C after updateFirmware: the board is erased; the run says so and how to finish.
TEST_F(HandPlayedBoard, InterruptedAfterTheEraseSaysRunAgain)
{
    uploader::write_file(imagePath, uploader::prepared_image(1000));
    fixture::Child u = fixture::spawn({busrun::quorrelby()});
    std::string out = listening(u);
    ASSERT_NE(out.find("Citam"), std::string::npos) << out << fixture::take(u.err);
    send(uploader::announce_frame());
    EXPECT_EQ(frames(2), 2) << "acknowledgeAnnounce and updateFirmware";
    kill(u.pid, SIGINT);
    EXPECT_EQ(fixture::wait_exit(u, 5000), 6) << out << fixture::take(u.out, 500);
    EXPECT_EQ(fixture::drain(u.err, 1000), "Interrupted: board 121 is erased and waits in its bootloader at 0 of 1000 bytes; run "
                                           "quorrelby again (same options) to finish the flash\n");
    fixture::kill_child(u);
}

// A bus that takes no frame: the uploader's end of a vxcan pair is plugged from the start (the plug
// queueing discipline holds two frames, then drops), while the board's request comes in from the
// other end untouched. Its responses go nowhere; --timeout ends the run with status 4.
TEST_F(HandPlayedBoard, BusTakingNoFrameEndsAtTheTimeOut)
{
    fixture::close_fd(s);
    system("ip link del dev vxcan9 2>/dev/null");
    ASSERT_EQ(system("ip link add dev vxcan9 type vxcan peer name vxcan9b && ip link set vxcan9 mtu 72 up && "
                     "ip link set vxcan9b mtu 72 up && tc qdisc add dev vxcan9 root plug limit 144"),
              0);
    iface = "vxcan9b";
    ASSERT_GE(s = fixture::open_can(iface), 0);
    uploader::write_file(imagePath, uploader::prepared_image(40000));
    fixture::Child u = fixture::spawn({busrun::quorrelby(), "--if", "vxcan9", "--timeout", "5"});
    std::string out = listening(u);
    ASSERT_NE(out.find("Citam"), std::string::npos) << out << fixture::take(u.err);
    // The request goes again until it arrived, as a bootloader repeats it.
    for (int i = 0; i < 250 && out.find("Received FirmwareUpdateRequest") == std::string::npos; i++) {
        if (i % 50 == 0)
            send(uploader::request(0, 16384));
        out += fixture::take(u.out, 20);
    }
    ASSERT_NE(out.find("Received FirmwareUpdateRequest"), std::string::npos) << out << fixture::take(u.err);
    int status = fixture::wait_exit(u, 20000);
    std::string err = fixture::drain(u.err, 1000);
    system("ip link del dev vxcan9 2>/dev/null");
    EXPECT_EQ(status, 4) << err;
    EXPECT_NE(err.find("The CAN bus has taken no frame for 3 s: is the board powered and connected, the bus "
                       "terminated (120 ohm at each end), and the interface at the board's bit rate"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Gave up after --timeout 5 s: the CAN bus took no frame for board 121 in that time"),
              std::string::npos)
        << err;
    fixture::kill_child(u);
}

} // namespace
