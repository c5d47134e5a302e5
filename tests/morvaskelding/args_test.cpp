// The bridge's command line: which arguments it takes, what it makes of them, and its exact texts.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "args.h"
#include "capture.h"
#include "fixtures.h"
#include "state.h"

using namespace fixture;

namespace {

// Lines end in "\n\r", line feed first, as the bridge prints them outside the journal. Constants
// of one file are initialized from top to bottom, so rule and title have to stay above head, help
// and rejection, which are built from them.
const std::string rule = "****************************************************************\n\r";
// 24 stars, the name with a space on either side (15 characters) and 25 stars make 64 columns, the
// width of rule.
const std::string title = std::string(24, '*') + " morvaskelding " + std::string(25, '*') + "\n\r";
const std::string head = rule + title + rule + rule;
const std::string help = head +
                         "*                    Usage: morvaskelding canxmcuxfd - CAN FD  *\n\r"
                         "*                    Usage: morvaskelding canxmcuxsd - CAN 2.0 *\n\r"
                         "*                  Example: morvaskelding can0mcu1fd           *\n\r"
                         "* Use from systemd service: morvaskelding@can0mcu1fd           *\n\r"
                         "*               Currently only CAN FD is supported!            *\n\r" +
                         rule;
// What a refused command line leaves on standard output. The reason goes to standard error, so the
// tests compare the two streams apart.
const std::string rejection = "Incorrectly entered parameters!\n\r" + help;

// A rejected row stops after its message: the defaults fill the remaining fields, which the tests
// then do not look at.
struct ArgCase {
    std::vector<std::string> args; // after the program name
    const char *rejection;         // the line on standard error; nullptr when the argument is accepted
    const char *portName = "";
    const char *mcuNr = "";
    unsigned address = 0;
    const char *ttyName = "";
};

// googletest finds this operator through the type's namespace and prints a row with it, as
// ["can0mcu1fd" ]; without it a row would be shown as raw bytes.
std::ostream &operator<<(std::ostream &os, const ArgCase &c)
{
    os << '[';
    for (auto &a : c.args)
        os << '"' << a << "\" ";
    return os << ']';
}

const char *const ok = nullptr;

// The address keeps the low 8 bits of the number: 300 - 256 = 44, and -1 becomes 255, while mcuNr
// keeps the text as typed. The link path is made from the reduced number, so "300" ends in MCU44
// and an empty address in MCU0. The longest path is 8 + 15 + 3 + 3 = 29 characters and its
// terminator.
const ArgCase argCases[] = {
    {{"can0mcu1fd"}, ok, "can0", "1", 1, "/tmp/ttyCAN0MCU1"},
    {{"vcan0mcufd"}, ok, "vcan0", "", 0, "/tmp/ttyVCAN0MCU0"},
    {{"can0mcufd"}, "Rejected argument \"can0mcufd\": no MCU address between \"mcu\" and \"fd\"\n"},
    {{"can0mcu1sd"}, "Rejected argument \"can0mcu1sd\": no \"fd\" in it: only CAN FD is supported, e.g. can0mcu1fd\n"},
    {{"abcmcu1fd"}, "Rejected argument \"abcmcu1fd\": the interface name before \"mcu\" is shorter than 4 characters\n"},
    {{"canfd0mcu1fd"}, "Rejected argument \"canfd0mcu1fd\": its first \"fd\" lies inside the interface name\n"},
    {{"can0abcdfdmcu1fd"}, "Rejected argument \"can0abcdfdmcu1fd\": its first \"fd\" lies inside the interface name\n"},
    {{"can0mcu300fd"}, ok, "can0", "300", 44, "/tmp/ttyCAN0MCU44"},
    {{"can0mcu-1fd"}, ok, "can0", "-1", 255, "/tmp/ttyCAN0MCU255"},
    {{"can0mcu1xfd"}, ok, "can0", "1x", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu1fdxyz"}, ok, "can0", "1", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu 12fd"}, ok, "can0", " 12", 12, "/tmp/ttyCAN0MCU12"},
    {{"can0mcu+7fd"}, ok, "can0", "+7", 7, "/tmp/ttyCAN0MCU7"},
    {{"Can_0mcu2fd"}, ok, "Can_0", "2", 2, "/tmp/ttyCAN_0MCU2"},
    {{"can0MCU1fd"}, "Rejected argument \"can0MCU1fd\": no \"mcu\" in it, e.g. can0mcu1fd\n"}, // lower case only
    {{"mcu1fd"}, "Rejected argument \"mcu1fd\": the interface name before \"mcu\" is shorter than 4 characters\n"},
    // 15 characters is the longest interface name; the link path then fills ttyName exactly.
    {{"abcdefghijklmnomcu255fd"}, ok, "abcdefghijklmno", "255", 255, "/tmp/ttyABCDEFGHIJKLMNOMCU255"},
    {{"abcdefghijklmnopmcu1fd"},
     "Rejected argument \"abcdefghijklmnopmcu1fd\": the interface name before \"mcu\" is longer than 15 characters\n"},
    {{"can0mcu0000000000000000001fd"}, ok, "can0", "0000000000000000001", 1, "/tmp/ttyCAN0MCU1"},
    {{"can0mcu00000000000000000001fd"}, // 20 characters of address
     "Rejected argument \"can0mcu00000000000000000001fd\": the MCU address between \"mcu\" and \"fd\" is longer "
     "than 19 characters\n"},
    {{}, "Rejected command line of 0 arguments: one argument expected, e.g. can0mcu1fd\n"},
    {{"can0mcu1fd", "can1mcu2fd"}, "Rejected command line of 2 arguments: one argument expected, e.g. can0mcu1fd\n"},
    // The interface part becomes a path under /tmp.
    {{"c/n0mcu1fd"}, "Rejected argument \"c/n0mcu1fd\": the interface name holds a \"/\" or white space\n"},
    {{"../xmcu1fd"}, "Rejected argument \"../xmcu1fd\": the interface name holds a \"/\" or white space\n"},
    {{"can 0mcu1fd"}, "Rejected argument \"can 0mcu1fd\": the interface name holds a \"/\" or white space\n"},
    // The reason stays one line whatever the argument holds.
    {{"can\t0mcu1fd"}, "Rejected argument \"can\\x090mcu1fd\": the interface name holds a \"/\" or white space\n"},
};

// Fills the arrays to the last byte with no terminator, so the string comparisons that follow hold
// only if readArgument ends each string itself. It also keeps one row's result from passing for
// the next one's.
void clearArgumentState()
{
    memset(portName, 'x', sizeof portName);
    memset(portNameUpper, 'x', sizeof portNameUpper);
    memset(mcuNr, 'x', sizeof mcuNr);
    memset(ttyName, 'x', sizeof ttyName);
    // No row expects 99, so an address left unwritten shows up.
    mcuAddress = 99;
}

// Calls readArgument with a count and a null-terminated pointer array, as main would get them. The
// strings belong to this function and are gone when it returns; what a test can look at afterwards
// is the global state.
bool readArgs(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"morvaskelding"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> ptrs;
    // Pointers are taken once argv is complete: a later insert could move the strings and leave
    // them dangling.
    for (auto &a : argv)
        ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    // The count includes the program name, so an empty args arrives as 1 and is the row reported
    // as "0 arguments".
    return readArgument(static_cast<int>(argv.size()), ptrs.data());
}

class Argument : public testing::TestWithParam<ArgCase> {};

TEST_P(Argument, ReadIntoStateWithExactBanner)
{
    const ArgCase &c = GetParam();
    clearArgumentState();
    // An assertion that ends the test here, because the state means nothing to compare if
    // acceptance itself came out wrong.
    ASSERT_EQ(readArgs(c.args), c.rejection == nullptr);
    if (c.rejection != nullptr)
        return;
    EXPECT_STREQ(portName, c.portName);
    EXPECT_STREQ(mcuNr, c.mcuNr);
    EXPECT_EQ(mcuAddress, c.address);
    EXPECT_STREQ(ttyName, c.ttyName);
    // The expected upper-case name is derived from the row: "Can_0" gives "CAN_0", with digits and
    // the underscore unchanged.
    std::string upper = c.portName;
    for (auto &ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(portNameUpper, upper);

    // printBanner takes its values from the state that readArgs has just filled, so it has to come
    // after it. Descriptor 1 is captured just around the call.
    Capture out = capture(1);
    printBanner();
    std::string banner = release(out);
    // The banner shows the reduced address and not the typed text: "can0mcu300fd" prints 44.
    EXPECT_EQ(banner, head + "     CAN port: " + c.portName + "\n\r" + "  Virtual tty: " + c.ttyName + "\n\r" +
                          "  MCU address: " + std::to_string(c.address) + "\n\r" + rule);
}

INSTANTIATE_TEST_SUITE_P(Table, Argument, testing::ValuesIn(argCases));

// Leaves out the accepted rows, since with those the real program would go on to start the bridge
// instead of exiting.
std::vector<ArgCase> rejectedCases()
{
    std::vector<ArgCase> v;
    for (const ArgCase &c : argCases)
        if (c.rejection != nullptr)
            v.push_back(c);
    return v;
}

// Rejection starts nothing, so the real program can run here.
class RejectedArgument : public testing::TestWithParam<ArgCase> {};

TEST_P(RejectedArgument, ProgramPrintsHelpAndWhyAndExits1)
{
    const ArgCase &c = GetParam();
    // The environment variable MORVASKELDING can name the program to test; otherwise the plain
    // name is used.
    std::vector<std::string> argv = {env_or("MORVASKELDING", "morvaskelding")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, rejection);
    EXPECT_EQ(r.err, c.rejection);
}

INSTANTIATE_TEST_SUITE_P(Table, RejectedArgument, testing::ValuesIn(rejectedCases()));

// --help and --version are answered with status 0 and start nothing; only these exact words.
TEST(Answer, HelpAndVersionExit0AndNearMissesAreRejected)
{
    // The two words count only when they stand alone: a second argument, even the other word,
    // makes the command line a rejected one. Help that was asked for comes without the
    // "Incorrectly entered" line, and the version line ends in "\n" alone.
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--help"}, 0, help},
        {{"--version"}, 0, std::string("morvaskelding ") + MORVASKELDING_VERSION + "\n"},
        {{"-h"}, 1, rejection},
        {{"--helpx"}, 1, rejection},
        {{"--help", "can0mcu1fd"}, 1, rejection},
        {{"--version", "--help"}, 1, rejection},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {env_or("MORVASKELDING", "morvaskelding")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Finished r = run(argv);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // Standard error has to be empty on success and has to hold something on rejection; the
        // exact reasons are checked by the table above.
        EXPECT_EQ(r.err.empty(), c.status == 0) << c.args[0] << ": " << r.err;
    }
}

TEST(Rejection, LongArgumentIsCutAndControlCharactersShown)
{
    // The line feed is white space inside the interface name, yet the reason expected is the
    // missing "fd", so that check comes before the one on the name's characters. Shown, the
    // argument takes 4 + 4 + 4 + 4 characters for can0, \x0a, mcu1 and \x7f, then 108 of the 200 x
    // and 3 dots: 127.
    std::string arg = "can0\nmcu1\x7f" + std::string(200, 'x');
    char *argv[] = {const_cast<char *>("morvaskelding"), arg.data(), nullptr};
    Capture out = capture(1);
    Capture err = capture(2);
    printRejection(2, argv);
    std::string why = release(err);
    EXPECT_EQ(release(out), rejection);
    // 127 characters between the quotes fill the 128 bytes shown with the terminator.
    EXPECT_EQ(why, "Rejected argument \"can0\\x0amcu1\\x7f" + std::string(108, 'x') +
                       "...\": no \"fd\" in it: only CAN FD is supported, e.g. can0mcu1fd\n");
}

// Under systemd, JOURNAL_STREAM names (device:inode) the stream it connected to the journal.
std::string streamId(int d)
{
    struct stat st{};
    fstat(d, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Erases the "\r" and keeps the "\n" before it, so "a\n\rb" becomes "a\nb".
std::string withoutCarriageReturns(std::string text)
{
    for (size_t at; (at = text.find("\n\r")) != std::string::npos;)
        text.erase(at + 1, 1);
    return text;
}

// The journal stores a line that starts with "\r" as binary data: there the lines end "\n" alone;
// anywhere else, even with a JOURNAL_STREAM that names another file, they stay as they are.
TEST(Journal, LinesEndWithoutCarriageReturnOnlyWhenStandardOutputIsTheJournal)
{
    // The value is copied because setenv and unsetenv below may invalidate the pointer. After
    // that, inherited serves just to tell whether the variable was set.
    const char *inherited = getenv("JOURNAL_STREAM");
    std::string saved = inherited ? inherited : "";
    ASSERT_TRUE(readArgs({"can0mcu1fd"}));
    char *bad[] = {const_cast<char *>("morvaskelding"), const_cast<char *>("can0mcu1sd"), nullptr};
    const std::string banner = head + "     CAN port: can0\n\r  Virtual tty: /tmp/ttyCAN0MCU1\n\r  MCU address: 1\n\r" + rule;
    const std::string why = "Rejected argument \"can0mcu1sd\": no \"fd\" in it: only CAN FD is supported, e.g. can0mcu1fd\n";

    Capture out = capture(1);
    Capture err = capture(2);
    // Taken after the capture, so that it names the stream the prints below go to and not the one
    // the test was started with.
    const std::string id = streamId(1);
    const std::string dev = id.substr(0, id.find(':')), ino = id.substr(id.find(':') + 1);
    // The value has to match in full. With inode 12, "another inode" is 120, and with device 5,
    // "another device" is 51, so a comparison by prefix would be caught. Standard error's own id
    // does not count either.
    const struct {
        const char *what;
        std::string value; // "-": unset
        bool journal;
    } cases[] = {
        {"standard output", id, true},
        {"unset", "-", false},
        {"empty", "", false},
        {"standard error", streamId(2), false},
        {"another inode", dev + ":" + ino + "0", false},
        {"another device", dev + "1:" + ino, false},
        {"trailing text", id + "x", false},
        {"no device", ":" + ino, false},
        {"no inode", dev + ":", false},
    };
    for (const auto &c : cases) {
        if (c.value == "-")
            unsetenv("JOURNAL_STREAM");
        else
            setenv("JOURNAL_STREAM", c.value.c_str(), 1);
        printBanner();
        printHelp();
        printRejection(2, bad);
        // The expected text is that of one round, so captured has to hand over what was printed
        // since the last call. printRejection prints the help again, which is why rejection
        // follows help.
        std::string printed = captured(out), expected = banner + help + rejection;
        EXPECT_EQ(printed, c.journal ? withoutCarriageReturns(expected) : expected) << c.what;
        EXPECT_EQ(printed.find('\r') == std::string::npos, c.journal) << c.what;
        // The reason has no "\r" in either setting, so it is the same in each case.
        EXPECT_EQ(captured(err), why) << c.what;
    }
    release(out);
    release(err);
    // The variable belongs to the whole process, so later tests and the programs they run would
    // otherwise inherit the last case's value.
    if (inherited)
        setenv("JOURNAL_STREAM", saved.c_str(), 1);
    else
        unsetenv("JOURNAL_STREAM");
}

TEST(HelpBox, LinesAre64ColumnsWide)
{
    Capture out = capture(1);
    printHelp();
    std::string text = release(out);
    EXPECT_EQ(text, help);
    // Steps over both characters of each line end. The ten lines are four of head, five of text
    // and the closing rule; start ending at the text's size shows that nothing follows the last
    // line end.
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
    // Frames carry the low 4 bits: 17 leaves 1 and 255 leaves 15. The largest address that fits,
    // 15, has to stay silent.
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
    // The offset itself is included: from 5 the "fd" at 5 is found, from 6 it is not. Offset 3 in
    // "abc" is its terminator and 4 lies beyond it; both have to give -1.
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
