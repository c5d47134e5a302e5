// The bus's health from error frames and link messages, and the lines that tell its changes.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <vector>

#include "bus_state.h"
#include "counters.h"

namespace {

// An error frame as the kernel's CAN drivers make them, taken into h.
BusReport errorFrame(canid_t id, uint8_t crtl = 0, int tx = -1, int rx = -1)
{
    // Gives back a report and changes no BusHealth; that takes applyBusReport.
    uint8_t data[8] = {};
    data[1] = crtl;
    // A negative tx stands for a frame without error counts, which differs from counts of 0.
    // CAN_ERR_CNT says that bytes 6 and 7 hold them, one byte each, so 255 is the most a frame can
    // tell. An rx given without tx is ignored.
    if (tx >= 0) {
        id |= CAN_ERR_CNT;
        data[6] = static_cast<uint8_t>(tx);
        data[7] = static_cast<uint8_t>(rx);
    }
    return busReportOfErrorFrame(CAN_ERR_FLAG | id, data, 8);
}

// The returned string is a copy, made before the local buffer that busLine writes to is gone.
std::string lineOf(const BusHealth &h)
{
    char line[256];
    return busLine(h, "can0", line, sizeof line);
}

// A run of error frames, each with the condition it leaves, the line that tells it and the counts.
TEST(BusState, ErrorFramesOfEveryKind)
{
    // The steps share one BusHealth and one BusCounts, so their order matters and the counts are
    // running totals. A null line means that the step changes no condition. Where a frame tells
    // several things, the worst one wins: a warning with a passive flag is passive, and a bus-off
    // with a passive flag is bus-off and adds nothing to the passive count, which stays 2.
    struct Step {
        const char *what;
        BusReport report;
        bus_condition now;
        const char *line;
        uint64_t busOffs, passive, unacked;
    } steps[] = {
        {"warning", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, 100, 3), bus_warning,
         "can0: error warning (tx errors 100, rx errors 3): frames fail on the bus now and then; check wiring and termination", 0, 0, 0},
        {"passive", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_PASSIVE, 128, 90), bus_passive,
         "can0: error-passive (tx errors 128, rx errors 90): frames keep failing on the bus; check wiring, termination, "
         "bit rate, and that the tool board is powered", 0, 1, 0},
        {"bus-off", errorFrame(CAN_ERR_BUSOFF), bus_off,
         "can0: bus-off: the controller stopped sending; check wiring, termination and bit rate; it restarts after "
         "restart-ms if set (ip -details link show can0), or by hand: ip link set can0 type can restart", 1, 1, 0},
        {"restarted", errorFrame(CAN_ERR_RESTARTED), bus_restarted, "can0: the controller restarted after bus-off; relaying", 1, 1, 0},
        {"no ACK", errorFrame(CAN_ERR_ACK), bus_no_ack, "can0: no node acknowledges frames: is the tool board powered and on this bus?", 1, 1, 1},
        {"no ACK again", errorFrame(CAN_ERR_ACK), bus_no_ack, nullptr, 1, 1, 2},
        {"no ACK while passive", errorFrame(CAN_ERR_CRTL | CAN_ERR_ACK, CAN_ERR_CRTL_TX_PASSIVE, 136, 0), bus_passive,
         "can0: error-passive (tx errors 136, rx errors 0): frames keep failing on the bus; check wiring, termination, "
         "bit rate, and that the tool board is powered", 1, 2, 3},
        {"back to active", errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, 0, 0), bus_active,
         "can0: bus error-active again (tx errors 0, rx errors 0); relaying", 1, 2, 3},
        {"bus-off with its state", errorFrame(CAN_ERR_BUSOFF | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE), bus_off,
         "can0: bus-off: the controller stopped sending; check wiring, termination and bit rate; it restarts after "
         "restart-ms if set (ip -details link show can0), or by hand: ip link set can0 type can restart", 2, 2, 3},
    };
    BusHealth h;
    BusCounts c;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        // The return value tells a change of condition, not that the report was used: the second
        // no-ACK frame gives false and still raises unackedTx from 1 to 2.
        EXPECT_EQ(applyBusReport(h, c, s.report), s.line != nullptr);
        EXPECT_EQ(h.now, s.now);
        if (s.line) {
            EXPECT_EQ(lineOf(h), s.line);
        }
        EXPECT_EQ(c.busOffs, s.busOffs);
        EXPECT_EQ(c.passiveEntries, s.passive);
        EXPECT_EQ(c.unackedTx, s.unacked);
    }
}

TEST(BusState, ErrorFrameShortOfItsDataSaysWhatItsIdentifierSays)
{
    // The identifier promises a controller status and counts, but there are no data bytes. No
    // condition can be read from that, hence -1, and the counts come out as 0. A bus-off needs the
    // identifier alone.
    BusReport r = busReportOfErrorFrame(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, nullptr, 0);
    EXPECT_EQ(r.condition, -1);
    EXPECT_EQ(r.txErrors, 0);
    EXPECT_EQ(busReportOfErrorFrame(CAN_ERR_FLAG | CAN_ERR_BUSOFF, nullptr, 0).condition, bus_off);
}

// At most one line a second, and the one told is the condition as it is then; a healthy bus
// that no line called ill is not told of.
TEST(BusState, OneLineASecond)
{
    BusHealth h;
    BusCounts c;
    // -1 means that no line is due; any other result is the number of milliseconds until one may
    // be printed. The time is passed in, so the test needs no waiting.
    EXPECT_EQ(busLineWaitMs(h, 5000), -1);
    applyBusReport(h, c, errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE));
    EXPECT_EQ(busLineWaitMs(h, 5000), -1) << "healthy from the start: nothing to tell";
    applyBusReport(h, c, errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING));
    // Nothing has been told yet, so there is no earlier line to keep a distance from.
    EXPECT_EQ(busLineWaitMs(h, 5000), 0);
    // The test does the caller's part here: busLineWaitMs prints and records nothing, so whoever
    // prints a line has to note the condition told and the time.
    h.told = h.now;
    h.toldMs = 5000;
    applyBusReport(h, c, errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE));
    // The next line may come at 5000 + 1000 = 6000, which is 700 ms after 5300. A further change,
    // to bus-off, does not move that moment.
    EXPECT_EQ(busLineWaitMs(h, 5300), 700);
    applyBusReport(h, c, errorFrame(CAN_ERR_BUSOFF));
    EXPECT_EQ(busLineWaitMs(h, 5999), 1);
    EXPECT_EQ(busLineWaitMs(h, 6000), 0);
    EXPECT_EQ(h.now, bus_off) << "the line at the second's end tells the bus-off";
    EXPECT_EQ(c.passiveEntries, 1u) << "counted though not told";
    // Three changes in a row while the line last told is still the warning. What counts is the
    // difference between told and now, so the wait at 5500 is 500 ms for the active state, and the
    // restart in between is dropped.
    applyBusReport(h, c, errorFrame(CAN_ERR_RESTARTED));
    applyBusReport(h, c, errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING));
    applyBusReport(h, c, errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE));
    EXPECT_EQ(busLineWaitMs(h, 5500), 500) << "warning told, bus is active again: that is told";
    // Once told and now agree, nothing is due any more.
    h.told = bus_active;
    EXPECT_EQ(busLineWaitMs(h, 5500), -1);
}

// A no-ACK episode ends when a frame from the bus shows a node acknowledging: the condition is the
// controller's again, and the line says the bus works again.
TEST(BusState, NoAckEndsWhenTheBusAnswers)
{
    // Each row leads into a no-ACK episode and names what has to come back after it. With no
    // controller report the condition returns to unknown, and a line is due all the same. A
    // controller that was in warning returns to warning, with the counts 100 and 0 it had reported
    // before, since the ACK frame carried none.
    struct {
        const char *what;
        std::vector<BusReport> before;
        bus_condition after;
        const char *line; // nullptr: none due
    } cases[] = {
        {"no controller report (vcan)", {errorFrame(CAN_ERR_ACK)}, bus_unknown,
         "can0: frames acknowledged and answered again; relaying"},
        {"an error-active controller",
         {errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE), errorFrame(CAN_ERR_ACK)}, bus_active,
         "can0: frames acknowledged and answered again; relaying"},
        {"a controller in error warning",
         {errorFrame(CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, 100, 0), errorFrame(CAN_ERR_ACK)}, bus_warning,
         "can0: error warning (tx errors 100, rx errors 0): frames fail on the bus now and then; check wiring and termination"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BusHealth h;
        BusCounts n;
        for (const BusReport &r : c.before)
            applyBusReport(h, n, r);
        ASSERT_EQ(h.now, bus_no_ack);
        // Stands for the printing of the no-ACK line at 1000, so the line that ends the episode
        // may come at 2000, 500 ms after the 1500 asked about.
        h.told = bus_no_ack;
        h.toldMs = 1000;
        EXPECT_TRUE(applyBusAnswered(h));
        EXPECT_EQ(h.now, c.after);
        EXPECT_EQ(busLineWaitMs(h, 1500), 500) << "a second after the no-ACK line";
        char line[256];
        EXPECT_STREQ(busLine(h, "can0", line, sizeof line), c.line);
        // The first call has already left the no-ACK condition, so a further frame from the bus
        // changes nothing and no second line follows.
        EXPECT_FALSE(applyBusAnswered(h)) << "once";
    }
    // On a bus that is off, a no-ACK frame does not replace the condition, so there is no episode
    // for an answer to end.
    BusHealth off;
    BusCounts n;
    applyBusReport(off, n, errorFrame(CAN_ERR_BUSOFF));
    applyBusReport(off, n, errorFrame(CAN_ERR_ACK));
    EXPECT_FALSE(applyBusAnswered(off)) << "a frame does not end a bus-off";
    EXPECT_EQ(off.now, bus_off);
}

// The counters line's bus_state: the controller's condition, or a stall where that says nothing worse.
TEST(BusState, CountersNameTheStateAsItIsNow)
{
    // A stall replaces the unknown and the active state, while no-ACK and bus-off keep their own
    // names. A restarted controller is shown as error-active.
    EXPECT_STREQ(busStateName(bus_unknown, 0), "unknown");
    EXPECT_STREQ(busStateName(bus_unknown, send_stalled), "stalled");
    EXPECT_STREQ(busStateName(bus_active, send_stalled), "stalled");
    EXPECT_STREQ(busStateName(bus_no_ack, send_stalled), "no-ack");
    EXPECT_STREQ(busStateName(bus_off, send_stalled), "bus-off");
    EXPECT_STREQ(busStateName(bus_restarted, 0), "error-active");
}

// An RTM_NEWLINK message as the kernel sends it for a CAN interface: ifinfomsg, IFLA_IFNAME,
// then IFLA_LINKINFO holding IFLA_INFO_KIND "can" and IFLA_INFO_DATA with the CAN attributes.
struct LinkMessage {
    std::vector<uint8_t> bytes;

    // Appends one attribute. Its length field counts header and data without padding, while the
    // space taken is rounded up to 4 bytes: "can0" with its terminator is 5 bytes, so the length
    // is 9 and the space 12. The resize fills the padding with zeros.
    static void put(std::vector<uint8_t> &b, unsigned short type, const void *data, size_t len)
    {
        rtattr a{static_cast<unsigned short>(RTA_LENGTH(len)), type};
        size_t at = b.size();
        b.resize(at + RTA_SPACE(len));
        memcpy(&b[at], &a, sizeof a);
        // With no data the index below would be one past the end of the vector, and the data
        // pointer may be null.
        if (len)
            memcpy(&b[at + RTA_LENGTH(0)], data, len);
    }
    // Wraps attributes that are already complete, because the outer length has to be known when
    // its header is written. Messages are therefore built from the inside out.
    static std::vector<uint8_t> nest(unsigned short type, const std::vector<uint8_t> &inner)
    {
        std::vector<uint8_t> b;
        put(b, type, inner.data(), inner.size());
        return b;
    }

    // A negative state or txerr leaves that attribute out; rxerr counts only together with txerr.
    // Both negative give an empty IFLA_INFO_DATA, the row for an interface without CAN data.
    LinkMessage(int ifindex, int state, int txerr = -1, int rxerr = -1, bool nested = true)
    {
        std::vector<uint8_t> data;
        if (state >= 0) {
            uint32_t s = static_cast<uint32_t>(state);
            put(data, IFLA_CAN_STATE, &s, sizeof s);
        }
        if (txerr >= 0) {
            // The counters are 16 bits wide here, so a link message can tell the 256 of a bus-off,
            // which does not fit the single byte of an error frame.
            can_berr_counter bc{static_cast<uint16_t>(txerr), static_cast<uint16_t>(rxerr)};
            put(data, IFLA_CAN_BERR_COUNTER, &bc, sizeof bc);
        }
        std::vector<uint8_t> info;
        put(info, IFLA_INFO_KIND, "can", 4);
        // The same attribute with and without the nested flag: the reader has to mask the flag
        // before it compares the type.
        std::vector<uint8_t> d = nest(static_cast<unsigned short>(IFLA_INFO_DATA | (nested ? NLA_F_NESTED : 0)), data);
        info.insert(info.end(), d.begin(), d.end());
        std::vector<uint8_t> attrs;
        put(attrs, IFLA_IFNAME, "can0", 5);
        std::vector<uint8_t> li = nest(IFLA_LINKINFO, info);
        attrs.insert(attrs.end(), li.begin(), li.end());
        nlmsghdr h{};
        h.nlmsg_type = RTM_NEWLINK;
        // Needs the finished attributes. With state and counts the message is 16 bytes of header,
        // 16 of ifinfomsg and 44 of attributes, 76 in all.
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + attrs.size());
        ifinfomsg ifi{};
        ifi.ifi_index = ifindex;
        bytes.resize(NLMSG_LENGTH(sizeof ifi));
        memcpy(bytes.data(), &h, sizeof h);
        memcpy(bytes.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
        bytes.insert(bytes.end(), attrs.begin(), attrs.end());
    }
};

TEST(BusState, LinkMessagesOfTheInterface)
{
    // The interface asked for is 3 in each row. A report can be worth taking without a condition:
    // a stopped controller gives -1 but its counts still count. Where nothing is told, the report
    // keeps its starting values of -1.
    struct {
        const char *what;
        LinkMessage msg;
        int ifindex;
        bool told;
        int condition, tx, rx;
    } cases[] = {
        {"bus-off with counts", LinkMessage(3, CAN_STATE_BUS_OFF, 256, 7), 3, true, bus_off, 256, 7},
        {"passive, flagged nested", LinkMessage(3, CAN_STATE_ERROR_PASSIVE, 130, 0, true), 3, true, bus_passive, 130, 0},
        {"warning, not flagged nested", LinkMessage(3, CAN_STATE_ERROR_WARNING, -1, -1, false), 3, true, bus_warning, -1, -1},
        {"active", LinkMessage(3, CAN_STATE_ERROR_ACTIVE, 0, 0), 3, true, bus_active, 0, 0},
        {"stopped (down): no condition, counts", LinkMessage(3, CAN_STATE_STOPPED, 0, 0), 3, true, -1, 0, 0},
        {"stopped without counts", LinkMessage(3, CAN_STATE_STOPPED), 3, false, -1, -1, -1},
        {"another interface", LinkMessage(4, CAN_STATE_BUS_OFF, 256, 0), 3, false, -1, -1, -1},
        {"no CAN data (vcan)", LinkMessage(3, -1), 3, false, -1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BusReport r;
        EXPECT_EQ(busReportOfLinkMessage(c.msg.bytes.data(), c.msg.bytes.size(), c.ifindex, r), c.told);
        EXPECT_EQ(r.condition, c.condition);
        EXPECT_EQ(r.txErrors, c.tx);
        EXPECT_EQ(r.rxErrors, c.rx);
    }
    // Cut short anywhere: nothing read past the end.
    LinkMessage m(3, CAN_STATE_BUS_OFF, 256, 7);
    // The header keeps claiming 76 bytes, so each shorter piece has to be refused, even at 68,
    // where the state attribute is already whole. Each piece is copied into a vector of its exact
    // size, so that a memory checker can notice a read past it.
    for (size_t len = 0; len < m.bytes.size(); len++) {
        std::vector<uint8_t> cut(m.bytes.begin(), m.bytes.begin() + static_cast<long>(len));
        BusReport r;
        EXPECT_FALSE(busReportOfLinkMessage(cut.data(), cut.size(), 3, r)) << len;
    }
}

// A bus-off told by both the error frame and the link message is one bus-off.
TEST(BusState, OneBusOffToldTwiceCountsOnce)
{
    BusHealth h;
    BusCounts c;
    applyBusReport(h, c, errorFrame(CAN_ERR_BUSOFF));
    LinkMessage m(3, CAN_STATE_BUS_OFF, 256, 0);
    BusReport r;
    ASSERT_TRUE(busReportOfLinkMessage(m.bytes.data(), m.bytes.size(), 3, r));
    // The condition is bus-off already, so this is no change and no second count. The report's
    // counts are taken over nevertheless, which is how txErrors gets its 256.
    EXPECT_FALSE(applyBusReport(h, c, r));
    EXPECT_EQ(c.busOffs, 1u);
    EXPECT_EQ(h.txErrors, 256);
}

} // namespace
