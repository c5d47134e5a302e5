// What the bridge says of its interface's MTU: only a change is told, and only CAN FD's 72
// carries its frames.
#include <gtest/gtest.h>

#include <string>

#include "can_link.h"

namespace {

TEST(MtuLine, ToldOnceAtStartAndAgainOnEveryChange)
{
    struct {
        int before, now;
        const char *line; // nullptr: nothing to tell
    } cases[] = {
        {0, 72, nullptr}, // first look, CAN FD: the normal start says nothing
        {0, 16, "can0 is not in CAN FD mode: MTU 16, not 72; no block can be sent until it is set up with \"fd on\""},
        {16, 16, nullptr}, // no change: not told again on every link event
        {16, 72, "can0: in CAN FD mode now (MTU 72); relaying"},
        {72, 72, nullptr},
        {72, 16, "can0 is not in CAN FD mode: MTU 16, not 72; no block can be sent until it is set up with \"fd on\""},
        {16, 8, "can0 is not in CAN FD mode: MTU 8, not 72; no block can be sent until it is set up with \"fd on\""},
        {16, 0, nullptr}, // the question failed: nothing is known
    };
    for (const auto &c : cases) {
        char line[160];
        const char *got = mtuLine("can0", c.before, c.now, line, sizeof line);
        if (c.line == nullptr)
            EXPECT_EQ(got, nullptr) << c.before << " -> " << c.now << ": " << got;
        else
            EXPECT_STREQ(got, c.line) << c.before << " -> " << c.now;
    }
}

TEST(MtuLine, LongestInterfaceNameFitsTheLine)
{
    char line[160];
    const char *got = mtuLine("abcdefghijklmno", 0, 16, line, sizeof line);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(std::string(got).find("\"fd on\""), std::string::npos) << got;
}

} // namespace
