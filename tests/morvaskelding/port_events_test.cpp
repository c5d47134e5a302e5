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

// Records of the link's directory watch with their names, NUL-padded to len as the kernel pads them.
std::vector<char> named(std::initializer_list<std::pair<int, const char *>> recs, uint32_t padTo = 16)
{
    std::vector<char> buf;
    for (auto [wd, name] : recs) {
        inotify_event ev{wd, IN_DELETE, 0, padTo};
        const char *p = reinterpret_cast<const char *>(&ev);
        buf.insert(buf.end(), p, p + sizeof ev);
        std::vector<char> n(padTo, '\0');
        memcpy(n.data(), name, strlen(name));
        buf.insert(buf.end(), n.begin(), n.end());
    }
    return buf;
}

TEST(PortEvents, LinkEventNamesTheLinkExactly)
{
    struct {
        const char *what;
        std::vector<char> buf;
        bool expected;
    } cases[] = {
        {"the link", named({{7, "ttyCAN0MCU1"}}), true},
        {"another file", named({{7, "ttyCAN0MCU12"}}), false},
        {"a prefix of it", named({{7, "ttyCAN0MCU"}}), false},
        {"its lock file", named({{7, "ttyCAN0MCU1.lock"}}, 32), false},
        {"another watch", named({{3, "ttyCAN0MCU1"}}), false},
        {"after another file", named({{7, "x"}, {7, "ttyCAN0MCU1"}}), true},
    };
    for (auto &c : cases)
        EXPECT_EQ(linkEventIn(c.buf.data(), c.buf.size(), 7, "ttyCAN0MCU1"), c.expected) << c.what;
    std::vector<char> cut = named({{7, "ttyCAN0MCU1"}});
    EXPECT_FALSE(linkEventIn(cut.data(), cut.size() - 6, 7, "ttyCAN0MCU1")) << "a name cut short by the read";
}

} // namespace
