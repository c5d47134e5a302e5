// The interface's bit rates read from the kernel's link message, as a CAN controller and vcan give it.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <vector>

#include "bitrates.h"

namespace {

// An attribute: header, payload, padding; nested attributes are payloads built the same way.
std::vector<uint8_t> attr(unsigned short type, const void *payload, size_t n)
{
    // The buffer is rounded up to 4 bytes but the header's length is not: "can0" with its null is
    // 5 bytes, so the length says 9 and the attribute fills 12. The zero fill supplies the
    // padding.
    std::vector<uint8_t> a(RTA_SPACE(n), 0);
    rtattr h{static_cast<unsigned short>(RTA_LENGTH(n)), type};
    memcpy(a.data(), &h, sizeof h);
    memcpy(a.data() + RTA_LENGTH(0), payload, n);
    return a;
}
std::vector<uint8_t> attr(unsigned short type, const std::vector<uint8_t> &payload)
{
    return attr(type, payload.data(), payload.size());
}
std::vector<uint8_t> timing(uint32_t bitrate)
{
    // Only the bit rate is set; the other timing fields stay zero.
    can_bittiming t{};
    t.bitrate = bitrate;
    return std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&t), reinterpret_cast<uint8_t *>(&t) + sizeof t);
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// RTM_NEWLINK for an interface of the given kind with the given IFLA_INFO_DATA.
std::vector<uint8_t> link(const char *kind, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> info = attr(IFLA_INFO_KIND, kind, strlen(kind) + 1);
    // With empty data the attribute is left out altogether, as in the vcan case, rather than sent
    // with no payload.
    if (!data.empty())
        info = info + attr(IFLA_INFO_DATA, data);
    std::vector<uint8_t> m(NLMSG_LENGTH(sizeof(ifinfomsg)), 0);
    // The nested flag is part of the type field, so a reader must mask it off before comparing
    // with IFLA_LINKINFO.
    m = m + attr(IFLA_IFNAME, "can0", 5) + attr(IFLA_LINKINFO | NLA_F_NESTED, info);
    // Written last, over the zeroed space at the front, because the length covers every attribute
    // appended above.
    nlmsghdr h{static_cast<uint32_t>(m.size()), RTM_NEWLINK, 0, 1, 0};
    memcpy(m.data(), &h, sizeof h);
    return m;
}

TEST(Bitrates, FromTheKernelsLinkMessage)
{
    std::vector<uint8_t> can = link("can", attr(IFLA_CAN_BITTIMING, timing(500000)) +
                                               attr(IFLA_CAN_DATA_BITTIMING, timing(2000000)));
    LinkBitrates r = bitrates_from_link(can.data(), can.size());
    EXPECT_EQ(r.nominal, 500000u);
    EXPECT_EQ(r.data, 2000000u);

    std::vector<uint8_t> classic = link("can", attr(IFLA_CAN_BITTIMING, timing(1000000)));
    r = bitrates_from_link(classic.data(), classic.size());
    EXPECT_EQ(r.nominal, 1000000u);
    EXPECT_EQ(r.data, 0u) << "no data phase set";

    std::vector<uint8_t> vcan = link("vcan", {});
    r = bitrates_from_link(vcan.data(), vcan.size());
    EXPECT_EQ(r.nominal, 0u);
    EXPECT_EQ(r.data, 0u);

    // Only the size passed shrinks; the header still claims the full length. The missing 8 bytes
    // belong to the data timing, so the nominal rate is intact, yet it must read 0: a short
    // message is refused whole.
    r = bitrates_from_link(can.data(), can.size() - 8);
    EXPECT_EQ(r.nominal, 0u) << "a message shorter than its header says";
}

} // namespace
