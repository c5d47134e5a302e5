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

// Every record of the port's watch, in order, and none of another watch.
std::vector<uint32_t> portEvents(const std::vector<char> &buf, size_t len, int wd)
{
    std::vector<uint32_t> masks;
    size_t pos = 0;
    while (uint32_t mask = nextPortEvent(buf.data() + 1, len, pos, wd))
        masks.push_back(mask);
    return masks;
}

TEST(PortEvents, EveryRecordOfTheWatchInOrder)
{
    using M = std::vector<uint32_t>;
    struct {
        const char *what;
        std::vector<char> buf;
        M expected;
    } cases[] = {
        {"nothing read", records({}), M{}},
        {"only another watch", records({{5, IN_OPEN, 0}}), M{}},
        {"open", records({{3, IN_OPEN, 0}}), M{IN_OPEN}},
        {"close after write", records({{3, IN_CLOSE_WRITE, 0}}), M{IN_CLOSE_WRITE}},
        {"another watch with a name first", records({{5, IN_CLOSE_NOWRITE, 32}, {3, IN_OPEN, 0}}), M{IN_OPEN}},
        {"open then close", records({{3, IN_OPEN, 0}, {3, IN_CLOSE_NOWRITE, 0}}), M{IN_OPEN, IN_CLOSE_NOWRITE}},
        {"close then reopen", records({{3, IN_CLOSE_WRITE, 0}, {5, IN_OPEN, 8}, {3, IN_OPEN, 0}}),
         M{IN_CLOSE_WRITE, IN_OPEN}},
        {"watch removed", records({{3, IN_IGNORED, 0}}), M{IN_IGNORED}},
    };
    for (auto &c : cases)
        EXPECT_EQ(portEvents(c.buf, c.buf.size() - 1, 3), c.expected) << c.what;
}

TEST(PortEvents, NeverReadsPastTheBytesRead)
{
    std::vector<char> buf = records({{5, IN_OPEN, 16}, {3, IN_OPEN, 0}});
    // The second header is cut short by one byte: it does not count.
    EXPECT_EQ(portEvents(buf, buf.size() - 2, 3), std::vector<uint32_t>{});
}

} // namespace
