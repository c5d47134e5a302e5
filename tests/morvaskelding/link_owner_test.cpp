// Naming the bridge that holds a link: its service from /proc/PID/cgroup, and the refusing line.
#include <gtest/gtest.h>

#include <string>

#include "link_owner.h"

namespace {

TEST(LinkOwner, ServiceOfCgroup)
{
    struct {
        const char *what;
        const char *cgroup;
        const char *service; // nullptr: none
    } cases[] = {
        {"unified, a template instance", "0::/system.slice/system-morvaskelding.slice/morvaskelding@can0mcu1fd.service\n",
         "morvaskelding@can0mcu1fd.service"},
        {"unified, a plain service", "0::/system.slice/bridge.service\n", "bridge.service"},
        {"a login session", "0::/user.slice/user-1000.slice/session-3.scope\n", nullptr},
        {"a terminal under the user's manager",
         "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-term.scope\n", nullptr},
        {"hybrid: the systemd hierarchy", "12:cpu,cpuacct:/\n1:name=systemd:/system.slice/x.service\n0::/\n",
         "x.service"},
        {"another controller's path is not systemd's", "4:memory:/system.slice/x.service\n0::/\n", nullptr},
        {"no newline at the end", "0::/system.slice/x.service", "x.service"},
        {"a bare .service", "0::/system.slice/.service\n", nullptr},
        {"the root", "0::/\n", nullptr},
        {"nothing read", "", nullptr},
        {"malformed", "garbage\n::\n", nullptr},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so a call that returns true without writing a name fails the
        // comparison below.
        char out[64] = "unchanged";
        bool found = serviceOfCgroup(c.cgroup, out, sizeof out);
        EXPECT_EQ(found, c.service != nullptr) << c.what;
        // After a false return the content of out is left unchecked, so callers can't rely on it
        // from these cases.
        if (c.service) {
            EXPECT_STREQ(out, c.service) << c.what;
        }
    }
    // longname.service needs 17 bytes with its terminator and tiny has 8: the call must return
    // false, not true with a shortened name.
    char tiny[8];
    EXPECT_FALSE(serviceOfCgroup("0::/system.slice/longname.service\n", tiny, sizeof tiny)) << "too long to hold";
}

TEST(LinkOwner, ServedLineNamesTheHolderAndWhatToDo)
{
    char line[512];
    const std::string head = "/tmp/ttyCAN0MCU1: served by ";
    // The 3 here comes from the fourth argument of each call.
    const std::string mid = "; this bridge leaves it alone and ends with status 3. To run this one instead, ";
    EXPECT_EQ(servedLine("/tmp/ttyCAN0MCU1", 812, "morvaskelding@can0mcu1fd.service", 3, line, sizeof line),
              head + "another bridge, PID 812 of morvaskelding@can0mcu1fd.service" + mid +
                  "stop that first: systemctl stop morvaskelding@can0mcu1fd.service");
    // Without a service name, the PID serves for the advice too.
    EXPECT_EQ(servedLine("/tmp/ttyCAN0MCU1", 4242, nullptr, 3, line, sizeof line),
              head + "another bridge, PID 4242" + mid + "stop that first: kill 4242");
    // PID 0 means the holder is unknown, so no command is offered; "kill 0" would signal the
    // caller's own process group.
    EXPECT_EQ(servedLine("/tmp/ttyCAN0MCU1", 0, nullptr, 3, line, sizeof line),
              head + "another bridge (its PID is not visible here)" + mid + "stop that bridge first");
}

} // namespace
