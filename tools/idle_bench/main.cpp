// bridge_idle: prints how much CPU a running bridge takes while idle (port closed, port open, and
// waiting for an interface that does not exist) and how fast it reports its port and the interface.
//   bridge_idle BRIDGE [ARGUMENT [SECONDS]]     e.g. bridge_idle morvaskelding can0mcu1fd 10
// Run it where the bridge's interface exists (the test bus; as root it also makes the missing
// interface appear). Prints figures, judges nothing.
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "fixtures.h"

using namespace fixture;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of the whole process, in seconds (clock-tick resolution).
double cpuTicks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2)); // fields from the third on
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on a CPU of every thread of the process, in seconds (nanosecond resolution).
double cpuSchedstat(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    double sum = 0;
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (f >> ns)
            sum += static_cast<double>(ns) * 1e-9;
    }
    if (d)
        closedir(d);
    return sum;
}

void printIdle(const char *what, pid_t pid, int seconds)
{
    double ticks0 = cpuTicks(pid), sched0 = cpuSchedstat(pid);
    auto t0 = Clock::now();
    sleep(static_cast<unsigned>(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double ticks = cpuTicks(pid) - ticks0, sched = cpuSchedstat(pid) - sched0;
    printf("idle, %-22s %7.4f %% of one core by schedstat (%.6f s in %.1f s), %.2f %% by utime+stime\n", what,
           100.0 * sched / wall, sched, wall, 100.0 * ticks / wall);
}

// Milliseconds until the bridge has printed line, or -1.
double msUntilLine(int out, const std::string &line, Clock::time_point t0)
{
    std::string got;
    while (got.size() < line.size()) {
        pollfd p{out, POLLIN, 0};
        char ch;
        if (poll(&p, 1, 5000) != 1 || read(out, &ch, 1) != 1)
            break;
        got += ch;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (got != line) {
        printf("unexpected output: %s\n", got.c_str());
        return -1;
    }
    return ms;
}

// Starts the bridge and waits until it has published its port; pid -1 when it did not.
Child startBridge(const char *bridge, const std::string &arg, std::string &link)
{
    Child c = spawn({bridge, arg});
    std::string start, more;
    while (start.find(" linked to ") == std::string::npos || start.back() != '\n') {
        if ((more = take(c.out, 5000)).empty())
            break;
        start += more;
    }
    size_t at = start.find(" linked to ");
    if (c.pid < 0 || at == std::string::npos || start.back() != '\n') {
        fprintf(stderr, "bridge did not publish its port: %s\n", start.c_str());
        kill_child(c);
        return c;
    }
    link = start.substr(at + 11, start.find('\n', at) - at - 11);
    return c;
}

void printSigintToExit(Child &c, const char *what)
{
    auto t0 = Clock::now();
    kill(c.pid, SIGINT);
    int status = wait_exit(c, 10000);
    printf("SIGINT to exit%-9s%8.3f ms, status %d\n", what,
           std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), status);
    kill_child(c);
}

// A bridge whose interface does not exist waits for link events; where interfaces can be made
// here, the interface then appears and the bridge's line saying it relays is timed.
void measureMissingInterface(const char *bridge, int seconds)
{
    const char *name = "mvkabsent0";
    std::string link;
    Child c = startBridge(bridge, std::string(name) + "mcu1fd", link);
    if (c.pid < 0)
        return;
    printIdle("interface missing:", c.pid, seconds);
    take(c.err, 100); // the line saying it waits
    auto t0 = Clock::now();
    std::string add = std::string("ip link add dev ") + name + " type vcan 2>/dev/null";
    if (system(add.c_str()) == 0) {
        printf("interface added, relaying said after %8.3f ms\n",
               msUntilLine(c.err, std::string(name) + ": interface present; relaying\n", t0));
        if (system((std::string("ip link del dev ") + name).c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", name);
        take(c.err, 500); // the line saying it is gone
    }
    printSigintToExit(c, ", no interface");
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: bridge_idle BRIDGE [ARGUMENT [SECONDS]]\n");
        return 2;
    }
    std::string arg = argc > 2 ? argv[2] : "can0mcu1fd";
    int seconds = argc > 3 ? atoi(argv[3]) : 10;
    std::string link;
    Child c = startBridge(argv[1], arg, link);
    if (c.pid < 0)
        return 1;
    printf("bridge %s %s, port %s\n", argv[1], arg.c_str(), link.c_str());

    printIdle("port closed:", c.pid, seconds);
    auto t0 = Clock::now();
    int client = open(link.c_str(), O_RDWR | O_NOCTTY);
    printf("open reported after    %8.3f ms\n", msUntilLine(c.out, "Port Open\n", t0));
    printIdle("port open, no traffic:", c.pid, seconds);
    t0 = Clock::now();
    close(client);
    printf("close reported after   %8.3f ms\n", msUntilLine(c.out, "Port Close \n", t0));

    printSigintToExit(c, "");
    measureMissingInterface(argv[1], seconds);
    return 0;
}
