// The CAN interface's bit rates from the kernel, and the image's own beside them.
#include "bitrates.h"

#include <cstdio>
#include <cstring>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "klipper_image.h"
#include "progress.h"
#include "state.h"

namespace {

// Compares the bit rates the kernel holds for a CAN interface with those built into the image.
// link_bitrates sends one netlink request and hands the answer to bitrates_from_link, which
// descends through nested attributes to the two timing records. A rate that cannot be found stays
// 0 at every stage, and bitrates_report takes 0 as unknown and does not warn about it.
constexpr int answerWaitMs = 1000;

// The attribute of the given type among the attributes at data (size bytes); nullptr when absent.
const rtattr *attribute(const uint8_t *data, size_t size, unsigned short type)
{
    // Signed on purpose: RTA_NEXT subtracts the padded length, which can take the remainder below
    // zero at the last attribute, and RTA_OK must then see a negative number, not a huge one.
    int left = static_cast<int>(size);
    // The mask strips the flag bits, such as the nested mark, that the kernel may set in the type.
    for (auto a = reinterpret_cast<const rtattr *>(data); RTA_OK(a, left); a = RTA_NEXT(a, left))
        if ((a->rta_type & NLA_TYPE_MASK) == type)
            return a;
    return nullptr;
}

// Accepts the null that attribute returns for a missing entry, so the two calls can be chained
// without a check between them.
uint32_t bitrate_of(const rtattr *timing)
{
    if (!timing || RTA_PAYLOAD(timing) < sizeof(can_bittiming))
        return 0;
    can_bittiming t;
    memcpy(&t, RTA_DATA(timing), sizeof t);
    return t.bitrate;
}

} // namespace

LinkBitrates bitrates_from_link(const uint8_t *message, size_t size)
{
    LinkBitrates rates;
    auto h = reinterpret_cast<const nlmsghdr *>(message);
    // The size test comes first so that the header may be read at all; the last one keeps the
    // subtraction below from wrapping. An error reply has another message type and yields zeros.
    if (size < NLMSG_LENGTH(sizeof(ifinfomsg)) || h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len > size ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return rates;
    const uint8_t *attrs = message + NLMSG_LENGTH(sizeof(ifinfomsg));
    const rtattr *info = attribute(attrs, h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)), IFLA_LINKINFO);
    if (!info)
        return rates;
    const rtattr *data = attribute(static_cast<const uint8_t *>(RTA_DATA(info)), RTA_PAYLOAD(info), IFLA_INFO_DATA);
    if (!data)
        return rates;
    auto at = static_cast<const uint8_t *>(RTA_DATA(data));
    // Each rate is looked up separately, so an interface without a data phase still gives its
    // nominal rate.
    rates.nominal = bitrate_of(attribute(at, RTA_PAYLOAD(data), IFLA_CAN_BITTIMING));
    rates.data = bitrate_of(attribute(at, RTA_PAYLOAD(data), IFLA_CAN_DATA_BITTIMING));
    return rates;
}

LinkBitrates link_bitrates(const char *ifname)
{
    LinkBitrates rates;
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return rates;
    struct {
        nlmsghdr h;
        ifinfomsg i;
    } ask{};
    ask.h.nlmsg_len = sizeof ask;
    ask.h.nlmsg_type = RTM_GETLINK;
    ask.h.nlmsg_flags = NLM_F_REQUEST;
    ask.i.ifi_family = AF_UNSPEC;
    // An unknown name gives index 0, and the test below then sends nothing.
    ask.i.ifi_index = static_cast<int>(if_nametoindex(ifname));
    // Aligned because the parser reads the message header in place.
    alignas(nlmsghdr) uint8_t answer[16384];
    pollfd ready{s, POLLIN, 0};
    // The request names one link and asks for no dump, so a single recv suffices; the poll bounds
    // the wait to one second.
    if (ask.i.ifi_index > 0 && send(s, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask) &&
        poll(&ready, 1, answerWaitMs) == 1) {
        ssize_t n = recv(s, answer, sizeof answer, 0);
        if (n > 0)
            rates = bitrates_from_link(answer, static_cast<size_t>(n));
    }
    close(s);
    return rates;
}

void bitrates_report(const char *ifname, unsigned duetAddress)
{
    const KlipperFacts &f = imageTarget.facts;
    if (f.nominalBitrate <= 0)
        return;
    int node = bridge_node_of(f, duetAddress);
    char how[96];
    if (f.node == 0)
        snprintf(how, sizeof how, "its board's Duet address - 120, so %d at address %u (%ld without one)", node,
                 duetAddress, f.nodeDefault);
    else
        snprintf(how, sizeof how, "fixed");
    trace("Image: this project's Klipper, node %d (%s), %ld bit/s, data %ld bit/s, bit-rate switching %s\r\n", node,
          how, f.nominalBitrate, f.dataBitrate, f.brs == 1 ? "on" : "off");
    if (progressMode)
        printf("The new firmware announces from node %d (%s), at %ld bit/s, data %ld bit/s, bit-rate switching %s\n",
               node, how, f.nominalBitrate, f.dataBitrate, f.brs == 1 ? "on" : "off");
    LinkBitrates link = link_bitrates(ifname);
    // An interface at 500000 against an image at 1000000 differs; one reporting 0 does not.
    bool nominalDiffers = link.nominal != 0 && link.nominal != static_cast<uint32_t>(f.nominalBitrate);
    bool dataDiffers = link.data != 0 && f.dataBitrate > 0 && link.data != static_cast<uint32_t>(f.dataBitrate);
    // Only a warning: nothing is returned, so the caller cannot tell that the rates differ.
    if (nominalDiffers || dataDiffers)
        fprintf(stderr, "%s runs at %u bit/s, data %u bit/s, but the image's Klipper at %ld, data %ld: the new "
                "firmware would not be heard on this bus; set %s to the build's rates (ip link set %s down; ip link set %s up type can bitrate %ld dbitrate %ld "
                "fd on) or build Klipper for the bus's\n", ifname, link.nominal, link.data, f.nominalBitrate,
                f.dataBitrate, ifname, ifname, ifname, f.nominalBitrate, f.dataBitrate);
}
