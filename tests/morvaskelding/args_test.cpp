// The bridge's command line: which arguments it takes, what it makes of them, and its exact texts.
#include <gtest/gtest.h>

#include <cstring>

#include "args.h"
#include "capture.h"
#include "fixtures.h"
#include "state.h"

using namespace fixture;

namespace {

const std::string rule = "****************************************************************\n\r";
const std::string title = std::string(24, '*') + " morvaskelding " + std::string(25, '*') + "\n\r";
const std::string head = rule + title + rule + rule;
const std::string help = head +
                         "*                    Usage: morvaskelding canxmcuxfd - CAN FD  *\n\r"
                         "*                    Usage: morvaskelding canxmcuxsd - CAN 2.0 *\n\r"
                         "*                  Example: morvaskelding can0mcu1fd           *\n\r"
                         "* Use from systemd service: morvaskelding@can0mcu1fd           *\n\r"
                         "*               Currently only CAN FD is supported!            *\n\r" +
                         rule;
const std::string rejection = "Incorrectly entered parameters!\n\r" + help;

struct ArgCase {
    std::vector<std::string> args; // after the program name
    bool accepted;
    const char *portName = "";
    const char *mcuNr = "";
    unsigned address = 0;
    const char *ttyName = "";
};

std::ostream &operator<<(std::ostream &os, const ArgCase &c)
{
    os << '[';
    for (auto &a : c.args)
        os << '"' << a << "\" ";
    return os << ']';
}

const ArgCase argCases[] = {
    {{"can0mcu1fd"}, true, "can0", "1", 1, "/tmp/ttyCAN0MCU1"},
    {{"vcan0mcufd"}, true, "vcan0", "", 0, "/tmp/ttyVCAN0MCU0"},
    {{"can0mcufd"}, false},    // "fd" at position 7
    {{"can0mcu1sd"}, false},   // no "fd"
    {{"abcmcu1fd"}, false},    // "mcu" at position 3
    {{"canfd0mcu1fd"}, false}, // the first "fd" at position 3
    {{"can0abcdfdmcu1fd"}, false}, // the first "fd" lies inside the interface part
    {{"can0mcu300fd"}, true, "can0", "300", 44, "/tmp/ttyCAN0MCU44"},
    {{"can0mcu-1fd"}, true, "can0", "-1", 255, "/tmp/ttyCAN0MCU255"},
    {{"can0mcu1xfd"}, true, "can0", "1x", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu1fdxyz"}, true, "can0", "1", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu 12fd"}, true, "can0", " 12", 12, "/tmp/ttyCAN0MCU12"},
    {{"can0mcu+7fd"}, true, "can0", "+7", 7, "/tmp/ttyCAN0MCU7"},
    {{"Can_0mcu2fd"}, true, "Can_0", "2", 2, "/tmp/ttyCAN_0MCU2"},
    {{"can0MCU1fd"}, false}, // "mcu" is lower case only
    // 15 characters is the longest interface name; the link path then fills ttyName exactly.
    {{"abcdefghijklmnomcu255fd"}, true, "abcdefghijklmno", "255", 255, "/tmp/ttyABCDEFGHIJKLMNOMCU255"},
    {{"abcdefghijklmnopmcu1fd"}, false},
    {{"can0mcu0000000000000000001fd"}, true, "can0", "0000000000000000001", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu00000000000000000001fd"}, false}, // 20 characters of address
    {{}, false},
    {{"can0mcu1fd", "can1mcu2fd"}, false},
    // The interface part becomes a path under /tmp.
    {{"c/n0mcu1fd"}, false},
    {{"../xmcu1fd"}, false},
    {{"can 0mcu1fd"}, false},
    {{"can\t0mcu1fd"}, false},
};

void clearArgumentState()
{
    memset(portName, 'x', sizeof portName);
    memset(portNameUpper, 'x', sizeof portNameUpper);
    memset(mcuNr, 'x', sizeof mcuNr);
    memset(ttyName, 'x', sizeof ttyName);
    mcuAddress = 99;
}

bool readArgs(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"morvaskelding"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> ptrs;
    for (auto &a : argv)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    return readArgument(static_cast<int>(argv.size()), ptrs.data());
}

class Argument : public testing::TestWithParam<ArgCase> {};

TEST_P(Argument, ReadIntoStateWithExactBanner)
{
    const ArgCase &c = GetParam();
    clearArgumentState();
    ASSERT_EQ(readArgs(c.args), c.accepted);
    if (!c.accepted)
        return;
    EXPECT_STREQ(portName, c.portName);
    EXPECT_STREQ(mcuNr, c.mcuNr);
    EXPECT_EQ(mcuAddress, c.address);
    EXPECT_STREQ(ttyName, c.ttyName);
    std::string upper = c.portName;
    for (auto &ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(portNameUpper, upper);

    Capture out = capture(1);
    printBanner();
    std::string banner = release(out);
    EXPECT_EQ(banner, head + "     CAN port: " + c.portName + "\n\r" + "  Virtual tty: " + c.ttyName + "\n\r" +
                          "  MCU address: " + std::to_string(c.address) + "\n\r" + rule);
}

INSTANTIATE_TEST_SUITE_P(Table, Argument, testing::ValuesIn(argCases));

std::vector<ArgCase> rejectedCases()
{
    std::vector<ArgCase> v;
    for (const ArgCase &c : argCases)
        if (!c.accepted)
            v.push_back(c);
    return v;
}

// Rejection starts nothing, so the real program can run here.
class RejectedArgument : public testing::TestWithParam<ArgCase> {};

TEST_P(RejectedArgument, ProgramPrintsHelpAndExits1)
{
    const ArgCase &c = GetParam();
    std::vector<std::string> argv = {env_or("MORVASKELDING", "morvaskelding")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, rejection);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, RejectedArgument, testing::ValuesIn(rejectedCases()));

TEST(HelpBox, LinesAre64ColumnsWide)
{
    Capture out = capture(1);
    printHelp();
    std::string text = release(out);
    EXPECT_EQ(text, help);
    size_t start = 0, lines = 0;
    for (size_t end; (end = text.find("\n\r", start)) != std::string::npos; start = end + 2, lines++)
        EXPECT_EQ(end - start, 64u) << text.substr(start, end - start);
    EXPECT_EQ(lines, 10u);
    EXPECT_EQ(start, text.size());
}

struct WarnCase {
    const char *arg;
    const char *warning;
};

TEST(WideAddress, WarnsThatNoFrameCanBeReceived)
{
    const WarnCase cases[] = {
        {"can0mcu15fd", ""},
        {"can0mcu0fd", ""},
        {"can0mcu17fd", "Warning: MCU address 17 does not fit 4 bits: frames go to node 1 and none can be "
                        "received from 17\n"},
        {"can0mcu-1fd", "Warning: MCU address 255 does not fit 4 bits: frames go to node 15 and none can be "
                        "received from 255\n"},
    };
    for (const WarnCase &c : cases) {
        ASSERT_TRUE(readArgs({c.arg}));
        Capture err = capture(2);
        warnWideAddress();
        EXPECT_EQ(release(err), c.warning) << c.arg;
    }
}

TEST(Strpos, FirstOccurrenceAtOrAfterOffset)
{
    struct {
        const char *text, *find;
        int offset, expected;
    } cases[] = {
        {"can0mcu1fd", "mcu", 0, 4}, {"can0mcu1fd", "fd", 0, 8},   {"fdcanfd", "fd", 0, 0},
        {"fdcanfd", "fd", 1, 5},     {"fdcanfd", "fd", 5, 5},      {"fdcanfd", "fd", 6, -1},
        {"can0mcu1sd", "fd", 0, -1}, {"abc", "abcd", 0, -1},       {"abc", "c", 3, -1},
        {"abc", "c", 4, -1},         {"", "fd", 0, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(strpos(c.text, c.find, c.offset), c.expected) << c.text << " " << c.find << " " << c.offset;
}

} // namespace
