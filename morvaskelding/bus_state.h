// The CAN bus's health as the interface reports it (error frames, the link's CAN state), and the
// lines that tell a user of its changes: pure helpers, the receive thread does the I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/can.h>

// What the bus is doing, as the last report showed it.
enum bus_condition {
    bus_unknown,   // nothing reported yet (vcan reports nothing)
    bus_active,    // error-active: frames go and come
    bus_warning,   // an error count passed 96
    bus_passive,   // an error count passed 127: the controller may no longer flag errors
    bus_off,       // the controller stopped sending
    bus_no_ack,    // transmissions go unacknowledged: no other node on the bus
    bus_restarted, // the controller restarted after a bus-off (error-active again)
};

// What one error frame or link message says.
struct BusReport {
    int condition = -1;               // a bus_condition, -1 when it shows none
    bool noAck = false;               // a transmission that no node acknowledged
    int txErrors = -1, rxErrors = -1; // the controller's error counts, -1 when not told
};

// The bus as the receive thread follows it.
struct BusHealth {
    bus_condition now = bus_unknown;
    bus_condition controller = bus_unknown; // the controller's own state as last reported, beneath a no-ACK episode
    bool answered = false; // now is so since a frame ended a no-ACK episode, not by the controller's word
    bus_condition told = bus_unknown; // the condition the last line told of
    long long toldMs = -1000000;      // when that line went out (monotonic ms)
    int txErrors = -1, rxErrors = -1;
};

// The counts an applied report adds to.
struct BusCounts {
    uint64_t busOffs = 0;        // entries into bus-off
    uint64_t passiveEntries = 0; // entries into error-passive
    uint64_t unackedTx = 0;      // transmissions no node acknowledged
};

// What an error frame (CAN_ERR_FLAG set; data as the record carries it, len bytes) says.
BusReport busReportOfErrorFrame(canid_t id, const uint8_t *data, int len);
// What an rtnetlink message (RTM_NEWLINK) of len bytes says of the interface ifindex's CAN state
// and error counts; false when it is no such message or carries neither.
bool busReportOfLinkMessage(const void *msg, size_t len, int ifindex, BusReport &out);
// Takes the report into h and adds to c; true when the condition changed.
bool applyBusReport(BusHealth &h, BusCounts &c, const BusReport &r);
// A frame from the bus: some node is there and acknowledges, so a no-ACK episode is over and the
// condition is the controller's again; true when the condition changed.
bool applyBusAnswered(BusHealth &h);
// -1 when no line is to be told, 0 when one is due at nowMs, else the ms until it is: at most one
// line a second, and the one told is the condition as it is then.
int busLineWaitMs(const BusHealth &h, long long nowMs);
// The line that tells of h's condition on interface name, without newline.
const char *busLine(const BusHealth &h, const char *name, char *out, size_t size);
// The condition's name in the counters line.
const char *busConditionName(bus_condition c);
