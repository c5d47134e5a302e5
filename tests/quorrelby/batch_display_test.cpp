// Several boards' bars on one terminal: each line fits its width, the boards' lines go above.
#include <gtest/gtest.h>

#include <cstring>

#include "batch_display.h"
#include "capture.h"

namespace {

void text(BatchDisplay &d, PendingText &pending, const char *bytes)
{
    display_text(d, stdout, pending, bytes, strlen(bytes), false);
}

struct Width {
    int columns;
    bool withBar;
};

class BarLine : public testing::TestWithParam<Width> {};

// The widest figures an image of 6 digits gives; never as wide as the terminal, so no wrap.
TEST_P(BarLine, FitsTheTerminal)
{
    BoardBar bar{123, 45060, 1000, 11500};
    char line[256];
    bar_line(line, sizeof line, bar, 145060, GetParam().columns);
    EXPECT_LT(static_cast<int>(strlen(line)), GetParam().columns) << line;
    EXPECT_EQ(strchr(line, '[') != nullptr, GetParam().withBar) << line;
    if (GetParam().columns >= 60) {
        EXPECT_TRUE(strstr(line, "Board 123 [") == line && strstr(line, "]  31%  45060/145060 bytes  10.5 s"))
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, BarLine,
                         testing::Values(Width{120, true}, Width{80, true}, Width{60, true}, Width{51, true},
                                         Width{50, false}, Width{30, false}, Width{2, false}, Width{1, false}));

TEST(BarLine, EmptyAndFull)
{
    char line[256];
    bar_line(line, sizeof line, BoardBar{121, 0, 0, 0}, 20000, 80);
    EXPECT_STREQ(line, "Board 121 [                              ]   0%  0/20000 bytes  0.0 s");
    bar_line(line, sizeof line, BoardBar{121, 20000, 500, 2800}, 20000, 80);
    EXPECT_STREQ(line, "Board 121 [##############################] 100%  20000/20000 bytes  2.3 s");
}

// A board's lines before any bar go out as they are; once bars are drawn, each line takes them
// off (cursor up over the three, erase), goes out, and the bars are drawn again below it. A
// line's end that has not come yet waits, and goes out when its process ends.
TEST(Display, LinesGoAboveTheBars)
{
    const uint8_t nodes[] = {121, 122, 123};
    BatchDisplay d = display_start(3, nodes, 20000);
    PendingText out{};
    fixture::Capture c = fixture::capture(STDOUT_FILENO);
    text(d, out, "Board 121: acknowledged\nBoard 1");
    EXPECT_EQ(fixture::captured(c), "Board 121: acknowledged\n");
    display_progress(d, 1, 10000, 1000);
    const std::string bars = "Board 121 [                              ]   0%  0/20000 bytes  0.0 s\n"
                             "Board 122 [###############               ]  50%  10000/20000 bytes  0.0 s\n"
                             "Board 123 [                              ]   0%  0/20000 bytes  0.0 s\n";
    EXPECT_EQ(fixture::captured(c), bars);
    text(d, out, "22: its bootloader asks\n");
    EXPECT_EQ(fixture::captured(c), "\033[3A\r\033[JBoard 122: its bootloader asks\n" + bars);
    text(d, out, "Done");
    EXPECT_EQ(fixture::captured(c), "");
    display_text(d, stdout, out, nullptr, 0, true);
    EXPECT_EQ(fixture::release(c), "\033[3A\r\033[JDone\n" + bars);
}

} // namespace
