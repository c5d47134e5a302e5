// Reading link events: which messages say that the bridge's interface was removed.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

#include "can_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One link message as the kernel sends it: header, interface record, then attrLen bytes of attributes.
Bytes linkMessage(uint16_t type, int ifindex, size_t attrLen = 40)
{
    Bytes m(NLMSG_SPACE(sizeof(ifinfomsg) + attrLen), 0xA5);
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg) + attrLen));
    h.nlmsg_type = type;
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_index = ifindex;
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + NLMSG_HDRLEN, &link, sizeof link);
    return m;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Case {
    const char *name;
    Bytes events;
    size_t cut; // bytes of events that the read returned; 0: all
    bool removed;
};

class LinkRemoved : public testing::TestWithParam<Case> {};

TEST_P(LinkRemoved, OnlyTheRemovalOfTheBoundIndexCounts)
{
    const Case &c = GetParam();
    size_t len = c.cut ? c.cut : c.events.size();
    Bytes unaligned(len + 1); // a read buffer gives no alignment guarantee to the records inside
    std::copy_n(c.events.begin(), len, unaligned.begin() + 1);
    EXPECT_EQ(linkRemoved(unaligned.data() + 1, len, 7), c.removed);
}

const Bytes del7 = linkMessage(RTM_DELLINK, 7);

INSTANTIATE_TEST_SUITE_P(
    Events, LinkRemoved,
    testing::Values(Case{"Removed", del7, 0, true},
                    Case{"AnotherRemoved", linkMessage(RTM_DELLINK, 8), 0, false},
                    Case{"ChangedNotRemoved", linkMessage(RTM_NEWLINK, 7), 0, false}, // down, up, renamed
                    Case{"RemovedAfterOthers", join({linkMessage(RTM_NEWLINK, 8, 1200), linkMessage(RTM_DELLINK, 9), del7}), 0, true},
                    Case{"RemovedAndBackAtOnce", join({del7, linkMessage(RTM_NEWLINK, 7)}), 0, true},
                    Case{"Empty", {}, 0, false},
                    // A read that cut its message short still names the index it removed.
                    Case{"TruncatedRemoval", linkMessage(RTM_DELLINK, 7, 4000), 200, true},
                    Case{"TooShortForTheRecord", del7, NLMSG_HDRLEN + 4, false},
                    Case{"ZeroLengthStops", join({Bytes(NLMSG_SPACE(sizeof(ifinfomsg)), 0), del7}), 0, false}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
