// Picking the port's event out of a read of inotify records.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/inotify.h>
#include <vector>

#include "port_events.h"

namespace {

struct Rec {
    int wd;
    uint32_t mask;
    uint32_t nameLen; // bytes of name after the header
};

std::vector<char> records(std::initializer_list<Rec> recs)
{
    std::vector<char> buf(1, 'x'); // one byte ahead: records need not be aligned
    for (const Rec &r : recs) {
        inotify_event ev{r.wd, r.mask, 0, r.nameLen};
        const char *p = reinterpret_cast<const char *>(&ev);
        buf.insert(buf.end(), p, p + sizeof ev);
        buf.insert(buf.end(), r.nameLen, 'n');
    }
    return buf;
}

TEST(FirstPortEvent, FirstRecordOfTheWatchWins)
{
    struct {
        const char *what;
        std::vector<char> buf;
        uint32_t expected;
    } cases[] = {
        {"nothing read", records({}), 0},
        {"only another watch", records({{5, IN_OPEN, 0}}), 0},
        {"open", records({{3, IN_OPEN, 0}}), IN_OPEN},
        {"close after write", records({{3, IN_CLOSE_WRITE, 0}}), IN_CLOSE_WRITE},
        {"another watch with a name first", records({{5, IN_CLOSE_NOWRITE, 32}, {3, IN_OPEN, 0}}), IN_OPEN},
        {"open then close", records({{3, IN_OPEN, 0}, {3, IN_CLOSE_NOWRITE, 0}}), IN_OPEN},
        {"close then open", records({{3, IN_CLOSE_NOWRITE, 0}, {3, IN_OPEN, 0}}), IN_CLOSE_NOWRITE},
        {"watch removed", records({{3, IN_IGNORED, 0}, {3, IN_OPEN, 0}}), IN_IGNORED},
    };
    for (auto &c : cases)
        EXPECT_EQ(firstPortEvent(c.buf.data() + 1, c.buf.size() - 1, 3), c.expected) << c.what;
}

TEST(FirstPortEvent, NeverReadsPastTheBytesRead)
{
    std::vector<char> buf = records({{5, IN_OPEN, 16}, {3, IN_OPEN, 0}});
    // The second header is cut short by one byte: it does not count.
    EXPECT_EQ(firstPortEvent(buf.data() + 1, buf.size() - 2, 3), 0u);
}

} // namespace
