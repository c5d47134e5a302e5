// The uploader's command line: what each option sets, and what ends the run before anything opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"
#include "uploader_fixtures.h"

namespace {

// Each case is a command line with the exit status and the opening text expected of it. The test
// body passes the arguments to parse_args in a child process; a negative status means the run
// would go on, so the child prints the parsed options as one line. The parent then compares that
// line, or the message printed instead, with the case. The text is matched as a prefix, so a case
// pins only what it spells out: List stops after "list 1" and leaves check and the later fields
// untested.
struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
    int status; // -1: go on
    std::string says; // start of stdout, or of stderr for an error
};

class Args : public testing::TestWithParam<ArgsCase> {};

TEST_P(Args, StatusAndText)
{
    // A copy, since argv needs writable characters and the parameter is const. It must outlive
    // argv, which points into these strings.
    std::vector<std::string> args = GetParam().args;
    uploader::Outcome o = uploader::in_child([&](int) {
        std::vector<char *> argv = {const_cast<char *>("quorrelby")};
        for (std::string &a : args)
            argv.push_back(a.data());
        UploaderOptions options;
        int status = parse_args(static_cast<int>(argv.size()), argv.data(), &options);
        // The parsed options reach the parent only as this text, so its wording and order must
        // match the cases below. A null prepare prints as "-", because %s needs a string.
        if (status < 0)
            printf("if %s image %s node %u timeout %d list %d check %d prepare %s verdict %d", options.interface,
                   options.image, options.node, options.timeoutSeconds, options.list, options.check,
                   options.prepare ? options.prepare : "-", options.verdictSeconds);
        // Printed for several boards, or for a single one chosen with --mcu: "--mcu 2" gives "
        // boards 122/2". A board without an mcu shows -1, as in "121/-1".
        if (status < 0 && (options.boards > 1 || options.mcu > 0)) {
            printf(" boards");
            for (int i = 0; i < options.boards; i++)
                printf(" %u/%d", options.nodes[i], options.mcus[i]);
        }
        // An exit status cannot be negative, so 100 stands for "go on"; it must stay distinct from
        // the statuses parse_args returns to end a run. exit also flushes the text printed above.
        exit(status < 0 ? 100 : status);
    });
    EXPECT_EQ(o.status, GetParam().status < 0 ? 100 : GetParam().status);
    // Usage errors are expected on stderr, while --help, --version and the printed options are
    // expected on stdout.
    std::string text = GetParam().status == statusUsage ? o.err : o.out;
    EXPECT_TRUE(text.starts_with(GetParam().says)) << text;
    if (GetParam().status == statusUsage) {
        EXPECT_NE(o.err.find("Usage: quorrelby"), std::string::npos) << "a bad option shows the usage";
    }
}

// The cases fix the limits from both sides where they can: node 123 passes, 0 and 127 do not. With
// --mcu alone the node is 120 plus its number, so "1,2,3" gives 121, 122 and 123, while an
// explicit --node list is paired with it in order. The refused interface name has 16 characters,
// one more than Linux allows beside the terminating null. Names become part of the gtest names, so
// they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, Args,
    testing::Values(
        ArgsCase{"None", {}, -1, "if can0 image /opt/klipper.bin node 121 timeout 0 list 0 check 1 prepare - verdict 10"},
        ArgsCase{"All",
                 {"--if", "can1", "--image", "/tmp/k.bin", "--node", "123", "--timeout", "30", "--no-check",
                  "--verdict-wait", "3"},
                 -1, "if can1 image /tmp/k.bin node 123 timeout 30 list 0 check 0 prepare - verdict 3"},
        ArgsCase{"List", {"--list", "--if", "vcan0"}, -1, "if vcan0 image /opt/klipper.bin node 121 timeout 0 list 1"},
        ArgsCase{"Prepare", {"--prepare", "out/klipper.bin"}, -1,
                 "if can0 image /opt/klipper.bin node 121 timeout 0 list 0 check 1 prepare out/klipper.bin"},
        ArgsCase{"Help", {"--help"}, 0, "Usage: quorrelby"},
        ArgsCase{"Version", {"--version"}, 0, "quorrelby 0."},
        ArgsCase{"Node0", {"--node", "0"}, statusUsage, "quorrelby: bad option or value: --node 0"},
        ArgsCase{"Node127", {"--node", "127"}, statusUsage, "quorrelby: bad option or value: --node 127"},
        ArgsCase{"NodeNotANumber", {"--node", "12x"}, statusUsage, "quorrelby: bad option or value: --node 12x"},
        ArgsCase{"TimeoutZero", {"--timeout", "0"}, statusUsage, "quorrelby: bad option or value: --timeout 0"},
        ArgsCase{"VerdictWaitBelowTheBootloadersWaits", {"--verdict-wait", "2"}, statusUsage,
                 "quorrelby: bad option or value: --verdict-wait 2"},
        ArgsCase{"InterfaceNameTooLong", {"--if", "sixteencharsname"}, statusUsage, "quorrelby: bad option or value"},
        ArgsCase{"Unknown", {"--bogus"}, statusUsage, "quorrelby: unknown option or missing value: --bogus"},
        ArgsCase{"MissingValue", {"--node"}, statusUsage, "quorrelby: unknown option or missing value: --node"},
        // Several boards: each node with its --mcu node, if any.
        ArgsCase{"NodeList", {"--node", "121,122,123"}, -1,
                 "if can0 image /opt/klipper.bin node 121 timeout 0 list 0 check 1 prepare - verdict 10 boards 121/-1 "
                 "122/-1 123/-1"},
        ArgsCase{"McuGivesTheNode", {"--mcu", "2"}, -1,
                 "if can0 image /opt/klipper.bin node 122 timeout 0 list 0 check 1 prepare - verdict 10 boards 122/2"},
        ArgsCase{"McuList", {"--mcu", "1,2,3"}, -1,
                 "if can0 image /opt/klipper.bin node 121 timeout 0 list 0 check 1 prepare - verdict 10 boards 121/1 "
                 "122/2 123/3"},
        ArgsCase{"McuListWithNodes", {"--mcu", "1,2", "--node", "30,40"}, -1,
                 "if can0 image /opt/klipper.bin node 30 timeout 0 list 0 check 1 prepare - verdict 10 boards 30/1 40/2"},
        ArgsCase{"NodeTwice", {"--node", "121,121"}, statusUsage, "quorrelby: bad option or value: --node 121,121"},
        ArgsCase{"NodeListEndsInAComma", {"--node", "121,"}, statusUsage, "quorrelby: bad option or value: --node 121,"},
        ArgsCase{"NineBoards", {"--node", "1,2,3,4,5,6,7,8,9"}, statusUsage, "quorrelby: bad option or value"},
        ArgsCase{"Mcu16", {"--mcu", "16"}, statusUsage, "quorrelby: bad option or value: --mcu 16"},
        ArgsCase{"ListsOfOtherLengths", {"--node", "121,122", "--mcu", "1"}, statusUsage,
                 "quorrelby: --node names 2 boards, --mcu 1: give one node"},
        ArgsCase{"BridgeNodeWithSeveralBoards", {"--node", "121,122", "--bridge-node", "1"}, statusUsage,
                 "quorrelby: --bridge-node names one node, but this run flashes 2 boards"}),
    [](const testing::TestParamInfo<ArgsCase> &i) { return i.param.name; });

} // namespace
