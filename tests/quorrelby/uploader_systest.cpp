// The real uploader on a SocketCAN bus, against the simulated tool board, a board played by
// the test itself, and candump as an independent look at the frames.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "bus_run.h"
#include "fixtures.h"
#include "uploader_fixtures.h"

namespace {

using busrun::start_candump;
using busrun::stop_candump;
using fixture::Child;
using Clock = std::chrono::steady_clock;

const char imagePath[] = "/opt/klipper.bin";

using busrun::boardsim;
using busrun::quorrelby;

// A prepared image, as the board's bootloader accepts it.
std::vector<uint8_t> put_image(size_t size, uint32_t flashStart = 0x4000)
{
    std::vector<uint8_t> image = uploader::prepared_image(size, flashStart);
    uploader::write_file(imagePath, image);
    return image;
}

// Reads the child's stdout into out until it holds text or timeout_ms pass.
bool await_output(Child &c, std::string &out, const std::string &text, int timeout_ms = 30000)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.find(text) == std::string::npos) {
        if (Clock::now() > end)
            return false;
        out += fixture::take(c.out, 100);
    }
    return true;
}

// The uploader, started and listening on can0.
struct Uploader {
    Child c;
    std::string out;
    bool listening = false;
};
Uploader start_uploader(std::vector<std::string> args = {})
{
    Uploader u;
    args.insert(args.begin(), quorrelby());
    u.c = fixture::spawn(args);
    u.listening = await_output(u.c, u.out, "Citam\r\n");
    return u;
}

// Reads the uploader's output until it exits (status) or timeout_ms pass (-1).
int finish(Uploader &u, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status;
    while ((status = fixture::wait_exit(u.c, 0)) == -1 && Clock::now() < end)
        u.out += fixture::take(u.c.out, 100);
    u.out += fixture::drain(u.c.out, 1000);
    return status;
}

struct FlashRun {
    int uploaderStatus = -1, boardStatus = -1;
    std::string uploaderOut, uploaderErr, boardOut, boardErr;
};

// One whole flash: the uploader, then the simulated board with the given options.
FlashRun flash(std::vector<std::string> boardOptions, int timeout_ms = 300000)
{
    FlashRun r;
    // The shortest verdict wait: these flashes are about the blocks; the default wait has its own cases.
    Uploader u = start_uploader({"--verdict-wait", "3"});
    if (!u.listening) {
        r.uploaderOut = u.out;
        r.uploaderErr = fixture::take(u.c.err);
        fixture::kill_child(u.c);
        return r;
    }
    std::vector<std::string> argv = {boardsim(), "--image", imagePath};
    argv.insert(argv.end(), boardOptions.begin(), boardOptions.end());
    Child board = fixture::spawn(argv);
    r.uploaderStatus = finish(u, timeout_ms);
    r.uploaderOut = u.out;
    r.uploaderErr = fixture::drain(u.c.err, 500);
    r.boardOut = fixture::drain(board.out, 30000);
    r.boardErr = fixture::drain(board.err, 500);
    r.boardStatus = fixture::wait_exit(board, 30000);
    fixture::kill_child(u.c);
    fixture::kill_child(board);
    return r;
}

struct SizeCase {
    size_t size;
    int blockSize;
};

class FullFlash : public testing::TestWithParam<SizeCase> {};

TEST_P(FullFlash, BoardHoldsTheImageByteForByte)
{
    // A quarter megabyte fits only a SAME5x board's firmware flash (a SAMC21 has 240 KiB).
    uint32_t flashStart = GetParam().size > 0x3C000 ? 0x10000 : 0x4000;
    std::vector<uint8_t> image = put_image(GetParam().size, flashStart);
    FlashRun r = flash({"--block-size", std::to_string(GetParam().blockSize), "--flash-start", std::to_string(flashStart)});
    EXPECT_EQ(r.uploaderStatus, 0) << r.uploaderErr;
    EXPECT_EQ(r.boardStatus, 0) << r.boardErr << r.boardOut;
    EXPECT_EQ(r.uploaderErr, "");
    EXPECT_TRUE(r.uploaderOut.ends_with("Firmware uploaded...")) << r.uploaderOut.substr(r.uploaderOut.size() - std::min<size_t>(r.uploaderOut.size(), 300));
    EXPECT_NE(r.boardOut.find("image matches"), std::string::npos) << r.boardOut;
    EXPECT_EQ(r.boardOut.find("asking again"), std::string::npos) << "nothing lost on a quiet bus";
    // Every block line, in image order, with the sizes that add up to the image.
    std::regex block("Sending firmware block size (\\d+) offset (\\d+)\n\r");
    size_t next = 0;
    for (auto it = std::sregex_iterator(r.uploaderOut.begin(), r.uploaderOut.end(), block); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoul((*it)[2]), next);
        next += std::stoul((*it)[1]);
    }
    EXPECT_EQ(next, GetParam().size);
    printf("[ figures  ] %s\n", r.boardOut.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FullFlash,
                         testing::Values(SizeCase{36, 56}, SizeCase{52, 56}, SizeCase{56, 56}, SizeCase{60, 56},
                                         SizeCase{1000, 56}, SizeCase{40000, 56}, SizeCase{262144, 56},
                                         SizeCase{36, 512}, SizeCase{52, 512}, SizeCase{56, 512},
                                         SizeCase{60, 512}, SizeCase{1000, 512}, SizeCase{40000, 512},
                                         SizeCase{262144, 512}, SizeCase{262144, 16384}, SizeCase{262144, 65536}),
                         [](const testing::TestParamInfo<SizeCase> &i) {
                             return "Bytes" + std::to_string(i.param.size) + "Blocks" +
                                    std::to_string(i.param.blockSize);
                         });

TEST(Flash, BoardAlreadyInItsBootloader)
{
    put_image(1000);
    FlashRun r = flash({"--bootloader", "--block-size", "100"});
    EXPECT_EQ(r.uploaderStatus, 0) << r.uploaderErr;
    EXPECT_EQ(r.boardStatus, 0) << r.boardErr << r.boardOut;
    EXPECT_EQ(r.uploaderOut.find("Detected original firmware!"), std::string::npos);
}

TEST(Flash, OddRequestsGoUnansweredAndTheFlashStillCompletes)
{
    put_image(1000);
    FlashRun r = flash({"--inject", "end-offset", "--inject", "version1", "--inject", "zero-length",
                        "--classic-requests", "--quiet-ms", "1500", "--block-size", "56"});
    EXPECT_EQ(r.uploaderStatus, 0) << r.uploaderErr;
    EXPECT_EQ(r.boardStatus, 0) << r.boardErr << r.boardOut;
    EXPECT_NE(r.uploaderOut.find("0x13887900 [8] E8 03 00 00 38 00 00 01 \r\n"
                                 "Received FirmwareUpdateRequest from bootloader\r\nHotovo\r\n"),
              std::string::npos)
        << "the request at the end gets no closing line";
}

// The image's one block never reaches the board: its bootloader times out, restarts and asks
// from offset 0 again some 8.5 s later. That is served again, not taken for a rejection.
TEST(Flash, BootloaderRestartIsServedAgain)
{
    put_image(52);
    // The default verdict wait, which outlasts the restart.
    busrun::BusRun r = busrun::run_on_bus({}, {{"--drop", "1"}}, imagePath);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(r.boardStatuses.size(), 1u);
    EXPECT_EQ(r.boardStatuses[0], 0) << r.boardOuts[0];
    EXPECT_NE(r.boardOuts[0].find("Block receive timeout at offset 0; restarting"), std::string::npos) << r.boardOuts[0];
    EXPECT_NE(r.out.find("The bootloader restarted (nothing of a block reached it) and asks from the start again\r\n"),
              std::string::npos)
        << r.out;
}

// `quorrelby --progress | head -n 4`: the pipe closes after the erase command. The flash goes on
// to the end with its writes failing; the board is flashed and the status is the flash's.
TEST(Flash, ClosedOutputPipeDoesNotEndTheFlash)
{
    put_image(1000);
    busrun::BusRun r = busrun::run_on_bus(
        {"/bin/bash", "-c", quorrelby() + " --progress --verdict-wait 3 | head -n 4; exit ${PIPESTATUS[0]}"}, {{}},
        imagePath, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Image /opt/klipper.bin: 1000 bytes for a SAMC21 (TOOL1LC, EXP1XD, SZP, EXP1HCE, SAMMYC21, ATECM, "
                     "ATEIO) board\nListening on can0 for board 121: power it up or reset it\n"
                     "Board 121: TOOL1LC, firmware 3.5.4; acknowledged\nErase commanded; waiting for its bootloader\n");
    ASSERT_EQ(r.boardStatuses.size(), 1u);
    EXPECT_EQ(r.boardStatuses[0], 0) << r.boardOuts[0];
}

// A board running this project's Klipper at bridge node 1 (its Duet address 121), re-flashed
// without a button: the update command takes it into its bootloader, and the new firmware's
// announce from the node its dictionary names (address 121: node 1) is the verdict.
TEST(Flash, KlipperBoardTakenIntoItsBootloaderByTheUpdateCommand)
{
    uploader::write_file(imagePath, uploader::klipper_like_prepared(uploader::dictionaryCanfd, 0x4000, 0x4000));
    busrun::BusRun r = busrun::run_on_bus({"--mcu", "1", "--timeout", "20"}, {{"--klipper", "1"}}, imagePath);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_EQ(r.boardStatuses.size(), 1u);
    EXPECT_EQ(r.boardStatuses[0], 0) << r.boardOuts[0];
    EXPECT_NE(r.boardOuts[0].find("boardsim: Klipper's MCU 1 took the update command"), std::string::npos)
        << r.boardOuts[0];
    for (const char *line : {"Klipper's MCU at node 1 took the update command: it starts Duet's bootloader\r\n",
                             "The new firmware announces itself: Klipper's MCU at node 1 of the bridge's protocol\r\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in " << r.out;
    EXPECT_TRUE(r.out.ends_with("Firmware uploaded...")) << r.out;
    // The command on the wire, as candump saw it: node 1, the node inverted, no bit-rate switching
    // (the flag digit: newer kernels add CANFD_FDF, 4).
    EXPECT_TRUE(std::regex_search(r.frames, std::regex("can0 05000201##[04]01FE"))) << r.frames;
}

// A tool changer: three TOOL1LC at 121, 122, 123, powered together, flashed by one run side by
// side; the summary names each, and no board of the run is told to be used with --node.
TEST(Batch, ThreeBoardsInOneRun)
{
    put_image(20000);
    busrun::BusRun r = busrun::run_on_bus({"--node", "121,122,123", "--progress", "--verdict-wait", "3", "--timeout", "30"},
                                          {{"--node", "121"}, {"--node", "122"}, {"--node", "123"}}, imagePath);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < r.boardStatuses.size(); i++)
        EXPECT_EQ(r.boardStatuses[i], 0) << r.boardOuts[i];
    for (const char *row : {"121    TOOL1LC   20000/20000       ", "122    TOOL1LC   20000/20000       ",
                            "123    TOOL1LC   20000/20000       ", "3 of 3 boards flashed in "})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << " in " << r.out;
    EXPECT_EQ(r.err.find("use --node"), std::string::npos) << r.err;
    EXPECT_EQ(busrun::nodes_addressed(r.frames), "79 7A 7B");
}

// Two boards running this project's Klipper, taken into their bootloaders by one run.
TEST(Batch, KlipperBoardsByAnMcuList)
{
    uploader::write_file(imagePath, uploader::klipper_like_prepared(uploader::dictionaryCanfd, 0x4000, 0x4000));
    busrun::BusRun r = busrun::run_on_bus({"--mcu", "1,2", "--verdict-wait", "3", "--timeout", "30"},
                                          {{"--klipper", "1", "--node", "121"}, {"--klipper", "2", "--node", "122"}},
                                          imagePath);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < r.boardStatuses.size(); i++)
        EXPECT_EQ(r.boardStatuses[i], 0) << r.boardOuts[i];
    EXPECT_NE(r.out.find("2 of 2 boards flashed"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Frames of the bridge's protocol"), std::string::npos) << "the other's update command: " << r.err;
}

// One board of the run is of the other chip: the run is refused before anything is sent to any.
TEST(Batch, AMisfitRefusesTheWholeRun)
{
    put_image(20000);
    busrun::BusRun r = busrun::run_on_bus({"--node", "121,123", "--timeout", "20"},
                                          {{"--node", "121", "--timeout-ms", "4000"},
                                           {"--node", "123", "--flash-start", "65536", "--timeout-ms", "4000"}},
                                          imagePath);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Board 123 is a EXP1HCL, a SAME5x"), std::string::npos) << r.err;
    EXPECT_EQ(busrun::nodes_addressed(r.frames), "") << "nothing sent to either: " << r.frames;
}

// The longest progress line (a bar or its figures: it holds "% " and " bytes") in what a
// terminal was sent, in visible characters: a line ends at a carriage return, a line feed or
// a control sequence (cursor moves and erases; none takes room).
size_t widest_progress_line(const std::string &typescript)
{
    size_t widest = 0;
    std::string line;
    auto end = [&] {
        if (line.find("% ") != std::string::npos && line.find(" bytes") != std::string::npos)
            widest = std::max(widest, line.size());
        line.clear();
    };
    for (size_t i = 0; i < typescript.size(); i++) {
        char c = typescript[i];
        if (c == '\033' && i + 1 < typescript.size() && typescript[i + 1] == '[') {
            for (i += 2; i < typescript.size() && !(typescript[i] >= 0x40 && typescript[i] <= 0x7e); i++) {
            }
            end();
        } else if (c == '\r' || c == '\n') {
            end();
        } else {
            line += c;
        }
    }
    end();
    return widest;
}

struct NarrowTerminal {
    const char *name;
    std::string nodes;
    std::vector<std::vector<std::string>> boards;
};

class ProgressOnATerminal : public testing::TestWithParam<NarrowTerminal> {};

// --progress on a terminal of 50 columns (script(1) gives the run one): every bar, redrawn in
// place, fits the width (a wrapped one leaves fragments behind at each redraw); with several
// boards each has its bar below their lines, all at 100 % in the end.
TEST_P(ProgressOnATerminal, BarsFitItsWidth)
{
    put_image(20000);
    std::string command = "stty cols 50 rows 40 && exec " + quorrelby() + " --node " + GetParam().nodes +
                          " --progress --verdict-wait 3 --timeout 30";
    busrun::BusRun r = busrun::run_on_bus({"/usr/bin/script", "-qfec", command, "/dev/null"}, GetParam().boards,
                                          imagePath, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(widest_progress_line(r.out), 40u) << r.out;
    EXPECT_LE(widest_progress_line(r.out), 49u) << r.out;
    if (GetParam().boards.size() == 1) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\r(\[#+\] )?100%  20000/20000 bytes)"))) << r.out;
        return;
    }
    for (const char *node : {"121", "122", "123"}) {
        EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("Board ") + node + R"( \[#+\] 100%  20000/20000 bytes)")))
            << node << " in " << r.out;
        EXPECT_NE(r.out.find(std::string("Board ") + node + ": TOOL1LC"), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("\033[3A\r\033[J"), std::string::npos) << "lines above the bars: " << r.out;
    EXPECT_NE(r.out.find("3 of 3 boards flashed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ProgressOnATerminal,
    testing::Values(NarrowTerminal{"OneBoard", "121", {{}}},
                    NarrowTerminal{"ThreeBoards", "121,122,123", {{"--node", "121"}, {"--node", "122"}, {"--node", "123"}}}),
    [](const testing::TestParamInfo<NarrowTerminal> &p) { return std::string(p.param.name); });

// The test plays the board on its own socket: frames built here from literal bytes.
class PlayedBoard : public testing::Test {
protected:
    int s = -1;
    void SetUp() override
    {
        s = fixture::open_can("can0");
        ASSERT_GE(s, 0) << strerror(errno);
    }
    void TearDown() override { fixture::close_fd(s); }

    void send(const uploader::Received &r) { ASSERT_EQ(write(s, &r.frame, r.size), static_cast<ssize_t>(r.size)); }

    // The next frame on the bus as "size: hex of the whole record", or "" after timeout_ms.
    std::string next(int timeout_ms = 5000)
    {
        uint8_t record[CANFD_MTU];
        ssize_t n = fixture::read_record(s, record, sizeof record, timeout_ms);
        if (n <= 0)
            return "";
        record[5] &= static_cast<uint8_t>(~0x04); // CANFD_FDF, added by newer kernels
        return std::to_string(n) + ": " + fixture::hex(record, static_cast<size_t>(n));
    }
};

TEST_F(PlayedBoard, ExactOutputOfAShortFlash)
{
    std::vector<uint8_t> image = put_image(100);
    Uploader u = start_uploader();
    ASSERT_TRUE(u.listening) << u.out;

    send(uploader::announce_frame());
    EXPECT_EQ(next(), "16: 79 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(next(), "16: 79 00 89 97 04 00 00 00 01 00 79 86 00 00 00 00");

    auto asked = Clock::now();
    send(uploader::request(0, 56));
    EXPECT_EQ(next(), "72: 79 00 89 93 40 00 00 00 00 00 00 38 64 00 00 00 " + fixture::hex(image.data(), 56));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - asked).count(), 0.5) << "pause before offset 0";

    send(uploader::request(56, 56));
    std::string zeros;
    for (int i = 0; i < 64 - 52; i++)
        zeros += " 00";
    EXPECT_EQ(next(), "72: 79 00 89 93 34 00 00 00 38 00 00 2C 64 00 00 00 " +
                          fixture::hex(image.data() + 56, 44) + zeros);
    EXPECT_EQ(finish(u, 30000), 0);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - asked).count(), 10.0) << "stays for the verdict";
    EXPECT_EQ(u.out, "Firmware size 100\n\rCAN Sockets Receive Demo\r\nCitam\r\n"
                     "Hotovo\r\n0x11A07900 [0] \r\n" +
                         uploader::announced + uploader::closing +
                         "Hotovo\r\n0x13887900 [8] 00 00 00 00 38 00 00 00 \r\n" + uploader::requestLine +
                         uploader::reports(56, 56, 0) + uploader::sending(56, 0) + uploader::closing +
                         "Hotovo\r\n0x13887900 [8] 38 00 00 00 38 00 00 00 \r\n" + uploader::requestLine +
                         uploader::reports(56, 56, 56) + "Done: 56.000000%\r\n" + uploader::sending(44, 56) +
                         uploader::imageSentLine + uploader::closing + "Firmware uploaded...");
    EXPECT_EQ(fixture::drain(u.c.err, 500), "");
    EXPECT_EQ(next(300), "") << "nothing after the last block";
    fixture::kill_child(u.c);
}

TEST_F(PlayedBoard, SecondAnnounceIsNotAnsweredAgain)
{
    put_image(1000);
    Uploader u = start_uploader();
    ASSERT_TRUE(u.listening) << u.out;
    send(uploader::announce_frame());
    send(uploader::announce_frame());
    EXPECT_EQ(next(), "16: 79 00 96 97 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(next(), "16: 79 00 89 97 04 00 00 00 01 00 79 86 00 00 00 00");
    EXPECT_EQ(next(1500), "");
    EXPECT_TRUE(await_output(u.c, u.out, uploader::closing + "Hotovo\r\n0x11A07900 [0] \r\n" + uploader::closing));
    EXPECT_EQ(u.out, "Firmware size 1000\n\rCAN Sockets Receive Demo\r\nCitam\r\n"
                     "Hotovo\r\n0x11A07900 [0] \r\n" +
                         uploader::announced + uploader::closing + "Hotovo\r\n0x11A07900 [0] \r\n" +
                         uploader::closing);
    fixture::kill_child(u.c);
}

TEST(StartUp, MissingInterfaceIsReportedBeforeAnyBind)
{
    put_image(1000);
    // A private network namespace has no can0.
    fixture::Finished r = fixture::run({"/usr/bin/unshare", "-n", quorrelby()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Firmware size 1000\n\rCAN Sockets Receive Demo\r\n");
    EXPECT_EQ(r.err, "can0: No such device\n");
}

struct Unflashable {
    const char *name;
    off_t size;
    std::string err;
};

class RefusedImage : public testing::TestWithParam<Unflashable> {};

TEST_P(RefusedImage, NothingReachesTheBus)
{
    uploader::sized_file(imagePath, GetParam().size);
    Child dump = start_candump();
    int s = fixture::open_can("can0");
    ASSERT_GE(s, 0);
    fixture::Finished r = fixture::run({quorrelby()});
    // An announce after the uploader has gone: nothing may answer it, and candump shows only it.
    uploader::Received a = uploader::announce_frame();
    ASSERT_EQ(write(s, &a.frame, a.size), static_cast<ssize_t>(CAN_MTU));
    usleep(300000);
    std::string frames = stop_candump(dump);
    close(s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Firmware size " + std::to_string(GetParam().size) + "\n\r");
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_TRUE(std::regex_match(frames, std::regex("\\([0-9.]+\\) can0 11A07900#\n"))) << frames;
}

INSTANTIATE_TEST_SUITE_P(
    Images, RefusedImage,
    testing::Values(Unflashable{"Empty", 0, "Firmware image /opt/klipper.bin is empty: nothing to flash\n"},
                    Unflashable{"SixteenMiB", 16777216,
                                "Firmware image /opt/klipper.bin is too large to flash: 16777216 bytes, the board "
                                "takes below 16777216\n"}),
    [](const testing::TestParamInfo<Unflashable> &i) { return i.param.name; });

TEST(Candump, SeesTheUploadersFramesAsTheBoardTablesSay)
{
    std::vector<uint8_t> image = put_image(100);
    Child dump = start_candump();
    FlashRun r = flash({"--block-size", "56", "--classic-requests", "--announce", "old"});
    std::string frames = stop_candump(dump);
    EXPECT_EQ(r.uploaderStatus, 0) << r.uploaderErr;
    EXPECT_EQ(r.boardStatus, 0) << r.boardErr;
    std::string data0 = "0000003864000000", data1 = "3800002C64000000";
    for (int i = 0; i < 56; i++) {
        char t[3];
        snprintf(t, sizeof t, "%02X", image[static_cast<size_t>(i)]);
        data0 += t;
        if (i < 44) {
            snprintf(t, sizeof t, "%02X", image[static_cast<size_t>(56 + i)]);
            data1 += t;
        }
    }
    // Uploader's frames (source 0, to node 121) only: announces and requests come from the board.
    std::regex ours("can0 (1[0-9A-F]{3}0079)(#+)([0-9A-F]*)\n");
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(frames.begin(), frames.end(), ours); it != std::sregex_iterator(); ++it)
        seen.push_back((*it)[1].str() + (*it)[2].str() + (*it)[3].str());
    ASSERT_EQ(seen.size(), 4u) << frames;
    EXPECT_EQ(seen[0], "17960079#");
    EXPECT_EQ(seen[1], "17890079#01007986");
    EXPECT_TRUE(std::regex_match(seen[2], std::regex("13890079##[04]" + data0))) << seen[2];
    // 52 payload bytes: the bus may carry the next CAN FD length, padded with zeros.
    EXPECT_TRUE(std::regex_match(seen[3], std::regex("13890079##[04]" + data1 + "(00)*"))) << seen[3];
    EXPECT_NE(frames.find("can0 13887900#0000000038000001\n"), std::string::npos) << frames;
}

// Boards as they ship today, one table: the image, the uploader's options, the simulated boards
// beside it, and what each must end with. candump is the independent witness of what the
// uploader (source node 0) sent and to whom.
struct Scenario {
    const char *name;
    size_t imageSize;
    bool prepared;                             // an image with vector 7 at its CRC-32
    std::vector<std::string> uploaderArgs;
    std::vector<std::vector<std::string>> boards; // boardsim options, one list per board
    int uploaderStatus;
    std::vector<int> boardStatuses;
    std::string uploaderSays;                   // in its stdout or stderr
    std::string nodesAddressed;                 // the destinations of the uploader's frames, as "79 7B"
};

class ShippedBoards : public testing::TestWithParam<Scenario> {};

TEST_P(ShippedBoards, AsTheFactsSay)
{
    const Scenario &c = GetParam();
    std::vector<uint8_t> image = c.prepared ? put_image(c.imageSize) : uploader::plain_image(c.imageSize);
    if (!c.prepared)
        uploader::write_file(imagePath, image);
    busrun::BusRun r = busrun::run_on_bus(c.uploaderArgs, c.boards, imagePath);
    EXPECT_EQ(r.status, c.uploaderStatus) << r.err;
    EXPECT_NE((r.out + r.err).find(c.uploaderSays), std::string::npos)
        << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0) << r.err;
    for (size_t i = 0; i < r.boardStatuses.size(); i++)
        EXPECT_EQ(r.boardStatuses[i], c.boardStatuses[i]) << "board " << i << ": " << r.boardOuts[i];
    EXPECT_EQ(busrun::nodes_addressed(r.frames), c.nodesAddressed);
}

const std::string plainImage = "would be rejected by the board's bootloader: its vector 7 (0x00004155) points at no CRC-32";

INSTANTIATE_TEST_SUITE_P(
    Flashes, ShippedBoards,
    testing::Values(
        Scenario{"NewAnnounce", 40000, true, {}, {{"--announce", "new"}}, 0, {0}, "Firmware uploaded...", "79"},
        Scenario{"OldAnnounce", 40000, true, {"--verdict-wait", "3"}, {{"--announce", "old"}}, 0, {0},
                 "Firmware uploaded...", "79"},
        Scenario{"Node123BesideABoardAt121", 40000, true, {"--node", "123", "--verdict-wait", "3"},
                 {{"--node", "123"}, {"--node", "121", "--timeout-ms", "8000"}}, 0, {0, 3},
                 "Ignoring the board at node 121: this run updates node 123 only", "7B"},
        Scenario{"DefaultBesideABoardAt123ErasesNothing", 40000, true, {"--timeout", "4"},
                 {{"--node", "123", "--timeout-ms", "6000"}}, 4, {3},
                 "Board TOOL1LC at node 123 spoke; this run updates node 121: use --node 123", ""},
        Scenario{"FrameLostInTheLastBlock", 40000, true, {}, {{"--drop", "715"}}, 0, {0}, "Firmware uploaded...", "79"},
        Scenario{"ImageFailingTheCheckIsRefused", 40000, false, {}, {{"--timeout-ms", "3000"}}, 1, {3}, plainImage, ""},
        Scenario{"BoardRejectsTheImage", 40000, false, {"--no-check"}, {{}}, 3, {4},
                 "Board 121 rejected the image", "79"},
        Scenario{"ListsTwoBoards", 40000, true, {"--list"},
                 {{"--node", "121", "--timeout-ms", "4000"}, {"--node", "123", "--announce", "old", "--timeout-ms", "4000"}},
                 0, {3, 3}, "Node 123 announces (old form, 4512): board TOOL1LC, firmware 3.5.4", ""}),
    [](const testing::TestParamInfo<Scenario> &i) { return i.param.name; });

// An interface that could not carry the flash is refused before the board hears anything: on a
// bus of its own, a board announcing there gets no answer.
struct BadInterface {
    const char *name;
    const char *setup;
    std::string err;
};

class RefusedInterface : public testing::TestWithParam<BadInterface> {};

TEST_P(RefusedInterface, NothingSentAndWhatToFix)
{
    put_image(1000);
    system("ip link del dev vcan9 2>/dev/null");
    ASSERT_EQ(system((std::string("ip link add dev vcan9 type vcan && ") + GetParam().setup).c_str()), 0);
    fixture::Finished r = fixture::run({quorrelby(), "--if", "vcan9"});
    system("ip link del dev vcan9 2>/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Firmware size 1000\n\rCAN Sockets Receive Demo\r\n");
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, RefusedInterface,
    testing::Values(BadInterface{"ClassicMode", "ip link set vcan9 mtu 16 up",
                                 "vcan9 is not in CAN FD mode (MTU 16, needs 72): set it up with fd on, e.g. ip link "
                                 "set vcan9 down; ip link set vcan9 up type can bitrate 1000000 dbitrate 1000000 fd on\n"},
                    BadInterface{"Down", "ip link set vcan9 mtu 72",
                                 "vcan9 is not up: bring it up in CAN FD mode first, e.g. ip link set vcan9 up type can "
                                 "bitrate 1000000 dbitrate 1000000 fd on\n"}),
    [](const testing::TestParamInfo<BadInterface> &i) { return i.param.name; });

// A bus paced like a real one: a token bucket at 1 Mbit/s with a USB adapter's default transmit
// queue of 10 CAN FD frames. On a bus slow enough to outpace (100 kbit/s), a queue of 2 frames is
// shorter than the uploader's smallest send buffer, so the queue refuses frames (ENOBUFS) and
// each must go again, never be lost nor end the run. The uploader's output is read all along: a
// stalled pipe would stall the flash. Prints the board's time beside the bus's own limit.
struct PacedCase {
    const char *name;
    const char *rate;
    int queueFrames;
    size_t imageSize;
    double bitsPerSecond;
    bool queueRefuses; // the queue must have refused frames, or the case proves nothing
};

// Frames the interface's queueing discipline refused or dropped, from tc's statistics.
long qdisc_drops(const char *ifname)
{
    std::string command = std::string("tc -s qdisc show dev ") + ifname, out;
    FILE *p = popen(command.c_str(), "r");
    char chunk[512];
    while (p && fgets(chunk, sizeof chunk, p))
        out += chunk;
    if (p)
        pclose(p);
    std::smatch m;
    return std::regex_search(out, m, std::regex("dropped (\\d+)")) ? std::stol(m[1]) : -1;
}

class PacedBus : public testing::TestWithParam<PacedCase> {};

TEST_P(PacedBus, FlashWithNoFrameLost)
{
    std::vector<uint8_t> image = put_image(GetParam().imageSize, 0x10000);
    int queueBytes = GetParam().queueFrames * static_cast<int>(CANFD_MTU);
    system("ip link del dev vcan9 2>/dev/null");
    std::string setup = "ip link add dev vcan9 type vcan && ip link set vcan9 mtu 72 up && "
                        "tc qdisc add dev vcan9 root tbf rate " + std::string(GetParam().rate) +
                        " burst 720 limit " + std::to_string(queueBytes);
    ASSERT_EQ(system(setup.c_str()), 0);
    Uploader u = start_uploader({"--if", "vcan9", "--verdict-wait", "3"});
    ASSERT_TRUE(u.listening) << u.out << fixture::take(u.c.err);
    Child board = fixture::spawn({boardsim(), "--image", imagePath, "--interface", "vcan9", "--flash-start", "65536"});
    int status = finish(u, 180000);
    std::string err = fixture::drain(u.c.err, 500);
    std::string boardOut = fixture::drain(board.out, 5000), boardErr = fixture::drain(board.err, 500);
    int boardStatus = fixture::wait_exit(board, 5000);
    fixture::kill_child(u.c);
    fixture::kill_child(board);
    long drops = qdisc_drops("vcan9");
    system("ip link del dev vcan9 2>/dev/null");
    if (GetParam().queueRefuses) {
        EXPECT_GT(drops, 0) << "the queue never refused a frame";
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(boardStatus, 0) << boardOut.substr(0, 2000) << boardErr;
    EXPECT_EQ(boardOut.find("asking again"), std::string::npos) << "no response lost: " << boardOut.substr(0, 2000);
    EXPECT_NE(boardOut.find("image matches"), std::string::npos) << boardOut;
    // The bus's own limit: every response the board took, 72 bytes each at the bucket's rate.
    std::smatch pass;
    ASSERT_TRUE(std::regex_search(boardOut, pass, std::regex("(\\d+) responses, ([0-9.]+) s"))) << boardOut;
    double limit = std::stod(pass[1]) * CANFD_MTU * 8 / GetParam().bitsPerSecond;
    printf("[ figures  ] paced bus, %s, queue of %d frames: %zu bytes, %s responses of 72 bytes in %s s; the bus's "
           "own limit %.2f s; %ld frames refused by the full queue and sent again\n",
           GetParam().rate, GetParam().queueFrames, image.size(), pass[1].str().c_str(), pass[2].str().c_str(), limit,
           drops);
}

INSTANTIATE_TEST_SUITE_P(Queues, PacedBus,
                         testing::Values(PacedCase{"UsbAdapterDefault", "1mbit", 10, 262144, 1e6, false},
                                         PacedCase{"SlowBusTwoFrames", "100kbit", 2, 40000, 1e5, true}),
                         [](const testing::TestParamInfo<PacedCase> &i) { return i.param.name; });

} // namespace
