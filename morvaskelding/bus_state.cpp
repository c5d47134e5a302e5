// The CAN bus's health as the interface reports it (error frames, the link's CAN state), and the
// lines that tell a user of its changes: pure helpers, the receive thread does the I/O.
#include "bus_state.h"

#include <cstdio>
#include <cstring>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace {

constexpr int lineGapMs = 1000; // at most one line a second

// The attribute of type type among those in [at, at + len), or nullptr.
const rtattr *findAttr(const rtattr *at, int len, unsigned short type)
{
    for (; RTA_OK(at, len); at = RTA_NEXT(at, len))
        if ((at->rta_type & NLA_TYPE_MASK) == type)
            return at;
    return nullptr;
}

} // namespace

BusReport busReportOfErrorFrame(canid_t id, const uint8_t *data, int len)
{
    BusReport r;
    auto byte = [&](int i) { return i < len ? data[i] : uint8_t{0}; };
    if (id & CAN_ERR_CRTL) {
        uint8_t crtl = byte(1);
        if (crtl & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE))
            r.condition = bus_passive;
        else if (crtl & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING))
            r.condition = bus_warning;
        else if (crtl & CAN_ERR_CRTL_ACTIVE)
            r.condition = bus_active;
    }
    if (id & CAN_ERR_RESTARTED)
        r.condition = bus_restarted;
    if (id & CAN_ERR_BUSOFF)
        r.condition = bus_off;
    r.noAck = (id & CAN_ERR_ACK) != 0;
    if (id & CAN_ERR_CNT) {
        r.txErrors = byte(6);
        r.rxErrors = byte(7);
    }
    return r;
}

bool busReportOfLinkMessage(const void *msg, size_t len, int ifindex, BusReport &out)
{
    auto *h = static_cast<const nlmsghdr *>(msg);
    if (len < sizeof *h || h->nlmsg_len > len || h->nlmsg_type != RTM_NEWLINK ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        return false;
    auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    if (ifi->ifi_index != ifindex)
        return false;
    int attrLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *ifi));
    const rtattr *info = findAttr(IFLA_RTA(ifi), attrLen, IFLA_LINKINFO);
    if (!info)
        return false;
    const rtattr *data = findAttr(static_cast<const rtattr *>(RTA_DATA(info)), static_cast<int>(RTA_PAYLOAD(info)), IFLA_INFO_DATA);
    if (!data)
        return false;
    auto *first = static_cast<const rtattr *>(RTA_DATA(data));
    int dataLen = static_cast<int>(RTA_PAYLOAD(data));
    BusReport r;
    bool told = false;
    const rtattr *state = findAttr(first, dataLen, IFLA_CAN_STATE);
    if (state && RTA_PAYLOAD(state) >= sizeof(uint32_t)) {
        uint32_t s;
        memcpy(&s, RTA_DATA(state), sizeof s);
        told = true;
        switch (s) {
        case CAN_STATE_ERROR_ACTIVE: r.condition = bus_active; break;
        case CAN_STATE_ERROR_WARNING: r.condition = bus_warning; break;
        case CAN_STATE_ERROR_PASSIVE: r.condition = bus_passive; break;
        case CAN_STATE_BUS_OFF: r.condition = bus_off; break;
        default: told = false; break; // stopped (the interface is down) or asleep: the link's own lines tell
        }
    }
    const rtattr *berr = findAttr(first, dataLen, IFLA_CAN_BERR_COUNTER);
    if (berr && RTA_PAYLOAD(berr) >= sizeof(can_berr_counter)) {
        can_berr_counter counts;
        memcpy(&counts, RTA_DATA(berr), sizeof counts);
        r.txErrors = counts.txerr;
        r.rxErrors = counts.rxerr;
        told = true;
    }
    if (told)
        out = r;
    return told;
}

bool applyBusReport(BusHealth &h, BusCounts &c, const BusReport &r)
{
    if (r.txErrors >= 0) {
        h.txErrors = r.txErrors;
        h.rxErrors = r.rxErrors;
    }
    bus_condition next = h.now;
    if (r.condition >= 0)
        next = h.controller = static_cast<bus_condition>(r.condition);
    if (r.noAck) {
        c.unackedTx++;
        // Worse conditions say more; an unacknowledged frame on a healthy bus says no node is there.
        if (next != bus_off && next != bus_passive)
            next = bus_no_ack;
    }
    if (next == h.now)
        return false;
    h.answered = false;
    // A report of the state it already knows (a link message after the error frame) is no new entry.
    if (next == bus_off)
        c.busOffs++;
    if (next == bus_passive)
        c.passiveEntries++;
    h.now = next;
    return true;
}

bool applyBusAnswered(BusHealth &h)
{
    // The controller reports nothing for an episode too short to raise its error counts: without
    // this the no-ACK line would stand however well the bus went on.
    if (h.now != bus_no_ack)
        return false;
    h.now = h.controller;
    h.answered = true;
    return true;
}

namespace {

// Frames go and come; unknown too (vcan reports nothing), once a no-ACK episode is over.
bool healthy(bus_condition c)
{
    return c == bus_active || c == bus_restarted || c == bus_unknown;
}

} // namespace

int busLineWaitMs(const BusHealth &h, long long nowMs)
{
    // Nothing to tell: the condition told, or a healthy bus no line said was ill.
    if (h.now == h.told || (healthy(h.now) && healthy(h.told)))
        return -1;
    long long left = h.toldMs + lineGapMs - nowMs;
    return left > 0 ? static_cast<int>(left) : 0;
}

const char *busLine(const BusHealth &h, const char *name, char *out, size_t size)
{
    char counts[48] = "";
    if (h.txErrors >= 0)
        snprintf(counts, sizeof counts, " (tx errors %d, rx errors %d)", h.txErrors, h.rxErrors);
    if (h.answered && h.told == bus_no_ack && healthy(h.now)) {
        snprintf(out, size, "%s: frames acknowledged and answered again; relaying", name);
        return out;
    }
    switch (h.now) {
    case bus_off:
        snprintf(out, size, "%s: bus-off: the controller stopped sending; check wiring, termination and bit rate; "
                            "it restarts after restart-ms if set (ip -details link show %s), or by hand: "
                            "ip link set %s type can restart", name, name, name);
        break;
    case bus_no_ack:
        snprintf(out, size, "%s: no node acknowledges frames: is the tool board powered and on this bus?", name);
        break;
    case bus_passive:
        snprintf(out, size, "%s: error-passive%s: frames keep failing on the bus; check wiring, termination, "
                            "bit rate, and that the tool board is powered", name, counts);
        break;
    case bus_warning:
        snprintf(out, size, "%s: error warning%s: frames fail on the bus now and then; check wiring and termination",
                 name, counts);
        break;
    case bus_restarted:
        snprintf(out, size, "%s: the controller restarted after bus-off; relaying", name);
        break;
    case bus_active:
        snprintf(out, size, "%s: bus error-active again%s; relaying", name, counts);
        break;
    case bus_unknown:
        snprintf(out, size, "%s: bus state unknown", name);
        break;
    }
    return out;
}

const char *busConditionName(bus_condition c)
{
    switch (c) {
    case bus_active:
    case bus_restarted: return "error-active";
    case bus_warning: return "error-warning";
    case bus_passive: return "error-passive";
    case bus_off: return "bus-off";
    case bus_no_ack: return "no-ack";
    case bus_unknown: break;
    }
    return "unknown";
}
