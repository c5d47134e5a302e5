// The test bus itself, checked against can-utils: frames written here appear in candump, cansend's reach us.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fixtures.h"

using namespace fixture;

namespace {

// Returns once the interface's receiver count has risen above the one read before the start, so a
// frame sent afterwards finds candump listening. After 500 waits of 10 ms, about 5 s, it returns
// the child all the same. With -n, candump ends by itself after count frames.
Child start_candump(const char *ifname, const char *count)
{
    int before = receivers(ifname);
    Child c = spawn({"/usr/bin/candump", "-L", "-n", count, ifname});
    for (int i = 0; i < 500 && receivers(ifname) <= before; i++)
        usleep(10000);
    return c;
}

TEST(TestBus, InterfacesAreUpWithCanFdMtu)
{
    for (const char *name : {"can0", "can1", "vcan0"}) {
        int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
        ASSERT_GE(s, 0) << "socket(PF_CAN): " << strerror(errno);
        ifreq ifr{};
        // The copy stops one byte short of the zeroed field, so the name stays terminated.
        strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
        ASSERT_EQ(ioctl(s, SIOCGIFMTU, &ifr), 0) << name << ": " << strerror(errno);
        EXPECT_EQ(ifr.ifr_mtu, static_cast<int>(CANFD_MTU)) << name;
        close(s);
    }
}

TEST(TestBus, FdFrameWrittenHereIsSeenByCandump)
{
    Child dump = start_candump("can1", "1");
    int s = open_can("can1");
    ASSERT_GE(s, 0) << strerror(errno);
    canfd_frame f{};
    f.can_id = 0x1ABCDE0 | CAN_EFF_FLAG;
    f.len = 64;
    for (int i = 0; i < 64; i++)
        f.data[i] = static_cast<uint8_t>(i);
    // The size written marks the frame as CAN FD: 72 bytes, where a classic frame has 16.
    ASSERT_EQ(write(s, &f, sizeof f), static_cast<ssize_t>(CANFD_MTU));
    std::string out = drain(dump.out, 5000);
    EXPECT_EQ(wait_exit(dump), 0);
    kill_child(dump);
    close(s);
    std::string data;
    for (int i = 0; i < 64; i++) {
        char t[3];
        snprintf(t, sizeof t, "%02X", i);
        data += t;
    }
    // The flags digit is ours (0) plus CANFD_FDF (4), which newer kernels set on every FD frame.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\([0-9.]+\\) can1 01ABCDE0##[04]" + data + "\n$")))
        << out;
}

TEST(TestBus, FrameFromCansendArrivesWhole)
{
    int s = open_can("can1");
    ASSERT_GE(s, 0) << strerror(errno);
    // The digit after ## is the flags nibble, here 1 for bit rate switching; the data AA BB CC
    // follows, and 3 is a valid FD length, so nothing is padded.
    Finished r = run({"/usr/bin/cansend", "can1", "12345678##1AABBCC"});
    ASSERT_EQ(r.status, 0) << r.err;
    canfd_frame f{};
    ASSERT_EQ(read_record(s, &f, sizeof f), static_cast<ssize_t>(CANFD_MTU));
    EXPECT_EQ(f.can_id, 0x12345678u | CAN_EFF_FLAG);
    EXPECT_EQ(f.len, 3);
    EXPECT_TRUE(f.flags & CANFD_BRS);
    EXPECT_EQ(hex(f.data, f.len), "AA BB CC");

    r = run({"/usr/bin/cansend", "can1", "123#DEADBEEF"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A classic frame fills only 16 of the 72 bytes, so the rest would still hold the previous
    // frame.
    f = canfd_frame{};
    ASSERT_EQ(read_record(s, &f, sizeof f), static_cast<ssize_t>(CAN_MTU)); // a classic frame
    EXPECT_EQ(f.can_id, 0x123u);
    EXPECT_EQ(hex(f.data, f.len), "DE AD BE EF");
    close(s);
}

} // namespace
